"""A stand-in for board-sim's control socket: the protocol's greeting,
`time`, `run {"until_ns"}` and `pause`, with a board clock that moves only
when told. It records every request, so a test sees what a client asked."""

import json
import os
import socket
import threading


class FakeControl:
    def __init__(self, path, mode="virtual", time_ns=0):
        self.path = str(path)
        self.mode = mode
        self.time_ns = time_ns
        self.requests = []
        self.connections = 0
        # Runs answered "busy" before one is accepted.
        self.busy_runs = 0
        # The link is closed at the first run (board-sim ending).
        self.close_on_run = False
        # Runs whose reply waits for a pause (to test an interrupted sleep).
        self.hold_runs = False
        self.run_started = threading.Event()
        self._lock = threading.Lock()
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(8)
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._stop = True
        self._server.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def commands(self, name):
        with self._lock:
            return [r for r in self.requests if r.get("cmd") == name]

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _send(self, conn, message):
        conn.sendall((json.dumps(message) + "\n").encode())

    def _serve(self, conn):
        self._send(conn, {"event": "hello", "protocol": 1, "mode": self.mode, "time_ns": self.time_ns, "board": "fake"})
        held = None
        buffer = b""
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                request = json.loads(line)
                with self._lock:
                    self.requests.append(request)
                rid = request.get("id")
                cmd = request.get("cmd")
                args = request.get("args") or {}
                if cmd == "time":
                    self._send(conn, {"id": rid, "ok": True, "result": {"time_ns": self.time_ns}})
                elif cmd == "run":
                    if self.close_on_run:
                        conn.close()
                        return
                    if self.busy_runs > 0:
                        self.busy_runs -= 1
                        self.time_ns += 1000000  # someone else's run moves time on
                        self._send(conn, {"id": rid, "ok": False, "error": {"code": "busy", "message": "a run is under way"}})
                        continue
                    until = args["until_ns"]
                    if self.hold_runs:
                        held = (rid, until)
                        self.run_started.set()
                        continue
                    self.time_ns = max(self.time_ns, until)
                    self._send(conn, {"id": rid, "ok": True, "result": {"time_ns": self.time_ns}})
                elif cmd == "pause":
                    if held is not None:
                        # The run got half-way.
                        self.time_ns += (held[1] - self.time_ns) // 2
                        self._send(conn, {"id": held[0], "ok": True, "result": {"time_ns": self.time_ns}})
                        held = None
                    self._send(conn, {"id": rid, "ok": True, "result": {"time_ns": self.time_ns}})
                else:
                    self._send(conn, {"id": rid, "ok": False, "error": {"code": "unknown_command", "message": cmd}})
