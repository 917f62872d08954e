#!/usr/bin/python3
"""Headless Chromium as the console for the data-path benchmarks, in a network namespace
of its own (or the one scripts/netns-run made), given a default route via the peer
address, without which Chromium gathers no candidates at all. Modes:

  bulk-ours <bytes> <answerer>   our answerer sends <bytes> in 16 KiB messages on "file"
  bulk-chromium <bytes>          a second peer connection in the same page does the same
  setup-ours <answerer>          from the offer to the seven channels open, our answerer
  setup-chromium                 the same between two peer connections of the page

Bulk modes print "<bytes> <seconds>", timed in the page from the first message received to
the last; set-up modes print "<seconds> <answer seconds> <connected seconds>", timed in
the page from the offer to the last channel's open event, to the answer applied and to
"connected". Both senders keep at most 1 MiB buffered and go on below 512 KiB."""

import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "rtc_interop"))
from chromium_console import DevTools, trickle  # noqa: E402
from console_common import Answerer, ensure_private_netns, hexed, unhexed  # noqa: E402

LABELS = ["control", "input", "clip", "file", "chat", "draw", "term"]
CHUNK = 16384

# The console's side: a receive-only video transceiver and the seven channels, as the
# agent's console opens them; the received binary bytes of "file" counted with the time
# of the first and the last.
CONSOLE = """
window.makeConsole = (labels) => {
  const pc = new RTCPeerConnection({iceServers: []});
  const s = {pc, open: 0, got: 0, first: 0, last: 0, openAt: 0, cands: []};
  pc.addTransceiver('video', {direction: 'recvonly'});
  for (const label of labels) {
    const dc = pc.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => { if (++s.open === labels.length) s.openAt = performance.now(); };
    dc.onmessage = e => {
      if (typeof e.data === 'string') return;
      const now = performance.now();
      if (!s.first) s.first = now;
      s.got += e.data.byteLength;
      s.last = now;
    };
    if (label === 'file') s.file = dc;
  }
  pc.onconnectionstatechange = () => { if (pc.connectionState === 'connected') s.connectedAt = performance.now(); };
  return s;
};
window.sendBulk = (dc, total, chunk) => {
  const data = new Uint8Array(chunk);
  let sent = 0;
  dc.bufferedAmountLowThreshold = 512 * 1024;
  const pump = () => {
    while (sent < total && dc.bufferedAmount < 1024 * 1024) {
      const n = Math.min(chunk, total - sent);
      dc.send(n === chunk ? data : data.subarray(0, n));
      sent += n;
    }
  };
  dc.onbufferedamountlow = pump;
  pump();
};
true
"""

OURS_OFFER = """
(async () => {
  window.c = makeConsole(%s);
  c.pc.onicecandidate = e => c.cands.push(e.candidate ? e.candidate.toJSON() : null);
  await c.pc.setLocalDescription(await c.pc.createOffer());
  c.t0 = performance.now();
  return c.pc.localDescription.sdp;
})()
"""

# Two peer connections of the page: the console (offerer) and the answering one, with
# candidates handed over at once.
PAIR = """
(async () => {
  window.c = makeConsole(%s);
  const peer = new RTCPeerConnection({iceServers: []});
  window.peer = peer;
  c.pc.onicecandidate = e => { if (e.candidate) peer.addIceCandidate(e.candidate); };
  peer.onicecandidate = e => { if (e.candidate) c.pc.addIceCandidate(e.candidate); };
  peer.ondatachannel = e => {
    const dc = e.channel;
    dc.binaryType = 'arraybuffer';
    if (dc.label === 'file') window.peerFile = dc;
  };
  await c.pc.setLocalDescription(await c.pc.createOffer());
  c.t0 = performance.now();
  await peer.setRemoteDescription(c.pc.localDescription);
  await peer.setLocalDescription(await peer.createAnswer());
  await c.pc.setRemoteDescription(peer.localDescription);
  c.answerAt = performance.now();
  return true;
})()
"""


def add_default_route():
    """Chromium gathers no candidates in a namespace without a default route: one via the
    peer address of the namespace's own veth pair. Only ever inside a private namespace."""
    if not os.environ.get("OV_IN_NETNS"):
        raise RuntimeError("not inside a private network namespace")
    if os.environ.get("OV_NETNS_PEER"):
        cmd = ["ip", "route", "replace", "default", "via", os.environ["OV_NETNS_PEER"]]
    else:
        cmd = ["ip", "route", "replace", "default", "via", "10.77.1.2", "dev", "ovlan0"]
    subprocess.run(cmd, check=True)


async def start_chromium(profile):
    proc = await asyncio.create_subprocess_exec(
        "/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + profile,
        "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "about:blank",
        stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE)
    while True:
        line = await asyncio.wait_for(proc.stderr.readline(), 30)
        if not line:
            raise RuntimeError("chromium did not start")
        m = re.search(rb"DevTools listening on (ws://127\.0\.0\.1:\d+/\S+)", line)
        if m:
            break

    async def drain():
        while await proc.stderr.readline():
            pass

    asyncio.ensure_future(drain())
    return proc, m.group(1).decode()


async def page(ws):
    """A fresh page target on the browser connection, as a DevTools session of its own."""
    dt = DevTools(ws)
    target = await dt.call("Target.createTarget", url="about:blank")
    session = await dt.call("Target.attachToTarget", targetId=target["targetId"], flatten=True)
    return SessionTools(dt, session["sessionId"])


class SessionTools(DevTools):
    """Calls into one attached page over the browser's connection."""

    def __init__(self, browser, session_id):
        self.browser = browser
        self.session_id = session_id

    async def call(self, method, **params):
        b = self.browser
        b.next_id += 1
        my_id = b.next_id
        fut = asyncio.get_event_loop().create_future()
        b.pending[my_id] = fut
        await b.ws.send(json.dumps({"id": my_id, "sessionId": self.session_id, "method": method, "params": params}))
        msg = await asyncio.wait_for(fut, 60)
        if "error" in msg:
            raise RuntimeError(msg["error"])
        return msg["result"]


async def connect_ours(dt, answerer):
    """The console's offer to our answerer, its answer applied and the candidates passed
    both ways as they come."""
    await answerer.expect(lambda l: l == "ready", timeout=30)
    offer = await dt.evaluate(OURS_OFFER % json.dumps(LABELS))
    answerer.send("offer " + hexed(offer))
    line = await answerer.expect(lambda l: l.startswith("answer ") or l.startswith("error "))
    if not line.startswith("answer "):
        raise RuntimeError("offer not answered: " + line)
    answer = unhexed(line.split(" ", 1)[1])
    await dt.evaluate("c.pc.setRemoteDescription({type: 'answer', sdp: %s}).then(() => { c.answerAt = "
                      "performance.now(); return true; })" % json.dumps(answer))

    return trickle(dt, answerer, pc="c.pc", cands="c.cands", poll=0.002)


async def run(mode, args):
    import websockets

    profile = tempfile.mkdtemp(prefix="ov-chromium-bench-")
    chromium, ws_url = await start_chromium(profile)
    answerer = None
    trickle = None
    try:
        async with websockets.connect(ws_url, max_size=None) as ws:
            dt = await page(ws)
            await dt.evaluate(CONSOLE)
            if mode.endswith("-ours"):
                answerer = Answerer(args[-1])
                await answerer.start()
                trickle = await connect_ours(dt, answerer)
            else:
                await dt.evaluate(PAIR % json.dumps(LABELS))
            await dt.until("c.open === %d" % len(LABELS), timeout=30)
            if mode.startswith("setup"):
                t = await dt.evaluate("[c.openAt - c.t0, c.answerAt - c.t0, (c.connectedAt || 0) - c.t0]")
                print("%.6f %.6f %.6f" % tuple(x / 1000 for x in t))
                return 0
            total = int(args[0])
            if mode == "bulk-ours":
                await dt.evaluate("c.file.send('bulk %d'); true" % total)
            else:
                await dt.until("window.peerFile && window.peerFile.readyState === 'open'")
                await dt.evaluate("sendBulk(window.peerFile, %d, %d); true" % (total, CHUNK))
            await dt.until("c.got >= %d" % total, timeout=300)
            seconds = await dt.evaluate("(c.last - c.first) / 1000")
            print(total, "%.6f" % seconds)
            return 0
    finally:
        if trickle:
            trickle.cancel()
        if answerer:
            await answerer.stop()
        chromium.terminate()
        await chromium.wait()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    ensure_private_netns(lan=True)
    add_default_route()
    sys.exit(asyncio.run(asyncio.wait_for(run(sys.argv[1], sys.argv[2:]), 400)))


if __name__ == "__main__":
    main()
