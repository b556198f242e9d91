#!/usr/bin/env python3
"""Takes the front panel's picture for docs/web-panel.md during a thermal
episode: board-sim --web --virtual with a fresh state file, headless
Chromium working the panel (a lower fan duty, a temperature driven past its
red threshold in steps, a host reset), then a screenshot of the whole page.

usage: tests/web/screenshot.py BOARD_SIM [OUT.png]  (default docs/images/front-panel.png)"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_browser import open_panel, wait_for  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[2] if len(sys.argv) == 3 else os.path.join(here, "..", "..", "docs", "images", "front-panel.png")
    with open_panel(sys.argv[1], "--virtual") as (board, d):
        Select(d.find_element(By.ID, "pace")).select_by_value("10")
        term = d.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea")
        time.sleep(3)
        term.send_keys("GetSwVer\n")
        term.send_keys("SetFanSpeed 90\n")
        time.sleep(2)
        slider = d.find_element(By.CSS_SELECTOR, '#temps .temp[data-channel="0x9A.1"] input')
        w = slider.size["width"]
        # Clicks along the track, 10 degrees apart, up to 95 (red above 85).
        for celsius in range(35, 100, 10):
            ActionChains(d).move_to_element_with_offset(slider, int((celsius / 150 - 0.5) * w), 0).click().perform()
            time.sleep(0.6)
        wait_for("the thermal episode", lambda: d.find_element(By.ID, "rgb-label").text == "#FF0000")
        time.sleep(2)
        term.send_keys("GetTemperature2 5\n")
        time.sleep(2)
        d.find_element(By.ID, "host-reset").click()
        time.sleep(2)
        # Paused while the status LED is lit (it blinks once a second).
        led = d.find_element(By.ID, "led-rgb")
        for _ in range(5):
            wait_for("the LED lit", lambda: led.get_attribute("data-rgb") == "#ff0000", every=0.01)
            d.find_element(By.ID, "pause").click()
            wait_for("the board paused", lambda: d.find_element(By.ID, "run-state").text == "paused")
            time.sleep(0.3)
            if led.get_attribute("data-rgb") == "#ff0000":
                break
            d.find_element(By.ID, "run").click()
        d.find_element(By.ID, "write-offset").send_keys("0x82")
        time.sleep(0.5)
        height = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(1600, height + 40)
        time.sleep(0.5)
        d.save_screenshot(out)
        print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
