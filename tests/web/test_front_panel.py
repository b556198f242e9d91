"""The front panel in a real browser: board-sim --web serves the page and
relays its WebSocket into the control server; headless Chromium works the
panel as a technician would (the terminal, a temperature slider, the host's
reset button) and the test reads what the page then shows.

Needs chromium, chromium-driver and python3-selenium (scripts/install-deps.sh
web); skipped, saying why, without them or with a board-sim that has no
--web, except in CI, where that fails. BOARD_SIM names the board-sim
program."""
import http.client
import json
import os
import re
import shutil
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from panel_browser import BoardSimWeb, board_sim_path, browser_paths, chromium_driver, has_web, scratch_dir, wait_for

try:
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:  # reported by the skip below
    ActionChains = None

BOARD_SIM = board_sim_path()
CHROMIUM, CHROMEDRIVER = browser_paths()

MISSING = [why for missing, why in [
    (ActionChains is None, "python3-selenium is not installed (scripts/install-deps.sh web)"),
    (not CHROMIUM or not CHROMEDRIVER, "chromium and chromium-driver are not installed (scripts/install-deps.sh web)"),
    (not has_web(BOARD_SIM), f"{BOARD_SIM} has no --web (no front panel server)"),
] if missing]
# On a developer's machine a missing browser skips the panel, saying why; in
# CI (CI set, as .ci/run sets it) the test command has installed everything,
# so anything missing is a failure, never a quiet skip.
if MISSING and os.environ.get("CI"):
    raise RuntimeError("the front panel cannot be tested: " + "; ".join(MISSING))
pytestmark = [pytest.mark.skipif(bool(MISSING), reason="; ".join(MISSING))]


@pytest.fixture
def scratch():
    d = scratch_dir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def browser(scratch):
    profile = os.path.join(scratch, "profile")
    os.mkdir(profile)
    driver = chromium_driver(CHROMIUM, CHROMEDRIVER, profile)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def terminal_text(driver):
    """The serial console's screen, one string (xterm's rows as the page shows them)."""
    rows = driver.find_elements(By.CSS_SELECTOR, "#terminal .xterm-rows > div")
    return "\n".join(r.text.replace("\u00a0", " ") for r in rows)


def log_codes(driver):
    return [r.get_attribute("data-code") for r in driver.find_elements(By.CSS_SELECTOR, "#log tbody tr")]


def board_seconds(driver):
    return float(text(driver, "board-time").split()[0])


def open_panel(driver, board):
    driver.get(board.url)
    wait_for("the panel to connect", lambda: text(driver, "connection") == "connected")


def type_line(driver, line):
    driver.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea").send_keys(line + "\n")


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def firmware_thresholds():
    """TEMP_YELLOW and TEMP_RED of the firmware, in degrees, by slot."""
    with open(os.path.join(SOURCE, "firmware", "monitoring", "FanCtrl.cpp")) as f:
        source = f.read()
    tables = {}
    for name in ("TEMP_YELLOW", "TEMP_RED"):
        m = re.search(name + r"\[10\]\s*=\s*\{([^}]*)\}", source)
        tables[name] = [int(v) / 10 for v in m.group(1).split(",")]
    return tables["TEMP_YELLOW"], tables["TEMP_RED"]


def test_a_technician_works_the_virtual_board(scratch, browser):
    board = BoardSimWeb(BOARD_SIM, scratch, "--virtual")
    try:
        open_panel(browser, board)
        assert text(browser, "mode") == "virtual time"
        # Each channel's thresholds as the firmware has them (0x9A.1-4 are
        # its slots 0-3, 0x9C.1-4 slots 4-7, 0x98 slot 8, the host's value 9).
        yellow, red = firmware_thresholds()
        slots = {f"0x9A.{k}": k - 1 for k in range(1, 5)} | {f"0x9C.{k}": k + 3 for k in range(1, 5)} | {"0x98": 8}
        for channel, slot in slots.items():
            shown = browser.find_element(By.CSS_SELECTOR, f'#temps .temp[data-channel="{channel}"] .thr').text
            assert shown == f"{yellow[slot]:g} / {red[slot]:g}", channel
        host_row = browser.find_elements(By.CSS_SELECTOR, "#temps .temp .thr")[-1].text
        assert host_row == f"{yellow[9]:g} / {red[9]:g}"
        assert browser.find_element(By.ID, "time-controls").is_displayed()
        # The page runs the board as it opens; ten times real time keeps the test short.
        Select(browser.find_element(By.ID, "pace")).select_by_value("10")
        wait_for("the run at 10x", lambda: text(browser, "run-state") == "running at 10x")

        # The serial console: a line typed here, the supervisor's reply below it.
        wait_for("the start-up banner", lambda: "SwVer KV8462" in terminal_text(browser))
        type_line(browser, "GetSwVer")
        wait_for("the reply to GetSwVer", lambda: "SwVer KV8462" in terminal_text(browser).partition("> GetSwVer")[2])

        # A lower fan duty first, so that full speed is seen to come.
        type_line(browser, "SetFanSpeed 100")
        wait_for("the fan at duty 100", lambda: text(browser, "fan-duty").startswith("100 "))
        assert "7" not in log_codes(browser)

        # 0x9A.1 dragged well past its red threshold (85 degrees).
        slider = browser.find_element(By.CSS_SELECTOR, '#temps .temp[data-channel="0x9A.1"] input')
        ActionChains(browser).click_and_hold(slider).move_by_offset(slider.size["width"] * 2 // 5, 0).release().perform()
        assert float(slider.get_attribute("value")) > 100
        wait_for("the RGB LED red", lambda: text(browser, "rgb-label") == "#FF0000")
        wait_for("the fan at full", lambda: text(browser, "fan-duty") == "255 (100 %)")
        wait_for("the over-temperature entry in the log", lambda: "7" in log_codes(browser))
        row = browser.find_element(By.CSS_SELECTOR, '#temps .temp[data-channel="0x9A.1"]')
        wait_for("the channel marked red", lambda: "red" in row.get_attribute("class").split())

        # The host reset, with the board paused: the host stays in reset until it runs.
        # The page's own pause shows as paused at once (the board moved in its
        # own run, not in another client's).
        browser.execute_script("""
          const s = document.getElementById('run-state');
          window.runStates = [];
          new MutationObserver(() => window.runStates.push(s.textContent))
            .observe(s, {childList: true, characterData: true, subtree: true});""")
        browser.find_element(By.ID, "pause").click()
        wait_for("the board paused", lambda: text(browser, "run-state") == "paused")
        assert "run by another client" not in browser.execute_script("return window.runStates")
        resets_before = text(browser, "host-resets")
        assert text(browser, "host-state") == "running"
        browser.find_element(By.ID, "host-reset").click()
        wait_for("the host in reset", lambda: text(browser, "host-state") == "in reset")
        assert "1 of its own" in text(browser, "host-resets") and text(browser, "host-resets") != resets_before
        browser.find_element(By.ID, "run").click()
        wait_for("the host running again", lambda: text(browser, "host-state") == "running")
        wait_for("the host reset in the log", lambda: "5" in log_codes(browser))

        # The register window: the kernel watchdog time-out (160, protected)
        # written with the unlock, then without it once the unlock's 2 s are
        # over: not stored, however often the page has read the window
        # meanwhile (it leaves out what would issue a key or keep the unlock).
        # At real speed: the page reads the window three times a second, more
        # often than the unlock's 2 s of board time.
        Select(browser.find_element(By.ID, "pace")).select_by_value("1")
        wait_for("the run at 1x", lambda: text(browser, "run-state") == "running at 1x")
        cell = browser.find_element(By.CSS_SELECTOR, '#window td[data-offset="160"]')
        wait_for("the window read", lambda: cell.text == "78")
        assert browser.find_element(By.CSS_SELECTOR, '#window td[data-offset="144"]').text == ".."
        browser.find_element(By.ID, "write-offset").send_keys("0xA0")
        browser.find_element(By.ID, "write-bytes").send_keys("0x3C")
        browser.find_element(By.ID, "write").click()
        wait_for("the write done", lambda: text(browser, "write-result") == "wrote 1 byte at 0xA0")
        written_s = board_seconds(browser)
        wait_for("the time-out written", lambda: cell.text == "3c")
        wait_for("the unlock over", lambda: board_seconds(browser) > written_s + 3)
        browser.find_element(By.ID, "write-unlock").click()
        bytes_field = browser.find_element(By.ID, "write-bytes")
        bytes_field.clear()
        bytes_field.send_keys("0x5A")
        browser.find_element(By.ID, "write").click()
        wait_for("the second write done", lambda: text(browser, "write-result") == "wrote 1 byte at 0xA0")
        time.sleep(1)  # the window read again (three times a second while the board runs)
        assert cell.text == "3c", "a write without the unlock was stored"
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == []
    finally:
        assert board.stop() == 0, board.stderr


class ForeignSite(BaseHTTPRequestHandler):
    """A page of another site that tries the panel's WebSocket."""

    target = ""

    def do_GET(self):
        body = (f"<!doctype html><p id=r>pending</p><script>const ws = new WebSocket({self.target!r});"
                "ws.onopen = () => document.getElementById('r').textContent = 'open';"
                "ws.onclose = () => { const r = document.getElementById('r');"
                " if (r.textContent === 'pending') r.textContent = 'refused'; };</script>").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def status_of(board, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", board.port, timeout=10)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def test_the_panel_is_refused_without_the_token_or_from_another_site(scratch, browser):
    board = BoardSimWeb(BOARD_SIM, scratch, "--virtual")
    try:
        # Without the token (a fresh browser has no cookie): refused, no panel.
        browser.get(board.base)
        assert browser.find_elements(By.ID, "board") == []
        assert status_of(board, "/")[0] == 403
        assert status_of(board, "/?token=" + "0" * 32)[0] == 403
        assert status_of(board, "/assets/panel.js")[0] == 403
        # With it, from the page's own origin: the page and its assets.
        assert status_of(board, "/?token=" + board.token)[0] == 200
        assert status_of(board, "/assets/panel.js?token=" + board.token)[0] == 200
        # A request from another site's page, token and all: refused.
        assert status_of(board, "/?token=" + board.token, {"Origin": "http://attacker.example"})[0] == 403

        # Another site's page in the browser opens the panel's WebSocket,
        # with the token (as a stolen link would give it): refused.
        ForeignSite.target = f"ws://127.0.0.1:{board.port}/ws?token={board.token}"
        site = ThreadingHTTPServer(("127.0.0.1", 0), ForeignSite)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        try:
            browser.get(f"http://127.0.0.1:{site.server_address[1]}/")
            wait_for("the foreign WebSocket to end", lambda: text(browser, "r") != "pending")
            assert text(browser, "r") == "refused"
        finally:
            site.shutdown()
            site.server_close()
    finally:
        assert board.stop() == 0, board.stderr


def control_client(path):
    """A client of --control: a function that sends one request and returns its reply."""
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    f = s.makefile("rw")
    json.loads(f.readline())  # hello
    ids = iter(range(1, 1000))

    def request(cmd, args=None, wait=True):
        i = next(ids)
        f.write(json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n")
        f.flush()
        while wait:
            m = json.loads(f.readline())
            if m.get("id") == i:
                return m
        return None

    return request, s


def test_a_board_another_client_runs_is_left_to_it(scratch, browser):
    # A test harness on --control holds the virtual board in a run; the
    # page opened meanwhile watches it and takes nothing from it.
    sock = os.path.join(scratch, "control.sock")
    board = BoardSimWeb(BOARD_SIM, scratch, "--virtual", "--control", sock)
    try:
        request, s = control_client(sock)
        request("run", {"seconds": 60, "pace": 1}, wait=False)
        time.sleep(0.3)
        open_panel(browser, board)
        wait_for("the other client's run shown", lambda: text(browser, "run-state") == "run by another client")
        wait_for("the page's start done (the log read)", lambda: log_codes(browser))
        time.sleep(0.5)
        assert "another client is running" not in text(browser, "messages")
        assert request("pause")["ok"], "the harness's run was its own to pause"
        wait_for("the board shown paused", lambda: text(browser, "run-state") == "paused", timeout=10)
        s.close()
    finally:
        assert board.stop() == 0, board.stderr


def test_real_time_shows_the_board_time_moving(scratch, browser):
    board = BoardSimWeb(BOARD_SIM, scratch)
    try:
        open_panel(browser, board)
        assert text(browser, "mode") == "real time"
        assert not browser.find_element(By.ID, "time-controls").is_displayed()
        first = wait_for("the board time", lambda: text(browser, "board-time") != "-" and text(browser, "board-time"))
        wait_for("the board time to move", lambda: text(browser, "board-time") != first, timeout=10)
        seconds = float(text(browser, "board-time").split()[0])
        assert seconds > float(first.split()[0])
    finally:
        assert board.stop() == 0, board.stderr
