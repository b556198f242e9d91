#!/usr/bin/env python3
"""Each test's measured time, for CTest's order: the longest start first.

  test_costs.py seed BUILD_DIR     before `ctest -j N` in BUILD_DIR
  test_costs.py record BUILD_DIR   after a full run, into tests/test-costs.txt
  test_costs.py check BUILD_DIR    every test can be ordered by its time

CTest starts the tests of a parallel run by their cost, the highest
first, and takes the cost of a test without a COST property from the
times it measured in earlier runs of the same build tree
(Testing/Temporary/CTestCostData.txt: "NAME RUNS SECONDS" lines, then
"---" and the tests that failed last, which it starts first of all). A
fresh build tree has no such file, and then a long test can start last
and keep the whole run waiting for it.

`seed` writes that file for every test of BUILD_DIR: the build tree's own
measurements where it has them, else the time recorded in
tests/test-costs.txt, else (a test nobody has measured yet) the longest
time known, so that a new test of unknown length starts among the first
rather than last. `record` writes tests/test-costs.txt from BUILD_DIR's
measurements: every test it lists, by name, in seconds. `check` fails on
a test CTest would not order so: a name with spaces (CTest's cost file
is split at spaces) or a COST property (CTest takes a measured time only
for a test without one).
"""
import argparse
import json
import os
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COSTS = os.path.join(SOURCE, 'tests', 'test-costs.txt')
HEADER = """\
# Each test's time in seconds on the sanitizer build (build/host), as CTest
# measured it. scripts/test.sh hands these to CTest, which starts the
# longest first; a test not listed here starts among the first. Written by
# `scripts/test_costs.py record build/host` after a full run of the tests.
"""


def cost_data_path(build_dir):
    return os.path.join(build_dir, 'Testing', 'Temporary', 'CTestCostData.txt')


def listed(build_dir):
    """BUILD_DIR's tests as CTest lists them (name, properties)."""
    out = subprocess.run(['ctest', '--test-dir', build_dir, '-N', '--show-only=json-v1'], check=True,
                         stdout=subprocess.PIPE).stdout
    return json.loads(out)['tests']


def listed_tests(build_dir):
    return [t['name'] for t in listed(build_dir)]


def unorderable(tests):
    """What keeps CTest from ordering a test by its measured time."""
    found = []
    for t in tests:
        if ' ' in t['name']:
            found.append('%s: a name with spaces, which the cost file cannot hold' % t['name'])
        if any(p['name'] == 'COST' for p in t.get('properties', [])):
            found.append('%s: a COST property, so CTest ignores its measured time' % t['name'])
    return found


def read_recorded(path):
    """tests/test-costs.txt: {name: seconds}; a missing file is empty."""
    costs = {}
    if not os.path.exists(path):
        return costs
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            parts = line.split()
            try:
                if len(parts) != 2:
                    raise ValueError
                costs[parts[0]] = float(parts[1])
            except ValueError:
                sys.exit('%s:%d: not "NAME SECONDS": %s' % (path, number, line))
    return costs


def read_cost_data(path):
    """CTest's cost file: ({name: (runs, seconds)}, [failed names]); a
    line that is no "NAME RUNS SECONDS" is left out."""
    measured, failed = {}, []
    if not os.path.exists(path):
        return measured, failed
    with open(path) as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line == '---':
            failed = [name for name in lines[i + 1:] if name]
            break
        parts = line.rsplit(' ', 2)
        try:
            measured[parts[0]] = (int(parts[1]), float(parts[2]))
        except (IndexError, ValueError):
            continue
    return measured, failed


def seeded(tests, recorded, measured, failed):
    """The cost file's text for TESTS, and the names that had no time.

    Only what the tree measured counts runs; a time given from elsewhere
    counts none, so the test's first run here replaces it (CTest averages
    a new time with the earlier ones by their count)."""
    measured = {name: m for name, m in measured.items() if m[0] > 0}
    known = [seconds for _, seconds in measured.values()] + list(recorded.values())
    unknown_cost = max(known, default=1.0)
    lines, unknown = [], []
    for name in tests:
        if name in measured:
            runs, seconds = measured[name]
        elif name in recorded:
            runs, seconds = 0, recorded[name]
        else:
            runs, seconds = 0, unknown_cost
            unknown.append(name)
        lines.append('%s %d %g' % (name, runs, seconds))
    # Measurements of tests this tree no longer lists are kept, as CTest keeps them.
    lines += ['%s %d %g' % (name, runs, seconds) for name, (runs, seconds) in measured.items()
              if name not in set(tests)]
    return '\n'.join(lines + ['---'] + failed) + '\n', unknown


def recorded_text(tests, recorded, measured):
    """tests/test-costs.txt for TESTS: the measurement where there is one,
    else what was recorded before; tests not listed are left out."""
    lines = []
    for name in sorted(tests):
        if name in measured and measured[name][0] > 0:
            seconds = measured[name][1]
        elif name in recorded:
            seconds = recorded[name]
        else:
            continue
        lines.append('%s %.1f' % (name, max(seconds, 0.1)))
    return HEADER + '\n'.join(lines) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('mode', choices=['seed', 'record', 'check'])
    parser.add_argument('build_dir')
    parser.add_argument('--costs', default=COSTS, help='the recorded times (default: tests/test-costs.txt)')
    args = parser.parse_args()
    if args.mode == 'check':
        found = unorderable(listed(args.build_dir))
        for line in found:
            print(line)
        sys.exit(1 if found else 0)
    tests = listed_tests(args.build_dir)
    recorded = read_recorded(args.costs)
    measured, failed = read_cost_data(cost_data_path(args.build_dir))
    if args.mode == 'seed':
        text, unknown = seeded(tests, recorded, measured, failed)
        os.makedirs(os.path.dirname(cost_data_path(args.build_dir)), exist_ok=True)
        with open(cost_data_path(args.build_dir), 'w') as f:
            f.write(text)
        if unknown:
            print('test costs: %d of %d tests have no recorded time and start among the first '
                  '(scripts/test_costs.py record %s, after a full run, records them)'
                  % (len(unknown), len(tests), args.build_dir))
    else:
        with open(args.costs, 'w') as f:
            f.write(recorded_text(tests, recorded, measured))
        print('test costs: %s: %d tests' % (os.path.relpath(args.costs), len(tests)))


if __name__ == '__main__':
    main()
