"""A simulated board for a Python test: board-sim started in its own state
directory (or attached to a running one) and driven over its control
socket with typed calls."""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from .control import BoardError, BoardTimeout, ControlLink, LinkLost, result_of

NS = 1000000000
WINDOW_ADDRESS = 0x28
# The register window's write-unlock key and its answer.
KEY_OFFSET = 0x90
KEY_ANSWER_OFFSET = 0x94

# Environment names the preload library reads (tools/i2c_preload).
I2C_SOCKET_VARIABLE = "BOARD_SIM_I2C_SOCKET"
I2C_BUS_VARIABLE = "BOARD_SIM_I2C_BUS"
TIME_SOCKET_VARIABLE = "BOARD_SIM_TIME_SOCKET"
TIME_EPOCH_VARIABLE = "BOARD_SIM_TIME_EPOCH_NS"


def _find_up(start, relative):
    folder = os.path.abspath(start)
    while True:
        candidate = os.path.join(folder, relative)
        if os.path.exists(candidate):
            return candidate
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def default_board_sim():
    """board-sim: $BOARD_SIM, the source tree's optimised or host build, or PATH."""
    named = os.environ.get("BOARD_SIM")
    if named:
        return named
    here = os.path.dirname(__file__)
    for build in ("build/host-release/sim/app/board-sim", "build/host/sim/app/board-sim"):
        found = _find_up(here, build)
        if found:
            return found
    # Installed beside the tools: PREFIX/lib/python3/dist-packages/boardsim
    installed = os.path.join(here, "..", "..", "..", "..", "bin", "board-sim")
    if os.path.isfile(installed):
        return os.path.normpath(installed)
    return shutil.which("board-sim") or "board-sim"


def default_preload(board_sim=None):
    """The i2c-dev preload library: $BOARD_SIM_PRELOAD, the one beside the
    board-sim build in use, or an installed one."""
    named = os.environ.get("BOARD_SIM_PRELOAD")
    if named:
        return named
    candidates = []
    if board_sim:
        real = os.path.realpath(shutil.which(board_sim) or board_sim)
        app = os.path.dirname(real)
        # build/NAME/sim/app/board-sim -> build/NAME/tools/libi2c-preload.so
        candidates.append(os.path.join(app, "..", "..", "tools", "libi2c-preload.so"))
        # PREFIX/bin/board-sim -> PREFIX/LIBDIR/board-supervisor/libi2c-preload.so
        candidates += sorted(glob.glob(os.path.join(app, "..", "lib*", "board-supervisor", "libi2c-preload.so")))
        candidates += sorted(glob.glob(os.path.join(app, "..", "lib", "*", "board-supervisor", "libi2c-preload.so")))
    # This package installed beside the tools: PREFIX/lib/python3/dist-packages/boardsim
    prefix = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..")
    candidates += sorted(glob.glob(os.path.join(prefix, "lib*", "board-supervisor", "libi2c-preload.so")))
    candidates += sorted(glob.glob(os.path.join(prefix, "lib", "*", "board-supervisor", "libi2c-preload.so")))
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.normpath(candidate)
    return None


def _match_fields(event, match):
    for key, want in (match or {}).items():
        have = event.get(key)
        if isinstance(want, str) and isinstance(have, str):
            if re.search(want, have) is None:
                return False
        elif have != want:
            return False
    return True


class Serial:
    """The supervisor's serial console, as the service technician sees it."""

    def __init__(self, board):
        self._board = board
        self._seen = 0  # serial_tx events already handed out by expect()

    def send_line(self, text):
        """Types TEXT and a line feed on the port (sent while the board runs)."""
        if "\n" in text or "\r" in text:
            raise ValueError("send_line takes one line, without a line feed")
        self._board.console("serial " + text)

    def pty_path(self):
        """The serial console's pseudo-terminal (a board in real time), or None."""
        if self._board.state_dir is None or self._board.virtual:
            return None
        path = os.path.join(self._board.state_dir, "serial.pty")
        return path if os.path.exists(path) else None

    def open_pty(self, timeout=1.0):
        """The serial console's pseudo-terminal opened with pyserial (38400
        Bd; the simulated adapter keeps the chip's 8O1 whatever is set),
        for a client that wants the port itself. Board in real time only."""
        import serial  # pyserial: only needed here

        path = self.pty_path()
        if path is None:
            raise BoardError("failed", "the serial console has a pseudo-terminal only in real time", "open_pty")
        return serial.Serial(path, 38400, timeout=timeout)

    def lines(self):
        """Every line the supervisor has sent so far."""
        return [e.get("line", "") for e in self._board.events("serial_tx")]

    def expect(self, pattern, timeout=5.0):
        """The first line the supervisor sends from now on (or has sent since
        the last expect) that matches PATTERN, as a re.Match; the board runs
        up to TIMEOUT board seconds for it. BoardTimeout when none came."""
        regex = re.compile(pattern)
        while True:
            mark = self._board._link.events_seen
            sent = self._board.events("serial_tx")
            for index in range(self._seen, len(sent)):
                found = regex.search(sent[index].get("line", ""))
                if found:
                    self._seen = index + 1
                    return found
            self._seen = len(sent)
            start = self._board.time_ns()
            self._board._run_until("serial_tx", timeout, {"line": pattern}, mark)
            timeout -= (self._board.time_ns() - start) / NS
            if timeout <= 0:
                timeout = 0.001


class Device:
    """A part on one of the board's buses (`device BUS ADDRESS ...`): BUS is
    "sensor", "bus0", "bus1" or "i2c1", ADDRESS the part's 8-bit address."""

    def __init__(self, board, bus, address):
        self._board = board
        self.bus = bus
        self.address = address

    def _line(self, *words):
        return self._board.console(" ".join(["device", str(self.bus), f"0x{self.address:02X}", *map(str, words)]))

    def absent(self):
        """Takes the part off its bus: it acknowledges nothing."""
        return self._line("absent")

    def present(self):
        return self._line("present")

    def set(self, register, *data):
        """The part returns these raw bytes from REGISTER on."""
        return self._line("set", f"0x{register:02X}", *(f"0x{b:02X}" for b in data))

    def registers(self):
        return self._line()


class Host:
    """The host processor's side: the register window on its I2C bus and
    its own resets."""

    def __init__(self, board):
        self._board = board

    def read(self, offset, length=1):
        """LENGTH bytes of the register window from OFFSET, as bytes."""
        if not 0 <= offset <= 255 or not 1 <= length <= 256:
            raise ValueError("the window has offsets 0-255")
        out = self._board.console(f"i2ctransfer -y 1 w1@0x{WINDOW_ADDRESS:02x} 0x{offset:02x} r{length}")
        values = [int(word, 16) for word in out.split() if word.startswith("0x")]
        if len(values) != length:
            raise BoardError("failed", out.strip() or "no bytes read", "host.read")
        return bytes(values)

    def write(self, offset, data):
        """Writes DATA (bytes, or one int) to the window from OFFSET on."""
        if isinstance(data, int):
            data = bytes([data])
        data = bytes(data)
        if not 0 <= offset <= 255 or not data:
            raise ValueError("the window has offsets 0-255; write at least one byte")
        words = " ".join(f"0x{b:02x}" for b in data)
        self._board.console(f"i2ctransfer -y 1 w{len(data) + 1}@0x{WINDOW_ADDRESS:02x} 0x{offset:02x} {words}")

    def unlock(self):
        """The write-unlock handshake: a protected register written within
        the next 2 s takes its value."""
        self._board.console("unlock")

    def reset(self):
        """The host's software resets the host (the supervisor sees PC6 fall)."""
        self._board.console("host reset")

    def boot_delay(self, seconds):
        self._board.console(f"host boot-delay {int(round(seconds * 1000))}ms")


class Board:
    """One simulated board. Board.start() launches board-sim; Board.attach()
    joins one that runs. Close it (or use it as a context manager)."""

    def __init__(self, link, process=None, state_dir=None, i2c_socket=None, owns_state_dir=False, argv=None):
        self._link = link
        self.process = process
        self.state_dir = state_dir
        self.i2c_socket = i2c_socket
        self.control_socket = link.path
        self.mode = link.hello.get("mode")
        self.virtual = self.mode == "virtual"
        self.argv = argv
        self._owns_state_dir = owns_state_dir
        self._holders = []  # host programs that hold board time
        self._closed = False
        self.serial = Serial(self)
        self.host = Host(self)
        self.preload = None
        self.call("subscribe", {"events": "all"})

    # ------------------------------------------------------------ start

    @classmethod
    def start(cls, virtual=True, board_sim=None, chip_image=None, state_dir=None, eeprom=None, args=(),
              timeout=30.0, preload=None):
        """Starts board-sim in virtual (default) or real time, in STATE_DIR
        (a new temporary one by default, removed at close) with its own
        EEPROM file, control and I2C sockets; CHIP_IMAGE runs that image on
        the emulated core instead of the linked firmware."""
        board_sim = board_sim or default_board_sim()
        owns = state_dir is None
        state_dir = state_dir or tempfile.mkdtemp(prefix="boardsim-")
        os.makedirs(state_dir, exist_ok=True)
        control = os.path.join(state_dir, "control.sock")
        i2c = os.path.join(state_dir, "i2c.sock")
        argv = [board_sim, "--control", control, "--i2c-socket", i2c,
                "--eeprom", eeprom or os.path.join(state_dir, "eeprom.bin")]
        if virtual:
            argv.append("--virtual")
        else:
            # In real time the serial console is also a pseudo-terminal.
            argv += ["--pty-link", os.path.join(state_dir, "serial.pty")]
        if chip_image:
            argv += ["--chip-image", str(chip_image)]
        argv += list(args)
        env = dict(os.environ, XDG_STATE_HOME=state_dir, XDG_RUNTIME_DIR=state_dir)
        env.pop("LD_PRELOAD", None)
        log = open(os.path.join(state_dir, "board-sim.out"), "wb")
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                   start_new_session=True)
        log.close()
        deadline = time.monotonic() + timeout
        while not os.path.exists(control):
            if process.poll() is not None:
                out = _read(os.path.join(state_dir, "board-sim.out"))
                if owns:
                    shutil.rmtree(state_dir, ignore_errors=True)
                raise BoardError("failed", f"board-sim ended with status {process.returncode}: {out.strip()}",
                                 "start")
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                raise BoardError("timeout", f"board-sim made no control socket within {timeout} s", "start")
            time.sleep(0.005)
        try:
            link = ControlLink(control, connect_timeout=max(1.0, deadline - time.monotonic()))
        except BoardError:
            process.kill()
            process.wait()
            raise
        board = cls(link, process=process, state_dir=state_dir, i2c_socket=i2c, owns_state_dir=owns, argv=argv)
        board.preload = preload or default_preload(board_sim)
        return board

    @classmethod
    def attach(cls, control_socket, i2c_socket=None, preload=None):
        """Joins a board-sim that runs with --control CONTROL_SOCKET."""
        board = cls(ControlLink(control_socket), i2c_socket=i2c_socket)
        board.preload = preload or default_preload(None)
        return board

    def close(self):
        """Ends the host programs started with spawn(), then board-sim (when
        this object started it), and removes its state directory."""
        if self._closed:
            return
        self._closed = True
        for child in self._holders:
            if child.poll() is None:
                child.kill()
                child.wait()
        if self.process is not None and self.process.poll() is None:
            # SIGTERM ends board-sim as `quit` does: the state saved whole.
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._link.close()
        if self._owns_state_dir and self.state_dir:
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ requests

    def _check_alive(self):
        if self.process is not None and self.process.poll() is not None:
            out = _read(os.path.join(self.state_dir, "board-sim.out")) if self.state_dir else ""
            raise LinkLost(f"board-sim ended with status {self.process.returncode}: {out.strip()[-2000:]}")

    def call(self, cmd, args=None, timeout=60.0):
        """One request of the control protocol; its result (a dict)."""
        try:
            return self._link.call(cmd, args, timeout=timeout)
        except LinkLost:
            self._check_alive()
            raise

    def console(self, line):
        """Runs a control-console line; its output. BoardError with the
        console's message when the command fails."""
        result = self.call("console", {"line": line})
        if result.get("status", 0) != 0:
            message = (result.get("message") or result.get("output") or "the command failed").strip()
            raise BoardError("failed", message, line.split()[0] if line else "console")
        return result.get("output", "")

    def events(self, kind=None):
        """The events seen so far (optionally of one kind), oldest first."""
        self._link.pump(0)
        return [e for e in self._link.events if kind is None or e.get("event") == kind]

    # ------------------------------------------------------------ time

    def time_ns(self):
        return int(self.call("time")["time_ns"])

    def time(self):
        """Board time in seconds."""
        return self.time_ns() / NS

    def holding_time(self):
        """Host programs started with spawn() that are still running: they
        move board time themselves."""
        self._holders = [c for c in self._holders if c.poll() is None]
        return list(self._holders)

    def run(self, seconds):
        """Runs the board SECONDS of board time; the board time after it."""
        return int(self._run_or_wait({"seconds": seconds}, "run")["time_ns"])

    def run_until(self, event, timeout=10.0, **match):
        """Runs the board until an event of kind EVENT whose fields match
        (a string field: a regular expression), at most TIMEOUT board
        seconds; the event (a dict). BoardTimeout when it did not come.
        While a host program started with spawn() holds board time, this
        waits for the event without moving time itself."""
        return self._run_until(event, timeout, match)

    def _run_until(self, event, timeout, match, mark=None):
        args = {"until": {"event": event, "match": match}, "timeout_s": timeout}
        result = self._run_or_wait(args, "run", mark)
        return result.get("event", result)

    def wait_until(self, event, timeout=10.0, **match):
        """Waits, without moving board time, for an event (see run_until)."""
        args = {"until": {"event": event, "match": match}, "timeout_s": timeout}
        return self.call("wait", args, timeout=None).get("event")

    def _run_or_wait(self, args, cmd, mark=None):
        self._check_alive()
        if mark is None:
            self._link.pump(0)
            mark = self._link.events_seen
        while True:
            # An event that came meanwhile (in someone else's run) counts.
            if "until" in args:
                found = self._seen_since(mark, args["until"])
                if found is not None:
                    return {"time_ns": found.get("time_ns"), "event": found}
            if self.holding_time() and "until" in args:
                rid = self._link.send("wait", args)
                try:
                    reply = self._link.reply(rid, on_wait=self._holders_gone(rid, mark, args["until"]))
                except _HoldersGone:
                    continue  # nobody moves time now: run it ourselves, or it came meanwhile
                return result_of(reply, "wait")
            if self.holding_time():
                # A plain run while a host program holds time: wait for the
                # board to get there.
                target = self.time_ns() + int(args["seconds"] * NS)
                while self.time_ns() < target and self.holding_time():
                    time.sleep(0.002)
                if self.time_ns() >= target:
                    return {"time_ns": self.time_ns()}
                continue
            rid = self._link.send(cmd, args)
            reply = self._link.reply(rid, on_wait=self._check_alive)
            error = reply.get("error") or {}
            if not reply.get("ok") and error.get("code") == "busy":
                time.sleep(0.002)  # another client's run: take our turn after it
                continue
            return result_of(reply, cmd)

    def _seen_since(self, mark, until):
        self._link.pump(0)
        fresh = self._link.events_seen - mark
        if fresh <= 0:
            return None
        recent = list(self._link.events)[-fresh:]
        for event in recent:
            if event.get("event") == until["event"] and _match_fields(event, until.get("match")):
                return event
        return None

    def _holders_gone(self, rid, mark, until):
        def check():
            self._check_alive()
            # The event may have come before the wait was set up.
            if not self.holding_time() or self._seen_since(mark, until) is not None:
                self._link.forget(rid)
                raise _HoldersGone()
        return check

    # ------------------------------------------------------------ board parts

    def temp(self, channel, celsius):
        """Sets a temperature: CHANNEL is a slot 0-8 of the supervisor's
        table (0-3 the monitor 0x9A's channels 1-4, 4-7 the monitor 0x9C's,
        8 the fan controller) or the console's name ("0x9A.2", "0x98")."""
        if isinstance(channel, int):
            if 0 <= channel <= 7:
                channel = f"0x{0x9A if channel < 4 else 0x9C:02X}.{channel % 4 + 1}"
            elif channel == 8:
                channel = "0x98"
            else:
                raise ValueError("temperature slots 0-8 are the board's sensors")
        return self.console(f"temp {channel} {celsius:g}")

    def fan(self, *words):
        """The fan: fan() shows it, fan("stall"), fan("run"),
        fan("full-speed", 6000), fan("lag", 2)."""
        return self.console(" ".join(["fan", *map(str, words)]))

    def device(self, bus, address):
        return Device(self, bus, address)

    def power_cycle(self):
        """Switches the board off for 10 ms and on again."""
        return self.console("power-cycle")

    def status(self):
        """The board at a glance (board-sim's `status --json`), a dict."""
        return json.loads(self.console("status --json"))

    def log(self):
        """The event log decoded, oldest entry first: a list of dicts."""
        store = json.loads(self.console("eeprom log --json"))
        return store.get("log", store.get("entries", []))

    def store(self):
        """The whole EEPROM decoded (header, watchdog settings, log, ...)."""
        return json.loads(self.console("eeprom log --json"))

    # ------------------------------------------------------------ host programs

    def host_env(self, base=None, bus=1, board_time=True):
        """The environment in which a program's /dev/i2c-BUS reaches this
        board through the preload library, and (in virtual time, unless
        BOARD_TIME is false) its clocks and sleeps are the board's."""
        if not self.preload or not os.path.isfile(self.preload):
            raise BoardError("failed", "no i2c-dev preload library (libi2c-preload.so) found; set BOARD_SIM_PRELOAD",
                             "host_env")
        if not self.i2c_socket:
            raise BoardError("failed", "this board's I2C socket is not known (attach with i2c_socket=)", "host_env")
        env = dict(os.environ if base is None else base)
        previous = env.get("LD_PRELOAD")
        env["LD_PRELOAD"] = self.preload + (":" + previous if previous else "")
        env[I2C_SOCKET_VARIABLE] = self.i2c_socket
        env[I2C_BUS_VARIABLE] = str(bus)
        # A sanitized build's tool may run under the library as well.
        env.setdefault("ASAN_OPTIONS", "verify_asan_link_order=0")
        if board_time and self.virtual:
            env[TIME_SOCKET_VARIABLE] = self.control_socket
        else:
            env.pop(TIME_SOCKET_VARIABLE, None)
        return env

    def spawn(self, argv, board_time=True, **popen_args):
        """Starts a host program in host_env(); in virtual time it holds
        board time while it runs (run_until then waits for it)."""
        env = self.host_env(popen_args.pop("env", None), board_time=board_time)
        child = subprocess.Popen(argv, env=env, **popen_args)
        if board_time and self.virtual:
            self._holders.append(child)
        return child


class _HoldersGone(Exception):
    pass


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""
