#!/usr/bin/python3
"""Headless Chromium as the console of the agent's WebRTC session (session_answerer),
driven over its DevTools protocol: the signed answer checked the way a console checks it,
the control channel's "monitors", the video decoded, and every channel end to end
(session_checks). With --foreign the descriptor names another certificate than the
browser's: the session must refuse it (check C13), and the browser must see no channel
message and no video. With --relay the offer's TURN record points at coturn, Chromium uses
the ICE transport policy "relay" and the session relay candidates only."""

import asyncio
import base64
import json
import shutil
import sys
import tempfile

from chromium_console import FRAMES_DECODED, SHOW_VIDEO, DevTools, start_chromium
from console_common import Answerer, Checks, ensure_private_netns, hexed, relay_set_up, run_script, unhexed
from session_checks import check_bye, check_channels, check_refused, check_relay_path, offer_and_answer

LABELS = ["control", "input", "clip", "file", "chat", "draw", "term"]

SETUP = """
(async () => {
  window.pc = new RTCPeerConnection(%s);
  window.cands = [];
  window.inbox = [];
  window.chans = {};
  const b64 = buf => {
    const u = new Uint8Array(buf);
    let s = '';
    for (let i = 0; i < u.length; i += 8192) s += String.fromCharCode.apply(null, u.subarray(i, i + 8192));
    return btoa(s);
  };
  pc.onicecandidate = e => window.cands.push(e.candidate ? e.candidate.toJSON() : null);
  pc.addTransceiver('video', {direction: 'recvonly'});
""" + SHOW_VIDEO + """  for (const label of %s) {
    const dc = pc.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    dc.onmessage = e => window.inbox.push(typeof e.data === 'string' ? [label, 's', e.data] : [label, 'b', b64(e.data)]);
    dc.onclose = () => window.inbox.push([label, 'closed', '']);
    window.chans[label] = dc;
  }
  window.sendBinary = (label, text) => {
    const s = atob(text);
    const u = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
    window.chans[label].send(u);
    return true;
  };
  await pc.setLocalDescription(await pc.createOffer());
  return pc.localDescription.sdp;
})()
"""

TAKE = "(() => { const t = window.inbox; window.inbox = []; return t; })()"


class Link:
    """The browser's channels as the channel checks use them: what arrives is fetched
    from the page every 30 ms."""

    def __init__(self, dt):
        self.dt = dt
        self.received = {label: asyncio.Queue() for label in LABELS + ["video"]}
        self.closed = set()
        self.pump = asyncio.ensure_future(self._pump())

    async def _pump(self):
        while True:
            for label, kind, data in await self.dt.evaluate(TAKE):
                if kind == "closed":
                    self.closed.add(label)
                else:
                    self.received[label].put_nowait(data if kind == "s" else base64.b64decode(data))
            await asyncio.sleep(0.03)

    async def send(self, label, data):
        if isinstance(data, str):
            await self.dt.evaluate("window.chans[%s].send(%s); true" % (json.dumps(label), json.dumps(data)))
        else:
            await self.dt.evaluate("window.sendBinary(%s, %s)" % (json.dumps(label),
                                                                  json.dumps(base64.b64encode(data).decode())))

    async def next(self, label, timeout):
        return await asyncio.wait_for(self.received[label].get(), timeout)

    def quiet(self):
        return all(q.empty() for q in self.received.values())


async def run(path, foreign, relay):
    async with relay_set_up(relay) as (turn, options):
        config = {"iceServers": []}
        if turn:
            config = {"iceServers": [{"urls": [turn.url], "username": turn.USER, "credential": turn.credential}],
                      "iceTransportPolicy": "relay"}
        answerer = Answerer(path, options)
        try:
            return await run_with(answerer, foreign, turn, config)
        except BaseException:  # the script's own time limit too
            print("\n".join(answerer.log[-40:]), file=sys.stderr)
            await answerer.abort()
            raise


async def trickle(answerer, dt, start):
    """Our candidates to the browser, the browser's to us, until cancelled."""
    async def ours(at):
        while True:
            at, line = await answerer.expect_at(lambda l: l.startswith("send ice "), at, timeout=600)
            at += 1
            c = json.loads(unhexed(line.split(" ")[2]))["candidate"]
            await dt.evaluate("pc.addIceCandidate(%s).then(() => true)" % json.dumps(c))

    async def theirs():
        sent = 0
        while True:
            cands = await dt.evaluate("window.cands")
            for c in cands[sent:]:
                if c and c.get("candidate"):
                    answerer.send("candidate %s %s %d" % (hexed(c["candidate"]), c.get("sdpMid") or "0",
                                                          c.get("sdpMLineIndex") or 0))
            sent = len(cands)
            await asyncio.sleep(0.05)

    await asyncio.gather(ours(start), theirs())


async def run_with(answerer, foreign, turn, config):
    import websockets

    check = Checks()
    profile = tempfile.mkdtemp(prefix="ov-chromium-")
    await answerer.start()
    startup = 150 if answerer.path.endswith(".exe") else 20
    spki = (await answerer.expect(lambda l: l.startswith("spki "), timeout=startup)).split(" ")[1]
    chromium, ws_url = await start_chromium(profile)
    try:
        async with websockets.connect(ws_url, max_size=None) as ws:
            dt = DevTools(ws)
            offer = await dt.evaluate(SETUP % (json.dumps(config), json.dumps(LABELS + ["video"])))
            link = Link(dt)
            at, sdp = await offer_and_answer(check, answerer, spki, offer, "foreign" if foreign else "")
            if sdp is None:
                return await check.finish(answerer, "session with Chromium")
            await dt.evaluate("pc.setRemoteDescription({type: 'answer', sdp: %s}).then(() => true)" % json.dumps(sdp))
            feeder = asyncio.ensure_future(trickle(answerer, dt, at))

            if not foreign:
                first = json.loads(await link.next("control", 30))
                check(first.get("k") == "monitors" and len(first.get("list", [])) == 2, "monitors first: %r" % first)
                for _ in range(100):
                    if "video" in link.closed:
                        break
                    await asyncio.sleep(0.1)
                check("video" in link.closed, "a channel of an unknown label is closed")
                if turn:
                    await check_relay_path(check, answerer)
                decoded = 0
                for _ in range(300):
                    decoded = await dt.evaluate(FRAMES_DECODED)
                    if decoded >= 10:
                        break
                    await asyncio.sleep(0.1)
                check(decoded >= 10, "Chromium decodes the screen: %d frames" % decoded)
                if not turn:
                    await check_channels(check, answerer, link)
                await check_bye(check, answerer, link)
            else:
                await check_refused(check, answerer, link, lambda: dt.evaluate(FRAMES_DECODED))
            feeder.cancel()
            link.pump.cancel()
            await dt.evaluate("pc.close(); true")
    finally:
        chromium.terminate()
        await chromium.wait()
        shutil.rmtree(profile, ignore_errors=True)
    return await check.finish(answerer, "session with Chromium" + (" (foreign console)" if foreign else "")
                              + (" (relay)" if turn else ""))


def main():
    ensure_private_netns(lan=True)
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    run_script(asyncio.wait_for(run(args[0], "--foreign" in sys.argv, "--relay" in sys.argv), 280))


if __name__ == "__main__":
    main()
