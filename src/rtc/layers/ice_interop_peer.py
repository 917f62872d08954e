#!/usr/bin/python3
"""A second ICE implementation (aioice, controlling, relay only) for the agent's relay test.

Usage: ice_interop_peer.py TURN_PORT. Talks in lines on stdin/stdout:
  out: "local <ufrag> <pwd>", "cand <candidate>"..., "end"
  in:  "remote <ufrag> <pwd>", "cand <candidate>"..., "end"
  out: "connected", then "got <hex>" for the first datagram from the agent, which it
       answers with b"\\x17 from aioice".
"""
import asyncio
import sys

import aioice


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def main():
    port = int(sys.argv[1])
    conn = aioice.Connection(
        ice_controlling=True,
        turn_server=("127.0.0.1", port),
        turn_username="ov",
        turn_password="geheim",
        use_ipv6=False,
        transport_policy=aioice.TransportPolicy.RELAY,
    )
    await conn.gather_candidates()
    out(f"local {conn.local_username} {conn.local_password}")
    for c in conn.local_candidates:
        out("cand candidate:" + c.to_sdp())
    out("end")

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        words = (await reader.readline()).decode().split(" ", 1)
        if words[0].strip() == "end":
            break
        if words[0] == "remote":
            conn.remote_username, conn.remote_password = words[1].split()
        elif words[0] == "cand":
            text = words[1].strip()
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(text))
    await conn.add_remote_candidate(None)
    await asyncio.wait_for(conn.connect(), 20)
    out("connected")
    data = await asyncio.wait_for(conn.recv(), 10)
    out("got " + data.hex())
    await conn.send(b"\x17 from aioice")
    await asyncio.sleep(1)
    await conn.close()


asyncio.run(main())
