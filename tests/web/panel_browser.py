"""board-sim --web with its front panel in headless Chromium (selenium):
starting the board, the browser, and reading what the page shows.

Settings (environment): BOARD_SIM the board-sim program; CHROMIUM and
CHROMEDRIVER the browser and its driver (default: found on PATH)."""
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

URL_LINE = re.compile(r"^front panel on (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))$")


def board_sim_path():
    return os.environ.get("BOARD_SIM", "board-sim")


def has_web(board_sim):
    """Whether this board-sim serves the front panel (--web)."""
    try:
        out = subprocess.run([board_sim, "--help"], capture_output=True, text=True, timeout=30).stdout
    except OSError:
        return False
    return "--web" in out


def browser_paths():
    """(chromium, chromedriver), or None for one not found."""
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    return chromium, driver


class BoardSimWeb:
    """One board-sim --web 0 run with its own state file in a scratch folder."""

    def __init__(self, board_sim, scratch, *args):
        self.scratch = scratch
        if os.sep in board_sim:
            board_sim = os.path.abspath(board_sim)  # it runs in the scratch folder
        cmd = [board_sim, "--web", "0", "--eeprom", os.path.join(scratch, "eeprom.bin"), *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     cwd=scratch, env={**os.environ, "XDG_RUNTIME_DIR": scratch,
                                                       "XDG_STATE_HOME": scratch})
        self.stderr = []
        threading.Thread(target=self._drain_stderr, daemon=True).start()
        m = URL_LINE.match(self._read_url_line())
        self.url, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        self.base = f"http://127.0.0.1:{self.port}/"

    def _drain_stderr(self):
        for line in self.proc.stderr:
            self.stderr.append(line.rstrip("\n"))

    def _read_url_line(self):
        found = []

        def read():
            for line in self.proc.stdout:
                line = line.rstrip("\n")
                if URL_LINE.match(line):
                    found.append(line)
                    break
            # The rest of standard output is not needed, but must not block board-sim.
            for _ in self.proc.stdout:
                pass

        threading.Thread(target=read, daemon=True).start()
        deadline = time.monotonic() + 30
        while not found and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.02)
        if not found:
            self.stop()
            raise AssertionError(f"board-sim printed no front panel line; standard error: {self.stderr}")
        return found[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def chromium_driver(chromium, chromedriver, profile, width=1600, height=1900):
    """Headless Chromium with a fresh profile that reaches no network service."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", f"--window-size={width},{height}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to start as root
    return webdriver.Chrome(service=Service(chromedriver), options=options)


def wait_for(what, check, timeout=20.0, every=0.05):
    """check() until it gives a true value (returned); AssertionError naming what after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = check()
        except Exception as e:  # a page element not there yet
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what} (last: {last!r})")
        time.sleep(every)


def scratch_dir():
    return tempfile.mkdtemp(prefix="front-panel-")


@contextlib.contextmanager
def open_panel(board_sim, *args, width=1600, height=1400):
    """A fresh board-sim --web (its own scratch state) and its panel open and
    connected in headless Chromium: yields (board, driver); both end after."""
    chromium, driver_path = browser_paths()
    scratch = scratch_dir()
    board = BoardSimWeb(board_sim, scratch, *args)
    profile = os.path.join(scratch, "profile")
    os.mkdir(profile)
    d = chromium_driver(chromium, driver_path, profile, width, height)
    try:
        d.get(board.url)
        wait_for("the panel", lambda: d.find_element("id", "connection").text == "connected")
        yield board, d
    finally:
        d.quit()
        board.stop()
        shutil.rmtree(scratch, ignore_errors=True)
