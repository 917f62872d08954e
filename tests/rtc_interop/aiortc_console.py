#!/usr/bin/python3
"""aiortc as the offering console against our answerer: the seven channels, messages both
ways, channels refused by close, large and empty messages, the console's certificate, our
VP8 video track decoded beside the channels, and closing from our side. With --relay the
same scenario runs through coturn with relay candidates only on both sides."""

import asyncio
import re
import sys

from console_common import (Answerer, Checks, collect_frames, aiortc_on_loopback, aiortc_relay_only, ensure_private_netns, hexed,
                            relay_candidates_only, relay_set_up, run_script, unhexed)

LABELS = ["control", "input", "clip", "file", "chat", "draw", "term"]


async def our_candidates(answerer, pc):
    from aiortc.sdp import candidate_from_sdp

    async for text, mid, index, _ufrag in answerer.candidates():
        if " 127.0.0.1 " not in text:
            continue  # the console only reaches loopback
        cand = candidate_from_sdp(text.split(":", 1)[1])
        cand.sdpMid = mid
        cand.sdpMLineIndex = index
        await pc.addIceCandidate(cand)


class LossySrtp:
    """Stands in for aiortc's incoming SRTP session: while active, every tenth RTP
    packet is lost before it is unprotected, the first time it arrives; a second arrival (a
    retransmission) that unprotects is counted as repaired."""

    def __init__(self, inner):
        self.inner = inner
        self.active = False
        self.permanent = False  # retransmissions are lost too, as if nobody answered NACKs
        self.dropped = set()
        self.repaired = set()

    def unprotect(self, data):
        import pylibsrtp

        seq = int.from_bytes(data[2:4], "big")
        if self.active and seq % 10 == 7 and (seq not in self.dropped or self.permanent):
            self.dropped.add(seq)
            raise pylibsrtp.Error("dropped by the test")
        plain = self.inner.unprotect(data)
        if seq in self.dropped:
            self.repaired.add(seq)
        return plain

    def unprotect_rtcp(self, data):
        return self.inner.unprotect_rtcp(data)


async def run(path, relay):
    async with relay_set_up(relay) as (turn, options):
        if turn:
            aiortc_relay_only()
        answerer = Answerer(path, options)
        try:
            return await run_with(answerer, turn)
        except BaseException:  # the script's own time limit too
            print("\n".join(answerer.log[-40:]), file=sys.stderr)
            await answerer.abort()
            raise


async def run_with(answerer, turn):
    from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

    check = Checks()
    await answerer.start()
    servers = []  # no STUN server: nothing leaves
    if turn:
        servers = [RTCIceServer(urls=turn.url, username=turn.USER, credential=turn.credential)]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    received = {label: asyncio.Queue() for label in LABELS}
    channels = {}
    for label in LABELS:
        dc = pc.createDataChannel(label)
        channels[label] = dc
        dc.on("message", lambda m, label=label: received[label].put_nowait(m))
    refused = {
        "unordered": pc.createDataChannel("unordered", ordered=False),
        "rexmit": pc.createDataChannel("rexmit", maxRetransmits=2),
        "lifetime": pc.createDataChannel("lifetime", maxPacketLifeTime=500),
        "Control": pc.createDataChannel("Control"),
    }
    closed = {name: asyncio.Event() for name in refused}
    for name, dc in refused.items():
        dc.on("close", lambda name=name: closed[name].set())

    # Our video track: every frame aiortc decodes is kept for the checks.
    pc.addTransceiver("video", direction="recvonly")
    frames = collect_frames(pc)

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    if turn:
        offer = relay_candidates_only(offer)
        check("typ relay" in offer, "the offer carries aiortc's relay candidate")
    console_fp = re.search(r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)", offer).group(1).replace(":", "").lower()
    answerer.send("offer " + hexed(offer))
    # Under Wine the first start of a wineserver of its own takes a while.
    startup = 150 if answerer.path.endswith(".exe") else 20
    line = await answerer.expect(lambda l: l.startswith("answer ") or l.startswith("error "), timeout=startup)
    if line.startswith("error "):
        await answerer.stop()
        return 1
    answer = unhexed(line.split(" ", 1)[1])
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    trickle = asyncio.ensure_future(our_candidates(answerer, pc))

    pair = await check.connected_pair(answerer, console_fp, turn)
    if not turn:
        check(pair[2] == "1" and pair[3] == "host" and pair[4] in ("host", "prflx") and pair[5] == "11",
              "selected pair in the statistics: " + " ".join(pair))

    async def next_message(label):
        return await asyncio.wait_for(received[label].get(), 10)

    for label in LABELS:
        check(await next_message(label) == "hallo " + label, "greeting on " + label)
    for label in LABELS:
        channels[label].send("ping " + label)
        channels[label].send(bytes(range(256)) * 4)
    for label in LABELS:
        check(await next_message(label) == "ping " + label, "text echo on " + label)
        check(await next_message(label) == bytes(range(256)) * 4, "binary echo on " + label)

    # A slow handler on one channel holds up only that channel.
    channels["file"].send("sleep 3000")
    channels["input"].send("while file sleeps")
    check(await next_message("input") == "while file sleeps", "input echoed while file is busy")
    check("slept file" not in answerer.log, "input answered before the file handler returned")
    check(await next_message("file") == "sleep 3000", "file echoed after its handler")

    # The peer sends faster than a handler takes: reading pauses (the window closes) and
    # resumes, and every message arrives.
    channels["file"].send("sleep 1000")
    for _ in range(64):
        channels["file"].send(b"\x03" * 65536)
    check(await next_message("file") == "sleep 1000", "file echoed after its handler")
    for i in range(64):
        check(await next_message("file") == "ontvangen 65536", "message %d of 64 after the pause" % i)

    # Reliability as the open message says it, and refusal by closing.
    log = "\n".join(answerer.log)
    for label in LABELS:
        check(f"channel {label} 1 - -" in log, "reliable ordered channel " + label)
    for line in ["channel unordered 0 - -", "channel rexmit 1 2 -", "channel lifetime 1 - 500", "channel Control 1 - -"]:
        check(line in log, line)
    for name, event in closed.items():
        try:
            await asyncio.wait_for(event.wait(), 10)
        except asyncio.TimeoutError:
            check(False, "refused channel closed: " + name)

    # Large and empty messages, in order.
    chat = channels["chat"]
    big_text = "x" * 65536
    chat.send(big_text)
    chat.send(b"\x01" * 16384)
    chat.send(b"\x02" * 100000)  # more than we send back in one binary message
    chat.send("")
    chat.send(b"")
    check(await next_message("chat") == big_text, "65536-byte text echoed")
    check(await next_message("chat") == b"\x01" * 16384, "16384-byte binary echoed")
    check(await next_message("chat") == "ontvangen 100000", "100000-byte binary received")
    check(await next_message("chat") == "", "empty text echoed")
    check(await next_message("chat") == b"", "empty binary echoed")

    # Video beside the channels: two seconds of the synthetic picture, under the offer's
    # payload type for VP8.
    vp8 = re.search(r"a=rtpmap:(\d+) VP8/90000", offer).group(1)
    check(any(l == "track " + vp8 for l in answerer.log), "track under the offer's VP8 payload type " + vp8)
    check(re.search(r"a=sendonly\r\na=msid:orvanta screen\r\n", answer) is not None, "answer sends the track")
    # One packet in ten is lost on its first arrival: aiortc asks for it with a NACK and
    # our history sends it again.
    transport = pc.getTransceivers()[0].receiver.transport
    loss = LossySrtp(transport._rx_srtp)
    transport._rx_srtp = loss
    loss.active = True
    answerer.send("video 60")
    done = (await answerer.expect(lambda l: l.startswith("video-done "), timeout=20)).split(" ")
    check(done[3] == "0", "every video write accepted: " + " ".join(done))
    # Every lost packet is asked for and sent again; the retransmissions may trail far
    # behind on a busy machine (Python decodes, the answerer may run under Wine): wait for
    # them generously rather than for a fixed short while.
    for _ in range(300):
        if len(loss.repaired) >= len(loss.dropped) - 1:
            break
        await asyncio.sleep(0.1)
    loss.active = False
    print("aiortc: %d packets dropped, %d retransmitted, %d key-frame requests" % (
        len(loss.dropped), len(loss.repaired), sum(l == "feedback pli" for l in answerer.log)), file=sys.stderr)
    check(len(loss.dropped) >= 3, "packets dropped: %d" % len(loss.dropped))
    # The last packet may have been dropped with nothing after it to reveal the gap.
    check(len(loss.repaired) >= len(loss.dropped) - 1,
          "lost packets repaired: %d of %d" % (len(loss.repaired), len(loss.dropped)))

    # Frames are told apart by their timestamps (the first decoded at 0, then 3000 apart).
    def decoded(first, end):
        return sum(1 for f in frames if first * 3000 <= f.pts < end * 3000)

    # aiortc's jitter buffer hands on at most one whole frame for each packet that arrives:
    # behind a retransmission that came after later packets (a burst, or a late reply on a
    # busy machine) it keeps whole frames until more packets come. A tail of frames with no
    # loss lets them out; then the frames of the run with loss are counted.
    at = len(answerer.log)
    answerer.send("video 30")
    await answerer.expect_at(lambda l: l.startswith("video-done "), at, timeout=20)
    for _ in range(300):
        if decoded(0, 60) >= 60:
            break
        await asyncio.sleep(0.1)
    decoded_with = decoded(0, 60)
    print("aiortc: %d frames decoded of 60" % decoded_with, file=sys.stderr)
    check(decoded_with >= 55, "decoded frames: %d of 60" % decoded_with)

    # The same loss with every retransmission lost as well, as if nobody answered the
    # NACKs: fewer frames come out whole than with the responder above.
    loss.active = loss.permanent = True
    at = len(answerer.log)
    answerer.send("video 60")
    await answerer.expect_at(lambda l: l.startswith("video-done "), at, timeout=20)
    await asyncio.sleep(1)
    loss.active = loss.permanent = False
    decoded_without = decoded(90, 150)
    print("aiortc: %d of 60 frames decoded when retransmissions are lost too, %d key-frame requests" % (
        decoded_without, sum(l == "feedback pli" for l in answerer.log[at:])), file=sys.stderr)
    check(decoded_without < decoded_with, "the NACK responder saves frames: %d against %d" % (decoded_with, decoded_without))
    if frames:
        last = frames[-1]
        luma = last.to_ndarray(format="yuv420p")[: last.height]  # the Y plane as sent
        check((last.width, last.height) == (320, 240), "frame size %dx%d" % (last.width, last.height))
        left, right = luma[:160, :150].mean(), luma[:160, 170:].mean()
        check(abs(left - 220) < 12 and abs(right - 30) < 12, "picture: left %.1f right %.1f" % (left, right))
    channels["control"].send("after video")
    check(await next_message("control") == "after video", "channels beside the video")

    # The channels still work after all that.
    channels["term"].send("still there")
    check(await next_message("term") == "still there", "association intact")

    # Bulk binary from our side, paced by the buffered amount.
    total = 3 * 1000 * 1000
    got = 0
    channels["file"].send("bulk %d" % total)
    while got < total:
        m = await next_message("file")
        check(isinstance(m, bytes) and len(m) <= 16384, "bulk message size")
        got += len(m)
    check(got == total, "bulk bytes")
    await answerer.expect(lambda l: l == "bulk-done file %d" % total)

    # Closing from our side right after sending: what was sent arrives, in order, before
    # the channel closes; the state ends "closed".
    answerer.send("close control 5")
    for i in range(1, 6):
        m = await next_message("control")
        check(m == ("bye" if i == 5 else "x" * 65536), "message %d of 5 sent just before close" % i)
    await answerer.expect(lambda l: l == "state closed", timeout=10)
    trickle.cancel()
    await pc.close()
    return await check.finish(answerer, "aiortc interop")


def main():
    ensure_private_netns()
    aiortc_on_loopback()
    relay = "--relay" in sys.argv[1:-1]
    run_script(asyncio.wait_for(run(sys.argv[-1], relay), 300))


if __name__ == "__main__":
    main()
