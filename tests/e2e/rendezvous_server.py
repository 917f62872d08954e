#!/usr/bin/python3
"""Test rendezvous server: a WebSocket server on loopback that plays a script per test.

Run with Debian's /usr/bin/python3 (python3-websockets, python3-cryptography):

    rendezvous_server.py --dir DIR --script FILE [--cert good|wrong] [--plain]

It makes a test CA in DIR (ca.pem, see testca.py), listens on 127.0.0.1 on a free port
with the chosen server certificate, prints "ready <port>" and then one JSON object per
line for everything that happens (accepted connections with their path and headers,
received messages, pings, closes, HTTP requests), ending with
{"event": "result", "ok": true} or {"event": "result", "ok": false, "why": "..."}.
The exit code is 0 when the script ran through, 1 otherwise.

The script is JSON:

    {"limit": 20,                      whole run, seconds
     "connections": [[step, ...], ...] the n-th accepted connection plays the n-th list
     "http": {"/path": {"status": 200, "body": "...", "size": 0, "delay": 0,
                        "headers": {}}},   plain HTTP answers on the same port
     "http_requests": 1,               HTTP answers to give before the script ends
     "linger": 10,                     seconds to go on listening after that (for
                                       clients that fail before a connection is made)
     "python": "file.py"}              or: a module whose `async def scenario(server)`
                                       drives the connections itself (Server.accept,
                                       Peer methods below)

Steps (one key names the step; "within" is seconds, 5 unless given):

    {"send": "text"}                   a text message
    {"send_binary": "text"}            the text's UTF-8 bytes as a binary message
    {"send_big": 70000, "binary": false}   a message of that many "x"
    {"expect": "text"}                 the next message, exactly this text
    {"expect_type": "hello"}           the next message, a JSON object with this "t"
    {"expect_any": 3}                  the next 3 messages, whatever they hold
    {"expect_ping": true}              a ping arrives
    {"pongs": false}                   stop (or resume) answering pings
    {"close": 4001, "reason": "..."}   close with this status and the close handshake
    {"drop": true}                     drop the TCP connection, no close frame
    {"sleep": 0.5}
    {"expect_close": 1000}             the client closes with this status (null: any)

After its last step a connection stays open until the client closes it.
"""

import argparse
import asyncio
import http
import importlib.util
import json
import os
import ssl
import sys

import websockets
import websockets.server
from websockets.exceptions import ConnectionClosed

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402

LOG_TEXT_MAX = 2000


class Failure(Exception):
    pass


def emit(event):
    sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Protocol(websockets.server.WebSocketServerProtocol):
    """Answers pings only while told to, and tells the peer about each ping."""

    answer_pings = True
    ping_seen = None
    conn = 0

    async def pong(self, data=b""):
        emit({"event": "ping", "conn": self.conn, "answered": self.answer_pings})
        if self.ping_seen is not None:
            self.ping_seen.set()
        if self.answer_pings:
            await super().pong(data)


class Peer:
    """One accepted connection as a script sees it."""

    def __init__(self, n, ws):
        self.n = n
        self.ws = ws
        ws.conn = n
        ws.ping_seen = asyncio.Event()
        self.released = asyncio.get_running_loop().create_future()

    async def send(self, data):
        await self.ws.send(data)

    async def recv(self, within=5.0):
        try:
            msg = await asyncio.wait_for(self.ws.recv(), within)
        except asyncio.TimeoutError:
            raise Failure(f"conn {self.n}: no message within {within}s")
        except ConnectionClosed as e:
            raise Failure(f"conn {self.n}: closed ({e.code}) while a message was expected")
        binary = isinstance(msg, bytes)
        text = msg.decode("utf-8", "replace") if binary else msg
        emit({"event": "recv", "conn": self.n, "binary": binary, "size": len(msg), "text": text[:LOG_TEXT_MAX]})
        return msg

    async def expect_type(self, type_name, within=5.0):
        msg = await self.recv(within)
        try:
            obj = json.loads(msg)
        except ValueError:
            raise Failure(f"conn {self.n}: expected {type_name!r}, got no JSON")
        if not isinstance(obj, dict) or obj.get("t") != type_name:
            raise Failure(f"conn {self.n}: expected {type_name!r}, got {str(msg)[:200]!r}")
        return obj

    async def wait_closed(self, within=5.0):
        """Drains messages until the client's close; returns (code, reason)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + within
        while True:
            left = deadline - loop.time()
            if left <= 0:
                raise Failure(f"conn {self.n}: not closed within {within}s")
            try:
                await asyncio.wait_for(self.ws.recv(), left)
            except asyncio.TimeoutError:
                continue
            except ConnectionClosed:
                return self.ws.close_code, self.ws.close_reason

    async def run(self, steps):
        for step in steps:
            await self.step(step)

    async def step(self, step):
        within = float(step.get("within", 5.0))
        if "send" in step:
            await self.send(step["send"])
        elif "send_binary" in step:
            await self.send(step["send_binary"].encode("utf-8"))
        elif "send_big" in step:
            data = "x" * int(step["send_big"])
            await self.send(data.encode() if step.get("binary") else data)
        elif "expect" in step:
            msg = await self.recv(within)
            if msg != step["expect"]:
                raise Failure(f"conn {self.n}: expected {step['expect'][:200]!r}, got {str(msg)[:200]!r}")
        elif "expect_type" in step:
            await self.expect_type(step["expect_type"], within)
        elif "expect_any" in step:
            for _ in range(int(step["expect_any"])):
                await self.recv(within)
        elif "expect_ping" in step:
            try:
                await asyncio.wait_for(self.ws.ping_seen.wait(), within)
            except asyncio.TimeoutError:
                raise Failure(f"conn {self.n}: no ping within {within}s")
            self.ws.ping_seen.clear()
        elif "pongs" in step:
            self.ws.answer_pings = bool(step["pongs"])
        elif "close" in step:
            await self.ws.close(int(step["close"]), step.get("reason", ""))
        elif "drop" in step:
            self.ws.transport.abort()
        elif "sleep" in step:
            await asyncio.sleep(float(step["sleep"]))
        elif "expect_close" in step:
            code, reason = await self.wait_closed(within)
            want = step["expect_close"]
            if want is not None and code != want:
                raise Failure(f"conn {self.n}: closed with {code}, expected {want}")
            if "reason" in step and reason != step["reason"]:
                raise Failure(f"conn {self.n}: close reason {reason!r}, expected {step['reason']!r}")
        else:
            raise Failure(f"unknown step {step!r}")

    def release(self):
        if not self.released.done():
            self.released.set_result(None)


class Server:
    def __init__(self, script):
        self.script = script
        self.incoming = asyncio.Queue()
        self.accepted = 0
        self.http_routes = script.get("http", {})
        self.http_answered = 0
        self.http_event = asyncio.Event()

    async def handler(self, ws, path=None):
        self.accepted += 1
        peer = Peer(self.accepted, ws)
        emit({"event": "accept", "conn": peer.n, "path": ws.path,
              "headers": {k.lower(): v for k, v in ws.request_headers.raw_items()}})
        await self.incoming.put(peer)
        closed = asyncio.ensure_future(ws.wait_closed())
        await asyncio.wait([peer.released, closed], return_when=asyncio.FIRST_COMPLETED)
        if ws.closed:
            emit({"event": "closed", "conn": peer.n, "code": ws.close_code, "reason": ws.close_reason})
        closed.cancel()

    async def answer_http(self, path, headers):
        route = self.http_routes.get(path)
        emit({"event": "http", "path": path, "headers": {k.lower(): v for k, v in headers.raw_items()}})
        if route is None:
            return None
        await asyncio.sleep(float(route.get("delay", 0)))
        body = route["body"].encode() if "body" in route else b"x" * int(route.get("size", 0))
        out = dict(route.get("headers", {}))
        out["Content-Length"] = str(len(body))
        self.http_answered += 1
        self.http_event.set()
        return http.HTTPStatus(int(route.get("status", 200))), list(out.items()), body

    async def accept(self, within=10.0):
        try:
            return await asyncio.wait_for(self.incoming.get(), within)
        except asyncio.TimeoutError:
            raise Failure(f"no connection within {within}s")

    async def play(self):
        if "python" in self.script:
            spec = importlib.util.spec_from_file_location("scenario", self.script["python"])
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            await module.scenario(self)
            return
        for steps in self.script.get("connections", []):
            peer = await self.accept()
            try:
                await peer.run(steps)
                await peer.wait_closed(within=float(self.script.get("limit", 20)))
            finally:
                peer.release()
        while self.http_answered < int(self.script.get("http_requests", 0)):
            self.http_event.clear()
            await self.http_event.wait()
        await asyncio.sleep(float(self.script.get("linger", 0)))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--cert", default="good", choices=sorted(testca.LEAVES))
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)

    tls = None
    if not args.plain:
        if not os.path.exists(os.path.join(args.dir, "ca.pem")):
            testca.make(args.dir)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(args.dir, args.cert + ".pem"), os.path.join(args.dir, args.cert + ".key"))

    server = Server(script)
    async with websockets.serve(
        server.handler, "127.0.0.1", 0, ssl=tls, create_protocol=Protocol,
        process_request=server.answer_http, ping_interval=None, max_size=None, close_timeout=2,
    ) as ws_server:
        port = ws_server.sockets[0].getsockname()[1]
        print(f"ready {port}", flush=True)
        try:
            await asyncio.wait_for(server.play(), float(script.get("limit", 20)))
        except asyncio.TimeoutError:
            emit({"event": "result", "ok": False, "why": "script did not finish in time"})
            return 1
        except Failure as e:
            emit({"event": "result", "ok": False, "why": str(e)})
            return 1
    emit({"event": "result", "ok": True})
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
