"""The big run of the example: --daemon-cases N draws N daemon settings
and temperature profiles from a seeded generator (--daemon-seed) for
test_many_daemons; without the option that test is not collected."""

import random


def pytest_addoption(parser):
    parser.addoption("--daemon-cases", type=int, default=0, metavar="N",
                     help="run test_many_daemons over N drawn cases (default 0: not at all)")
    parser.addoption("--daemon-seed", type=int, default=5, metavar="SEED", help="the generator's seed (default 5)")


def draw_cases(count, seed):
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        timeout = rng.choice([20, 25, 30, 45, 60])
        kick = round(rng.uniform(0.5, timeout / 3), 2)
        profile = []
        for _ in range(rng.randint(1, 4)):
            profile.append((rng.choice([2, 5, 10]), rng.choice([25, 40, 60, 68, 72, 80, 95])))
        cases.append({"timeout": timeout, "kick_interval": kick, "boot_delay": round(rng.uniform(0.1, 5), 2),
                      "profile": profile})
    return cases


def pytest_generate_tests(metafunc):
    if "daemon_case" not in metafunc.fixturenames:
        return
    count = metafunc.config.getoption("--daemon-cases")
    cases = draw_cases(count, metafunc.config.getoption("--daemon-seed"))
    ids = [f"{i:04}-t{c['timeout']}-k{c['kick_interval']}" for i, c in enumerate(cases)]
    metafunc.parametrize("daemon_case", cases, ids=ids)
