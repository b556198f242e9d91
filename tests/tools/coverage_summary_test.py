#!/usr/bin/env python3
"""scripts/coverage_summary.py on a small llvm-cov export: a module is a
source unit with its header, chip-only code and files outside firmware/
are left out, and the last line is the firmware's line coverage; and the
lines a report counts 0, as ranges."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, 'scripts', 'coverage_summary.py')
FIRMWARE = os.path.join(SOURCE, 'firmware')


def entry(path, lines, branches):
    return {'filename': path, 'summary': {'lines': {'covered': lines[0], 'count': lines[1]},
                                          'branches': {'covered': branches[0], 'count': branches[1]}}}


EXPORT = {'data': [{'files': [
    entry(os.path.join(FIRMWARE, 'core/main_wdg.cpp'), (90, 100), (8, 10)),
    entry(os.path.join(FIRMWARE, 'core/main_wdg.h'), (10, 10), (0, 0)),
    entry(os.path.join(FIRMWARE, 'serial/Uart.cpp'), (45, 50), (0, 0)),
    entry(os.path.join(FIRMWARE, 'platform/chip/startup.cpp'), (0, 50), (0, 4)),
    entry('/usr/include/c++/12/bits/stl_algo.h', (0, 500), (0, 40)),
]}]}


def run(export, *args):
    with tempfile.NamedTemporaryFile('w', suffix='.json', delete=False) as f:
        json.dump(export, f)
    try:
        return subprocess.run([sys.executable, SCRIPT, f.name, '--root', FIRMWARE, *args],
                              capture_output=True, text=True)
    finally:
        os.unlink(f.name)


class CoverageSummary(unittest.TestCase):
    def test_one_line_per_module_and_the_firmware_total_last(self):
        result = run(EXPORT)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[-1], 'firmware lines: 90.6%')  # 145 of 160
        rows = {line.split()[0]: line for line in lines[1:-1]}
        self.assertEqual(sorted(rows), ['core/main_wdg', 'serial/Uart'])
        self.assertIn('90.9% (  100/  110)', rows['core/main_wdg'])
        self.assertIn('80.0% (   8/  10)', rows['core/main_wdg'])
        self.assertIn('90.0% (   45/   50)', rows['serial/Uart'])

    def test_a_label_names_the_part_of_the_run(self):
        result = run(EXPORT, '--label', 'tests')
        self.assertEqual(result.stdout.splitlines()[-1], 'firmware lines (tests): 90.6%')

    def test_an_export_without_firmware_files_is_an_error(self):
        result = run({'data': [{'files': [EXPORT['data'][0]['files'][-1]]}]})
        self.assertEqual(result.returncode, 1)
        self.assertIn('no file of', result.stderr)


SHOW = f"""{os.path.join(FIRMWARE, 'core/PWM.cpp')}:
    1|       |#include "PWM.h"
   24|      0|[[noreturn]] void PwmFailed(void) {{
   25|      0|  StoreRestartReason(kRestartLedTimerSetup);
   26|      3|  WaitForRestart();
   27|      0|}}
{os.path.join(FIRMWARE, 'platform/chip/startup.cpp')}:
    5|      0|void Reset_Handler(void) {{
/usr/include/c++/12/bits/stl_algo.h:
   10|      0|  return x;
"""


class UncoveredLines(unittest.TestCase):
    def test_lines_counted_zero_as_ranges_of_the_firmware_only(self):
        with tempfile.NamedTemporaryFile('w', suffix='.txt', delete=False) as f:
            f.write(SHOW)
        try:
            result = subprocess.run([sys.executable, SCRIPT, '--root', FIRMWARE, '--uncovered', f.name],
                                    capture_output=True, text=True)
        finally:
            os.unlink(f.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, 'core/PWM.cpp: 24-25 27\n')


if __name__ == '__main__':
    unittest.main()
