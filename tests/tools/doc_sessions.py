#!/usr/bin/python3
"""Runs the example sessions of the docs on board-sim and compares each
transcript with what board-sim prints now.

Usage: doc_sessions.py --board-sim PATH [--chip-image ELF] [--expect-mismatch] DOC.md...

A session is marked in the Markdown source by a comment before it:

    <!-- session: args="--virtual --eeprom /tmp/demo/eeprom.bin" dir=/tmp/demo status=1 vary="0x0800[0-9A-F]{4}" -->

and is one of three shapes:
  - a fenced block with the script, then a fenced block with the output;
  - one fenced block holding `$ cat FILE`, the script, a `$ board-sim ...`
    line and the output, optionally ending in `exit N` (the status);
  - with shape=transcript, one fenced block of output alone, whose `> `
    lines are the script.
args are board-sim's options (the script file is added with --script;
image=built adds --chip-image with the built chip image); dir
is the directory the session's files live in, replaced by a scratch
directory in the options, the script and the output; status is the exit
status the session ends with (0 unless given, or the `exit N` line);
vary is a regular expression (several joined by ;) for the parts of the
output that change with the built image (sizes, addresses): they are
compared as placeholders. Where a page shortens a transcript, " ... "
inside a line stands for any text, and a line of "..." alone for any
number of lines. Every run gets its own state directory, so no
session touches the user's state files.

A shell command run on a session's files (a decoder reading its trace) is
marked by

    <!-- command: dir=/tmp/demo -->

before a fenced block of a `$ COMMAND` line (continued by a trailing
backslash) and the command's output. It runs in the scratch directory of
the page's last session with the same dir, after that session, and its
output is compared as a session's is. A command whose program is not
installed is skipped.

With --expect-mismatch every session's last expected line is changed, and
every session must then fail: a check that the comparison can fail.
Exit status: 0 all sessions matched (or all failed with --expect-mismatch),
1 otherwise, 2 usage or a malformed marker.
"""
import argparse
import difflib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^<!--\s*(session|command):(.*?)-->", re.S | re.M)


class Session:
    def __init__(self, doc, line, options):
        self.doc, self.line = doc, line
        self.args = shlex.split(options.get("args", ""))
        self.dir = options.get("dir")
        self.status = int(options.get("status", "0"))
        self.vary = [v for v in options.get("vary", "").split(";") if v]
        self.image = options.get("image") == "built"
        self.transcript = options.get("shape") == "transcript"
        self.command = None  # a shell command (a list of words) run on a session's files
        self.script = []
        self.script_name = "session.txt"
        self.expected = []

    def where(self):
        return "%s:%d" % (self.doc, self.line)


def parse_options(text):
    options = {}
    for word in shlex.split(text):
        if "=" not in word:
            raise ValueError("session marker word without '=': " + word)
        key, value = word.split("=", 1)
        options[key] = value
    return options


def fenced_blocks(lines, start):
    """(first line number, lines) of each fenced block from `start` on."""
    i = start
    while i < len(lines):
        if lines[i].startswith("```"):
            body = []
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                body.append(lines[j])
                j += 1
            yield i + 1, body
            i = j + 1
        else:
            i += 1


def read_sessions(doc):
    text = open(doc, encoding="utf-8").read()
    lines = text.split("\n")
    sessions = []
    for m in MARKER.finditer(text):
        line = text.count("\n", 0, m.start())
        session = Session(doc, line + 1, parse_options(m.group(2)))
        end = text.count("\n", 0, m.end())
        blocks = fenced_blocks(lines, end + 1)
        _, first = next(blocks, (0, None))
        if first is None:
            raise ValueError("%s: no block after the marker" % session.where())
        if m.group(1) == "command":
            k = 0
            words = ""
            while k < len(first) and (k == 0 or words.endswith("\\")):
                words = words[:-1] + " " + first[k].strip() if words else first[k]
                k += 1
            if not words.startswith("$ "):
                raise ValueError("%s: the block does not start with a '$ ' line" % session.where())
            session.command = shlex.split(words[2:])
            session.expected = first[k:]
        elif session.transcript:
            session.script = [l[2:] for l in first if l.startswith("> ")]
            session.expected = first
        elif first and first[0].startswith("$ cat "):
            run = next((k for k, l in enumerate(first) if l.startswith("$ ") and k > 0), None)
            if run is None:
                raise ValueError("%s: no '$ board-sim' line in the block" % session.where())
            session.script = first[1:run]
            session.script_name = os.path.basename(first[0][len("$ cat "):].strip())
            session.expected = first[run + 1:]
            if session.expected and re.fullmatch(r"exit \d+", session.expected[-1]):
                session.status = int(session.expected.pop().split()[1])
        else:
            _, second = next(blocks, (0, None))
            if second is None:
                raise ValueError("%s: no output block after the script" % session.where())
            session.script, session.expected = first, second
        sessions.append(session)
    return sessions


def normalise(lines, session):
    out = []
    for line in lines:
        for v in session.vary:
            line = re.sub(v, "<varies>", line)
        out.append(line.rstrip())
    while out and out[-1] == "":
        out.pop()
    return out


def line_pattern(line):
    # " ... " (its blanks included) or "..." stands for any text.
    return re.compile(".*".join(re.escape(part) for part in re.split(r" ?\.\.\. ?", line)) + r"\Z")


def matches(want, have):
    """Whether the output `have` fits the documented lines `want`."""
    memo = {}

    def fit(i, j):
        if (i, j) in memo:
            return memo[(i, j)]
        if i == len(want):
            result = j == len(have)
        elif want[i] == "...":
            result = any(fit(i + 1, k) for k in range(j, len(have) + 1))
        else:
            result = j < len(have) and line_pattern(want[i]).match(have[j]) is not None and fit(i + 1, j + 1)
        memo[(i, j)] = result
        return result

    return fit(0, 0)


def run(session, board_sim, chip_image, scratch):
    """Runs the session in the directory `scratch`: (exit status, output lines)."""
    def place(s):
        return s.replace(session.dir, scratch) if session.dir else s

    state = os.path.join(scratch, "state")
    os.makedirs(state, exist_ok=True)
    env = dict(os.environ, XDG_STATE_HOME=state, XDG_RUNTIME_DIR=state)
    if session.command:
        argv = [place(a) for a in session.command]
    else:
        script_file = os.path.join(scratch, session.script_name)
        with open(script_file, "w") as f:
            f.write("\n".join(place(l) for l in session.script) + "\n")
        args = [place(a) for a in session.args]
        if session.image:
            args += ["--chip-image", chip_image]
        if "--eeprom" not in args:
            args += ["--eeprom", os.path.join(scratch, "eeprom.bin")]
        argv = [board_sim] + args + ["--script", session.script_name]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                          cwd=scratch, timeout=300)
    got = done.stdout.decode("utf-8", "replace").replace(scratch, session.dir or scratch).split("\n")
    return done.returncode, got


def main():
    parser = argparse.ArgumentParser(description="Runs the docs' example sessions on board-sim.")
    parser.add_argument("--board-sim", required=True, help="the board-sim program to run")
    parser.add_argument("--chip-image", help="the built chip image, for sessions marked image=built")
    parser.add_argument("--expect-mismatch", action="store_true",
                        help="change each session's last expected line and require a mismatch")
    parser.add_argument("docs", nargs="+", help="Markdown files")
    args = parser.parse_args()

    sessions = []
    try:
        for doc in args.docs:
            sessions += read_sessions(doc)
    except (OSError, ValueError) as e:
        print("doc_sessions: %s" % e, file=sys.stderr)
        return 2
    if not sessions:
        print("doc_sessions: no marked session in " + " ".join(args.docs), file=sys.stderr)
        return 2

    failed = ran = 0
    scratches = {}  # (page, dir) -> the scratch directory of the page's last session with that dir
    try:
        for s in sessions:
            if args.expect_mismatch and s.expected:
                s.expected = s.expected[:-1] + [s.expected[-1] + " (changed)"]
            if s.image and not (args.chip_image and os.path.isfile(args.chip_image)):
                print("%s: skipped, no chip image built (--chip-image)" % s.where())
                continue
            key = (s.doc, s.dir)
            if s.command:
                if key not in scratches:
                    print("%s: skipped, no session of dir=%s ran before it" % (s.where(), s.dir))
                    continue
                if shutil.which(s.command[0]) is None:
                    print("%s: skipped, %s is not installed" % (s.where(), s.command[0]))
                    continue
                scratch = scratches[key]
            else:
                scratch = scratches[key] = tempfile.mkdtemp(prefix="doc-session-")
            ran += 1
            status, got = run(s, os.path.abspath(args.board_sim), args.chip_image and os.path.abspath(args.chip_image),
                              scratch)
            want, have = normalise(s.expected, s), normalise(got, s)
            ok = status == s.status and matches(want, have)
            if ok:
                print("%s: matches (%d lines)" % (s.where(), len(want)))
                continue
            failed += 1
            print("%s: differs from %s's output (exit status %d, documented %d)" %
                  (s.where(), "the command" if s.command else "board-sim", status, s.status))
            for line in difflib.unified_diff(want, have, "documented", "output", lineterm=""):
                print("  " + line)
    finally:
        for scratch in scratches.values():
            shutil.rmtree(scratch, ignore_errors=True)
    if args.expect_mismatch:
        print("%d of %d changed sessions failed" % (failed, ran))
        return 0 if failed == ran else 1
    print("%d of %d sessions match" % (ran - failed, ran))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
