"""The preload library's board time, against a stand-in control socket: a
host program's clocks read the board's time and its sleeps become runs of
the board, whatever call the program sleeps with."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from fake_control import FakeControl

PRELOAD = os.environ.get("BOARD_SIM_PRELOAD", "")
pytestmark = pytest.mark.skipif(not os.path.isfile(PRELOAD), reason="BOARD_SIM_PRELOAD names no preload library")

SECOND = 1000000000


@pytest.fixture
def fake():
    folder = tempfile.mkdtemp(prefix="board-time-")
    server = FakeControl(os.path.join(folder, "control.sock"), time_ns=7 * SECOND)
    yield server
    server.close()
    shutil.rmtree(folder, ignore_errors=True)


def host_run(server, code, program=None, extra_env=None, **kwargs):
    env = dict(os.environ, LD_PRELOAD=PRELOAD, BOARD_SIM_TIME_SOCKET=server.path,
               BOARD_SIM_TIME_EPOCH_NS=str(1700000000 * SECOND))
    env.update(extra_env or {})
    argv = [program or sys.executable, "-c", code]
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30, **kwargs)


# Each way a program sleeps: the board runs to the sleep's end, and the
# program's monotonic clock has moved exactly that far.
SLEEPS = [
    ("time.sleep", "time.sleep(5)", 5 * SECOND),
    ("select on nothing", "import select; select.select([], [], [], 2.5)", 2500000000),
    ("poll on nothing", "import select; select.poll().poll(1500)", 1500000000),
    ("libc sleep", "import ctypes; ctypes.CDLL(None).sleep(3)", 3 * SECOND),
    ("libc usleep", "import ctypes; ctypes.CDLL(None).usleep(250000)", 250000000),
    ("libc nanosleep", "import ctypes\nclass T(ctypes.Structure): _fields_=[('s', ctypes.c_long), ('n', ctypes.c_long)]\n"
     "ctypes.CDLL(None).nanosleep(ctypes.byref(T(1, 500)), None)", SECOND + 500),
]


@pytest.mark.parametrize("name,sleep,length", SLEEPS, ids=[s[0] for s in SLEEPS])
def test_a_sleep_runs_the_board_to_its_end(fake, name, sleep, length):
    code = f"import time\nt0 = time.monotonic_ns()\n{sleep}\nprint(time.monotonic_ns() - t0)"
    started = time.monotonic()
    done = host_run(fake, code)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == length
    runs = fake.commands("run")
    assert [r["args"]["until_ns"] for r in runs] == [7 * SECOND + length]
    assert time.monotonic() - started < 10  # board time, not the wall clock's




def test_clock_reads_are_the_board_time(fake):
    code = ("import time\nprint(time.monotonic_ns(), time.clock_gettime_ns(time.CLOCK_BOOTTIME), time.time_ns(),"
            " int(time.time()))")
    done = host_run(fake, code)
    mono, boot, wall, whole = (int(v) for v in done.stdout.split())
    assert mono == boot == 7 * SECOND
    assert wall == 1700000007 * SECOND
    assert whole == 1700000007
    # CPU time is the program's own.
    cpu = host_run(fake, "import time; print(time.process_time_ns())")
    assert 0 < int(cpu.stdout) < 30 * SECOND


def test_a_sleep_of_nothing_runs_nothing(fake):
    done = host_run(fake, "import time, select\ntime.sleep(0)\nselect.select([], [], [], 0)\nprint('ok')")
    assert done.stdout.strip() == "ok"
    assert fake.commands("run") == []


def test_while_another_client_runs_the_board_a_sleep_waits_for_time_to_pass(fake):
    fake.busy_runs = 3
    done = host_run(fake, "import time\nt0 = time.monotonic_ns()\ntime.sleep(1)\nprint(time.monotonic_ns() - t0)")
    assert done.returncode == 0, done.stderr
    # Three refusals (each moved the board 1 ms on), then its own run to the end.
    assert int(done.stdout) == SECOND
    assert len(fake.commands("run")) == 4


def test_a_signal_ends_a_sleep_early_and_python_sleeps_the_rest(fake):
    fake.hold_runs = True
    code = ("import signal, time\nsignal.signal(signal.SIGUSR1, lambda *a: print('signal', flush=True))\n"
            "t0 = time.monotonic_ns()\ntime.sleep(10)\nprint(time.monotonic_ns() - t0)")
    env = dict(os.environ, LD_PRELOAD=PRELOAD, BOARD_SIM_TIME_SOCKET=fake.path)
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
    assert fake.run_started.wait(10)
    fake.run_started.clear()
    fake.hold_runs = False  # the rest of the sleep runs through
    child.send_signal(signal.SIGUSR1)
    out, _ = child.communicate(timeout=20)
    assert out.split() == ["signal", str(10 * SECOND)]
    assert len(fake.commands("pause")) == 1
    # The first run was cut short at half-way; the second ran to the same end.
    assert [r["args"]["until_ns"] for r in fake.commands("run")] == [17 * SECOND, 17 * SECOND]


def test_a_board_in_real_time_leaves_the_program_in_real_time(fake):
    fake.mode = "real"
    done = host_run(fake, "import time\nt0 = time.monotonic()\ntime.sleep(0.2)\nprint(time.monotonic() - t0)")
    assert 0.2 <= float(done.stdout) < 5
    assert fake.commands("run") == [] and fake.commands("time") == []


def test_no_socket_leaves_the_program_in_real_time_and_says_why(fake):
    done = host_run(fake, "import time\nt0 = time.monotonic()\ntime.sleep(0.1)\nprint(time.monotonic() - t0)",
                    extra_env={"BOARD_SIM_TIME_SOCKET": fake.path + ".missing"})
    assert 0.1 <= float(done.stdout) < 5
    assert "board time: cannot reach" in done.stderr


def test_board_sim_itself_keeps_its_own_clock(fake, tmp_path):
    # A program named board-sim (here a copy of python) is never mapped.
    named = tmp_path / "board-sim"
    shutil.copy(sys.executable, named)
    done = host_run(fake, "import time\ntime.sleep(0.05)\nprint('ok')", program=str(named))
    assert done.stdout.strip() == "ok", done.stderr
    assert fake.connections == 0


def test_a_forked_child_sleeps_on_a_link_of_its_own(fake):
    code = ("import os, time\ntime.sleep(1)\npid = os.fork()\nif pid == 0:\n    time.sleep(2)\n    os._exit(0)\n"
            "os.waitpid(pid, 0)\nprint(time.monotonic_ns())")
    done = host_run(fake, code)
    assert done.returncode == 0, done.stderr
    # Parent and child each greeted: the child's replies never reach the parent.
    assert fake.connections == 2
    assert int(done.stdout) == 10 * SECOND


def test_a_board_sim_that_ends_leaves_the_clocks_going_on_in_real_time(fake):
    fake.close_on_run = True
    code = "import time\nt0 = time.monotonic_ns()\ntime.sleep(0.3)\nprint(t0, time.monotonic_ns())"
    started = time.monotonic()
    done = host_run(fake, code)
    t0, t1 = (int(v) for v in done.stdout.split())
    assert t0 == 7 * SECOND and t1 >= t0 + 300000000  # never backwards, and the sleep's rest was slept
    assert time.monotonic() - started >= 0.3
    assert "control link ended" in done.stderr


def test_host_exec_puts_a_program_in_board_time(fake):
    script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "host-exec.sh")
    env = dict(os.environ, BOARD_SIM_PRELOAD=PRELOAD)
    done = subprocess.run([script, "--socket", fake.path + ".i2c", "--board-time", fake.path, sys.executable, "-c",
                           "import time\nt0 = time.monotonic_ns()\ntime.sleep(4)\nprint(time.monotonic_ns() - t0)"],
                          env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == 4 * SECOND
    assert [r["args"]["until_ns"] for r in fake.commands("run")] == [11 * SECOND]
