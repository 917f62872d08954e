#!/usr/bin/python3
"""Bulk binary transfer over one reliable data channel, timed at the receiving aiortc
console, on loopback in a network namespace of its own. `ours <bytes> <answerer>` has our
answerer send; `aiortc <bytes>` has aiortc send from a second process that speaks the
answerer's line protocol (this script's mode `answer`), so both ends run in two processes
either way. The receiving console is Python too, so both figures are bounded by it.
`upload <bytes> <answerer>` turns the direction round: the console sends, and the time runs
from its first message until our answerer has taken the last ("sink"). The answerer may be
the Windows build, run under Wine. Prints "<bytes> <seconds>"."""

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


async def connect(answerer):
    """The console's connection to an answerer process, up to the channel "file" open."""
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
    from aiortc.sdp import candidate_from_sdp

    await answerer.start()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    dc = pc.createDataChannel("file")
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
    return pc, dc


async def console(answerer, total):
    """The receiving console against an answerer process."""
    pc, dc = await connect(answerer)
    rx = Receiver(total)
    dc.on("message", rx.on_message)
    dc.send("bulk %d" % total)
    await asyncio.wait_for(rx.done.wait(), 120)
    await pc.close()
    await answerer.stop()
    return rx.seconds


async def upload(answerer, total):
    """The sending console: the seconds until the answerer has received every byte."""
    pc, dc = await connect(answerer)
    dc.send("sink %d" % total)
    start = time.perf_counter()
    await send_bulk(dc, total)
    await answerer.expect(lambda l: l == "sink-done file", timeout=600)
    seconds = time.perf_counter() - start
    await pc.close()
    await answerer.stop()
    return seconds


async def send_bulk(dc, total):
    """16 KiB messages with at most 1 MiB buffered, as our answerer sends them."""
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


async def answer():
    """aiortc in the answerer's place: offer in, answer (with its candidates) out, and
    "bulk <n>" on the channel "file" answered with n bytes."""
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    tasks = []

    def out(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    @pc.on("datachannel")
    def on_channel(dc):
        out("open " + dc.label)

        @dc.on("message")
        def on_message(m):
            if isinstance(m, str) and m.startswith("bulk "):
                tasks.append(asyncio.ensure_future(send_bulk(dc, int(m[5:]))))

    while True:
        line = (await reader.readline()).decode().strip()
        if not line or line == "quit":
            break
        if line.startswith("offer "):
            await pc.setRemoteDescription(RTCSessionDescription(sdp=unhexed(line[6:]), type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            out("answer " + hexed(pc.localDescription.sdp))
            out("candidate-end")  # the answer carries them
    await pc.close()


def main():
    mode = sys.argv[1]
    if mode == "answer":
        aiortc_on_loopback()
        asyncio.run(answer())
        return
    ensure_private_netns()
    aiortc_on_loopback()
    total = int(sys.argv[2])
    if mode == "upload":
        seconds = asyncio.run(upload(Answerer(sys.argv[3]), total))
        print(total, "%.6f" % seconds)
        return
    path = sys.argv[3] if mode == "ours" else os.path.abspath(__file__)
    options = ([], {}) if mode == "ours" else (["answer"], {})
    seconds = asyncio.run(console(Answerer(path, options), total))
    print(total, "%.6f" % seconds)


if __name__ == "__main__":
    main()
