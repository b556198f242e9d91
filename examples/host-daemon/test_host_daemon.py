"""The host daemon against the simulated board: each test gets a fresh
board (the `board` fixture of the boardsim pytest plugin) and runs the
unmodified daemon as the host's software, in the board's time.

    python3 -m pytest examples/host-daemon               # the linked firmware
    python3 -m pytest examples/host-daemon --chip-image build/chip/supervisor.elf
    python3 -m pytest examples/host-daemon -n auto --daemon-cases 1000   # the big run

Reading the window: offset 128 is the last reset cause (0x24 a requested
or announced reboot, 0x61 the kernel watchdog after a complete boot),
131 the last reboot reason.
"""

import os
import signal
import subprocess
import sys

import pytest

DAEMON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "host_daemon.py")

# Event-log codes of the supervisor.
LOG_ANNOUNCED_REBOOT = 2
LOG_WATCHDOG_AFTER_BOOT = 6
LOG_OVER_TEMPERATURE = 7
MODE_RUNNING = 3
CAUSE_ANNOUNCED = 0x24
CAUSE_WATCHDOG_AFTER_BOOT = 0x61
# The fan controller's own sensor goes red above 70 °C.
FAN_CONTROLLER = 8
# What the supervisor's reset of the host takes at most (hold, capture,
# wait for the host and the pause after it).
RESET_SEQUENCE_S = 2.0


def start_daemon(board, timeout=20, kick_interval=5.0, boot_delay=1.0, reason=0x12, kicks=0):
    argv = [sys.executable, DAEMON, "--timeout", str(timeout), "--kick-interval", str(kick_interval),
            "--boot-delay", str(boot_delay), "--reboot-reason", hex(reason), "--kicks", str(kicks)]
    return board.spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def watchdog(board):
    """The supervisor's watchdog as the host reads it: the mode (3 running)
    at offset 251 and the milliseconds left at 252-255."""
    raw = board.host.read(251, 5)
    return raw[0], int.from_bytes(raw[1:5], "big", signed=True)


def until_running(board, boot_delay):
    """Lets the daemon bring the watchdog into its binding mode."""
    board.run(2.0 + boot_delay + 0.5)
    assert watchdog(board)[0] == MODE_RUNNING


def entries(board, code):
    return [e for e in board.log() if e["code"] == code]


def test_the_daemon_lives_in_board_time_the_same_way_every_run(board_factory):
    # Only the daemon moves time here: its sleeps run the board.
    runs = []
    for _ in range(2):
        fresh = board_factory()
        daemon = start_daemon(fresh, kick_interval=5, kicks=3)
        runs.append(daemon.communicate(timeout=60)[0])
        assert daemon.returncode == 0, runs[-1]
    assert runs[0] == runs[1]
    kicks = [float(line.split("]")[0].strip("[ ")) for line in runs[0].splitlines() if "kick" in line]
    # Five board seconds apart, plus the kick's own bus time (a few ms).
    assert all(5.0 <= b - a < 5.01 for a, b in zip(kicks, kicks[1:])), kicks


def test_the_host_stays_up_while_the_daemon_runs(board):
    daemon = start_daemon(board, timeout=20, kick_interval=5)
    until_running(board, 1.0)
    board.run(45)  # more than two time-outs
    assert daemon.poll() is None, daemon.stdout.read()
    assert board.events("host_reset") == []
    assert entries(board, LOG_WATCHDOG_AFTER_BOOT) == []
    mode, left_ms = watchdog(board)
    assert mode == MODE_RUNNING and 0 < left_ms <= 20000


def test_a_killed_daemon_gets_the_host_reset_within_the_time_out(board):
    daemon = start_daemon(board, timeout=20, kick_interval=5)
    until_running(board, 1.0)
    board.run(6)
    daemon.kill()
    daemon.wait()
    killed = board.time()
    reset = board.run_until("host_reset", timeout=20 + RESET_SEQUENCE_S + 1)
    # The last kick came before the kill: the time-out runs from there.
    assert reset["time_ns"] / 1e9 - killed <= 20 + RESET_SEQUENCE_S
    assert board.host.read(128)[0] == CAUSE_WATCHDOG_AFTER_BOOT
    assert len(entries(board, LOG_WATCHDOG_AFTER_BOOT)) == 1


def test_an_over_temperature_episode_drives_the_fan_to_full_and_is_logged(board):
    daemon = start_daemon(board)
    until_running(board, 1.0)
    board.serial.send_line("SetFanSpeed 100")
    board.serial.expect(r"^Ack$")
    board.run(2)
    assert board.status()["fan"]["duty"] == 100
    board.temp(FAN_CONTROLLER, 75)
    board.run(3)
    assert board.status()["fan"]["duty"] == 255
    assert [e["value"] for e in entries(board, LOG_OVER_TEMPERATURE)] == [1]
    board.temp(FAN_CONTROLLER, 40)
    board.run(3)
    assert board.status()["fan"]["duty"] == 100  # the last accepted duty again
    assert daemon.poll() is None and board.events("host_reset") == []


def test_a_reboot_announced_by_the_daemon_is_logged_as_announced(board):
    daemon = start_daemon(board, reason=0x07)
    until_running(board, 1.0)
    daemon.send_signal(signal.SIGTERM)
    assert daemon.wait(timeout=30) == 0
    assert "reboot announced, reason 0x07" in daemon.stdout.read()
    board.run(1)
    board.host.reset()  # the host's own reset, within 10 s of the announcement
    board.run_until("host_reset", timeout=5)
    assert board.host.read(128)[0] == CAUSE_ANNOUNCED
    assert board.host.read(131)[0] == 0x07
    assert [e["value"] for e in entries(board, LOG_ANNOUNCED_REBOOT)] == [0x07]


def test_many_daemons(board, daemon_case):
    """One case of the big run (--daemon-cases N): a daemon with drawn
    settings lives through a drawn temperature profile without one host
    reset, then is killed and the watchdog resets the host in time."""
    case = daemon_case
    daemon = start_daemon(board, timeout=case["timeout"], kick_interval=case["kick_interval"],
                          boot_delay=case["boot_delay"])
    until_running(board, case["boot_delay"])
    hot = False
    for seconds, celsius in case["profile"]:
        board.temp(FAN_CONTROLLER, celsius)
        board.run(seconds)
        hot = hot or celsius > 70
        if celsius > 70:
            assert board.status()["fan"]["duty"] == 255
    assert daemon.poll() is None
    assert board.events("host_reset") == []
    assert bool(entries(board, LOG_OVER_TEMPERATURE)) == hot
    daemon.kill()
    daemon.wait()
    killed = board.time()
    reset = board.run_until("host_reset", timeout=case["timeout"] + RESET_SEQUENCE_S + 1)
    assert reset["time_ns"] / 1e9 - killed <= case["timeout"] + RESET_SEQUENCE_S
