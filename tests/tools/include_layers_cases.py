#!/usr/bin/env python3
"""The include-direction check refuses each kind of breach on a copy of the
firmware and passes the copy as it is. Each case edits a fresh copy in a
scratch folder and runs scripts/check-includes.sh on it."""

import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(SOURCE, "scripts", "check-includes.sh")


def append(path, text):
    def edit(root):
        with open(os.path.join(root, path), "a", encoding="utf-8") as f:
            f.write(text)

    return edit


def remove(*paths):
    def edit(root):
        for path in paths:
            os.remove(os.path.join(root, path))

    return edit


def both(*edits):
    def edit(root):
        for e in edits:
            e(root)

    return edit


# (what, edit of the copy, expected exit status, text the refusal must show)
CASES = [
    ("the copy as it is", lambda root: None, 0, "keeps its layers"),
    ("the store's bus driver calls up into host supervision",
     append("store/I2CBB.cpp", '#include "supervision/HostReset.h"\n'), 1,
     'store/I2CBB.cpp:'),
    ("a service includes the start-up", append("core/Timers.h", '#include "core/main_wdg.h"\n'), 1,
     "core/main_wdg (top) lies above core/Timers (services)"),
    ("two modules of one layer include each other",
     both(append("core/Timers.h", '#include "IWDG.h"\n'), append("core/IWDG.h", '#include "Timers.h"\n')), 1,
     "circle: core/IWDG core/Timers"),
    ("a module that has no layer", append("core/Spare.cpp", "int Spare;\n"), 1, "core/Spare: in no layer"),
    ("a layer names a module that is gone", remove("supervision/Crc.cpp", "supervision/Crc.h"), 1,
     "supervision/Crc: listed in"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory(prefix="include-layers-") as scratch:
        for n, (what, edit, status, text) in enumerate(CASES):
            root = os.path.join(scratch, str(n), "firmware")
            shutil.copytree(os.path.join(SOURCE, "firmware"), root)
            edit(root)
            run = subprocess.run(["bash", CHECK, root], capture_output=True, text=True)
            output = run.stdout + run.stderr
            if run.returncode != status or text not in output:
                failures += 1
                print(f"FAIL {what}: status {run.returncode} (expected {status}), "
                      f"expected to see {text!r} in:\n{output}")
            else:
                print(f"ok   {what}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
