#!/usr/bin/python3
"""Headless Chromium as the console for the data-path benchmarks, in a network namespace
of its own (or the one scripts/netns-run made), given a default route via the peer
address, without which Chromium gathers no candidates at all. Modes:

  bulk-ours <bytes> <answerer>   our answerer sends <bytes> in 16 KiB messages on "file"
  bulk-chromium <bytes>          a second peer connection in the same page does the same
  upload-ours <bytes> <answerer> the console sends <bytes> the same way to our answerer
  setup-ours <answerer>          from the offer to the seven channels open, our answerer
  setup-chromium                 the same between two peer connections of the page
  timeline <runs> <answerer>     where the set-up's time goes, ours and Chromium's own

Bulk modes print "<bytes> <seconds>", timed in the page from the first message received to
the last (upload-ours by this script, from the first message sent until our answerer has
taken the last); set-up modes print "<seconds> <answer seconds> <connected seconds>", timed in
the page from the moment the offer exists (its local description set) to the seventh
channel's open event, to the answer applied and to "connected". Both answerers are
signalled alike: the page hands its offer and candidates out through a DevTools binding
and takes the answer and candidates back through Runtime.evaluate, whether the answerer is
ours (in its own process) or a second connection of the same page. Both senders keep at
most 1 MiB buffered and go on below 512 KiB."""

import asyncio
import json
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "rtc_interop"))
from chromium_console import DevTools  # noqa: E402
from console_common import Answerer, ensure_private_netns, hexed, unhexed  # noqa: E402

LABELS = ["control", "input", "clip", "file", "chat", "draw", "term"]
CHUNK = 16384

# The console's side: a receive-only video transceiver and the seven channels, as the
# agent's console opens them; the received binary bytes of "file" counted with the time
# of the first and the last.
CONSOLE = """
window.makeConsole = (labels) => {
  const pc = new RTCPeerConnection({iceServers: []});
  const s = {pc, open: 0, got: 0, first: 0, last: 0, openAt: 0, opens: []};
  pc.addTransceiver('video', {direction: 'recvonly'});
  for (const label of labels) {
    const dc = pc.createDataChannel(label);
    dc.binaryType = 'arraybuffer';
    dc.onopen = () => {
      s.opens.push(performance.now());
      if (++s.open === labels.length) s.openAt = performance.now();
    };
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

# Signalling of the set-up modes, the same for both answerers: the page hands every
# description and candidate of the console out through the DevTools binding "ovSignal", and
# takes the answer and the answerer's candidates back through Runtime.evaluate. Ours answers
# in its own process (over its stdin and stdout); Chromium's own answering connection sits
# in the page but is signalled the same way, through this script, so both pay the same hop
# out of the page and back in.
SIGNALLING = """
window.signal = (m) => ovSignal(JSON.stringify(m));
window.startConsole = async (labels) => {
  window.c = makeConsole(labels);
  const held = [];
  c.pc.onicecandidate = e => {
    if (!e.candidate) return;
    if (c.t0) signal({kind: 'candidate', candidate: e.candidate.toJSON()}); else held.push(e.candidate.toJSON());
  };
  await c.pc.setLocalDescription(await c.pc.createOffer());
  c.t0 = performance.now();
  signal({kind: 'offer', sdp: c.pc.localDescription.sdp});
  for (const h of held) signal({kind: 'candidate', candidate: h});
  return performance.timeOrigin + c.t0;
};
window.takeAnswer = (sdp) => c.pc.setRemoteDescription({type: 'answer', sdp}).then(() => {
  c.answerAt = performance.now();
  return true;
});
// Chromium's own answering connection, made with its certificate ready, as ours is when it
// says "ready".
window.makePeer = async () => {
  const cert = await RTCPeerConnection.generateCertificate({name: 'ECDSA', namedCurve: 'P-256'});
  const peer = new RTCPeerConnection({iceServers: [], certificates: [cert]});
  window.peer = peer;
  const held = [];
  peer.onicecandidate = e => {
    if (!e.candidate) return;
    if (peer.localDescription) signal({kind: 'peer-candidate', candidate: e.candidate.toJSON()});
    else held.push(e.candidate.toJSON());
  };
  peer.ondatachannel = e => {
    const dc = e.channel;
    dc.binaryType = 'arraybuffer';
    if (dc.label === 'file') window.peerFile = dc;
  };
  peer.takeOffer = async (sdp) => {
    await peer.setRemoteDescription({type: 'offer', sdp});
    await peer.setLocalDescription(await peer.createAnswer());
    signal({kind: 'answer', sdp: peer.localDescription.sdp});
    for (const h of held) signal({kind: 'peer-candidate', candidate: h});
    return true;
  };
  return true;
};
// The stages of the set-up, in milliseconds after the offer.
window.stages = () => {
  const since = t => t ? t - c.t0 : 0;
  return {answer: since(c.answerAt), connected: since(c.connectedAt), open: since(c.openAt),
          opens: c.opens.map(since)};
};
true
"""


class Signalling:
    """Carries the page's offer and candidates to the answerer (ours over its stdin, or
    Chromium's own answering connection back into the page) and the answer and the
    answerer's candidates into the page. Every step is stamped (time.time()) in events."""

    def __init__(self, dt, answerer):
        self.dt = dt
        self.answerer = answerer
        self.events = []
        self.answered = False
        self.held = []
        self.tasks = []
        self.failure = None
        self.candidates_to_page = []

    def stamp(self, what):
        self.events.append((time.time(), what))

    def fire(self, expression):
        """Evaluates in the page without waiting; the calls leave in the order made."""
        async def run():
            try:
                await self.dt.evaluate(expression)
            except Exception as e:  # noqa: BLE001 - reported by the caller
                self.failure = e
        self.tasks.append(asyncio.ensure_future(run()))

    def from_page(self, params):
        if params.get("name") != "ovSignal":
            return
        m = json.loads(params["payload"])
        kind = m["kind"]
        self.stamp("page " + kind)
        if kind == "offer":
            if self.answerer:
                self.answerer.send("offer " + hexed(m["sdp"]))
            else:
                self.fire("peer.takeOffer(%s)" % json.dumps(m["sdp"]))
        elif kind == "candidate":
            c = m["candidate"]
            if self.answerer:
                self.answerer.send("candidate %s %s" % (hexed(c["candidate"]), c.get("sdpMid") or "0"))
            else:
                self.fire("peer.addIceCandidate(%s).then(() => true)" % json.dumps(c))
        elif kind == "answer":
            self.to_page_answer(m["sdp"])
        elif kind == "peer-candidate":
            self.to_page_candidate(m["candidate"])

    def to_page_answer(self, sdp):
        self.fire("takeAnswer(%s)" % json.dumps(sdp))
        self.answered = True
        for c in self.held:
            self.to_page_candidate(c)
        self.held = []

    def to_page_candidate(self, init):
        self.candidates_to_page.append(init)
        if not self.answered:
            self.held.append(init)
        else:
            self.fire("c.pc.addIceCandidate(%s).then(() => true)" % json.dumps(init))

    async def from_answerer(self):
        """Our answerer's lines, as they come."""
        at = 0
        while not self.answerer.ended:
            try:
                at, line = await self.answerer.expect_at(lambda l: True, at, timeout=60)
            except RuntimeError:
                if self.answerer.ended:
                    return  # it was stopped
                raise
            at += 1
            word = line.split(" ", 1)[0]
            self.stamp("ours " + (line if word in ("state", "channel", "open") else word))
            if word == "error":
                raise RuntimeError("answerer: " + unhexed(line[6:]))
            if word == "answer":
                self.to_page_answer(unhexed(line.split(" ", 1)[1]))
            elif word == "candidate":
                _, text, mid, index, ufrag = line.split(" ")
                self.to_page_candidate({"candidate": unhexed(text), "sdpMid": mid, "sdpMLineIndex": int(index),
                                        "usernameFragment": ufrag})


async def setup(dt, answerer):
    """Sets the console up against our answerer (answerer given) or against a second
    connection of the page (None), until the seven channels are open. Returns the offer's
    time (time.time() seconds) and the signalling."""
    await dt.call("Runtime.addBinding", name="ovSignal")
    await dt.evaluate(SIGNALLING)
    sig = Signalling(dt, answerer)
    dt.browser.listeners["Runtime.bindingCalled"] = sig.from_page
    reader = None
    if answerer:
        await answerer.start()
        await answerer.expect(lambda l: l == "ready", timeout=30)
        reader = asyncio.ensure_future(sig.from_answerer())
    else:
        await dt.evaluate("makePeer()")
    try:
        t0 = await dt.evaluate("startConsole(%s)" % json.dumps(LABELS)) / 1000
        await dt.until("c.open === %d" % len(LABELS), timeout=30)
        if sig.failure:
            raise sig.failure
    finally:
        if reader:
            reader.cancel()
    return t0, sig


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


# Where the set-up's time goes: every datagram between the two ends on the namespace's
# loopback (traffic between two local addresses goes there), stamped by the kernel.
SO_TIMESTAMPNS = 35
DTLS_HANDSHAKE = {1: "ClientHello", 2: "ServerHello", 3: "HelloVerifyRequest", 11: "Certificate",
                  12: "ServerKeyExchange", 13: "CertificateRequest", 14: "ServerHelloDone", 15: "CertificateVerify",
                  16: "ClientKeyExchange"}


class Capture:
    """UDP datagrams seen on loopback while it runs: (time, source port, destination port,
    payload). Only ever inside the private namespace."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.bind(("lo", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.settimeout(0.1)
        self.packets = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, anc, _, addr = self.sock.recvmsg(70000, 64)
            except socket.timeout:
                continue
            if addr[2] == socket.PACKET_OUTGOING:  # each loopback datagram shows leaving and arriving
                continue
            stamp = time.time()
            for level, kind, cdata in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", cdata[:16])
                    stamp = sec + nsec / 1e9
            ip = data[14:]
            if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
                continue
            ihl = (ip[0] & 15) * 4
            sport, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
            self.packets.append((stamp, sport, dport, bytes(ip[ihl + 8:])))

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()
        return self.packets


def describe(payload):
    """What a datagram carries: a STUN check or response, DTLS records by type (handshake
    messages by name while in the clear), or media."""
    if not payload:
        return "empty"
    b = payload[0]
    if b < 4 and len(payload) >= 20:
        mtype = payload[0] << 8 | payload[1]
        pos, use = 20, False
        while pos + 4 <= len(payload):
            attr, length = struct.unpack("!HH", payload[pos:pos + 4])
            use = use or attr == 0x0025
            pos += 4 + (length + 3) // 4 * 4
        if mtype == 0x0001:
            return "check use-candidate" if use else "check"
        return "check response" if mtype == 0x0101 else "stun %04x" % mtype
    if 20 <= b <= 63:
        names, pos = [], 0
        while pos + 13 <= len(payload):
            ct, epoch, length = payload[pos], payload[pos + 3] << 8 | payload[pos + 4], payload[pos + 11] << 8 | payload[pos + 12]
            if ct == 22:
                names.append(DTLS_HANDSHAKE.get(payload[pos + 13], "hs") if epoch == 0 else "Finished")
            else:
                names.append({20: "ChangeCipherSpec", 21: "Alert", 23: "data"}.get(ct, "?"))
            pos += 13 + length
        return "dtls " + ",".join(names)
    return "media" if 128 <= b <= 191 else "other"


def wire_events(packets, answerer_ports):
    """The first datagram of each kind in each direction (A>C: from the answerer to the
    console), and the first few DTLS data datagrams each way by number and size."""
    seen, out, data = set(), [], {}
    for stamp, sport, dport, payload in packets:
        if sport in answerer_ports and dport in answerer_ports:
            continue
        way = "A>C" if sport in answerer_ports else "C>A"
        what = describe(payload)
        if what == "dtls data":
            n = data[way] = data.get(way, 0) + 1
            if n <= 6:
                out.append((stamp, "%s data #%d (%d B)" % (way, n, len(payload)), "%s data #%d" % (way, n)))
            continue
        if (way, what) not in seen:
            seen.add((way, what))
            out.append((stamp, way + " " + what, way + " " + what))
    return out


def candidate_port(text):
    fields = text.split()
    return int(fields[5]) if len(fields) > 5 else None


async def run_setup(dt, answerer, capture):
    """One set-up; returns the page's stages and, with capture, the timeline: (ms after the
    offer, name) for the signalling, our answerer's lines and the datagrams."""
    cap = Capture() if capture else None
    try:
        t0, sig = await setup(dt, answerer)
    finally:
        packets = cap.stop() if cap else []
    stages = await dt.evaluate("stages()")
    if not capture:
        return stages, []
    ports = set()
    for init in sig.candidates_to_page:
        port = candidate_port(init["candidate"])
        if port:
            ports.add(port)
    timeline = [((t - t0) * 1000, what) for t, what in sig.events if not what.startswith("ours candidate")]
    timeline += [((t - t0) * 1000, key) for t, _, key in wire_events(packets, ports)]
    timeline += [(stages["answer"], "page: answer applied"), (stages["connected"], "page: connected")]
    timeline += [(ms, "page: channel open #%d" % (i + 1)) for i, ms in enumerate(sorted(stages["opens"]))]
    return stages, sorted(timeline)


async def with_page(fn):
    import websockets

    profile = tempfile.mkdtemp(prefix="ov-chromium-bench-")
    chromium, ws_url = await start_chromium(profile)
    try:
        async with websockets.connect(ws_url, max_size=None) as ws:
            dt = await page(ws)
            await dt.evaluate(CONSOLE)
            return await fn(dt)
    finally:
        chromium.terminate()
        await chromium.wait()
        shutil.rmtree(profile, ignore_errors=True)


async def run(mode, args):
    answerer = Answerer(args[-1]) if mode.endswith("-ours") else None

    async def go(dt):
        if mode.startswith("setup"):
            stages, _ = await run_setup(dt, answerer, False)
            print("%.6f %.6f %.6f" % (stages["open"] / 1000, stages["answer"] / 1000, stages["connected"] / 1000))
            return 0
        await setup(dt, answerer)
        total = int(args[0])
        if mode == "upload-ours":
            await dt.evaluate("c.file.send('sink %d'); true" % total)
            began = time.perf_counter()
            await dt.evaluate("sendBulk(c.file, %d, %d); true" % (total, CHUNK))
            await answerer.expect(lambda l: l == "sink-done file", timeout=300)
            print(total, "%.6f" % (time.perf_counter() - began))
            return 0
        if answerer:
            await dt.evaluate("c.file.send('bulk %d'); true" % total)
        else:
            await dt.until("window.peerFile && window.peerFile.readyState === 'open'")
            await dt.evaluate("sendBulk(window.peerFile, %d, %d); true" % (total, CHUNK))
        await dt.until("c.got >= %d" % total, timeout=300)
        seconds = await dt.evaluate("(c.last - c.first) / 1000")
        print(total, "%.6f" % seconds)
        return 0

    try:
        return await with_page(go)
    finally:
        if answerer and hasattr(answerer, "proc"):
            await answerer.stop()


async def timelines(runs, path):
    """Set-up timelines, ours and Chromium's own alternately, each in a fresh browser; each
    run's timeline goes to stderr, and each event's median time after the offer (ms, the
    first of its kind in a run) with its spread and how many runs had it to stdout. Medians,
    since on a loaded machine a run now and then stalls for hundreds of milliseconds."""
    found = {"ours": {}, "chromium": {}}
    for i in range(runs):
        for side in (["ours", "chromium"] if i % 2 == 0 else ["chromium", "ours"]):
            answerer = Answerer(path) if side == "ours" else None
            try:
                stages, timeline = await with_page(lambda dt: run_setup(dt, answerer, True))
            finally:
                if answerer and hasattr(answerer, "proc"):
                    await answerer.stop()
            print("%s run %d: all open at %.1f ms" % (side, i + 1, stages["open"]), file=sys.stderr)
            first = {}
            for ms, what in timeline:
                print("  %7.1f  %s" % (ms, what), file=sys.stderr)
                first.setdefault(what, ms)
            for what, ms in first.items():
                found[side].setdefault(what, []).append(ms)
    for side, events in found.items():
        print("%s (median ms after the offer, min-max, runs):" % side)
        for what, times in sorted(events.items(), key=lambda kv: statistics.median(kv[1])):
            print("  %7.1f  %6.1f-%-6.1f %2d  %s" % (statistics.median(times), min(times), max(times), len(times), what))
    return 0


def main():
    ensure_private_netns(lan=True)
    add_default_route()
    if sys.argv[1] == "timeline":
        job = timelines(int(sys.argv[2]), sys.argv[3])
    else:
        job = run(sys.argv[1], sys.argv[2:])
    sys.exit(asyncio.run(asyncio.wait_for(job, 400)))


if __name__ == "__main__":
    main()
