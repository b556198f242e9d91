"""boardsim against board-sim itself: errors come back as exceptions with
the board's words, the plugin's fixture and marker, and what a failed
test's report carries."""

import os
import subprocess
import sys
import textwrap

import pytest

from boardsim import Board, BoardError, BoardTimeout

BOARD_SIM = os.path.abspath(os.environ.get("BOARD_SIM", "")) if os.environ.get("BOARD_SIM") else ""
pytestmark = pytest.mark.skipif(not os.path.isfile(BOARD_SIM), reason="BOARD_SIM names no board-sim")
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# Each refusal as the exception a test sees, with the board's own message.
REFUSALS = [
    ("an unknown console command", lambda b: b.console("frobnicate"), BoardError, "unknown command: frobnicate"),
    ("a command's usage", lambda b: b.console("temp"), BoardError, "usage: temp"),
    ("a temperature out of range", lambda b: b.temp("0x98", 500), BoardError, "temp"),
    ("an event that does not come", lambda b: b.run_until("host_reset", timeout=0.5), BoardTimeout,
     "no matching event"),
    ("a serial line that does not come", lambda b: b.serial.expect("^Nothing$", timeout=0.5), BoardTimeout,
     "no matching event"),
    ("a protocol request with bad arguments", lambda b: b.call("run", {"seconds": "soon"}), BoardError, "seconds"),
]


@pytest.mark.parametrize("name,act,kind,text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refusal_is_an_exception_with_the_boards_message(board, name, act, kind, text):
    with pytest.raises(kind) as raised:
        act(board)
    assert text in str(raised.value)
    # The board goes on after it.
    board.run(0.1)


def test_typed_calls_reach_the_board(board):
    board.run(2)
    board.serial.send_line("GetSwVer")
    assert board.serial.expect(r"^SwVer (\S+) V(\S+)$").groups() == ("KV8462", "1.27")
    assert board.host.read(0, 3) == bytes([22, 0x30, 0x10])
    board.host.write(134, b"\x5a\xa5")  # host-writable bytes without a meaning
    assert board.host.read(134, 2) == b"\x5a\xa5"
    board.temp(8, 75)
    board.run_until("log", timeout=3, name="over-temperature")
    board.run(0.2)
    assert board.status()["fan"]["duty"] == 255
    assert [e["code"] for e in board.log()] == [1, 7]
    board.device("sensor", 0x9C).absent()
    board.run(2)
    assert board.status()["temperatures_c"][4:8] == [None] * 4


def test_a_log_event_is_the_entry_as_written(board):
    # The supervisor writes an entry byte by byte, then moves the ring's
    # index on: one event, with the entry's value, for each new entry.
    board.run(2)
    board.temp(8, 75)
    board.run(3)
    board.serial.send_line("SetLogEntry 45 99")
    board.run(1)
    logged = [(e["code"], e["value"]) for e in board.events("log")]
    assert logged == [(1, 1), (7, 1), (45, 99)]


@pytest.mark.real_time
def test_the_real_time_marker_gives_a_board_in_real_time(board):
    assert board.mode == "real" and not board.virtual
    assert board.run(0.2) >= 200000000
    # Its serial console is also a pseudo-terminal, for a client of its own.
    board.run_until("serial_tx", timeout=5, line="^SwVer")
    with board.serial.open_pty() as port:
        port.write(b"GetSwVer\n")
        assert port.readline() == b"SwVer KV8462 V1.27\n"


def test_a_failed_test_reports_the_boards_serial_log_and_status(tmp_path):
    (tmp_path / "test_fails.py").write_text(textwrap.dedent("""
        def test_fails(board):
            board.run(2)
            assert False, "on purpose"
    """))
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    done = subprocess.run([sys.executable, "-B", "-m", "pytest", "-p", "boardsim.pytest_plugin", "-p",
                           "no:cacheprovider", "--board-sim", BOARD_SIM, "-n", "2", str(tmp_path)],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    out = done.stdout
    for text in ("board serial (last 40 lines)", "SwVer KV8462 V1.27", "board event log", "code 1 value 1",
                 "board status", '"watchdog"', "board time"):
        assert text in out, out


def test_boards_side_by_side_keep_to_their_own_state(board_factory):
    first, second = board_factory(), board_factory()
    assert first.state_dir != second.state_dir and first.control_socket != second.control_socket
    first.run(3)
    second.run(2)
    assert first.time() == pytest.approx(3, abs=0.01) and second.time() == pytest.approx(2, abs=0.01)
    first.serial.send_line("SetLogEntry 40 9")
    first.serial.expect("^Ack$")
    first.run(0.5)
    assert [e["code"] for e in first.log()][-1] == 40
    assert [e["code"] for e in second.log()] == [1]


def test_a_board_sim_that_cannot_start_says_why(tmp_path):
    folder = tmp_path / "state"
    folder.mkdir()
    (folder / "eeprom.bin").write_bytes(b"short")
    with pytest.raises(BoardError) as raised:
        Board.start(board_sim=BOARD_SIM, state_dir=str(folder))
    assert "eeprom.bin" in str(raised.value)
