#!/usr/bin/env python3
"""How the front panel keeps up with a board at full virtual speed:
board-sim --web --virtual, the page in headless Chromium at pace "full
speed" for SECONDS, and what the page did meanwhile: frames drawn per
second, its long tasks (over 50 ms) and the longest, the board seconds run
per wall second, and how long a click on Pause takes to show.

usage: bench/front_panel_load.py BOARD_SIM [--seconds S] [--pace X]"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
from panel_browser import open_panel, wait_for  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

PROBE = """
window.__probe = {frames: 0, long: 0, longest: 0};
new PerformanceObserver((l) => { for (const e of l.getEntries()) {
  window.__probe.long++; window.__probe.longest = Math.max(window.__probe.longest, e.duration); } })
  .observe({entryTypes: ['longtask']});
(function f() { window.__probe.frames++; requestAnimationFrame(f); })();
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("board_sim")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--pace", default="1000000")
    a = ap.parse_args()
    with open_panel(a.board_sim, "--virtual") as (board, d):
        # A report every board second, so the terminal has lines to write too.
        d.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea").send_keys("GetTemperature2 1\n")
        Select(d.find_element(By.ID, "pace")).select_by_value(a.pace)
        time.sleep(1)
        d.execute_script(PROBE)
        t0 = float(d.find_element(By.ID, "board-time").text.split()[0])
        w0 = time.monotonic()
        time.sleep(a.seconds)
        p = d.execute_script("return window.__probe")
        wall = time.monotonic() - w0
        t1 = float(d.find_element(By.ID, "board-time").text.split()[0])
        # How quickly a click is answered meanwhile: Pause, until the page
        # shows the board paused (timed in the page).
        d.execute_script("""
          const s = document.getElementById('run-state'), t0 = performance.now();
          new MutationObserver((_m, o) => { if (s.textContent === 'paused') {
            window.__paused = performance.now() - t0; o.disconnect(); } })
            .observe(s, {childList: true, characterData: true, subtree: true});
          document.getElementById('pause').click();""")
        pause_ms = wait_for("paused", lambda: d.execute_script("return window.__paused"), every=0.01)
        print(f"pace {a.pace}: {(t1 - t0) / wall:.1f} board s per wall s, {p['frames'] / wall:.1f} frames/s, "
              f"{p['long']} long tasks (longest {p['longest']:.0f} ms), pause shown {pause_ms:.0f} ms after the click")


if __name__ == "__main__":
    main()
