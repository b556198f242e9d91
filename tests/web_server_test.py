#!/usr/bin/env python3
"""board-sim --web: the front panel's server, from outside, as a browser and
as a hostile page would talk to it.

Starts board-sim --web 0 (its own --eeprom and state folders in a scratch
directory), reads the address from its "front panel on URL" line, and
checks the page and its assets with the token and the cookie; every refusal
with the request that tries it; and a WebSocket session (hello, a request,
a subscribed event) in virtual time, in real time and on a chip image.

usage: web_server_test.py BOARD_SIM DIST [CHIP_IMAGE]
DIST: the web/dist/ folder built into board-sim. Without CHIP_IMAGE, or
when it is missing, the chip image's case is skipped."""
import base64
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BOARD_SIM = DIST = CHIP_IMAGE = None
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Board:
    """One board-sim --web, ended by SIGTERM."""

    def __init__(self, *args, control=False):
        self.scratch = tempfile.TemporaryDirectory(prefix="web-server-")
        d = self.scratch.name
        env = dict(os.environ, XDG_STATE_HOME=d, XDG_RUNTIME_DIR=d)
        self.control = os.path.join(d, "control.sock")
        if control:
            args += ("--control", self.control)
        self.proc = subprocess.Popen([BOARD_SIM, "--web", "0", "--eeprom", os.path.join(d, "eeprom.bin"), *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env)
        for line in self.proc.stdout:
            m = re.match(rb"front panel on (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))\n$", line)
            if m:
                self.url, self.port, self.token = m.group(1).decode(), int(m.group(2)), m.group(3).decode()
                break
        else:
            raise RuntimeError("board-sim printed no front panel line")
        self.host = f"127.0.0.1:{self.port}"
        self.origin = f"http://{self.host}"

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.scratch.cleanup()


def exchange(port, raw, timeout=20):
    """Sends `raw` on a new connection; returns (status, headers, body,
    closed: the server closed the connection after its answer)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(raw)
        data = b""
        while b"\r\n\r\n" not in data:
            got = s.recv(65536)
            if not got:
                raise AssertionError(f"connection closed before an answer: {data!r}")
            data += got
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        length = int(headers.get("content-length", ["0"])[0])
        while len(body) < length:
            got = s.recv(65536)
            if not got:
                break
            body += got
        s.settimeout(5)
        try:
            closed = s.recv(1) == b""
        except (socket.timeout, ConnectionResetError):
            closed = False
        return status, headers, body, closed
    finally:
        s.close()


def get(board, path, host=None, headers=(), method="GET", version="HTTP/1.1"):
    lines = [f"{method} {path} {version}"]
    if host is not False:
        lines.append(f"Host: {host or board.host}")
    lines += list(headers) + ["Connection: close", "", ""]
    return exchange(board.port, "\r\n".join(lines).encode())


class WebSocket:
    """A WebSocket client of RFC 6455, enough for the test: masked text
    frames out, whole messages in."""

    def __init__(self, board, origin=None, cookie=True, path="/ws"):
        self.s = socket.create_connection(("127.0.0.1", board.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {board.host}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if origin is not False:
            lines.append(f"Origin: {origin or board.origin}")
        if cookie:
            lines.append(f"Cookie: other=1; boardsim_token={board.token}")
        self.s.sendall("\r\n".join(lines + ["", ""]).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            got = self.s.recv(4096)
            if not got:
                break
            data += got
        head, self.rest = data.split(b"\r\n\r\n", 1) if b"\r\n\r\n" in data else (data, b"")
        self.status = int(head.split()[1]) if head else 0
        if self.status == 101:
            accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
            assert f"\r\nsec-websocket-accept: {accept.lower()}\r\n".encode() in head.lower() + b"\r\n", head

    def _read(self, n):
        while len(self.rest) < n:
            got = self.s.recv(65536)
            if not got:
                raise EOFError("the server closed the connection")
            self.rest += got
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def send(self, message):
        self.send_frame(1, (message if isinstance(message, str) else json.dumps(message)).encode())

    def frame(self):
        """(opcode, payload) of the next whole message."""
        payload = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            assert not b1 & 0x80, "a server's frames are not masked"
            payload += self._read(n)
            if b0 & 0x80:
                return b0 & 0x0F, payload

    def message(self):
        opcode, payload = self.frame()
        assert opcode == 1, (opcode, payload)
        return json.loads(payload)

    def request(self, message, events=None):
        """Sends a request and returns its reply; events meanwhile go to `events`."""
        self.send(message)
        while True:
            got = self.message()
            if "event" in got:
                if events is not None:
                    events.append(got)
                continue
            if got.get("id") == message.get("id"):
                return got

    def close(self):
        self.s.close()


class Requests(unittest.TestCase):
    """The page, the assets and every refusal (virtual time)."""

    @classmethod
    def setUpClass(cls):
        cls.board = Board("--virtual")

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def test_page_with_the_token_sets_the_cookie(self):
        b = self.board
        status, headers, body, _ = get(b, f"/?token={b.token}")
        self.assertEqual(status, 200)
        with open(os.path.join(DIST, "index.html"), "rb") as f:
            self.assertEqual(body, f.read())
        self.assertEqual(headers["content-type"], ["text/html; charset=utf-8"])
        self.assertEqual(headers["set-cookie"], [f"boardsim_token={b.token}; Path=/; HttpOnly; SameSite=Strict"])
        self.assertEqual(headers["referrer-policy"], ["no-referrer"])

    def test_every_asset_with_the_cookie_or_the_token(self):
        b = self.board
        top = os.path.join(DIST, "assets")
        assets = sorted(os.path.relpath(os.path.join(d, f), top) for d, _, files in os.walk(top) for f in files)
        self.assertTrue(assets)
        for name in assets:
            with open(os.path.join(top, name), "rb") as f:
                want = f.read()
            for path, headers in [(f"/assets/{name}", [f"Cookie: boardsim_token={b.token}"]),
                                  (f"/assets/{name}?token={b.token}", [])]:
                with self.subTest(path=path):
                    status, got_headers, body, _ = get(b, path, headers=headers)
                    self.assertEqual((status, body), (200, want))
                    self.assertNotIn("set-cookie", got_headers)
            if name.endswith(".js"):
                self.assertEqual(got_headers["content-type"], ["text/javascript; charset=utf-8"])

    def test_each_loopback_name_is_a_host_served(self):
        b = self.board
        for host in [f"localhost:{b.port}", f"LOCALHOST:{b.port}", f"[::1]:{b.port}", b.host]:
            with self.subTest(host=host):
                self.assertEqual(get(b, f"/?token={b.token}", host=host,
                                     headers=[f"Origin: http://{host}"])[0], 200)

    def test_refusals(self):
        b = self.board
        good = f"/?token={b.token}"
        cookie = f"Cookie: boardsim_token={b.token}"
        wrong = "0" * 32
        cases = [
            ("no token", 403, dict(path="/")),
            ("no token for an asset", 403, dict(path="/assets/panel.js")),
            ("a wrong token", 403, dict(path=f"/?token={wrong}")),
            ("a token one digit short", 403, dict(path=f"/?token={b.token[:-1]}")),
            ("a wrong cookie", 403, dict(path="/assets/panel.js", headers=[f"Cookie: boardsim_token={wrong}"])),
            ("a foreign Host (DNS rebinding)", 403, dict(path=good, host=f"attacker.example:{b.port}")),
            ("a Host of another port", 403, dict(path=good, host=f"127.0.0.1:{b.port + 1}")),
            ("no Host", 403, dict(path=good, host=False, version="HTTP/1.0")),
            ("two Hosts", 403, dict(path=good, headers=[f"Host: attacker.example:{b.port}"])),
            ("a foreign Origin", 403, dict(path=good, headers=[f"Origin: http://attacker.example:{b.port}"])),
            ("an https Origin", 403, dict(path=good, headers=[f"Origin: https://{b.host}"])),
            ("a null Origin", 403, dict(path=good, headers=["Origin: null"])),
            ("a WebSocket upgrade without Origin", 403,
             dict(path="/ws", headers=[cookie, "Upgrade: websocket", "Connection: Upgrade",
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"])),
            ("a WebSocket upgrade from a foreign Origin", 403,
             dict(path="/ws", headers=[cookie, "Origin: http://attacker.example", "Upgrade: websocket",
                                       "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                       "Sec-WebSocket-Version: 13"])),
            ("a WebSocket upgrade without the token", 403,
             dict(path="/ws", headers=[f"Origin: {b.origin}", "Upgrade: websocket", "Connection: Upgrade",
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"])),
            ("/ws without an upgrade", 400, dict(path="/ws", headers=[cookie])),
            ("/index.html (only / is the page)", 404, dict(path="/index.html", headers=[cookie])),
            ("/../", 404, dict(path=f"/../index.html?token={b.token}")),
            ("/assets/../", 404, dict(path="/assets/../index.html", headers=[cookie])),
            ("an encoded dot", 404, dict(path="/assets/%2e%2e/index.html", headers=[cookie])),
            ("an encoded name", 404, dict(path="/assets/%70anel.js", headers=[cookie])),
            ("a double slash", 404, dict(path="/assets//panel.js", headers=[cookie])),
            ("an absolute URL", 404, dict(path=f"http://{b.host}/etc/passwd", headers=[cookie])),
            ("a file of the source tree", 404, dict(path="/CMakeLists.txt", headers=[cookie])),
            ("POST", 405, dict(path=good, method="POST")),
            ("HEAD", 405, dict(path=good, method="HEAD")),
            ("a body", 400, dict(path=good, headers=["Content-Length: 5"])),
        ]
        for what, want, kw in cases:
            with self.subTest(what):
                status, headers, body, _ = get(b, **kw)
                self.assertEqual(status, want, body)
                self.assertNotIn("set-cookie", headers)
                self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
                self.assertLess(len(body), 200)

    def test_an_oversized_or_malformed_head_gets_400_and_the_connection_closed(self):
        b = self.board
        big = f"GET /?token={b.token} HTTP/1.1\r\nHost: {b.host}\r\nX-Filler: {'a' * 9000}\r\n\r\n".encode()
        for what, raw in [("over 8 KiB", big), ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"),
                          ("a broken request line", b"GET\r\n\r\n")]:
            with self.subTest(what):
                status, _, _, closed = exchange(b.port, raw)
                self.assertEqual(status, 400)
                self.assertTrue(closed)
        # The server goes on.
        self.assertEqual(get(b, f"/?token={b.token}")[0], 200)


class Start(unittest.TestCase):
    def test_an_address_that_cannot_be_served_is_refused(self):
        with tempfile.TemporaryDirectory(prefix="web-server-") as d:
            env = dict(os.environ, XDG_STATE_HOME=d, XDG_RUNTIME_DIR=d)
            taken = socket.socket()
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            for where, says in [("0.0.0.0:0", "name the one address"), ("[::]:0", "name the one address"),
                                ("example.org:80", "not an IP address"), ("::1:80", "in brackets"),
                                ("70000", "PORT from 0"), (f"127.0.0.1:{taken.getsockname()[1]}", "in use")]:
                with self.subTest(where):
                    run = subprocess.run([BOARD_SIM, "--virtual", "--web", where, "--eeprom",
                                          os.path.join(d, "eeprom.bin")], stdin=subprocess.DEVNULL,
                                         capture_output=True, env=env, timeout=60)
                    self.assertEqual(run.returncode, 1)
                    self.assertIn(says, run.stderr.decode())
                    self.assertNotIn(b"front panel on", run.stdout)
            taken.close()
            run = subprocess.run([BOARD_SIM, "--web", "0", "--script", "/dev/null"], capture_output=True,
                                 timeout=60, env=env)
            self.assertEqual(run.returncode, 2)

    def test_with_control_both_serve_one_board(self):
        board = Board("--virtual", control=True)
        try:
            unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            unix.settimeout(30)
            unix.connect(board.control)
            stream = unix.makefile("rb")
            self.assertEqual(json.loads(stream.readline())["web"], False)
            ws = WebSocket(board)
            self.assertEqual(ws.message()["web"], True)
            self.assertTrue(ws.request({"id": 1, "cmd": "subscribe", "args": {"events": ["temperature"]}})["ok"])
            unix.sendall(b'{"id":1,"cmd":"temp","args":{"channel":"0x98","celsius":66}}\n')
            self.assertTrue(json.loads(stream.readline())["ok"])
            unix.sendall(b'{"id":2,"cmd":"run","args":{"seconds":0.1}}\n')
            self.assertEqual(json.loads(stream.readline())["id"], 2)
            got = ws.message()
            self.assertEqual((got["event"], got["channel"], got["celsius"]), ("temperature", "0x98", 66))
            ws.close()
            unix.close()
        finally:
            board.close()


class Session(unittest.TestCase):
    """A WebSocket session as the page has it."""

    ARGS = ("--virtual",)
    MODE = "virtual"
    CHIP = False

    @classmethod
    def setUpClass(cls):
        cls.board = Board(*cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    def run_board(self, ws, seconds, events):
        if self.MODE == "virtual":
            reply = ws.request({"id": "run", "cmd": "run", "args": {"seconds": seconds}}, events)
            self.assertTrue(reply["ok"], reply)
        else:
            t = ws.request({"id": "t0", "cmd": "time"}, events)["result"]["time_ns"]
            while ws.request({"id": "t", "cmd": "time"}, events)["result"]["time_ns"] < t + seconds * 1e9:
                time.sleep(0.05)

    def test_hello_a_request_and_a_subscribed_event(self):
        ws = WebSocket(self.board)
        self.assertEqual(ws.status, 101)
        hello = ws.message()
        self.assertEqual({k: hello[k] for k in ("event", "protocol", "mode", "web", "chip_image")},
                         {"event": "hello", "protocol": 1, "mode": self.MODE, "web": True, "chip_image": self.CHIP})
        reply = ws.request({"id": 1, "cmd": "temp", "args": {"channel": "0x9A.1"}})
        self.assertTrue(reply["ok"], reply)
        self.assertEqual(reply["result"]["channel"], "0x9A.1")
        # A request over more than one line is still one request.
        ws.send('{"id": 2,\n "cmd": "time"}')
        self.assertEqual(ws.message()["id"], 2)
        reply = ws.request({"id": 3, "cmd": "subscribe", "args": {"events": ["temperature", "host"],
                                                                   "max_rate_hz": 20}})
        self.assertEqual(reply["result"]["events"], ["host", "temperature"])
        events = []
        self.assertTrue(ws.request({"id": 4, "cmd": "temp", "args": {"channel": "0x9A.2", "celsius": 71.5}},
                                   events)["ok"])
        self.assertTrue(ws.request({"id": 5, "cmd": "host", "args": {"stuck": True}}, events)["ok"])
        self.assertTrue(ws.request({"id": 6, "cmd": "host", "args": {"action": "reset"}}, events)["ok"])
        self.run_board(ws, 0.5, events)
        self.assertIn({"channel": "0x9A.2", "celsius": 71.5},
                      [{"channel": e["channel"], "celsius": e["celsius"]} for e in events
                       if e["event"] == "temperature"])
        hosts = [e for e in events if e["event"] == "host"]
        self.assertTrue(hosts, events)
        self.assertEqual({k: hosts[-1][k] for k in ("running", "stuck")}, {"running": False, "stuck": True})
        self.assertTrue(ws.request({"id": 7, "cmd": "host", "args": {"stuck": False}})["ok"])
        ws.close()

    def test_a_message_too_long_or_not_utf8_closes_the_socket_and_a_client_that_vanishes_is_dropped(self):
        ws = WebSocket(self.board)
        ws.message()
        ws.send('{"id":1,"cmd":"time","pad":"' + "x" * 70000 + '"}')
        opcode, payload = ws.frame()
        self.assertEqual(opcode, 8)  # close, 1009: too big
        self.assertEqual(struct.unpack(">H", payload[:2])[0], 1009)
        ws.close()
        ws = WebSocket(self.board)
        ws.message()
        ws.send_frame(1, b'{"id":1,"cmd":"time","x":"\xff\xfe"}')
        opcode, payload = ws.frame()
        self.assertEqual((opcode, struct.unpack(">H", payload[:2])[0]), (8, 1007))  # not UTF-8
        ws.close()
        # One that goes in the middle of a run (virtual time: it holds the time).
        ws = WebSocket(self.board)
        ws.message()
        if self.MODE == "virtual":
            ws.send({"id": 1, "cmd": "run", "args": {"pace": 1}})
        ws.send('{"id":2,"cmd":"ti')  # and half a request
        ws.close()
        ws = WebSocket(self.board)
        self.assertEqual(ws.message()["event"], "hello")
        self.assertTrue(ws.request({"id": 1, "cmd": "time"})["ok"])
        if self.MODE == "virtual":
            reply = ws.request({"id": 2, "cmd": "run", "args": {"seconds": 0.01}})
            self.assertTrue(reply["ok"], reply)  # not busy: the run of the client gone has ended
        ws.close()


class SessionInRealTime(Session):
    ARGS = ()
    MODE = "real"

    def test_clients_beyond_the_control_servers_get_503(self):
        sockets = []
        try:
            for _ in range(16):
                sockets.append(WebSocket(self.board))
                self.assertEqual(sockets[-1].status, 101)
                sockets[-1].message()
            refused = WebSocket(self.board)
            self.assertEqual(refused.status, 503)
            refused.close()
        finally:
            for s in sockets:
                s.close()
        time.sleep(0.3)
        again = WebSocket(self.board)
        self.assertEqual(again.status, 101)
        again.close()


class SessionOnTheChipImage(Session):
    MODE = "virtual"
    CHIP = True

    @classmethod
    def setUpClass(cls):
        if not CHIP_IMAGE or not os.path.exists(CHIP_IMAGE):
            raise unittest.SkipTest("no chip image built")
        cls.ARGS = ("--virtual", "--chip-image", CHIP_IMAGE)
        super().setUpClass()

    def test_a_message_too_long_or_not_utf8_closes_the_socket_and_a_client_that_vanishes_is_dropped(self):
        pass  # the same server as on the linked firmware


if __name__ == "__main__":
    BOARD_SIM, DIST = sys.argv[1], sys.argv[2]
    CHIP_IMAGE = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
