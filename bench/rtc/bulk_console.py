#!/usr/bin/python3
"""Bulk binary transfer over one reliable data channel, timed at the receiving aiortc
console: `ours` has our answerer send, `aiortc` has a second aiortc connection send. Both
run in a network namespace of their own, on loopback. Prints "<bytes> <seconds>"."""

import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "rtc_interop"))
from console_common import Answerer, aiortc_on_loopback, ensure_private_netns, hexed, unhexed  # noqa: E402

CHUNK = 16384


class Receiver:
    def __init__(self, total):
        self.total = total
        self.got = 0
        self.start = None
        self.done = asyncio.Event()

    def on_message(self, m):
        if not isinstance(m, bytes):
            return
        if self.start is None:
            self.start = time.perf_counter()
        self.got += len(m)
        if self.got >= self.total:
            self.seconds = time.perf_counter() - self.start
            self.done.set()


async def ours(path, total):
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aiortc.sdp import candidate_from_sdp

    answerer = Answerer(path)
    await answerer.start()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    dc = pc.createDataChannel("file")
    rx = Receiver(total)
    dc.on("message", rx.on_message)
    await pc.setLocalDescription(await pc.createOffer())
    answerer.send("offer " + hexed(pc.localDescription.sdp))
    answer = unhexed((await answerer.expect(lambda l: l.startswith("answer "))).split(" ", 1)[1])
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    async for text, mid, index, _ in answerer.candidates():
        if " 127.0.0.1 " in text:
            cand = candidate_from_sdp(text.split(":", 1)[1])
            cand.sdpMid, cand.sdpMLineIndex = mid, index
            await pc.addIceCandidate(cand)
    await answerer.expect(lambda l: l == "open file", timeout=30)
    dc.send("bulk %d" % total)
    await asyncio.wait_for(rx.done.wait(), 120)
    await pc.close()
    await answerer.stop()
    return rx.seconds


async def aiortc_pair(total):
    from aiortc import RTCConfiguration, RTCPeerConnection

    a = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    b = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    rx = Receiver(total)
    opened = asyncio.Event()
    b.on("datachannel", lambda ch: ch.on("message", rx.on_message))
    dc = a.createDataChannel("file")
    dc.on("open", opened.set)
    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    await asyncio.wait_for(opened.wait(), 30)
    low = asyncio.Event()
    dc.bufferedAmountLowThreshold = 512 * 1024
    dc.on("bufferedamountlow", low.set)
    chunk = bytes(CHUNK)
    sent = 0
    while sent < total:
        if dc.bufferedAmount >= 1024 * 1024:
            low.clear()
            await low.wait()
        n = min(CHUNK, total - sent)
        dc.send(chunk[:n])
        sent += n
    await asyncio.wait_for(rx.done.wait(), 120)
    await a.close()
    await b.close()
    return rx.seconds


def main():
    ensure_private_netns()
    aiortc_on_loopback()
    mode, total = sys.argv[1], int(sys.argv[2])
    if mode == "ours":
        seconds = asyncio.run(ours(sys.argv[3], total))
    else:
        seconds = asyncio.run(aiortc_pair(total))
    print(total, "%.6f" % seconds)


if __name__ == "__main__":
    main()
