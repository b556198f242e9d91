#!/usr/bin/env python3
"""scripts/test_costs.py: the cost file it gives CTest (a tree's own
measurements first, then the recorded times, a test without either at the
longest time known; the tests that failed last kept), and, on a small
CTest project, that CTest then starts the longest first and that `record`
writes every listed test's time."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, 'scripts', 'test_costs.py')
sys.path.insert(0, os.path.join(SOURCE, 'scripts'))
import test_costs  # noqa: E402


class Seeded(unittest.TestCase):
    def test_each_source_of_a_cost(self):
        cases = [
            # (what, recorded, measured in the tree, expected "NAME RUNS SECONDS")
            ('recorded only: no run counted', {'a': 12.5}, {}, 'a 0 12.5'),
            ("the tree's own measurement wins", {'a': 12.5}, {'a': (4, 3.0)}, 'a 4 3'),
            ('a time given before, never run here', {'a': 12.5}, {'a': (0, 3.0)}, 'a 0 12.5'),
            ('neither: the longest known, no run counted', {'b': 40.0}, {'c': (2, 7.0)}, 'a 0 40'),
            ('nothing known at all', {}, {}, 'a 0 1'),
        ]
        for what, recorded, measured, expected in cases:
            text, _ = test_costs.seeded(['a'], recorded, measured, [])
            self.assertEqual(text.splitlines()[0], expected, what)

    def test_unknown_tests_are_named_and_failed_ones_kept(self):
        text, unknown = test_costs.seeded(['a', 'new', 'b'], {'a': 2.0, 'b': 9.0}, {'old': (3, 5.0)},
                                          ['b'])
        self.assertEqual(unknown, ['new'])
        self.assertEqual(text, 'a 0 2\nnew 0 9\nb 0 9\nold 3 5\n---\nb\n')

    def test_a_line_of_the_cost_file_that_is_no_measurement_is_left_out(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'CTestCostData.txt')
            with open(path, 'w') as f:
                f.write('a 2 3.5\nb 4\nc 1 x\nd/Named  # GetParam() = 7 1 2.5\n')
            self.assertEqual(test_costs.read_cost_data(path), ({'a': (2, 3.5), 'd/Named  # GetParam() = 7': (1, 2.5)},
                                                               []))
            with open(path, 'w') as f:
                f.write('a 2 3.5\n---\nb\n\n')
            self.assertEqual(test_costs.read_cost_data(path), ({'a': (2, 3.5)}, ['b']))


class Unorderable(unittest.TestCase):
    def test_a_name_with_spaces_and_a_cost_property_are_found(self):
        tests = [{'name': 'A.B/Named'}, {'name': 'A.B/Named  # GetParam() = 7'},
                 {'name': 'C.D', 'properties': [{'name': 'TIMEOUT', 'value': 600}]},
                 {'name': 'E.F', 'properties': [{'name': 'COST', 'value': 100}]}]
        found = test_costs.unorderable(tests)
        self.assertEqual(len(found), 2, found)
        self.assertTrue(found[0].startswith('A.B/Named  # GetParam() = 7: a name with spaces'), found)
        self.assertTrue(found[1].startswith('E.F: a COST property'), found)


class OnACTestProject(unittest.TestCase):
    """Three tests declared shortest first; the recorded times say otherwise."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.build = os.path.join(d, 'build')
        with open(os.path.join(d, 'CMakeLists.txt'), 'w') as f:
            f.write('cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\nenable_testing()\n'
                    'foreach(t short long new)\n  add_test(NAME ${t} COMMAND ${CMAKE_COMMAND} -E true)\nendforeach()\n')
        subprocess.run(['cmake', '-S', d, '-B', self.build], check=True, stdout=subprocess.DEVNULL)
        self.costs = os.path.join(d, 'costs.txt')
        with open(self.costs, 'w') as f:
            f.write('# recorded\nshort 0.5\nlong 30.0\n')

    def tearDown(self):
        self.dir.cleanup()

    def run_script(self, mode):
        return subprocess.run([sys.executable, SCRIPT, mode, self.build, '--costs', self.costs], check=True,
                              stdout=subprocess.PIPE, universal_newlines=True).stdout

    def test_ctest_starts_the_longest_and_the_unknown_first(self):
        said = self.run_script('seed')
        self.assertIn('1 of 3 tests have no recorded time', said)
        out = subprocess.run(['ctest', '--test-dir', self.build, '-j', '2'], check=True, stdout=subprocess.PIPE,
                             universal_newlines=True).stdout
        started = [line.split(':')[1].strip() for line in out.splitlines() if line.strip().startswith('Start ')]
        self.assertEqual(sorted(started[:2]), ['long', 'new'], out)
        self.assertEqual(started[2], 'short', out)

    def test_record_writes_every_listed_test(self):
        self.run_script('seed')
        subprocess.run(['ctest', '--test-dir', self.build, '-j', '2', '-R', 'short|new'], check=True,
                       stdout=subprocess.DEVNULL)
        self.run_script('record')
        with open(self.costs) as f:
            lines = [line.split() for line in f if not line.startswith('#')]
        # Measured this run (well under a second: the floor of 0.1 s), not
        # averaged with the time given before; the one not run keeps its
        # recorded time.
        self.assertEqual(lines, [['long', '30.0'], ['new', '0.1'], ['short', '0.1']])


if __name__ == '__main__':
    unittest.main()
