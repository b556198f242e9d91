#!/usr/bin/env python3
"""Every message of a control-socket session follows the published schema
(docs/control-protocol.schema.json): the requests a client sends, and the
replies and events of every kind that board-sim answers with.

usage: control_protocol_schema_test.py BOARD_SIM SCHEMA
Exit status 77 (skipped) when python3-jsonschema is missing."""
import json
import os
import socket
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed: skipped")
    sys.exit(77)


def main():
    board_sim, schema_path = sys.argv[1], sys.argv[2]
    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []

    def check(message, what):
        errors = sorted(validator.iter_errors(message), key=lambda e: e.path)
        if errors:
            failures.append(f"{what} {json.dumps(message)[:300]}: {errors[0].message[:300]}")

    with tempfile.TemporaryDirectory(prefix="control-schema-") as scratch:
        path = os.path.join(scratch, "control.sock")
        env = dict(os.environ, XDG_STATE_HOME=scratch, XDG_RUNTIME_DIR=scratch)
        board = subprocess.Popen([board_sim, "--virtual", "--control", path, "--eeprom",
                                  os.path.join(scratch, "eeprom.bin")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env)
        try:
            for line in board.stdout:
                if b"control socket on" in line:
                    break
            client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            client.settimeout(60)
            client.connect(path)
            stream = client.makefile("rb")
            hello = json.loads(stream.readline())
            check(hello, "hello")
            kinds = set()
            next_id = [0]

            def request(cmd, args=None, raw=None):
                next_id[0] += 1
                message = {"id": next_id[0], "cmd": cmd}
                if args is not None:
                    message["args"] = args
                if raw is None:
                    check(message, "request")
                client.sendall(((raw if raw is not None else json.dumps(message)) + "\n").encode())
                while True:
                    got = json.loads(stream.readline())
                    check(got, "message")
                    if "event" in got:
                        kinds.add(got["event"])
                        continue
                    return got

            request("subscribe", {"events": "all"})
            request("run", {"until": {"event": "serial_tx", "match": {"line": "^SwVer"}}, "timeout_s": 5})
            request("run", {"seconds": 1})
            for cmd, args in [
                ("time", None), ("now", {}), ("leds", {}), ("fan", {}), ("fan", {"stalled": True}),
                ("temp", {"channel": "0x9A.2", "celsius": 40.5}), ("temp", {"channel": "0x98"}),
                ("host", {}), ("eeprom", {"action": "dump"}), ("eeprom", {"action": "log"}), ("status", {}),
                ("i2cget", {"chip": 0x28, "register": 0x90, "mode": "i", "length": 4}),
                ("i2cget", {"chip": 0x28, "register": 0x80, "mode": "w"}),
                ("i2cdump", {"chip": 0x28, "first": 0x80, "last": 0x9F}), ("i2cdetect", {}),
                ("i2ctransfer", {"messages": [{"address": 0x28, "write": [0x80]}, {"address": 0x28, "read": 2}]}),
                ("i2cset", {"chip": 0x28, "register": 0x86, "values": [0]}), ("unlock", {}), ("rtc", {}),
                ("pulse", {"on": True}), ("device", {"bus": "sensor", "address": 0x98}), ("device", {"bus": "sensor", "address": 0x80}), ("hotswap", {}),
                ("serial-mode", {}), ("boot0", {}), ("flash", {}), ("help", {}), ("monitor", {"on": False}),
                ("serial", {"line": "SetLogEntry 40 7"}), ("host", {"action": "reset"}),
                ("console", {"line": "leds"}), ("fan", {"argv": ["spin"]}), ("nosuch", {}),
                ("run", {"until": {"event": "log", "match": {"code": 40}}, "timeout_s": 3}),
                ("run", {"until": {"event": "serial_tx", "match": {"line": "never"}}, "timeout_s": 0.1}),
                ("power-cycle", {}), ("run", {"seconds": 3}), ("time", {}),
            ]:
                request(cmd, args)
            request("", raw="not json")
            request("", raw="x" * 70000)
            for kind in ["serial_tx", "serial_rx", "led", "rgb", "temperature", "fan", "log", "board_reset",
                         "host_reset", "run_end", "host"]:
                if kind not in kinds:
                    failures.append(f"no {kind} event came")
        finally:
            board.terminate()
            board.wait(timeout=30)
    for f in failures:
        print(f)
    print(f"{len(failures)} messages off the schema or missing" if failures else "all messages follow the schema")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
