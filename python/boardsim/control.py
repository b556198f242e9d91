"""The client side of board-sim's control socket (board-sim --control PATH).

One JSON object a line, both ways. Requests carry an id that the reply
echoes; events (serial lines, host resets, log entries, ...) come in
between and are kept in order for whoever waits on them.
"""

import collections
import json
import select
import socket
import threading
import time


class BoardError(Exception):
    """A request the board refused: `code` is the protocol's error code
    (bad_args, failed, busy, timeout, ...), the message is the board's."""

    def __init__(self, code, message, command=None):
        prefixed = command is None or message.startswith(f"{command}:") or message.startswith(f"{command} ")
        super().__init__(message if prefixed else f"{command}: {message}")
        self.code = code
        self.board_message = message
        self.command = command


class BoardTimeout(BoardError):
    """A run or wait whose event did not come within its time-out."""


class LinkLost(BoardError):
    """The control link ended (board-sim exited or closed it)."""

    def __init__(self, message):
        super().__init__("link_lost", message)


class ControlLink:
    """A connection to one board-sim control socket."""

    def __init__(self, path, connect_timeout=10.0):
        self.path = str(path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.monotonic() + connect_timeout
        while True:
            try:
                self._sock.connect(self.path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    self._sock.close()
                    raise LinkLost(f"no board-sim serves {self.path}")
                time.sleep(0.01)
        self._buffer = b""
        self._next_id = 0
        self._replies = {}
        self._lock = threading.Lock()
        # Every event seen, oldest first; readers keep their own position.
        self.events = collections.deque(maxlen=100000)
        self.events_seen = 0
        hello = self._read_message(timeout=connect_timeout)
        if hello is None or hello.get("event") != "hello":
            raise LinkLost(f"{self.path} greeted with {hello!r}, not a board-sim hello")
        self.hello = hello

    def close(self):
        try:
            self._sock.close()
        except OSError:
            pass

    # ------------------------------------------------------------ wire

    def _read_message(self, timeout):
        """The next message (reply or event) as a dict, None on time-out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self._sock], [], [], left)
            if not ready:
                return None
            try:
                chunk = self._sock.recv(65536)
            except OSError as e:
                raise LinkLost(f"control link to {self.path}: {e}") from None
            if not chunk:
                raise LinkLost(f"board-sim closed the control link {self.path}")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        try:
            return json.loads(line.decode("utf-8"))
        except ValueError:
            raise LinkLost(f"board-sim sent a line that is no JSON: {line[:200]!r}") from None

    def _take(self, message):
        if "event" in message and "id" not in message:
            self.events.append(message)
            self.events_seen += 1
        else:
            self._replies[message.get("id")] = message

    def pump(self, timeout):
        """Reads what has come within `timeout` seconds (real time)."""
        message = self._read_message(timeout)
        if message is not None:
            self._take(message)
            while b"\n" in self._buffer:
                self._take(self._read_message(0))
        return message is not None

    def send(self, cmd, args=None):
        """Sends a request; returns its id (the reply comes with reply())."""
        self._next_id += 1
        rid = self._next_id
        request = {"id": rid, "cmd": cmd}
        if args is not None:
            request["args"] = args
        data = (json.dumps(request, separators=(",", ":")) + "\n").encode("utf-8")
        try:
            self._sock.sendall(data)
        except OSError as e:
            raise LinkLost(f"control link to {self.path}: {e}") from None
        return rid

    def reply(self, rid, timeout=None, on_wait=None):
        """The reply to request `rid` as its result; BoardError when refused.
        `on_wait` is called about every 0.2 s of waiting (it may raise)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while rid not in self._replies:
            if deadline is not None and time.monotonic() > deadline:
                raise BoardTimeout("timeout", f"no reply within {timeout} s of real time")
            if not self.pump(0.2) and on_wait is not None:
                on_wait()
        return self._replies.pop(rid)

    def forget(self, rid):
        """A request whose reply is no longer wanted."""
        self._replies.pop(rid, None)

    def call(self, cmd, args=None, timeout=None):
        """One request and its result (a dict); BoardError when refused."""
        return result_of(self.reply(self.send(cmd, args), timeout), cmd)


def result_of(reply, cmd):
    if reply.get("ok"):
        return reply.get("result") or {}
    error = reply.get("error") or {}
    code = error.get("code", "failed")
    message = error.get("message", "refused")
    if code == "timeout":
        raise BoardTimeout(code, message, cmd)
    raise BoardError(code, message, cmd)
