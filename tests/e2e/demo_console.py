#!/usr/bin/python3
"""The demo's service and technician console: orvanta-agent.exe under Wine serves a real
browser console. Test code only, never shipped.

Run by scripts/demo.sh inside a private network and mount namespace (as root):

    demo_console.py --agent orvanta-agent.exe --signer demo_signer --out demo-out [--short]

Plays, inside the namespaces: an X server (Xvfb) with Notepad under Wine; the rendezvous
server on wss://HOST:443 with a certificate from a CA that is added to the machine's root
store (inside the private mount namespace only, where Wine reads it); headless Chromium as
the console, whose offer goes into a session descriptor signed through a software passkey
registered in the operator bundle, which the development root signs (demo_signer); and the
program under Wine. Each step is printed as it happens with its time; demo-out/ receives
the frames before and after typing, the transcript and the program's logs. Exit code 0
when every step worked, otherwise 1 with the failed step named.
"""

import argparse
import asyncio
import base64
import glob
import hashlib
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

import websockets
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "rtc_interop"))
import testca  # noqa: E402
from chromium_console import FRAMES_DECODED, SETUP, DevTools, start_chromium  # noqa: E402

CHECK_CODE = "123456"
LABELS = ["control", "input", "clip", "chat", "file"]
TYPED = "Hallo vanaf de console"

VIDEO_STATS = """
(async () => {
  let out = {frames: 0, bytes: 0, width: 0, height: 0};
  (await pc.getStats()).forEach(r => {
    if (r.type === 'inbound-rtp' && r.kind === 'video')
      out = {frames: r.framesDecoded || 0, bytes: r.bytesReceived || 0, width: r.frameWidth || 0, height: r.frameHeight || 0};
  });
  return out;
})()
"""

# The picture as the console shows it: a PNG (base64) and the pixels kept under a name.
GRAB = """
(() => {
  const v = window.video;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  window.grabs = window.grabs || {};
  window.grabs[%s] = g.getImageData(0, 0, c.width, c.height);
  return c.toDataURL('image/png').split(',')[1];
})()
"""

# How many pixels of a rectangle differ clearly between two grabs.
DIFF = """
(() => {
  const a = window.grabs[%s], b = window.grabs[%s];
  if (!a || !b || a.width !== b.width || a.height !== b.height) return -1;
  const [x0, y0, x1, y1] = %s;
  let n = 0;
  for (let y = Math.max(0, y0); y < Math.min(a.height, y1); y++)
    for (let x = Math.max(0, x0); x < Math.min(a.width, x1); x++) {
      const i = 4 * (y * a.width + x);
      if (Math.abs(a.data[i] - b.data[i]) + Math.abs(a.data[i + 1] - b.data[i + 1]) + Math.abs(a.data[i + 2] - b.data[i + 2]) > 96) n++;
    }
  return n;
})()
"""


class StepFailed(Exception):
    pass


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Demo:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.t0 = time.monotonic()
        self.transcript = open(os.path.join(self.out, "transcript.txt"), "w", encoding="utf-8")
        self.procs = []
        self.results = []  # (step, ok, detail)
        self.times = {}
        self.messages = asyncio.Queue()
        self.peer = None
        self.later = []  # messages from the program while the session runs
        self.dir = tempfile.mkdtemp(prefix="orvanta-demo-")
        self.env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        WINEPREFIX=os.path.join(self.dir, "prefix"))

    # ---- output ----

    def say(self, text):
        line = "[%6.2fs] %s" % (time.monotonic() - self.t0, text)
        print(line, flush=True)
        self.transcript.write(line + "\n")
        self.transcript.flush()

    def mark(self, name):
        self.times[name] = time.monotonic()

    def ok(self, step, detail=""):
        self.results.append((step, True, detail))
        self.say("OK    %s%s" % (step, (": " + detail) if detail else ""))

    def skipped(self, step, detail):
        self.results.append((step, None, detail))
        self.say("--    %s: %s" % (step, detail))

    def fail(self, step, detail):
        self.results.append((step, False, detail))
        self.say("FAIL  %s: %s" % (step, detail))
        raise StepFailed(step)

    # ---- the machine: names, roots, X, Wine ----

    def private_machine(self):
        """The demo host's name and the demo CA, in this mount namespace only."""
        certs = os.path.join(self.dir, "certs")
        testca.make(certs, {"server": ([self.args.host], [])})
        with open("/etc/hosts", encoding="utf-8") as f:
            hosts = f.read()
        with open(os.path.join(self.dir, "hosts"), "w", encoding="utf-8") as f:
            f.write(hosts.rstrip("\n") + "\n127.0.0.1 %s\n" % self.args.host)
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        with open(bundle, encoding="utf-8") as f:
            roots = f.read()
        with open(os.path.join(certs, "ca.pem"), encoding="ascii") as f:
            ca = f.read()
        with open(os.path.join(self.dir, "roots.crt"), "w", encoding="utf-8") as f:
            f.write(roots.rstrip("\n") + "\n" + ca)
        for src, dst in ((os.path.join(self.dir, "hosts"), "/etc/hosts"), (os.path.join(self.dir, "roots.crt"), bundle)):
            subprocess.run(["mount", "--bind", src, dst], check=True)
        shutil.copy(os.path.join(certs, "ca.pem"), os.path.join(self.out, "demo-ca.pem"))
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        return tls

    def start(self, cmd, **kw):
        p = subprocess.Popen(cmd, env=kw.pop("env", self.env), **kw)
        self.procs.append(p)
        return p

    def start_x(self):
        r, w = os.pipe()
        self.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % self.args.screen, "-nolisten", "tcp"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise StepFailed("Xvfb did not start")
            number += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def xdotool(self, *args):
        r = subprocess.run(["xdotool"] + list(args), env=self.env, capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else ""

    def window(self, name):
        ids = self.xdotool("search", "--onlyvisible", "--name", name).split()
        if not ids:
            return None
        geo = dict(l.split("=", 1) for l in self.xdotool("getwindowgeometry", "--shell", ids[-1]).split())
        return ids[-1], int(geo["X"]), int(geo["Y"]), int(geo["WIDTH"]), int(geo["HEIGHT"])

    async def wait_window(self, name, within):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            w = self.window(name)
            if w:
                return w
            await asyncio.sleep(0.3)
        return None

    def agent_memory(self):
        """Resident memory of the program's Wine process, in MB (its working set): the
        largest of the processes that name the program (Wine's loader names it too)."""
        best = None
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if b"orvanta-agent.exe" not in f.read():
                        continue
                with open("/proc/%s/status" % pid, encoding="ascii") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            mb = int(line.split()[1]) / 1024
                            best = mb if best is None else max(best, mb)
            except OSError:
                continue
        return best

    # ---- the rendezvous server ----

    async def handler(self, ws, path=None):
        path = getattr(ws, "path", path)
        self.say("server: connection on %s" % path)
        self.peer = ws
        try:
            async for msg in ws:
                await self.messages.put(json.loads(msg))
        except websockets.exceptions.ConnectionClosed:
            pass
        await self.messages.put({"t": "<closed>"})

    async def expect(self, types, within):
        deadline = time.monotonic() + within
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                msg = await asyncio.wait_for(self.messages.get(), left)
            except asyncio.TimeoutError:
                return None
            if msg.get("t") == "ice":
                await self.ice_to_console(msg)
                continue
            if msg.get("t") in types or msg.get("t") == "<closed>":
                return msg
            self.say("server: message %s" % msg.get("t"))

    async def ice_to_console(self, msg):
        c = msg["d"]["candidate"]
        init = {"candidate": c["candidate"], "sdpMid": c.get("sdpMid"), "sdpMLineIndex": c.get("sdpMLineIndex", 0),
                "usernameFragment": c.get("usernameFragment")}
        await self.dt.evaluate("pc.addIceCandidate(%s).then(() => true, () => false)" % json.dumps(init))

    async def send(self, msg):
        await self.peer.send(msg if isinstance(msg, str) else json.dumps(msg))

    async def console_candidates(self):
        sent = 0
        while True:
            cands = await self.dt.evaluate("window.cands")
            for c in cands[sent:]:
                if c and c.get("candidate"):
                    d = {"candidate": {"candidate": c["candidate"], "sdpMid": c.get("sdpMid") or "0",
                                       "sdpMLineIndex": c.get("sdpMLineIndex") or 0}}
                    await self.send({"t": "ice", "sid": b64e(self.sid), "d": d})
            sent = len(cands)
            await asyncio.sleep(0.1)

    # ---- the scenario ----

    async def run(self):
        a = self.args
        self.say("demo: inside a private network namespace; host %s is 127.0.0.1 here" % a.host)
        tls = self.private_machine()
        self.ok("the demo CA is in the machine's root store (this namespace only)")
        self.start_x()
        self.say("X server %s, %dx%d" % (self.env["DISPLAY"], *a.screen))
        subprocess.run([os.path.join(ROOT, "scripts", "wine-prefix"), self.env["WINEPREFIX"]], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        self.say("Wine prefix made")
        self.start(["wine", "notepad"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        notepad = await self.wait_window("Notepad", 60)
        if not notepad:
            self.fail("Notepad on the screen", "no Notepad window within 60 s")
        self.ok("Notepad on the screen", "window at %d,%d size %dx%d" % notepad[1:])

        server = await websockets.serve(self.handler, "127.0.0.1", 443, ssl=tls, ping_interval=None, max_size=None)
        self.say("server: wss://%s/ listening" % a.host)
        # The signing tool of the native build, or of the Windows build under Wine.
        signer_cmd = (["wine"] if a.signer.endswith(".exe") else []) + [
            a.signer, os.path.join(ROOT, "src", "trust", "testdata", "development-root-key.DEVELOPMENT-ONLY.txt")]
        signer = await asyncio.create_subprocess_exec(*signer_cmd, env=self.env, stdin=asyncio.subprocess.PIPE,
                                                      stdout=asyncio.subprocess.PIPE)

        async def sign(line):
            signer.stdin.write((line + "\n").encode())
            return (await signer.stdout.readline()).decode().rstrip("\r\n")

        self.agent_out = open(os.path.join(self.out, "agent-stdout.txt"), "wb")
        self.mark("start")
        self.agent = self.start(["wine", a.agent], stdin=subprocess.DEVNULL, stdout=self.agent_out,
                                stderr=subprocess.STDOUT)
        self.say("program: started under Wine")

        hello = await self.expect({"hello"}, 60)
        if not hello or hello["t"] != "hello":
            self.fail("the program connects over wss:// and says hello", "no hello within 60 s")
        self.mark("hello")
        agent_key = hello["d"]["agent_key"]
        self.ok("the program connects over wss:// and says hello",
                "%.1f s after its start (kind %s)" % (self.times["hello"] - self.times["start"], hello["d"].get("kind")))
        await self.send(await sign("welcome " + CHECK_CODE))
        for _ in range(50):
            with open(os.path.join(self.out, "agent-stdout.txt"), "rb") as f:
                text = f.read().decode("utf-8", "replace")
            if "Controlecode: 123 456" in text:
                break
            await asyncio.sleep(0.2)
        else:
            self.fail("the program shows its check code", "no \"Controlecode: 123 456\" in its output")
        self.ok("the program shows its check code", "Controlecode: 123 456")
        main_window = await self.wait_window("Orvanta", 20)
        if not main_window:
            self.fail("the program's window", "no window named Orvanta")
        self.say("program: window at %d,%d size %dx%d" % main_window[1:])
        self.memory_idle = self.agent_memory()

        # The console: Chromium makes its offer.
        profile = tempfile.mkdtemp(prefix="ov-chromium-", dir=self.dir)
        chromium, ws_url = await start_chromium(profile)
        self.procs.append(chromium)
        async with websockets.connect(ws_url, max_size=None) as devtools:
            self.dt = DevTools(devtools)
            sdp = await self.dt.evaluate(SETUP % (json.dumps(LABELS), json.dumps({"iceServers": []})))
            fp = re.search(r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)", sdp).group(1).replace(":", "").lower()
            self.say("console: Chromium made its offer (DTLS fingerprint %s...)" % fp[:16])
            self.sid = os.urandom(16)
            await self.send({"t": "nonce_req", "sid": b64e(self.sid), "d": {}})
            nonce = await self.expect({"nonce"}, 20)
            if not nonce or nonce["t"] != "nonce":
                self.fail("the program gives a nonce", "no nonce within 20 s")
            offer = await sign("offer %s %s %s %s %s" % (b64e(self.sid), agent_key, nonce["d"]["nonce"],
                                                         b64e(bytes.fromhex(fp)), b64e(sdp.encode())))
            descriptor = b64d((await signer.stdout.readline()).decode().split(" ", 1)[1].strip())
            await self.send(offer)
            self.mark("offer")
            self.say("console: signed offer sent (descriptor signed by the passkey of Anna de Vries)")

            # Consent: a person clicks "Toestaan" in the program's window.
            answer = None
            for attempt in range(4):
                await asyncio.sleep(1.5)
                w = self.window("Orvanta") or main_window
                wid, _, _, width, height = w
                # The button lies 20 px from the client area's right and bottom edges,
                # 150x34 px, left of "Weigeren": its middle is 255 and 37 px from them.
                x, y = width - 258, height - 40
                self.xdotool("mousemove", "--window", wid, str(x), str(y), "click", "1")
                self.say("user: clicks \"Toestaan\" at %d,%d in the program's window" % (x, y))
                answer = await self.expect({"answer", "reject"}, 6)
                if answer:
                    break
            if not answer or answer["t"] != "answer":
                self.fail("consent given by a click; the program answers",
                          "got %s" % (json.dumps(answer)[:300] if answer else "nothing"))
            self.mark("answer")
            self.ok("consent given by a click; the program answers",
                    "offer->answer %.2f s" % (self.times["answer"] - self.times["offer"]))

            # The console checks the signed answer before using it.
            d = answer["d"]
            doc_bytes = b64d(d["answer_b64"])
            doc = json.loads(doc_bytes)
            sig = b64d(d["answer_sig"])
            key = serialization.load_der_public_key(b64d(agent_key))
            try:
                key.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                           b"orvanta/answer/v1\0" + doc_bytes, ec.ECDSA(hashes.SHA256()))
            except InvalidSignature:
                self.fail("the console verifies the signed answer", "signature does not verify")
            answer_fp = re.search(r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)", d["sdp"]).group(1).replace(":", "").lower()
            problems = []
            if doc.get("type") != "orvanta.answer":
                problems.append("type")
            if b64d(doc.get("session_id", "")) != self.sid:
                problems.append("session_id")
            if b64d(doc.get("descriptor_hash", "")) != hashlib.sha256(descriptor).digest():
                problems.append("descriptor_hash")
            if b64d(doc.get("agent_fp", {}).get("value", "")).hex() != answer_fp:
                problems.append("agent_fp")
            if problems:
                self.fail("the console verifies the signed answer", "wrong " + ", ".join(problems))
            self.ok("the console verifies the signed answer", "agent key signature, session, descriptor hash, DTLS fingerprint")
            await self.dt.evaluate("pc.setRemoteDescription({type: 'answer', sdp: %s}).then(() => true)" % json.dumps(d["sdp"]))
            trickle = asyncio.ensure_future(self.console_candidates())
            pump = asyncio.ensure_future(self.pump())
            try:
                await self.session()
            finally:
                trickle.cancel()
                pump.cancel()
            chromium.terminate()
        server.close()
        signer.stdin.close()
        await signer.wait()

    async def pump(self):
        """Candidates from the program to the console while the session runs; other
        messages are kept for expect()."""
        while True:
            msg = await self.messages.get()
            if msg.get("t") == "ice":
                await self.ice_to_console(msg)
            else:
                self.later.append(msg)

    async def session(self):
        a = self.args
        deadline = time.monotonic() + 30
        while await self.dt.evaluate("pc.connectionState") != "connected":
            if time.monotonic() > deadline:
                self.fail("connected (ICE and DTLS)", "state %s after 30 s" % await self.dt.evaluate("pc.connectionState"))
            await asyncio.sleep(0.05)
        self.mark("connected")
        self.ok("connected (ICE and DTLS)", "offer->connected %.2f s" % (self.times["connected"] - self.times["offer"]))
        deadline = time.monotonic() + 30
        while (await self.dt.evaluate(FRAMES_DECODED)) < 1:
            if time.monotonic() > deadline:
                self.fail("video arrives", "no decoded frame 30 s after connecting")
            await asyncio.sleep(0.05)
        self.mark("frame")
        self.ok("video arrives", "offer->first frame %.2f s" % (self.times["frame"] - self.times["offer"]))
        # The frame rate while the screen changes: a person at the computer types into
        # Notepad (X input, 25 keys a second) for the whole window; then clears it again.
        notepad = self.window("Notepad")
        self.xdotool("mousemove", "--window", notepad[0], str(notepad[3] // 2), str(notepad[4] // 2), "click", "1")
        typist = subprocess.Popen(["xdotool", "type", "--delay", "40", "de klant typt in Kladblok " * 40],
                                  env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        await asyncio.sleep(1)
        start = await self.dt.evaluate(VIDEO_STATS)
        t = time.monotonic()
        await asyncio.sleep(a.fps_window)
        end = await self.dt.evaluate(VIDEO_STATS)
        secs = time.monotonic() - t
        self.memory_session = self.agent_memory()
        typist.kill()
        typist.wait()
        self.fps = (end["frames"] - start["frames"]) / secs
        self.video = end
        self.ok("frames decoded", "%.1f fps over %.0f s while the user types in Notepad, %d frames in all, %d kB received, %dx%d" % (
            self.fps, secs, end["frames"], end["bytes"] // 1000, end["width"], end["height"]))
        self.xdotool("key", "ctrl+a", "Delete")
        await asyncio.sleep(1.5)

        # Typing into Notepad through the input channel.
        notepad = self.window("Notepad")
        if await self.dt.evaluate("window.chans.input.readyState") != "open":
            self.fail("text typed into Notepad", "the input channel did not open")
        before = base64.b64decode(await self.dt.evaluate(GRAB % json.dumps("before")))
        with open(os.path.join(self.out, "frame-before.png"), "wb") as f:
            f.write(before)
        _, nx, ny, nw, nh = notepad
        sw, sh = a.screen
        cx, cy = nx + nw // 2, ny + nh // 2
        X, Y = cx * 65535 // (sw - 1), cy * 65535 // (sh - 1)
        for m in ({"k": "mm", "x": X, "y": Y}, {"k": "mb", "x": X, "y": Y, "b": "l", "d": True},
                  {"k": "mb", "x": X, "y": Y, "b": "l"}, {"k": "txt", "s": TYPED}):
            await self.dt.evaluate("window.chans.input.send(%s); true" % json.dumps(json.dumps(m)))
            await asyncio.sleep(0.2)
        self.say("console: clicked into Notepad and typed %r" % TYPED)
        # The frames that follow show the text; the picture is kept once it has settled.
        # (The caret blinks, so "settled" is two equal grabs or three seconds of change.)
        changed, last, first_change = 0, -1, None
        for _ in range(40):
            await asyncio.sleep(0.5)
            after = base64.b64decode(await self.dt.evaluate(GRAB % json.dumps("after")))
            changed = await self.dt.evaluate(DIFF % (json.dumps("before"), json.dumps("after"),
                                                     json.dumps([nx, ny, nx + nw, ny + nh])))
            if changed > 50:
                first_change = first_change or time.monotonic()
                if changed == last or time.monotonic() - first_change > 3:
                    break
            last = changed
        with open(os.path.join(self.out, "frame-after.png"), "wb") as f:
            f.write(after)
        if changed <= 50:
            self.fail("text typed into Notepad", "the frames show no change in Notepad (%d pixels)" % changed)
        self.ok("text typed into Notepad", "%d pixels of Notepad changed in the received frames" % changed)

        # Chat and files, where this build's session offers them.
        await asyncio.sleep(0.5)
        for label in ("chat", "file"):
            log = await self.dt.evaluate("window.log[%s]" % json.dumps(label))
            if "closed" in log:
                self.skipped(label, "the program closed the %s channel (not offered by this build's session)" % label)

        # "bye" ends the session.
        await self.dt.evaluate("window.chans.control.send(JSON.stringify({k: 'bye'})); true")
        self.mark("bye")
        self.say("console: bye")
        end = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and end is None:
            end = next((m for m in self.later if m.get("t") in ("end", "<closed>")), None)
            await asyncio.sleep(0.1)
        if end is None:
            self.fail("bye ends the session", "no end from the program within 20 s")
        self.ok("bye ends the session", "program: %s %s" % (end["t"], json.dumps(end.get("d", {}), ensure_ascii=False)))

    def finish(self):
        """The program's logs into demo-out; checks the session log."""
        logs = glob.glob(os.path.join(self.env["WINEPREFIX"], "drive_c", "users", "*", "AppData", "Local", "Orvanta", "*.log"))
        for path in logs:
            shutil.copy(path, os.path.join(self.out, os.path.basename(path)))
        return logs

    async def stop_all(self):
        if getattr(self, "agent", None) and self.agent.poll() is None:
            try:
                await asyncio.wait_for(asyncio.get_running_loop().run_in_executor(None, self.agent.wait), 5)
            except asyncio.TimeoutError:
                pass
        subprocess.run(["wineserver", "-k"], env=self.env, check=False, stderr=subprocess.DEVNULL)
        for dst in ("/etc/hosts", "/etc/ssl/certs/ca-certificates.crt"):
            subprocess.run(["umount", dst], check=False, stderr=subprocess.DEVNULL)
        for p in reversed(self.procs):
            if p.returncode is None and (not hasattr(p, "poll") or p.poll() is None):
                p.terminate()
        await asyncio.sleep(0.5)

    def summary(self, failed):
        t = self.times
        lines = ["", "=" * 72, "Orvanta demo: orvanta-agent.exe under Wine, console in headless Chromium", "-" * 72]
        for step, ok, detail in self.results:
            mark = "ok  " if ok else ("--  " if ok is None else "FAIL")
            lines.append("%s %s%s" % (mark, step, (" (" + detail + ")") if detail and ok is not True else ""))
        lines.append("-" * 72)
        if "answer" in t:
            lines.append("offer -> answer         %6.2f s  (includes the user's click)" % (t["answer"] - t["offer"]))
        if "connected" in t:
            lines.append("offer -> connected      %6.2f s" % (t["connected"] - t["offer"]))
        if "frame" in t:
            lines.append("offer -> first frame    %6.2f s" % (t["frame"] - t["offer"]))
        if hasattr(self, "fps"):
            lines.append("frames per second       %6.1f    (%dx%d screen under Wine while the user types, %d kB received)" % (
                self.fps, self.video["width"], self.video["height"], self.video["bytes"] // 1000))
        if getattr(self, "memory_idle", None):
            lines.append("program memory (RSS)    %6.1f MB idle, %s during the session" % (
                self.memory_idle, "%.1f MB" % self.memory_session if getattr(self, "memory_session", None) else "?"))
        lines.append("output                  %s" % self.out)
        lines.append("result                  %s" % ("FAILED at: " + failed if failed else "every step worked"))
        lines.append("=" * 72)
        text = "\n".join(lines)
        print(text, flush=True)
        self.transcript.write(text + "\n")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--signer", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--host", default="rendezvous.demo.test", help="the service host the program was built with")
    parser.add_argument("--short", action="store_true", help="the shorter scenario of the test")
    args = parser.parse_args()
    args.screen = (1024, 768)
    args.fps_window = 3.0 if args.short else 10.0
    if not os.environ.get("OV_IN_NETNS"):
        print("demo_console.py runs inside scripts/netns-run (and a private mount namespace)", file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    demo = Demo(args)
    failed = None
    try:
        await asyncio.wait_for(demo.run(), 240 if args.short else 300)
    except StepFailed as e:
        failed = str(e)
    except asyncio.TimeoutError:
        failed = "the whole demo did not finish in time"
        demo.say("FAIL  " + failed)
    except Exception as e:  # noqa: BLE001 - any fault is the demo's failure, named
        failed = "unexpected error: %r" % e
        demo.say("FAIL  " + failed)
    await demo.stop_all()
    logs = demo.finish()
    if failed is None:
        text = ""
        for path in logs:
            if os.path.basename(path) == "sessies.log":
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
        if "geaccepteerd" in text and "beëindigd" in text:
            demo.ok("the session log holds \"geaccepteerd\" and \"beëindigd\"", text.strip().splitlines()[-1][:160])
        else:
            failed = "the session log"
            demo.results.append((failed, False, "no \"geaccepteerd\" and \"beëindigd\" in sessies.log"))
    demo.summary(failed)
    shutil.rmtree(demo.dir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
