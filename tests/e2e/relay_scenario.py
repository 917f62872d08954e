"""A scenario that hands the rendezvous connections to the test: the test listens on a
loopback port (script member "relay_port"), this module connects to it and relays.

To the test, one JSON object per line:
    {"event": "accept", "conn": N}
    {"event": "msg", "conn": N, "binary": false, "text": "..."}
    {"event": "closed", "conn": N, "code": 1000, "reason": "..."}
    {"event": "ping", "conn": N, "answered": true}
From the test, one JSON object per line, each naming its connection "conn":
    {"send": "text"}  {"send_binary": "text"}  {"close": 1000, "reason": "..."}
    {"send_text_hex": "ff"} (these bytes as one text frame, valid UTF-8 or not)
    {"drop": true}  {"pongs": false}
The scenario ends when the test closes its end.
"""

import asyncio
import json

from websockets.exceptions import ConnectionClosed


async def scenario(server):
    # A line carries a whole message (up to 64 KiB and more, escaped): no 64 KiB line limit.
    reader, writer = await asyncio.open_connection("127.0.0.1", int(server.script["relay_port"]), limit=1 << 24)
    peers = {}

    def tell(event):
        writer.write((json.dumps(event, ensure_ascii=False) + "\n").encode())

    async def pump(peer):
        try:
            while True:
                msg = await peer.ws.recv()
                binary = isinstance(msg, bytes)
                text = msg.decode("utf-8", "replace") if binary else msg
                tell({"event": "msg", "conn": peer.n, "binary": binary, "text": text})
        except ConnectionClosed:
            pass
        tell({"event": "closed", "conn": peer.n, "code": peer.ws.close_code, "reason": peer.ws.close_reason or ""})

    async def accept():
        while True:
            peer = await server.accept(within=3600)
            peers[peer.n] = peer
            peer.ws.emit = tell  # the pings that the client sends
            tell({"event": "accept", "conn": peer.n})
            asyncio.ensure_future(pump(peer))

    acceptor = asyncio.ensure_future(accept())
    try:
        while True:
            line = await reader.readline()
            if not line:
                break
            cmd = json.loads(line)
            peer = peers.get(cmd.get("conn"))
            if peer is None:
                continue
            try:
                if "send" in cmd:
                    await peer.ws.send(cmd["send"])
                elif "send_binary" in cmd:
                    await peer.ws.send(cmd["send_binary"].encode("utf-8"))
                elif "send_text_hex" in cmd:
                    await peer.ws.write_frame(True, 0x1, bytes.fromhex(cmd["send_text_hex"]))
                elif "close" in cmd:
                    asyncio.ensure_future(peer.ws.close(int(cmd["close"]), cmd.get("reason", "")))
                elif "drop" in cmd:
                    peer.ws.transport.abort()
                elif "pongs" in cmd:
                    peer.ws.answer_pings = bool(cmd["pongs"])
            except ConnectionClosed:
                pass
            await writer.drain()
    finally:
        acceptor.cancel()
        for peer in peers.values():
            peer.release()
        writer.close()
