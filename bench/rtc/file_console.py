#!/usr/bin/python3
"""A file fetched whole through the agent's file channel by an aiortc console, timed at
the console, on loopback in a network namespace of its own: the agent's session
(session_answerer, its files in a temporary folder) gets the file first as an upload,
then the console asks for it ("get") and times from that request to the download's end.
The console is Python, so the figure is bounded by the Python receiver, as the bulk
figures of bulk_console.py are. `<bytes> <session_answerer>`; prints "<bytes> <seconds>"."""

import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "rtc_interop"))
from console_common import Answerer, Checks, aiortc_on_loopback, ensure_private_netns, unhexed  # noqa: E402
from session_checks import ask, join_path, next_json, offer_and_answer  # noqa: E402
from session_console import Link, feed_candidates  # noqa: E402

PIECE = 16384


async def upload(link, folder, size):
    """Puts `size` bytes into the agent's folder; the name the agent gave the file."""
    await link.send("file", json.dumps({"k": "put", "id": 1, "path": folder, "name": "meting.bin", "size": size}))
    ready = await next_json(link, "file")
    if ready.get("k") != "ready":
        raise RuntimeError("upload refused: %r" % ready)
    piece = bytes(range(256)) * (PIECE // 256)
    for at in range(0, size, PIECE):
        await link.send("file", piece[: min(PIECE, size - at)])
        if at % (64 * PIECE) == 0:
            await asyncio.sleep(0)  # let aiortc drain its buffer
    await link.send("file", json.dumps({"k": "end", "id": 1}))
    ok = await next_json(link, "file", 120)
    if ok.get("k") != "ok" or ok.get("size") != size:
        raise RuntimeError("upload failed: %r" % ok)
    return ok["name"]


async def fetch(link, path, size):
    """Gets the file whole; the seconds from the request to its end."""
    began = time.perf_counter()
    await link.send("file", json.dumps({"k": "get", "id": 2, "path": path}))
    meta = await next_json(link, "file")
    if meta.get("k") != "meta" or meta.get("size") != size:
        raise RuntimeError("download not announced: %r" % meta)
    got = 0
    while True:
        m = await link.next("file", 120)
        if isinstance(m, str):
            break
        got += len(m)
    seconds = time.perf_counter() - began
    if json.loads(m) != {"k": "end", "id": 2, "size": size} or got != size:
        raise RuntimeError("download incomplete: %d bytes, %s" % (got, m))
    return seconds


async def run(path, size):
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

    answerer = Answerer(path)
    await answerer.start()
    spki = (await answerer.expect(lambda l: l.startswith("spki "))).split(" ")[1]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    link = Link(pc)
    pc.addTransceiver("video", direction="recvonly")  # the session requires it
    await pc.setLocalDescription(await pc.createOffer())
    check = Checks()
    at, sdp = await offer_and_answer(check, answerer, spki, pc.localDescription.sdp)
    if sdp is None:
        raise RuntimeError("the session refused the offer")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
    feeder = asyncio.ensure_future(feed_candidates(answerer, pc, at, False))
    try:
        await link.next("control", 30)  # the monitors: the session is up
        # The video at its least, so that the file channel has the path nearly to itself.
        await link.send("control", json.dumps({"k": "quality", "fps": 1, "kbps": 100}))
        for _ in range(300):
            if link.channels["file"].readyState == "open":
                break
            await asyncio.sleep(0.01)
        folder = unhexed((await ask(answerer, "upload-folder"))[0])
        name = await upload(link, folder, size)
        return await fetch(link, join_path(folder, name), size)
    finally:
        feeder.cancel()
        await pc.close()
        await answerer.stop()


def main():
    ensure_private_netns()
    aiortc_on_loopback()
    size = int(sys.argv[1])
    seconds = asyncio.run(run(sys.argv[2], size))
    print(size, "%.6f" % seconds)


if __name__ == "__main__":
    main()
