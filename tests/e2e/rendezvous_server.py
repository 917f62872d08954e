#!/usr/bin/python3
"""Test rendezvous server: WebSocket servers on loopback that play a script per test.

Run with Debian's /usr/bin/python3 (python3-websockets, python3-cryptography). Two ways:

    rendezvous_server.py --control [--port-file FILE] [--parent PID]
        A control listener on 127.0.0.1: prints "control <port>" (and writes the port to
        FILE). Each control connection sends one JSON line
            {"script": {...}, "cert": "good" | "wrong", "plain": false}
        and gets back one JSON object per line: first {"event": "ready", "port": N,
        "ca": "<test CA, PEM>"}, then everything that happens (accepted connections with
        their path and headers, received messages, pings, closes, HTTP requests), ending
        with {"event": "result", "ok": true} or {"event": "result", "ok": false,
        "why": "..."}. Closing the control connection ends that scenario at once. Tests
        reach it over TCP, so a Windows test under Wine can use it as well.

    rendezvous_server.py --script FILE [--cert good|wrong] [--plain]
        One scenario, reported on standard output the same way; exit code 0 when the
        script ran through, 1 otherwise.

The test CA is made once per process in a temporary folder (see testca.py); the
servers listen on 127.0.0.1, on a free port each, with the chosen certificate.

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
     "serve": "https"                  plain HTTPS routes instead of the WebSocket server
                                       (the test update server: update_server.py)

Steps (one key names the step; "within" is seconds, 5 unless given):

    {"send": "text"}                   a text message
    {"send_binary": "text"}            the text's UTF-8 bytes as a binary message
    {"send_big": 70000, "binary": false}   a message of that many "x"
    {"send_text_hex": "ff"}            these bytes as one text frame, valid UTF-8 or not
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
import shutil
import ssl
import sys
import tempfile

import websockets
import websockets.server
from websockets.exceptions import ConnectionClosed

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402
import update_server  # noqa: E402

LOG_TEXT_MAX = 2000


class Failure(Exception):
    pass


def print_event(event):
    sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Protocol(websockets.server.WebSocketServerProtocol):
    """Answers pings only while told to, and tells the peer about each ping."""

    answer_pings = True
    ping_seen = None
    conn = 0
    emit = staticmethod(lambda event: None)

    async def pong(self, data=b""):
        self.emit({"event": "ping", "conn": self.conn, "answered": self.answer_pings})
        if self.ping_seen is not None:
            self.ping_seen.set()
        if self.answer_pings:
            await super().pong(data)


class Peer:
    """One accepted connection as a script sees it."""

    def __init__(self, n, ws, emit):
        self.n = n
        self.ws = ws
        self.emit = emit
        ws.conn = n
        ws.emit = emit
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
        self.emit({"event": "recv", "conn": self.n, "binary": binary, "size": len(msg), "text": text[:LOG_TEXT_MAX]})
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
        elif "send_text_hex" in step:
            await self.ws.write_frame(True, 0x1, bytes.fromhex(step["send_text_hex"]))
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
    def __init__(self, script, emit):
        self.script = script
        self.emit = emit
        self.incoming = asyncio.Queue()
        self.accepted = 0
        self.http_routes = script.get("http", {})
        self.http_answered = 0
        self.http_event = asyncio.Event()

    async def handler(self, ws, path=None):
        self.accepted += 1
        peer = Peer(self.accepted, ws, self.emit)
        ssl_object = ws.transport.get_extra_info("ssl_object")
        self.emit({"event": "accept", "conn": peer.n, "path": ws.path,
                   "sni": SNI.pop(id(ssl_object), None) if ssl_object is not None else None,
                   "headers": {k.lower(): v for k, v in ws.request_headers.raw_items()}})
        await self.incoming.put(peer)
        closed = asyncio.ensure_future(ws.wait_closed())
        await asyncio.wait([peer.released, closed], return_when=asyncio.FIRST_COMPLETED)
        if ws.closed:
            self.emit({"event": "closed", "conn": peer.n, "code": ws.close_code, "reason": ws.close_reason})
        closed.cancel()

    async def answer_http(self, path, headers):
        route = self.http_routes.get(path)
        self.emit({"event": "http", "path": path, "headers": {k.lower(): v for k, v in headers.raw_items()}})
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


# The server name (SNI) that each TLS connection asked for, by its SSL object.
SNI = {}


def tls_context(folder, cert):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(folder, cert + ".pem"), os.path.join(folder, cert + ".key"))

    def note_sni(ssl_object, name, context):
        SNI[id(ssl_object)] = name

    tls.sni_callback = note_sni
    return tls


async def scenario(script, tls, emit, ca_pem=""):
    """Plays one script; every report goes to emit. Returns whether it ran through."""
    server = Server(script, emit)
    if script.get("serve") == "https":
        listening = update_server.listen(server, tls)
    else:
        listening = websockets.serve(
            server.handler, "127.0.0.1", 0, ssl=tls, create_protocol=Protocol,
            process_request=server.answer_http, ping_interval=None, max_size=None, close_timeout=2)
    async with listening as ws_server:
        emit({"event": "ready", "port": ws_server.sockets[0].getsockname()[1], "ca": ca_pem})
        try:
            await asyncio.wait_for(server.play(), float(script.get("limit", 20)))
        except asyncio.TimeoutError:
            emit({"event": "result", "ok": False, "why": "script did not finish in time"})
            return False
        except Failure as e:
            emit({"event": "result", "ok": False, "why": str(e)})
            return False
    emit({"event": "result", "ok": True})
    return True


async def watch_parent(pid):
    """Ends the process once the test process that started it is gone."""
    while True:
        await asyncio.sleep(1)
        try:
            os.kill(pid, 0)
        except OSError:
            os._exit(0)


async def serve_control(folder, port_file, parent):
    with open(os.path.join(folder, "ca.pem"), encoding="ascii") as f:
        ca_pem = f.read()

    async def on_control(reader, writer):
        def emit(event):
            writer.write((json.dumps(event, ensure_ascii=False) + "\n").encode())

        try:
            request = json.loads(await reader.readline())
            tls = None if request.get("plain") else tls_context(folder, request.get("cert", "good"))
            play = asyncio.ensure_future(scenario(request["script"], tls, emit, "" if tls is None else ca_pem))
            gone = asyncio.ensure_future(reader.read())  # EOF: the test has finished with it
            await asyncio.wait([play, gone], return_when=asyncio.FIRST_COMPLETED)
            for task in (play, gone):
                task.cancel()
            await writer.drain()
        except Exception as e:  # a broken request ends only its own scenario
            emit({"event": "result", "ok": False, "why": f"control: {e!r}"})
        finally:
            writer.close()

    control = await asyncio.start_server(on_control, "127.0.0.1", 0)
    port = control.sockets[0].getsockname()[1]
    if port_file:
        with open(port_file + ".tmp", "w", encoding="ascii") as f:
            f.write(f"{port}\n")
        os.replace(port_file + ".tmp", port_file)
    print(f"control {port}", flush=True)
    if parent:
        asyncio.ensure_future(watch_parent(parent))
    async with control:
        await control.serve_forever()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", action="store_true")
    parser.add_argument("--port-file")
    parser.add_argument("--parent", type=int, help="end when this process has ended")
    parser.add_argument("--script")
    parser.add_argument("--cert", default="good", choices=sorted(testca.LEAVES))
    parser.add_argument("--plain", action="store_true")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="ov-e2e-")
    try:
        testca.make(folder)
        if args.control:
            await serve_control(folder, args.port_file, args.parent)
            return 0
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)
        tls = None if args.plain else tls_context(folder, args.cert)
        with open(os.path.join(folder, "ca.pem"), encoding="ascii") as f:
            ca_pem = "" if args.plain else f.read()
        return 0 if await scenario(script, tls, print_event, ca_pem) else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main()))
    except KeyboardInterrupt:
        sys.exit(0)
