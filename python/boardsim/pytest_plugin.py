"""pytest plugin: a fresh simulated board for every test.

    def test_version(board):
        board.run(2)
        board.serial.send_line("GetSwVer")
        assert board.serial.expect(r"SwVer (\\S+) (\\S+)").group(1) == "KV8462"

Options: --board-sim PATH (the board-sim program), --chip-image FILE (the
same tests on the emulated chip image instead of the linked firmware).
Marker: @pytest.mark.real_time runs that test's board in real time.
On a failure the report gets the board's last serial lines, its event log
and its status. Each board has its own state directory and sockets, so
tests run in parallel with pytest-xdist (-n auto).
"""

import json
import os
import shutil
import tempfile

import pytest

from .board import Board


def pytest_addoption(parser):
    group = parser.getgroup("boardsim", "the simulated board")
    group.addoption("--board-sim", metavar="PATH", default=None,
                    help="the board-sim program (default: $BOARD_SIM, the source tree's build, or PATH)")
    group.addoption("--chip-image", metavar="FILE", default=None,
                    help="run the chip image FILE on the emulated core instead of the linked firmware")


def pytest_configure(config):
    config.addinivalue_line("markers", "real_time: the test's board runs in real time, not in virtual time")
    config.addinivalue_line("markers", "board_args(*args): more board-sim options for the test's board")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # While the test's board is still up (its teardown comes later), so
    # that the sections travel with the report (also from an xdist worker).
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    the_board = getattr(item, "funcargs", {}).get("board")
    if the_board is None:
        return
    for title, text in _board_sections(the_board):
        report.sections.append((title, text))


def _board_sections(board):
    sections = []
    try:
        lines = board.serial.lines()
        sections.append(("board serial (last 40 lines)", "\n".join(lines[-40:]) or "(none)"))
    except Exception as e:  # the board may be gone: say so instead
        sections.append(("board serial", f"not available: {e}"))
    try:
        entries = board.log()
        text = "\n".join(f"{e.get('day')}.{e.get('month')} {e.get('hour'):02}:{e.get('minute'):02}:"
                         f"{e.get('second'):02} code {e.get('code')} value {e.get('value')}: {e.get('meaning', '')}"
                         for e in entries)
        sections.append(("board event log", text or "(empty)"))
    except Exception as e:
        sections.append(("board event log", f"not available: {e}"))
    try:
        sections.append(("board status", json.dumps(board.status(), indent=1, sort_keys=True)))
    except Exception as e:
        sections.append(("board status", f"not available: {e}"))
    try:
        sections.append(("board time", f"{board.time():.3f} s"))
    except Exception:
        pass
    return sections


@pytest.fixture
def board(request):
    """A fresh board for this test: virtual time unless marked real_time,
    its own state directory, EEPROM file and sockets."""
    config = request.config
    real = request.node.get_closest_marker("real_time") is not None
    extra = []
    marker = request.node.get_closest_marker("board_args")
    if marker is not None:
        extra = list(marker.args)
    # Unix socket paths are short: the state directory lives under /tmp.
    state_dir = tempfile.mkdtemp(prefix="boardsim-", dir=os.environ.get("BOARDSIM_TMPDIR", "/tmp"))
    try:
        the_board = Board.start(virtual=not real, board_sim=config.getoption("--board-sim"),
                                chip_image=config.getoption("--chip-image"), state_dir=state_dir, args=extra)
    except BaseException:
        shutil.rmtree(state_dir, ignore_errors=True)
        raise
    the_board._owns_state_dir = True
    yield the_board
    the_board.close()


@pytest.fixture
def board_factory(request):
    """Starts more boards for one test: board_factory(virtual=True, ...)."""
    config = request.config
    boards = []

    def make(**kwargs):
        kwargs.setdefault("board_sim", config.getoption("--board-sim"))
        kwargs.setdefault("chip_image", config.getoption("--chip-image"))
        b = Board.start(**kwargs)
        boards.append(b)
        return b

    yield make
    for b in boards:
        b.close()
