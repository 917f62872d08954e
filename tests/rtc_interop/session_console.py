#!/usr/bin/python3
"""aiortc as the console of the agent's WebRTC session (session_answerer): the signed answer
checked the way a console checks it, then the control channel's "monitors", video, and
every channel end to end (session_checks).
With --foreign the descriptor names another certificate than the console's: the session
must refuse it (check C13) and the console must see no channel message and no video. With
--forged the offer names another certificate than the console shows in the handshake (and
the descriptor names the offer's): the handshake fails and nothing passes either. With
--relay the offer's TURN record points at coturn and both sides use relay candidates only."""

import asyncio
import json
import sys

from console_common import (Answerer, Checks, aiortc_on_loopback, aiortc_relay_only, collect_frames, ensure_private_netns,
                            relay_candidates_only, relay_set_up, run_script, unhexed)
from session_checks import (ask_until, check_bye, check_channels, check_forged, check_refused, check_relay_path, events,
                            offer_and_answer)

LABELS = ["control", "input", "clip", "file", "chat", "draw", "term"]


class Link:
    """The console's channels as the channel checks use them."""

    def __init__(self, pc):
        self.channels = {}
        self.received = {label: asyncio.Queue() for label in LABELS}
        for label in LABELS:
            dc = pc.createDataChannel(label)
            self.channels[label] = dc
            dc.on("message", lambda m, label=label: self.received[label].put_nowait(m))

    async def send(self, label, data):
        self.channels[label].send(data)

    async def next(self, label, timeout):
        return await asyncio.wait_for(self.received[label].get(), timeout)

    def quiet(self):
        """Whether no message arrived on any channel."""
        return all(q.empty() for q in self.received.values())


async def feed_candidates(answerer, pc, start, relay):
    from aiortc.sdp import candidate_from_sdp

    at = start
    while True:
        at, line = await answerer.expect_at(lambda l: l.startswith("send ice "), at, timeout=60)
        at += 1
        c = json.loads(unhexed(line.split(" ")[2]))["candidate"]
        if " 127.0.0.1 " not in c["candidate"] or (relay and " typ relay" not in c["candidate"]):
            continue
        cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
        cand.sdpMid = c.get("sdpMid")
        cand.sdpMLineIndex = c.get("sdpMLineIndex")
        await pc.addIceCandidate(cand)


async def wait_until(cond, limit):
    for _ in range(int(limit * 10)):
        if cond():
            return True
        await asyncio.sleep(0.1)
    return cond()


def picture(frame):
    """Mean luma of the left and right halves of the synthetic screen's upper half."""
    luma = frame.to_ndarray(format="yuv420p")[: frame.height]
    w, h = frame.width, frame.height
    return luma[: h // 2, : w // 2 - 8].mean(), luma[: h // 2, w // 2 + 8 :].mean()


async def check_video(check, answerer, control, frames):
    """The synthetic screen decoded, a monitor change (a new size, so a new key frame) and
    a quality change (it reaches the encoder; the frame rate seen is only shown, as a busy
    machine may deliver a backlog in a burst)."""
    size = lambda: (frames[-1].width, frames[-1].height) if frames else None
    check(await wait_until(lambda: len(frames) >= 10, 30), "ten frames decoded: %d" % len(frames))
    check(size() == (320, 240), "monitor 0 at 320x240: %r" % (size(),))
    left, right = picture(frames[-1])
    check(abs(left - 220) < 12 and abs(right - 30) < 12, "picture: left %.1f right %.1f" % (left, right))
    control.send(json.dumps({"k": "monitor", "i": 1}))
    check(await wait_until(lambda: size() == (240, 160), 20), "monitor 1 at 240x160: %r" % (size(),))
    left, right = picture(frames[-1])
    check(abs(left - 220) < 12 and abs(right - 30) < 12, "picture of monitor 1: left %.1f right %.1f" % (left, right))
    control.send(json.dumps({"k": "quality", "fps": 5, "kbps": 300}))
    screen = events(await ask_until(answerer, "screen", lambda f: "rate 5 300" in events(f)))
    check("rate 5 300" in screen, "quality reaches the encoder: %r" % screen[-4:])
    await asyncio.sleep(1)
    start = len(frames)
    await asyncio.sleep(2)
    print("session: %.1f frames a second after quality 5" % ((len(frames) - start) / 2), file=sys.stderr)


async def run(path, mode, relay):
    async with relay_set_up(relay) as (turn, options):
        if turn:
            aiortc_relay_only()
        answerer = Answerer(path, options)
        try:
            return await run_with(answerer, mode, turn)
        except BaseException:
            # What the answerer said last tells why a wait ran out.
            print("\n".join(answerer.log[-40:]), file=sys.stderr)
            await answerer.abort()
            raise


async def run_with(answerer, mode, turn):
    from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

    check = Checks()
    await answerer.start()
    # Under Wine the first start of a wineserver of its own takes a while.
    startup = 150 if answerer.path.endswith(".exe") else 20
    spki = (await answerer.expect(lambda l: l.startswith("spki "), timeout=startup)).split(" ")[1]
    servers = []
    if turn:
        servers = [RTCIceServer(urls=turn.url, username=turn.USER, credential=turn.credential)]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    link = Link(pc)
    control = link.channels["control"]
    unknown = pc.createDataChannel("video")
    unknown_closed = asyncio.Event()
    unknown.on("close", unknown_closed.set)
    pc.addTransceiver("video", direction="recvonly")
    frames = collect_frames(pc)

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    if turn:
        offer = relay_candidates_only(offer)
    at, sdp = await offer_and_answer(check, answerer, spki, offer, mode)
    if sdp is None:
        return await check.finish(answerer, "session")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
    feeder = asyncio.ensure_future(feed_candidates(answerer, pc, at, turn is not None))

    async def decoded():
        return len(frames)

    if not mode:
        first = json.loads(await link.next("control", 30))
        check(first.get("k") == "monitors" and len(first.get("list", [])) == 2, "monitors first: %r" % first)
        await asyncio.wait_for(unknown_closed.wait(), 10)
        if turn:
            await check_relay_path(check, answerer)
        for _ in range(300):
            if frames:
                break
            await asyncio.sleep(0.1)
        check(len(frames) > 0, "video frames arrive")
        await check_video(check, answerer, control, frames)
        if not turn:
            await check_channels(check, answerer, link)
        await check_bye(check, answerer, link)
    elif mode == "foreign":
        await check_refused(check, answerer, link, decoded)
    else:
        await check_forged(check, answerer, link, decoded)
    feeder.cancel()
    await pc.close()
    return await check.finish(answerer, "session" + (" (%s console)" % mode if mode else "") + (" (relay)" if turn else ""))


def main():
    ensure_private_netns()
    aiortc_on_loopback()
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    mode = "foreign" if "--foreign" in sys.argv else "forged" if "--forged" in sys.argv else ""
    run_script(run(args[0], mode, "--relay" in sys.argv))


if __name__ == "__main__":
    main()
