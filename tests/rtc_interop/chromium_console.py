#!/usr/bin/python3
"""Headless Chromium as the offering console against our answerer: a receive-only video
transceiver and the seven data channels, messages both ways, and our VP8 track decoded
(framesDecoded and the picture drawn into a canvas), also after a renegotiation offer and
an ICE restart from the browser. Chromium is driven over its
DevTools protocol on loopback, in a network namespace of our own. With --relay the same
scenario runs through coturn, Chromium with the ICE transport policy "relay" and we with
relay candidates only."""

import asyncio
import json
import re
import shutil
import sys
import tempfile
import urllib.request

from console_common import Answerer, Checks, ensure_private_netns, hexed, relay_set_up, unhexed

LABELS = ["control", "input", "clip", "file", "chat", "draw", "term"]

# Plays the received track in a video element (window.video), so that Chromium decodes it.
SHOW_VIDEO = """
  pc.ontrack = e => {
    const v = document.createElement('video');
    v.muted = true;
    v.autoplay = true;
    v.srcObject = new MediaStream([e.track]);
    document.body.appendChild(v);
    window.video = v;
    v.play().catch(() => {});
  };
"""

SETUP = """
(async () => {
  const labels = %s;
  window.pc = new RTCPeerConnection(%s);
  window.log = {};
  window.cands = [];
  window.chans = {};
  pc.onicecandidate = e => window.cands.push(e.candidate ? e.candidate.toJSON() : null);
  pc.addTransceiver('video', {direction: 'recvonly'});
""" + SHOW_VIDEO + """  for (const label of labels) {
    const dc = pc.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    window.log[label] = [];
    dc.onmessage = e => window.log[label].push(typeof e.data === 'string'
        ? 'text:' + e.data : 'binary:' + e.data.byteLength);
    dc.onclose = () => window.log[label].push('closed');
    window.chans[label] = dc;
  }
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
})()
"""

FRAMES_DECODED = """
(async () => {
  let n = 0;
  (await pc.getStats()).forEach(r => { if (r.type === 'inbound-rtp' && r.kind === 'video') n = r.framesDecoded || 0; });
  return n;
})()
"""

REOFFER = """
(async () => {
  pc.addTransceiver('audio', {direction: 'recvonly'});
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
})()
"""

RESTART = """
(async () => {
  pc.restartIce();
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
})()
"""

# Red of a pixel in the bright left half and one in the dark right half of the picture.
PIXELS = """
(() => {
  const v = window.video;
  if (!v || v.videoWidth !== 320) return null;
  const c = document.createElement('canvas');
  c.width = 320;
  c.height = 240;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  return [g.getImageData(40, 40, 1, 1).data[0], g.getImageData(280, 40, 1, 1).data[0]];
})()
"""


class DevTools:
    """One DevTools connection; replies are matched to calls by id, so several
    coroutines may call at once. Events go to the function in listeners under their
    method name, called with the event's parameters on the reading task."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.pending = {}
        self.listeners = {}
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            if "id" not in msg:
                listener = self.listeners.get(msg.get("method"))
                if listener:
                    listener(msg.get("params", {}))
                continue
            fut = self.pending.pop(msg.get("id"), None)
            if fut and not fut.done():
                fut.set_result(msg)

    async def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        fut = asyncio.get_event_loop().create_future()
        self.pending[my_id] = fut
        await self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        # Generous: the first call (the page's offer, with its certificate) took 13 s in a
        # browser starved by a busy machine, where it takes milliseconds when quiet.
        msg = await asyncio.wait_for(fut, 120)
        if "error" in msg:
            raise RuntimeError(msg["error"])
        return msg["result"]

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")

    async def until(self, expression, timeout=20.0):
        """Polls a JavaScript condition until it holds."""
        async def poll():
            while not await self.evaluate(expression):
                await asyncio.sleep(0.05)
        await asyncio.wait_for(poll(), timeout)


async def start_chromium(profile):
    proc = await asyncio.create_subprocess_exec(
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
        "--allow-loopback-in-peer-connection", "about:blank",
        stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE)
    while True:
        line = await asyncio.wait_for(proc.stderr.readline(), 30)
        if not line:
            raise RuntimeError("chromium did not start")
        m = re.search(rb"DevTools listening on ws://127\.0\.0\.1:(\d+)/", line)
        if m:
            break
    asyncio.ensure_future(drain(proc.stderr))
    port = int(m.group(1))
    pages = json.loads(await asyncio.get_event_loop().run_in_executor(
        None, lambda: urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10).read()))
    page = next(p for p in pages if p.get("type") == "page")
    return proc, page["webSocketDebuggerUrl"]


async def drain(stream):
    while await stream.readline():
        pass


def trickle(dt, answerer, pc="pc", cands="window.cands", at=0, sent=0, poll=0.05):
    """Our candidates from the answerer's log (from line at) to the page's connection pc, and
    the page's gathered candidates (the list cands, from index sent; None ends it) to us."""
    async def ours_to_chromium():
        async for text, mid, index, ufrag in answerer.candidates(at):
            init = {"candidate": text, "sdpMid": mid, "sdpMLineIndex": index, "usernameFragment": ufrag}
            await dt.evaluate("%s.addIceCandidate(%s).then(() => true)" % (pc, json.dumps(init)))

    async def chromium_to_ours(sent):
        while True:
            found = await dt.evaluate(cands)
            for c in found[sent:]:
                if c is None:
                    return
                if c.get("candidate"):
                    answerer.send("candidate %s %s" % (hexed(c["candidate"]), c.get("sdpMid") or "0"))
            sent = len(found)
            await asyncio.sleep(poll)

    return asyncio.gather(ours_to_chromium(), chromium_to_ours(sent))


async def offer_again(dt, answerer, make_offer, hold=0.0):
    """A later offer from the browser (make_offer is the script that makes it), answered by
    us and applied, after hold seconds; our answer, or None when we refused it."""
    offer = await dt.evaluate(make_offer)
    at = len(answerer.log)
    answerer.send("offer " + hexed(offer))
    _, line = await answerer.expect_at(lambda l: l.startswith("answer ") or l.startswith("error "), at)
    if not line.startswith("answer "):
        return None
    answer = unhexed(line.split(" ", 1)[1])
    await asyncio.sleep(hold)
    await dt.evaluate("pc.setRemoteDescription({type: 'answer', sdp: %s}).then(() => true)" % json.dumps(answer))
    return answer


async def more_frames(dt, answerer, frames):
    """Has us send that many more frames; how many more Chromium decoded."""
    before = await dt.evaluate(FRAMES_DECODED)
    at = len(answerer.log)
    answerer.send("video %d" % frames)
    await answerer.expect_at(lambda l: l.startswith("video-done "), at, timeout=20)
    after = await dt.evaluate(FRAMES_DECODED)
    for _ in range(50):
        if after - before >= frames - 5:
            break
        await asyncio.sleep(0.1)
        after = await dt.evaluate(FRAMES_DECODED)
    return after - before


async def run(path, relay):
    async with relay_set_up(relay) as (turn, options):
        config = {"iceServers": []}
        if turn:
            config = {"iceServers": [{"urls": [turn.url], "username": turn.USER, "credential": turn.credential}],
                      "iceTransportPolicy": "relay"}
        return await run_with(Answerer(path, options), turn, config)


async def run_with(answerer, turn, config):
    import websockets

    check = Checks()
    profile = tempfile.mkdtemp(prefix="ov-chromium-")
    await answerer.start()
    chromium, ws_url = await start_chromium(profile)
    try:
        async with websockets.connect(ws_url, max_size=None) as ws:
            dt = DevTools(ws)
            offer = await dt.evaluate(SETUP % (json.dumps(LABELS), json.dumps(config)))
            console_fp = re.search(r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)", offer).group(1).replace(":", "").lower()
            answerer.send("offer " + hexed(offer))
            line = await answerer.expect(lambda l: l.startswith("answer ") or l.startswith("error "))
            check(line.startswith("answer "), "offer answered")
            if check.failures:
                return 1
            answer = unhexed(line.split(" ", 1)[1])
            await dt.evaluate("pc.setRemoteDescription({type: 'answer', sdp: %s}).then(() => true)" % json.dumps(answer))

            trickling = trickle(dt, answerer)
            pair = await check.connected_pair(answerer, console_fp, turn)
            if not turn:
                # Chromium hides its host addresses behind .local names, which we ignore:
                # the pair is found through the peer-reflexive candidate its checks reveal.
                check(pair[2] == "1" and pair[4] == "prflx" and pair[5] == "11",
                      "selected peer-reflexive pair in the statistics: " + " ".join(pair))
            check(await dt.evaluate("pc.getTransceivers()[0].currentDirection") == "recvonly",
                  "video section answered with our track")

            all_greeted = " && ".join("window.log[%s].includes('text:hallo %s')" % (json.dumps(l), l) for l in LABELS)
            await dt.until(all_greeted)
            await dt.evaluate("""(() => { for (const [label, dc] of Object.entries(window.chans)) {
                dc.send('ping ' + label); dc.send(new Uint8Array(1000)); } return true; })()""")
            echoed = " && ".join(
                "window.log[%s].includes('text:ping %s') && window.log[%s].includes('binary:1000')" % (json.dumps(l), l, json.dumps(l))
                for l in LABELS)
            await dt.until(echoed)
            await dt.evaluate("window.chans.chat.send('x'.repeat(65536)); true")
            await dt.until("window.log.chat.includes('text:' + 'x'.repeat(65536))")

            # Our VP8 track, beside the channels: Chromium decodes it, and the picture's two
            # halves come out bright and dark when drawn into a canvas.
            answerer.send("video 90")
            await answerer.expect(lambda l: l.startswith("video-done "), timeout=20)
            decoded = await dt.evaluate(FRAMES_DECODED)
            for _ in range(50):
                if decoded >= 80:
                    break
                await asyncio.sleep(0.1)
                decoded = await dt.evaluate(FRAMES_DECODED)
            check(decoded >= 80, "framesDecoded %d of 90" % decoded)
            pixels = await dt.evaluate(PIXELS)
            print("chromium: framesDecoded %d, canvas pixels %s" % (decoded, pixels), file=sys.stderr)
            check(pixels is not None and pixels[0] > 200 and pixels[1] < 50, "canvas pixels %s" % pixels)
            await dt.evaluate("window.chans.control.send('after video'); true")
            await dt.until("window.log.control.includes('text:after video')")

            # Renegotiation from the browser (an audio section added): our answer rejects
            # the new section and the video and the channels go on.
            reanswer = await offer_again(dt, answerer, REOFFER)
            check(reanswer is not None, "renegotiation answered")
            reanswer = reanswer or ""
            check(re.search(r"m=audio 0 ", reanswer.split("m=application")[-1]) is not None, "added audio section rejected")
            check(await dt.evaluate("pc.signalingState") == "stable", "stable after renegotiation")
            decoded = await more_frames(dt, answerer, 60)
            print("chromium: %d frames decoded after renegotiation" % decoded, file=sys.stderr)
            check(decoded >= 55, "frames after renegotiation: %d of 60" % decoded)
            await dt.evaluate("window.chans.term.send('after renegotiation'); true")
            await dt.until("window.log.term.includes('text:after renegotiation')")

            # ICE restart from the browser: new credentials both ways, the new candidates
            # trickled both ways, and the session (video and channels) goes on. Twice: the
            # second time the browser applies our answer late, as on a busy machine, so that
            # its new candidates are ready first and it checks them with our old credentials.
            for hold, what in ((0.0, "the ICE restart"), (1.5, "the late-answered ICE restart")):
                at = len(answerer.log)
                sent = await dt.evaluate("window.cands.length")
                reanswer = await offer_again(dt, answerer, RESTART, hold)
                check(reanswer is not None, what + " answered")
                reanswer = reanswer or ""
                old_ufrag = re.search(r"a=ice-ufrag:(\S+)", answer).group(1)
                new_ufrag = re.search(r"a=ice-ufrag:(\S+)", reanswer).group(1)
                check(new_ufrag != old_ufrag, "new ufrag after " + what)
                answer = reanswer
                relay_again = trickle(dt, answerer, at=at, sent=sent)
                decoded = await more_frames(dt, answerer, 60)
                print("chromium: %d frames decoded after %s" % (decoded, what), file=sys.stderr)
                check(decoded >= 55, "frames after %s: %d of 60" % (what, decoded))
                await dt.until("pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed'")
                await dt.evaluate("window.chans.draw.send('after %s'); true" % what)
                await dt.until("window.log.draw.includes('text:after %s')" % what)
                check(not any(l in ("state failed", "state disconnected") for l in answerer.log),
                      "no failure during " + what)
                relay_again.cancel()

            # What we send right before closing arrives, in order, before the close.
            before = await dt.evaluate("window.log.control.length")
            answerer.send("close control 5")
            await answerer.expect(lambda l: l == "state closed", timeout=10)
            await dt.until("window.log.control.includes('closed')", timeout=20)
            tail = await dt.evaluate("window.log.control.slice(%d).map(e => e.length > 20 ? e.length : e)" % before)
            check(tail == [65541] * 4 + ["text:bye", "closed"], "last messages before close: %s" % tail[-3:])
            trickling.cancel()
            await dt.evaluate("pc.close(); true")
    except Exception:
        print("\n".join(answerer.log[-40:]), file=sys.stderr)
        raise
    finally:
        chromium.terminate()
        await chromium.wait()
        shutil.rmtree(profile, ignore_errors=True)
    return await check.finish(answerer, "chromium interop")


def main():
    ensure_private_netns(lan=True)
    relay = "--relay" in sys.argv[1:-1]
    sys.exit(asyncio.run(asyncio.wait_for(run(sys.argv[-1], relay), 100)))


if __name__ == "__main__":
    main()
