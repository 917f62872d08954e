"""The test update server: plain HTTPS routes, one request per connection, for the
update check's tests. Used by rendezvous_server.py when a script says
"serve": "https" (instead of the WebSocket server); test code only.

Each route of the script's "http" table may hold:

    "status": 200                  the status (redirects carry "headers": {"Location": ...})
    "body": "text" | "body_b64": "..." | "file": "/path" | "size": N   (N times "x")
    "headers": {}                  further header lines
    "delay": 0.5                   seconds before the header is sent
    "pause_after": N, "pause": s   send N bytes of the body, wait s seconds, send the rest
    "stall_after": N               send N bytes of the body, then nothing until the client goes
    "stream": {"head": "...", "fill": "...", "count": N, "tail": "..."}
                                   instead of all the above, these bytes as they stand: the
                                   head, the fill N times, the tail; then the connection is
                                   closed. Reported as {"event": "sent", "text": path,
                                   "size": bytes written, "ok": all of them written}: a
                                   client that stops reading early is seen by how much it let
                                   the server write (the send buffer is kept small)

A path that has no route gets 404 with an empty body. Every request is reported as
{"event": "http", "path": ..., "headers": {...}}.
"""

import asyncio
import base64
import contextlib
import socket


def _body(route):
    if "body" in route:
        return route["body"].encode()
    if "body_b64" in route:
        text = route["body_b64"]
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    if "file" in route:
        with open(route["file"], "rb") as f:
            return f.read()
    return b"x" * int(route.get("size", 0))


async def _stream(spec, writer):
    """Writes spec's bytes until they end or the client goes; returns the bytes written
    and whether that was all of them."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    fill = spec.get("fill", "").encode("latin-1")
    count = int(spec.get("count", 0))
    per_block = max(1, 65536 // max(1, len(fill)))
    pieces = [spec.get("head", "").encode("latin-1")]
    sent = 0
    try:
        writer.write(pieces[0])
        await writer.drain()
        sent += len(pieces[0])
        while count > 0:
            n = min(count, per_block)
            writer.write(fill * n)
            await writer.drain()
            sent += len(fill) * n
            count -= n
        tail = spec.get("tail", "").encode("latin-1")
        writer.write(tail)
        await writer.drain()
        sent += len(tail)
        return sent, True
    except (ConnectionError, OSError):
        return sent, False


REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 404: "Not Found", 500: "Internal Server Error"}


@contextlib.asynccontextmanager
async def listen(server, tls, port=0):
    """An asyncio server on 127.0.0.1 (a free port unless given) answering
    server.http_routes (server also has emit, http_answered and http_event)."""

    async def handle(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        path = parts[1] if len(parts) > 1 else ""
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        server.emit({"event": "http", "path": path, "headers": headers})
        route = server.http_routes.get(path, {"status": 404, "body": ""})
        if "stream" in route:
            try:
                sent, whole = await _stream(route["stream"], writer)
                server.emit({"event": "sent", "text": path, "size": sent, "ok": whole})
            finally:
                writer.close()
                server.http_answered += 1
                server.http_event.set()
            return
        try:
            await asyncio.sleep(float(route.get("delay", 0)))
            body = _body(route)
            status = int(route.get("status", 200))
            out = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status")),
                   "Content-Length: %d" % len(body), "Connection: close"]
            out += ["%s: %s" % kv for kv in route.get("headers", {}).items()]
            writer.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1"))
            if "stall_after" in route:
                writer.write(body[: int(route["stall_after"])])
                await writer.drain()
                await reader.read()  # until the client closes
                return
            if "pause_after" in route:
                n = int(route["pause_after"])
                writer.write(body[:n])
                await writer.drain()
                await asyncio.sleep(float(route.get("pause", 1)))
                body = body[n:]
            writer.write(body)
            await writer.drain()
            server.http_answered += 1
            server.http_event.set()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    listener = await asyncio.start_server(handle, "127.0.0.1", port, ssl=tls)
    async with listener:
        yield listener
