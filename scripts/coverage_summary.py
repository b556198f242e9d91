#!/usr/bin/env python3
"""One line per firmware module from `llvm-cov export -summary-only` output.

A module is a source unit of firmware/ with its header (core/main_wdg.cpp
and core/main_wdg.h are core/main_wdg). Each line gives the module's lines
and branches, covered of all; the last line is the line coverage of
firmware/ outside platform/chip (chip-only code the host never builds):

    firmware lines: NN.N%

With --label the last line reads "firmware lines (LABEL): NN.N%", for the
summaries of a part of the run before the one of the whole.
"""
import argparse
import json
import os
import sys


def module_of(path, root):
    """The module name of a file under root (firmware/), or None outside it."""
    rel = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
    if rel.startswith('..') or os.path.isabs(rel):
        return None
    rel = rel.replace(os.sep, '/')
    if rel.startswith('platform/chip/'):
        return None
    return os.path.splitext(rel)[0]


def summarise(export, root):
    """{module: [lines covered, lines, branches covered, branches]} of the export."""
    modules = {}
    for data in export.get('data', []):
        for entry in data.get('files', []):
            name = module_of(entry['filename'], root)
            if name is None:
                continue
            s = entry['summary']
            row = modules.setdefault(name, [0, 0, 0, 0])
            row[0] += s['lines']['covered']
            row[1] += s['lines']['count']
            branches = s.get('branches', {'covered': 0, 'count': 0})
            row[2] += branches['covered']
            row[3] += branches['count']
    return modules


def percent(covered, count):
    return 100.0 * covered / count if count else 100.0


def report(modules, label=None):
    lines = []
    width = max([len(m) for m in modules] + [6])
    lines.append(f"{'module':<{width}}  {'lines':>20}  {'branches':>20}")
    for name in sorted(modules):
        lc, ln, bc, bn = modules[name]
        if ln == 0 and bn == 0:
            continue  # declarations only
        branch = f'{percent(bc, bn):5.1f}% ({bc:4d}/{bn:4d})' if bn else f"{'-':>6} ({'':>4} {'':>4})"
        lines.append(f'{name:<{width}}  {percent(lc, ln):5.1f}% ({lc:5d}/{ln:5d})  {branch}')
    covered = sum(row[0] for row in modules.values())
    count = sum(row[1] for row in modules.values())
    total = f'{percent(covered, count):.1f}%'
    lines.append(f'firmware lines ({label}): {total}' if label else f'firmware lines: {total}')
    return lines


def uncovered(show_text, root):
    """{file under root: [(first, last), ...]} of the lines `llvm-cov show
    -show-line-counts` counts 0, as ranges."""
    found = {}
    current = None
    for line in show_text.splitlines():
        if line.endswith(':') and line.startswith('/'):
            name = module_of(line[:-1], root)
            current = os.path.relpath(os.path.realpath(line[:-1]), os.path.realpath(root)) if name else None
            continue
        parts = line.split('|', 2)
        if current is None or len(parts) < 3 or parts[1].strip() != '0':
            continue
        try:
            number = int(parts[0])
        except ValueError:
            continue
        ranges = found.setdefault(current, [])
        if ranges and ranges[-1][1] == number - 1:
            ranges[-1] = (ranges[-1][0], number)
        else:
            ranges.append((number, number))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('export', nargs='?', help='llvm-cov export -summary-only JSON ("-" for standard input)')
    parser.add_argument('--root', required=True, help='the firmware/ folder')
    parser.add_argument('--label', help='names the part of the run in the last line')
    parser.add_argument('--uncovered', metavar='SHOW_TEXT',
                        help='instead: the lines `llvm-cov show -show-line-counts` output counts 0, FILE:FIRST-LAST')
    args = parser.parse_args()
    if args.uncovered:
        try:
            with open(args.uncovered, encoding='utf-8', errors='replace') as f:
                text = f.read()
        except OSError as e:
            print(f'coverage_summary.py: cannot read {args.uncovered}: {e}', file=sys.stderr)
            return 1
        for name, ranges in sorted(uncovered(text, args.root).items()):
            spans = ' '.join(f'{a}-{b}' if a != b else f'{a}' for a, b in ranges)
            print(f'{name}: {spans}')
        return 0
    try:
        if args.export == '-':
            export = json.load(sys.stdin)
        else:
            with open(args.export, encoding='utf-8') as f:
                export = json.load(f)
    except (OSError, ValueError) as e:
        print(f'coverage_summary.py: cannot read {args.export}: {e}', file=sys.stderr)
        return 1
    modules = summarise(export, args.root)
    if not modules:
        print(f'coverage_summary.py: no file of {args.root} in {args.export}', file=sys.stderr)
        return 1
    print('\n'.join(report(modules, args.label)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
