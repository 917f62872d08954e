#!/usr/bin/python3
"""aiortc as the console of the agent's WebRTC session (session_answerer): the signed answer
checked the way a console checks it, then the control channel's "monitors", input and video.
With --foreign the descriptor names another certificate than the console's: the session
must refuse it (check C13) and the console must see no channel message and no video. With
--relay the offer's TURN record points at coturn and both sides use relay candidates only."""

import asyncio
import base64
import json
import re
import sys

from console_common import (Answerer, Checks, aiortc_on_loopback, aiortc_relay_only, collect_frames, ensure_private_netns,
                            hexed, relay_candidates_only, relay_set_up, unhexed)

SID = bytes([0x42] * 16)
DESCRIPTOR_HASH = bytes([0x24] * 32)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify_answer(check, spki_hex, payload):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

    msg = json.loads(payload)
    doc_bytes = unb64(msg["answer_b64"])
    doc = json.loads(doc_bytes)
    sig = unb64(msg["answer_sig"])
    check(doc["type"] == "orvanta.answer" and doc["v"] == 1, "answer document type and version")
    check(doc["session_id"] == b64(SID), "answer document names the session")
    check(doc["descriptor_hash"] == b64(DESCRIPTOR_HASH), "answer document names the descriptor")
    fps = re.findall(r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)", msg["sdp"])
    check(fps and all(f == fps[0] for f in fps), "answer SDP carries one agent fingerprint")
    check(doc["agent_fp"] == {"alg": "sha-256", "value": b64(bytes.fromhex(fps[0].replace(":", "")))},
          "agent_fp equals the answer SDP's fingerprint")
    check(len(sig) == 64, "signature is r||s of 64 bytes")
    key = serialization.load_der_public_key(bytes.fromhex(spki_hex))
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        key.verify(der, b"orvanta/answer/v1\x00" + doc_bytes, ec.ECDSA(hashes.SHA256()))
        check(True, "")
    except Exception:
        check(False, "answer signature verifies with the run's key")
    return msg["sdp"]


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


async def check_video(check, control, frames):
    """The synthetic screen decoded, a monitor change (a new size, so a new key frame) and
    a quality change (the frame rate follows)."""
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
    await asyncio.sleep(1.5)
    start = len(frames)
    await asyncio.sleep(3)
    rate = (len(frames) - start) / 3
    print("session: %.1f frames a second after quality 5" % rate, file=sys.stderr)
    check(rate <= 7, "quality 5 slows the video: %.1f frames a second" % rate)


async def run(path, foreign, relay):
    async with relay_set_up(relay) as (turn, options):
        if turn:
            aiortc_relay_only()
        return await run_with(Answerer(path, options), foreign, turn)


async def run_with(answerer, foreign, turn):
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
    received = asyncio.Queue()
    control = pc.createDataChannel("control")
    control.on("message", lambda m: received.put_nowait(m))
    inputs = pc.createDataChannel("input")
    inputs.on("message", lambda m: received.put_nowait(m))
    unknown = pc.createDataChannel("video")
    unknown_closed = asyncio.Event()
    unknown.on("close", unknown_closed.set)
    pc.addTransceiver("video", direction="recvonly")
    frames = collect_frames(pc)

    await pc.setLocalDescription(await pc.createOffer())
    offer = pc.localDescription.sdp
    if turn:
        offer = relay_candidates_only(offer)
    console_fp = bytes.fromhex(re.search(r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)", offer).group(1).replace(":", ""))
    signed_fp = bytes([console_fp[0] ^ 1]) + console_fp[1:] if foreign else console_fp
    answerer.send("offer %s %s" % (hexed(offer), signed_fp.hex()))
    at, line = await answerer.expect_at(lambda l: l.startswith("send answer ") or l.startswith("error "))
    if line.startswith("error "):
        check(False, "answer: " + unhexed(line.split(" ")[1]))
        return await check.finish(answerer, "session")
    sdp = verify_answer(check, spki, unhexed(line.split(" ")[2]))
    await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
    feeder = asyncio.ensure_future(feed_candidates(answerer, pc, at, turn is not None))

    if not foreign:
        first = json.loads(await asyncio.wait_for(received.get(), 30))
        check(first.get("k") == "monitors" and len(first.get("list", [])) == 2, "monitors first: %r" % first)
        await asyncio.wait_for(unknown_closed.wait(), 10)
        if turn:
            path = await answerer.expect(lambda l: l.startswith("out ") and "verbindingspad" in unhexed(l.split(" ")[1]))
            check(unhexed(path.split(" ")[1]) == "[meting] verbindingspad: hier relay via udp, andere kant relay\n",
                  "the session's path runs through the relay: " + unhexed(path.split(" ")[1]))
        inputs.send(json.dumps({"k": "mm", "x": 100, "y": 200}))
        for _ in range(300):
            if frames:
                break
            await asyncio.sleep(0.1)
        check(len(frames) > 0, "video frames arrive")
        await check_video(check, control, frames)
        control.send(json.dumps({"k": "bye"}))
        reason = await answerer.expect(lambda l: l.startswith("ended "), timeout=20)
        check(unhexed(reason.split(" ")[1]) == "de operator beëindigde de sessie", "bye ends the session")
        await answerer.expect(lambda l: l.startswith("send end "))
    else:
        reason = await answerer.expect(lambda l: l.startswith("ended "), timeout=30)
        check(unhexed(reason.split(" ")[1]) == "fingerprint_mismatch", "a foreign console ends the session")
        log = await answerer.expect(lambda l: l.startswith("log geweigerd "))
        check(log.split(" ")[2] == "C13", "the refusal is logged with C13")
        await answerer.expect(lambda l: l.startswith("send end "))
        if control.readyState == "open":
            control.send(json.dumps({"k": "view", "on": True}))
        await asyncio.sleep(2)
        check(received.empty(), "no channel message reaches a foreign console")
        check(len(frames) == 0, "no video reaches a foreign console")
    feeder.cancel()
    await pc.close()
    return await check.finish(answerer, "session" + (" (foreign console)" if foreign else "") + (" (relay)" if turn else ""))


def main():
    ensure_private_netns()
    aiortc_on_loopback()
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    sys.exit(asyncio.run(run(args[0], "--foreign" in sys.argv, "--relay" in sys.argv)))


if __name__ == "__main__":
    main()
