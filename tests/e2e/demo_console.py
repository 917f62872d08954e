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
import ctypes
import glob
import hashlib
import json
import os
import re
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import zlib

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
from session_checks import png_decode, png_encode  # noqa: E402

CHECK_CODE = "123456"
LABELS = ["control", "input", "clip", "chat", "file", "term", "draw"]
# What the console types into Notepad: text with letters beyond ASCII, then a tail that a
# key combination (Shift+Left over it, Delete) takes away again.
TYPED = "Hallo vanaf de console: é, ë en €"
TYPED_TAIL = " (weg)"
OPERATOR = "Anna de Vries van Helpdesk Noord"
CHAT_IN = "Goedemiddag, ik kijk even met u mee."
CLIP_LOCAL = "Gekopieerd door de klant: prijs € 12,50"
CLIP_CONSOLE = "Van de console: café ë €"
CHAT_OUT = "Dank u, graag."
# Wine has no PowerShell: the stand-in (tests/e2e/shell_standin.cpp) runs Wine's cmd.exe.
SHELL_PATH = "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"
SHELL_CMD = "echo Opdrachtregel van %USERNAME% op %COMPUTERNAME%\r"
SHELL_ANSWER = re.compile(r"Opdrachtregel van [^%\s]+ op [^%\s]+")
ANSI = re.compile(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)")

# The console's own handling of the file and terminal channels: replies and pieces kept
# (the pieces as bytes, for the SHA-256), the shell's output as text.
CHANNELS_SETUP = """
(() => {
  window.fileIn = {texts: [], parts: [], bytes: 0};
  window.chans.file.addEventListener('message', e => {
    if (typeof e.data === 'string') window.fileIn.texts.push(JSON.parse(e.data));
    else { window.fileIn.parts.push(new Uint8Array(e.data)); window.fileIn.bytes += e.data.byteLength; }
  });
  window.clipIn = {texts: [], parts: []};
  window.chans.clip.addEventListener('message', e => {
    if (typeof e.data === 'string') window.clipIn.texts.push(JSON.parse(e.data));
    else window.clipIn.parts.push(Array.from(new Uint8Array(e.data)));
  });
  window.termOut = '';
  const dec = new TextDecoder();
  window.chans.term.addEventListener('message', e => {
    if (typeof e.data !== 'string') window.termOut += dec.decode(e.data, {stream: true});
  });
  return true;
})()
"""

# One part of the upload, handed over as base64, kept until it is sent.
UPLOAD_PART = """
((b64) => {
  const bin = atob(b64);
  const u = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i);
  (window.upload = window.upload || []).push(u);
  return u.length;
})(%s)
"""

# The upload's pieces of 16384 bytes, paced on the channel's buffered amount.
UPLOAD_SEND = """
(async () => {
  const dc = window.chans.file;
  let n = 0;
  for (const part of window.upload)
    for (let o = 0; o < part.length; o += 16384) {
      while (dc.bufferedAmount > (1 << 20)) await new Promise(r => setTimeout(r, 10));
      dc.send(part.subarray(o, o + 16384));
      n++;
    }
  window.upload = [];
  return n;
})()
"""

# A slice of the downloaded bytes as base64.
DOWNLOAD_PART = """
((start, len) => {
  if (!window.fileAll) {
    window.fileAll = new Uint8Array(window.fileIn.bytes);
    let o = 0;
    for (const p of window.fileIn.parts) { window.fileAll.set(p, o); o += p.length; }
  }
  const s = window.fileAll.subarray(start, start + len);
  let bin = '';
  for (let i = 0; i < s.length; i += 8192) bin += String.fromCharCode.apply(null, s.subarray(i, i + 8192));
  return btoa(bin);
})(%d, %d)
"""

# A grid of the last grab's pixels (every STEP-th pixel, RGB), to compare with the screen.
GRID = """
((name, step) => {
  const g = window.grabs[name];
  const out = [];
  for (let y = 0; y < g.height; y += step)
    for (let x = 0; x < g.width; x += step) {
      const i = 4 * (y * g.width + x);
      out.push(g.data[i], g.data[i + 1], g.data[i + 2]);
    }
  return {w: g.width, h: g.height, px: out};
})(%s, %d)
"""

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


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def x_screenshot(display, box):
    """The X screen's pixels in box (x, y, w, h) as RGB rows: what a person sees there."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        raise StepFailed("no X display " + display)
    try:
        x, y, w, h = box
        img = x11.XGetImage(d, x11.XDefaultRootWindow(d), x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not img or img.contents.bits_per_pixel != 32:
            raise StepFailed("the X screen cannot be read")
        im = img.contents
        raw = ctypes.string_at(im.data, im.bytes_per_line * h)
        rows = []
        for r in range(h):
            line = raw[r * im.bytes_per_line: r * im.bytes_per_line + 4 * w]
            rgb = bytearray(3 * w)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX
            rows.append(bytes(rgb))
        x11.XDestroyImage(img)
        return rows
    finally:
        x11.XCloseDisplay(d)


def write_png(path, rows):
    """RGB rows as a PNG file."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    w, h = len(rows[0]) // 3, len(rows)
    raw = b"".join(b"\0" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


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
        self.private = []  # (private MB, threads) or None at each look at the memory
        self.dir = tempfile.mkdtemp(prefix="orvanta-demo-")
        self.env = dict(os.environ, WINEDEBUG=os.environ.get("OV_WINEDEBUG", "-all"), WINEDLLOVERRIDES="mscoree,mshtml=",
                        WINEPREFIX=os.path.join(self.dir, "prefix"))
        # The program's stand-ins for what Wine cannot do (privacy screen, restart):
        # ExitWindowsEx is written into this folder instead of being called.
        self.seams = os.path.join(self.dir, "seams")
        os.makedirs(self.seams)
        self.env["ORVANTA_E2E_SEAMS"] = "Z:" + self.seams.replace("/", "\\")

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

    async def probe(self, *args):
        """The other program on the desktop (desktop_probe.exe under Wine): its JSON answer."""
        # The probe answers 0, or 2 when what it looks for is not there; any other code is
        # Wine failing to start it (seen once under load), and every probe can run again.
        for attempt in range(3):
            r = await asyncio.get_running_loop().run_in_executor(None, lambda: subprocess.run(
                ["wine", self.args.probe] + list(args), env=self.env, capture_output=True, timeout=60))
            out = r.stdout.decode("utf-8", "replace").strip().splitlines()
            if r.returncode == 0 and out:
                return json.loads(out[-1])
            if r.returncode == 2:
                break
            await asyncio.sleep(1)
        raise StepFailed("desktop_probe %s: exit code %d%s" % (
            " ".join(args), r.returncode,
            "".join("\n  " + l for l in r.stderr.decode("utf-8", "replace").strip().splitlines()[-5:])))

    def agent_pid(self):
        """The program's Wine process: the largest resident one that names the program
        (Wine's loader names it too)."""
        best, pid_best = None, None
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
                            kb = int(line.split()[1])
                            if best is None or kb > best:
                                best, pid_best = kb, pid
            except OSError:
                continue
        return pid_best, best

    def agent_memory(self):
        """Resident memory of the program's Wine process, in MB (its working set); its
        private part (pages no other process maps) and its threads go to self.private."""
        pid, kb = self.agent_pid()
        private = None
        if pid is not None:
            try:
                kb_private = 0
                with open("/proc/%s/smaps_rollup" % pid, encoding="ascii") as f:
                    for line in f:
                        if line.startswith(("Private_Clean:", "Private_Dirty:")):
                            kb_private += int(line.split()[1])
                private = (kb_private / 1024, len(os.listdir("/proc/%s/task" % pid)))
            except OSError:
                pass
        self.private.append(private)
        return kb / 1024 if kb is not None else None

    def memory_breakdown(self, name):
        """Where the program's resident memory lies, by kind of mapping, into
        demo-out/memory-<name>.txt; the largest kinds as one line for the summary."""
        pid, _ = self.agent_pid()
        if pid is None:
            return None
        kinds, maps, cur = {}, [], None
        try:
            with open("/proc/%s/smaps" % pid, encoding="utf-8", errors="replace") as f:
                for line in f:
                    head = line.split()
                    if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                        lo, hi = (int(x, 16) for x in head[0].split("-"))
                        path = head[5] if len(head) > 5 else ""
                        cur = {"path": path, "size": (hi - lo) // 1024, "rss": 0, "perm": head[1]}
                        maps.append(cur)
                    elif head and head[0] == "Rss:" and cur is not None:
                        cur["rss"] = int(head[1])
        except OSError:
            return None
        # Wine gives each thread one mapping of nearly the same size (its stack and Wine's
        # own part, about 1 MB of which is resident whatever the stack's reservation): the
        # most common size of an anonymous mapping of 1-8 MB, when there are that many of
        # them, give or take 16 kB.
        sizes = {}
        for m in maps:
            if not m["path"] and 1024 <= m["size"] < 8192:
                sizes[m["size"]] = sizes.get(m["size"], 0) + 1
        try:
            threads = len(os.listdir("/proc/%s/task" % pid))
        except OSError:
            threads = 0
        thread_size = max(sizes, key=sizes.get) if sizes else None
        if thread_size is not None and sizes[thread_size] < threads // 2:
            thread_size = None
        for m in maps:
            p = m["path"]
            if re.search(r"libLLVM|/dri/|libGL|libvulkan|libdrm|libgallium|libz3|libglapi|wined3d|opengl32|dxgi", p):
                # What the inventory's video controller query loads under Wine.
                kind = "code and data of the graphics stack"
            elif p.endswith((".dll", ".exe", ".so", ".drv")) or ".so." in p:
                kind = "code and data of " + ("the program" if p.endswith("orvanta-agent.exe") else
                                              "Wine's DLLs" if "/wine/" in p or p.endswith((".dll", ".drv")) else
                                              "libraries")
            elif p.startswith("/"):
                kind = "other files (%s)" % os.path.basename(p)
            elif p:
                kind = p
            else:
                # Anonymous memory, by the size of the mapping: Wine gives each thread's
                # stack a mapping of its own, and large allocations their own mappings.
                kind = ("anonymous, threads (one mapping each)" if thread_size and abs(m["size"] - thread_size) <= 16 else
                        "anonymous, mappings of at least 8 MB" if m["size"] >= 8192 else
                        "anonymous, mappings of 1-8 MB" if m["size"] >= 1024 else "anonymous, smaller mappings")
            k = kinds.setdefault(kind, [0, 0])
            k[0] += m["rss"]
            k[1] += 1
        with open(os.path.join(self.out, "memory-%s.txt" % name), "w", encoding="utf-8") as f:
            f.write("resident kB  mappings  kind\n")
            for kind, (rss, n) in sorted(kinds.items(), key=lambda kv: -kv[1][0]):
                f.write("%11d  %8d  %s\n" % (rss, n, kind))
            f.write("\nthreads: %d\n" % threads)
            files = {}
            for m in maps:
                if m["path"].startswith("/"):
                    files[m["path"]] = files.get(m["path"], 0) + m["rss"]
            f.write("\nfiles mapped (resident kB, path):\n")
            for path, rss in sorted(files.items(), key=lambda kv: -kv[1]):
                f.write("%11d  %s\n" % (rss, path))
            f.write("\nlargest mappings (resident kB, size kB, permissions, path):\n")
            for m in sorted(maps, key=lambda m: -m["rss"])[:40]:
                f.write("%11d %10d %s %s\n" % (m["rss"], m["size"], m["perm"], m["path"]))
        top = sorted(kinds.items(), key=lambda kv: -kv[1][0])[:4]
        return ", ".join("%.0f MB %s" % (rss / 1024, kind) for kind, (rss, _) in top)

    def private_prefix(self):
        """The prefix's known folders as folders of its own (Wine links them to the home
        folder of the machine, where the file step must not write), and the stand-in at
        the PowerShell path."""
        user = os.path.join(self.env["WINEPREFIX"], "drive_c", "users", os.environ.get("USER", "root"))
        for name in ("Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"):
            path = os.path.join(user, name)
            if os.path.islink(path):
                os.unlink(path)
            os.makedirs(path, exist_ok=True)
        self.documents = os.path.join(user, "Documents")
        self.shell = None
        if self.args.shell and os.path.exists(self.args.shell):
            dst = os.path.join(self.env["WINEPREFIX"], "drive_c", "windows", "system32", "WindowsPowerShell", "v1.0")
            os.makedirs(dst, exist_ok=True)
            shutil.copy(self.args.shell, os.path.join(dst, "powershell.exe"))
            self.shell = SHELL_PATH
            self.say("demo: Wine has no PowerShell; a stand-in that runs Wine's cmd.exe is put at %s "
                     "in this demo's own Wine prefix" % SHELL_PATH)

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
            self.later.append(msg)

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
        self.private_prefix()
        self.start(["wine", "notepad"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        notepad = await self.wait_window("Notepad", 60)
        if not notepad:
            self.fail("Notepad on the screen", "no Notepad window within 60 s")
        # Below the session bar, which covers the top of the screen during the session.
        self.xdotool("windowmove", notepad[0], "4", "140")
        await asyncio.sleep(1)
        notepad = self.window("Notepad") or notepad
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
        pin = ["taskset", "-c", a.cpus] if a.cpus else []
        self.agent = self.start(pin + ["wine", a.agent], stdin=subprocess.DEVNULL, stdout=self.agent_out,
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
        self.memory_idle_kinds = self.memory_breakdown("idle")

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
        while True:
            stats = await self.dt.evaluate(VIDEO_STATS)
            if stats["bytes"] > 0 and "media" not in self.times:
                self.mark("media")
            if stats["frames"] >= 1:
                break
            if time.monotonic() > deadline:
                self.fail("video arrives", "no decoded frame 30 s after connecting")
            await asyncio.sleep(0.02)
        self.mark("frame")
        # Before the inventory's collection, which begins once the first frame is out.
        self.memory_first_frame = self.agent_memory()
        self.memory_breakdown("first-frame")
        self.first_frame_timeline()
        self.ok("video arrives", "offer->first frame %.2f s" % (self.times["frame"] - self.times["offer"]))
        # The frame rate while the screen changes: a person at the computer types into
        # Notepad (X input, 25 keys a second) while the frames are counted.
        notepad = self.window("Notepad")
        self.xdotool("mousemove", "--window", notepad[0], str(notepad[3] // 2), str(notepad[4] // 2), "click", "1")
        # The typist types for the measurement and a little longer, and ends by himself:
        # a typist killed in the middle of a key leaves that key held, and X repeats it.
        typed = ("de klant typt in Kladblok " * 40)[:int(25 * (a.fps_window + 2))]
        typist = subprocess.Popen(["xdotool", "type", "--delay", "40", typed],
                                  env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        await asyncio.sleep(1)
        start = await self.dt.evaluate(VIDEO_STATS)
        t = time.monotonic()
        await asyncio.sleep(a.fps_window)
        end = await self.dt.evaluate(VIDEO_STATS)
        secs = time.monotonic() - t
        self.memory_session = self.agent_memory()
        self.memory_session_kinds = self.memory_breakdown("session")
        await asyncio.get_running_loop().run_in_executor(None, typist.wait)
        self.fps = (end["frames"] - start["frames"]) / secs
        self.video = end
        self.ok("frames decoded", "%.1f fps over %.0f s while the user types in Notepad, %d frames in all, %d kB received, %dx%d" % (
            self.fps, secs, end["frames"], end["bytes"] // 1000, end["width"], end["height"]))
        # Wine may still be working through the keys X queued for it: Notepad has settled
        # when its text stays the same for a second.
        last, deadline = None, time.monotonic() + 30
        while time.monotonic() < deadline:
            text = (await self.probe("notepad"))["text"]
            if text == last:
                break
            last = text
            await asyncio.sleep(1)

        # Notepad emptied for the console's text (by another program, which reads it too).
        if (await self.probe("notepad-clear"))["text"] != "":
            self.fail("text typed into Notepad", "Notepad could not be emptied")
        await asyncio.sleep(1.5)

        # Typing into Notepad through the input channel: a click, the text, and a key
        # combination that selects the tail again and deletes it.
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
        keys = [{"k": "key", "code": "ShiftLeft", "d": True}]
        keys += [{"k": "key", "code": "ArrowLeft", "d": d} for _ in TYPED_TAIL for d in (True, False)]
        keys += [{"k": "key", "code": "ShiftLeft"}, {"k": "key", "code": "Delete", "d": True}, {"k": "key", "code": "Delete"}]
        for m in [{"k": "mm", "x": X, "y": Y}, {"k": "mb", "x": X, "y": Y, "b": "l", "d": True},
                  {"k": "mb", "x": X, "y": Y, "b": "l"}, {"k": "txt", "s": TYPED + TYPED_TAIL}] + keys:
            await self.dt.evaluate("window.chans.input.send(%s); true" % json.dumps(json.dumps(m)))
            await asyncio.sleep(0.2)
        self.say("console: clicked into Notepad, typed %r, selected %r again with Shift+Left and pressed Delete" % (
            TYPED + TYPED_TAIL, TYPED_TAIL))
        # Notepad's text, read back by another program, is what the console typed.
        deadline, text = time.monotonic() + 30, None
        while time.monotonic() < deadline:
            text = (await self.probe("notepad"))["text"]
            if text == TYPED:
                break
            await asyncio.sleep(0.5)
        self.typed_back = text
        if text != TYPED:
            self.fail("text typed into Notepad", "Notepad holds %r, the console typed %r" % (text, TYPED))
        self.say("user: Notepad holds %r (read back from its edit control)" % text)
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
        write_png(os.path.join(self.out, "screen-typed.png"), x_screenshot(self.env["DISPLAY"], (nx, ny, nw, nh)))
        if changed <= 50:
            self.fail("text typed into Notepad", "the frames show no change in Notepad (%d pixels)" % changed)
        self.ok("text typed into Notepad", "read back %r; %d pixels of Notepad changed in the received frames" % (
            text, changed))

        await self.picture_matches_screen()
        await self.dt.evaluate(CHANNELS_SETUP)
        await self.file_round_trip()
        await self.chat_both_ways()
        await self.terminal()
        await self.clipboard_both_ways()
        await self.drawing()
        await self.block_and_privacy()
        self.inventory()
        if a.short:
            await self.restart()
            return

        # "bye" ends the session.
        await self.dt.evaluate("window.chans.control.send(JSON.stringify({k: 'bye'})); true")
        self.mark("bye")
        self.say("console: bye")
        end = await self.session_end(20)
        if end is None:
            self.fail("bye ends the session", "no end from the program within 20 s")
        self.ok("bye ends the session", "program: %s %s" % (end["t"], json.dumps(end.get("d", {}), ensure_ascii=False)))

    def first_frame_timeline(self):
        """From "connected" to the first decoded frame: the console's view (polled every
        20 ms) and the program's own steps, from its line "[meting] eerste beeld", timed
        by the program from its own "connected"."""
        t = self.times
        lines = ["connected -> first frame %6.3f s  (console: first video bytes at %.3f s)" % (
            t["frame"] - t["connected"], t.get("media", t["frame"]) - t["connected"])]
        steps = None
        for _ in range(20):
            with open(os.path.join(self.out, "agent-stdout.txt"), "rb") as f:
                m = re.search(r"\[meting\] eerste beeld na (\d+) ms: ([^\r\n]*)", f.read().decode("utf-8", "replace"))
            if m:
                steps = m.group(2)
                break
            time.sleep(0.1)
        if steps:
            lines.append("  the program's steps   %s" % steps)
        self.first_frame_lines = lines
        for line in lines:
            self.say("timeline: " + line.strip())

    async def session_end(self, within):
        """The program's "end" (or its connection's close) once it came, or None."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            end = next((m for m in self.later if m.get("t") in ("end", "<closed>")), None)
            if end:
                return end
            await asyncio.sleep(0.1)
        return None

    async def until(self, expression, within, step=0.1):
        """Waits for a console expression to become true; its last value."""
        deadline = time.monotonic() + within
        while True:
            value = await self.dt.evaluate(expression)
            if value or time.monotonic() > deadline:
                return value
            await asyncio.sleep(step)

    async def picture_matches_screen(self):
        """The decoded picture is the screen: a grid of the console's frame against what X
        shows, taken while nothing moves (Notepad holds the typed text)."""
        step = 8
        await asyncio.sleep(1)
        await self.dt.evaluate(GRAB % json.dumps("now"))
        grid = await self.dt.evaluate(GRID % (json.dumps("now"), step))
        sw, sh = self.args.screen
        if (grid["w"], grid["h"]) != (sw, sh):
            self.fail("the picture is the screen", "frame %dx%d, screen %dx%d" % (grid["w"], grid["h"], sw, sh))
        rows = x_screenshot(self.env["DISPLAY"], (0, 0, sw, sh))
        write_png(os.path.join(self.out, "screen-x.png"), rows)
        px, close, total, diff = grid["px"], 0, 0, 0
        i = 0
        for y in range(0, sh, step):
            for x in range(0, sw, step):
                d = sum(abs(px[i + c] - rows[y][3 * x + c]) for c in range(3))
                diff += d
                close += d <= 48
                total += 1
                i += 3
        share = close / total
        if share < 0.9:
            self.fail("the picture is the screen", "only %.0f%% of %d points match the X screen" % (100 * share, total))
        self.ok("the picture is the screen", "%.1f%% of %d points of the decoded frame match the X screen "
                "(mean difference %.1f per channel)" % (100 * share, total, diff / total / 3))

    async def file_msg(self, kinds, ident, within):
        """The file channel's next answer to request ident of one of kinds (or "err")."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            for m in await self.dt.evaluate("window.fileIn.texts"):
                if m.get("id") == ident and (m.get("k") in kinds or m.get("k") == "err"):
                    return m
            await asyncio.sleep(0.1)
        return None

    async def file_round_trip(self):
        """A file goes up into a known folder and comes back with the same SHA-256."""
        step = "a file goes up and comes back with the same SHA-256"
        if "closed" in await self.dt.evaluate("window.log.file"):
            self.fail(step, "the program closed the file channel")
        send = "window.chans.file.send(%s); true"
        await self.dt.evaluate(send % json.dumps(json.dumps({"k": "ls", "id": 1})))
        roots = await self.file_msg({"dir"}, 1, 20)
        if not roots or roots["k"] != "dir":
            self.fail(step, "listing the roots: %s" % (json.dumps(roots) if roots else "no answer"))
        names = [e["n"] for e in roots.get("entries", [])]
        folder = next((e["p"] for e in roots.get("entries", []) if e["n"] == "Documenten"), None)
        self.say("console: roots %s" % ", ".join(names))
        if not folder:
            self.fail(step, "no Documenten among the roots")
        data = os.urandom(self.args.file_size)
        digest = hashlib.sha256(data).hexdigest()
        # The bytes go into the page first, so that the time is the channel's, as the
        # download's is (its bytes are taken from the page after its time).
        for o in range(0, len(data), 1 << 20):
            await self.dt.evaluate(UPLOAD_PART % json.dumps(base64.b64encode(data[o:o + (1 << 20)]).decode()))
        t = time.monotonic()
        await self.dt.evaluate(send % json.dumps(json.dumps({"k": "put", "id": 2, "path": folder, "name": "demo.bin",
                                                             "size": len(data)})))
        ready = await self.file_msg({"ready"}, 2, 20)
        if not ready or ready["k"] != "ready":
            self.fail(step, "put: %s" % (json.dumps(ready) if ready else "no answer"))
        t_ready = time.monotonic() - t
        pieces = await self.dt.evaluate(UPLOAD_SEND)
        t_sent = time.monotonic() - t
        await self.dt.evaluate(send % json.dumps(json.dumps({"k": "end", "id": 2})))
        done = await self.file_msg({"ok"}, 2, 60)
        if not done or done["k"] != "ok" or done.get("size") != len(data):
            self.fail(step, "upload: %s" % (json.dumps(done) if done else "no answer"))
        up = time.monotonic() - t
        path = folder.rstrip("\\") + "\\" + done["name"]
        on_disk = os.path.join(self.documents, done["name"])
        disk_ok = os.path.exists(on_disk) and hashlib.sha256(open(on_disk, "rb").read()).hexdigest() == digest
        self.say("console: put %d bytes in %d pieces as %s (ready after %.2f s, sent after %.2f s, ok after %.2f s)%s" % (
            len(data), pieces, path, t_ready, t_sent, up, "; the file in the prefix has the same SHA-256" if disk_ok else ""))
        t = time.monotonic()
        await self.dt.evaluate(send % json.dumps(json.dumps({"k": "get", "id": 3, "path": path})))
        end = await self.file_msg({"end"}, 3, 60)
        if not end or end["k"] != "end":
            self.fail(step, "get: %s" % (json.dumps(end) if end else "no answer"))
        down = time.monotonic() - t
        got = bytearray()
        total = await self.dt.evaluate("window.fileIn.bytes")
        for o in range(0, total, 1 << 20):
            got += base64.b64decode(await self.dt.evaluate(DOWNLOAD_PART % (o, 1 << 20)))
        back = hashlib.sha256(got).hexdigest()
        if back != digest or not disk_ok:
            self.fail(step, "sent %s, on disk %s, got back %s (%d bytes)" % (
                digest[:16], "the same" if disk_ok else "different", back[:16], len(got)))
        self.file_result = "%d kB up in %.2f s, back in %.2f s, SHA-256 %s... both ways" % (
            len(data) // 1000, up, down, digest[:16])
        self.ok(step, "%s, into %s" % (self.file_result, folder))

    async def chat_both_ways(self):
        """The console's line shows in the program's chat window (seen through X); the
        user's answer, typed there, arrives at the console."""
        step = "a chat line both ways"
        if "closed" in await self.dt.evaluate("window.log.chat"):
            self.fail(step, "the program closed the chat channel")
        await self.dt.evaluate("window.chans.chat.send(%s); true" % json.dumps(json.dumps({"k": "msg", "t": CHAT_IN})))
        self.say("console: chat %r" % CHAT_IN)
        caption = "Chat met " + OPERATOR
        w = await self.wait_window(caption, 20)
        if not w:
            self.fail(step, "no window \"%s\" on the X screen" % caption)
        wid, x, y, width, height = w
        await asyncio.sleep(0.5)
        rows = x_screenshot(self.env["DISPLAY"], (x, y, width, height))
        write_png(os.path.join(self.out, "chat-window.png"), rows)
        # The history (above the input line) holds text in its own colour, RGB 23,26,54.
        ink = sum(1 for r in rows[:height - 50] for i in range(0, len(r), 3)
                  if abs(r[i] - 23) + abs(r[i + 1] - 26) + abs(r[i + 2] - 54) < 60)
        if ink < 40:
            self.fail(step, "the chat window shows no text (%d pixels of its text colour)" % ink)
        self.say("user: sees \"%s\" at %d,%d with the line (%d pixels of text)" % (caption, x, y, ink))
        # The input line lies 10 px from the client area's left and bottom edges, 32 px high.
        # X input into Wine loses a key now and then, more often when typed quickly: a calm
        # typist, who types the line again when it went out wrong.
        for attempt in range(3):
            seen = len(await self.dt.evaluate("window.log.chat"))
            self.xdotool("mousemove", "--window", wid, "40", str(height - 26), "click", "1")
            self.xdotool("type", "--delay", "200", CHAT_OUT)
            self.xdotool("key", "Return")
            self.say("user: types %r in the chat window and presses Enter" % CHAT_OUT)
            if not await self.until("window.log.chat.length > %d" % seen, 20):
                self.fail(step, "the user's line did not arrive at the console")
            line = (await self.dt.evaluate("window.log.chat"))[seen]
            got = json.loads(line[5:]) if line.startswith("text:") else {}
            if got == {"k": "msg", "t": CHAT_OUT}:
                break
            self.say("console: the line arrived as %s (a key lost in the X input)" % line[5:])
        else:
            self.fail(step, "the user's line never arrived as typed")
        self.chat_result = "console to window and back"
        self.ok(step, "shown in the chat window, the answer arrived at the console")

    async def terminal(self):
        """A command in the shell, its output, and its exit code."""
        step = "a terminal command's output"
        if not self.shell:
            self.skipped(step, "Wine has no PowerShell and no stand-in was given")
            return
        if "closed" in await self.dt.evaluate("window.log.term"):
            self.fail(step, "the program closed the terminal channel")
        term = "window.chans.term.send(%s); true"
        await self.dt.evaluate(term % json.dumps(json.dumps({"k": "open", "cols": 100, "rows": 30})))
        if not await self.until("window.log.term.some(m => m.includes('\"k\":\"ready\"') || m.includes('\"k\":\"err\"'))", 30):
            self.fail(step, "no answer to \"open\"")
        ready = json.loads([m for m in await self.dt.evaluate("window.log.term") if m.startswith("text:")][0][5:])
        if ready.get("k") != "ready":
            self.fail(step, "open: %s" % json.dumps(ready))
        self.say("console: shell %s for user %s" % (ready.get("shell"), ready.get("user")))
        await self.dt.evaluate("window.chans.term.send(new TextEncoder().encode(%s)); true" % json.dumps(SHELL_CMD))
        deadline, text = time.monotonic() + 30, ""
        while time.monotonic() < deadline:
            text = ANSI.sub("", await self.dt.evaluate("window.termOut"))
            if SHELL_ANSWER.search(text):
                break
            await asyncio.sleep(0.2)
        with open(os.path.join(self.out, "terminal.txt"), "w", encoding="utf-8") as f:
            f.write(text)
        answer = SHELL_ANSWER.search(text)
        if not answer:
            self.fail(step, "no answer to %r in: %r" % (SHELL_CMD.strip(), text[-300:]))
        self.say("console: typed %r, the shell answered %r" % (SHELL_CMD.strip(), answer.group(0)))
        await self.dt.evaluate("window.chans.term.send(new TextEncoder().encode('exit 3\\r')); true")
        if not await self.until("window.log.term.some(m => m.includes('\"k\":\"exit\"'))", 30):
            self.fail(step, "no \"exit\" after the shell's exit command")
        exit_msg = next(m for m in await self.dt.evaluate("window.log.term") if '"k":"exit"' in m)
        if json.loads(exit_msg[5:]).get("code") != 3:
            self.fail(step, "the shell's exit code: %s" % exit_msg)
        self.term_result = "%r, exit code 3 (stand-in shell)" % answer.group(0)
        self.ok(step, "%s, then \"exit 3\" ended it with code 3" % answer.group(0))

    async def control(self, msg):
        await self.dt.evaluate("window.chans.control.send(%s); true" % json.dumps(json.dumps(msg)))

    async def control_reply(self, kind, since, within, on=None):
        """The first control message of kind after the first since ones (with "on" as
        given, absent counting as false)."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            for line in await self.dt.evaluate("window.log.control.slice(%d)" % since):
                m = json.loads(line[5:]) if line.startswith("text:") else {}
                if m.get("k") == kind and (on is None or bool(m.get("on", False)) == on):
                    return m
            await asyncio.sleep(0.1)
        return None

    async def control_count(self):
        return await self.dt.evaluate("window.log.control.length")

    def screen_rows(self):
        return x_screenshot(self.env["DISPLAY"], (0, 0) + tuple(self.args.screen))

    @staticmethod
    def share(rows, test, step=4):
        hit = total = 0
        for y in range(0, len(rows), step):
            r = rows[y]
            for i in range(0, len(r), 3 * step):
                total += 1
                hit += test(r[i], r[i + 1], r[i + 2])
        return hit / total

    async def clipboard_both_ways(self):
        """Text and a picture that another program copies reach the console; the
        console's text and picture can be pasted by another program."""
        step = "the clipboard both ways with another program"
        if "closed" in await self.dt.evaluate("window.log.clip"):
            self.fail(step, "the program closed the clipboard channel")
        # Another program copies: text, then a picture; the console receives each.
        results = []
        for kind, args in (("text/plain", ["put-text", CLIP_LOCAL]), ("image/png", ["put-dib", "40", "30", "3366CC"])):
            seen = await self.dt.evaluate("window.clipIn.texts.length")
            await self.probe(*args)
            ended = await self.until("window.clipIn.texts.slice(%d).some(m => m.k === 'end')" % seen, 20)
            msgs = (await self.dt.evaluate("window.clipIn.texts"))[seen:]
            begin = next((m for m in msgs if m.get("k") == "begin"), None)
            if not ended or not begin or begin.get("mime") != kind:
                self.fail(step, "another program's %s did not reach the console: %s" % (kind, json.dumps(msgs)))
            parts = await self.dt.evaluate("window.clipIn.parts.splice(0)")
            data = b"".join(bytes(p) for p in parts)
            if len(data) != begin["size"]:
                self.fail(step, "%s: %d bytes announced, %d arrived" % (kind, begin["size"], len(data)))
            if kind == "text/plain":
                if data.decode("utf-8") != CLIP_LOCAL:
                    self.fail(step, "the console got %r for %r" % (data, CLIP_LOCAL))
                results.append("%r" % CLIP_LOCAL)
            else:
                w, h, rgba = png_decode(data)
                if (w, h) != (40, 30) or any(rgba[4 * i:4 * i + 3] != b"\x33\x66\xcc" for i in (0, w - 1, w * h - 1)):
                    self.fail(step, "the console got a %dx%d picture of another colour" % (w, h))
                results.append("a 40x30 picture (PNG, %d bytes)" % len(data))
        self.say("console: received %s copied by another program" % " and ".join(results))
        # The console's text and picture, pasted by another program.
        picture = png_encode(24, 16, b"\xcc\x33\x66\xff" * 24 * 16)
        for n, (mime, data) in enumerate((("text/plain", CLIP_CONSOLE.encode("utf-8")), ("image/png", picture)), 1):
            seen = await self.dt.evaluate("window.clipIn.texts.length")
            clip = "window.chans.clip.send(%s); true"
            await self.dt.evaluate(clip % json.dumps(json.dumps({"k": "begin", "id": n, "mime": mime, "size": len(data)})))
            await self.dt.evaluate("window.chans.clip.send(Uint8Array.from(atob(%s), c => c.charCodeAt(0))); true" %
                                   json.dumps(base64.b64encode(data).decode()))
            await self.dt.evaluate(clip % json.dumps(json.dumps({"k": "end", "id": n})))
            if not await self.until("window.clipIn.texts.slice(%d).some(m => m.id === %d)" % (seen, n), 20):
                self.fail(step, "no answer to the console's %s" % mime)
            answer = next(m for m in (await self.dt.evaluate("window.clipIn.texts"))[seen:] if m.get("id") == n)
            if answer.get("k") != "ack":
                self.fail(step, "the console's %s: %s" % (mime, json.dumps(answer)))
            pasted = await self.probe("clip")
            self.say("another program: the clipboard holds formats %s" % pasted["formats"])
            if mime == "text/plain" and pasted["text"] != CLIP_CONSOLE:
                self.fail(step, "another program pastes %r, the console sent %r" % (pasted["text"], CLIP_CONSOLE))
            if mime == "image/png":
                d = pasted["dib"] or {}
                if (d.get("w"), abs(d.get("h", 0)), d.get("pixel")) != (24, 16, "CC3366"):
                    self.fail(step, "another program pastes the picture as %s" % json.dumps(d))
        self.clip_result = "another program's text and picture to the console, the console's to another program"
        self.ok(step, "%s; %r and a 24x16 picture pasted by another program" % (" and ".join(results), CLIP_CONSOLE))

    async def drawing(self):
        """The console's stroke shows on the X screen over the monitor, and fades."""
        step = "the console's drawing on the screen, faded after 8 s"
        if "closed" in await self.dt.evaluate("window.log.draw"):
            self.fail(step, "the program closed the drawing channel")
        sw, sh = self.args.screen
        red = lambda r, g, b: abs(r - 230) + abs(g - 30) + abs(b - 40) < 60  # noqa: E731 - colour 0
        box = (sw // 4, sh // 3, sw // 2, 40)
        x0, x1, y = box[0] + 10, box[0] + box[2] - 10, box[1] + 20
        before = self.share(x_screenshot(self.env["DISPLAY"], box), red, 1)
        pts = [x0 * 65535 // (sw - 1), y * 65535 // (sh - 1), x1 * 65535 // (sw - 1), y * 65535 // (sh - 1)]
        await self.dt.evaluate("window.chans.draw.send(%s); true" % json.dumps(json.dumps({"k": "line", "pts": pts, "c": 0})))
        drawn, t = 0, time.monotonic()
        while time.monotonic() - t < 5 and drawn < 0.02:
            await asyncio.sleep(0.3)
            drawn = self.share(x_screenshot(self.env["DISPLAY"], box), red, 1) - before
        write_png(os.path.join(self.out, "drawing-x.png"), self.screen_rows())
        if drawn < 0.02:
            self.fail(step, "no stroke of the pen's colour on the X screen (%.1f%% of the box)" % (100 * drawn))
        left = drawn
        while time.monotonic() - t < 15 and left > 0.005:
            await asyncio.sleep(0.5)
            left = self.share(x_screenshot(self.env["DISPLAY"], box), red, 1) - before
        if left > 0.005:
            # Noted, and the session goes on: the steps after this one still run.
            mapped = bool(self.xdotool("search", "--onlyvisible", "--name", "Orvanta aanwijzen"))
            detail = "the stroke is still there after 15 s (%.1f%% of the box; the overlay window is %s on X)" % (
                100 * left, "still mapped" if mapped else "unmapped")
            self.results.append((step, False, detail))
            self.say("FAIL  %s: %s" % (step, detail))
            return
        self.draw_result = "a stroke over %.0f%% of its box on the X screen, gone %.1f s after it was drawn" % (
            100 * drawn, time.monotonic() - t)
        self.ok(step, self.draw_result)

    async def block_and_privacy(self):
        """Block: X input does not reach Notepad; a local Esc ends it and the console is
        told. Privacy: the black screen over the monitor on the X screen, hidden by Esc."""
        step = "block: the user's input does not arrive; a local Esc ends it"
        notepad = self.window("Notepad")
        start = (await self.probe("notepad"))["text"]
        n = await self.control_count()
        await self.control({"k": "block", "on": True})
        if not await self.control_reply("block", n, 10, True):
            self.fail(step, "the program did not report blocking")
        self.xdotool("mousemove", "--window", notepad[0], str(notepad[3] // 2), str(notepad[4] // 2), "click", "1")
        self.xdotool("type", "--delay", "100", "geblokkeerd")
        await asyncio.sleep(2)
        during = (await self.probe("notepad"))["text"]
        if during != start:
            self.fail(step, "the user's keys arrived while blocked: %r" % during[len(start):])
        n = await self.control_count()
        self.xdotool("key", "Escape")
        if not await self.control_reply("block", n, 10, False):
            self.fail(step, "no end of blocking after a local Esc")
        self.ok(step, "Notepad unchanged while blocked; Esc ended it and the console was told")

        step = "privacy: the black screen over the monitor; Esc hides it"
        black = lambda r, g, b: r + g + b < 30  # noqa: E731
        n = await self.control_count()
        await self.control({"k": "privacy", "on": True})
        if not await self.control_reply("privacy", n, 10, True):
            reply = await self.control_reply("privacy", n, 1)
            self.fail(step, "the program did not show it: %s" % json.dumps(reply))
        await asyncio.sleep(1)
        rows = self.screen_rows()
        write_png(os.path.join(self.out, "privacy-x.png"), rows)
        dark = self.share(rows, black)
        if dark < 0.9:
            self.fail(step, "only %.0f%% of the X screen is black" % (100 * dark))
        n = await self.control_count()
        self.xdotool("key", "Escape")
        if not await self.control_reply("privacy", n, 10, False):
            self.fail(step, "no end of the privacy screen after a local Esc")
        await asyncio.sleep(1)
        after = self.share(self.screen_rows(), black)
        if after > 0.5:
            self.fail(step, "the X screen is still %.0f%% black after Esc" % (100 * after))
        # On again, for the end of the session to take it away.
        n = await self.control_count()
        await self.control({"k": "privacy", "on": True})
        if not await self.control_reply("privacy", n, 10, True):
            self.fail(step, "the program did not show it a second time")
        self.privacy_result = "%.0f%% of the X screen black with the text, %.0f%% after Esc" % (100 * dark, 100 * after)
        self.ok(step, self.privacy_result + " (through the test seam for the version check and the affinity)")

    def inventory(self):
        """The inventory the program sent decodes strictly: all parts, one gzip member,
        UTF-8 JSON without duplicate keys, exactly the record's members."""
        step = "the inventory arrives and decodes strictly"
        msgs = [m for m in self.later if m.get("t") == "inventory"]
        if not msgs:
            self.fail(step, "no inventory message")
        d0 = msgs[0]["d"]
        parts = sorted((m["d"] for m in msgs if m["d"]["id"] == d0["id"]), key=lambda d: d["part"])
        if [d["part"] for d in parts] != list(range(d0["parts"])) or any(d["parts"] != d0["parts"] for d in parts):
            self.fail(step, "parts %s of %d" % ([d["part"] for d in parts], d0["parts"]))
        stream = b"".join(b64d(d["data"]) for d in parts)
        z = zlib.decompressobj(16 + zlib.MAX_WBITS)
        raw = z.decompress(stream) + z.flush()
        if not z.eof or z.unused_data:
            self.fail(step, "not exactly one gzip member")

        def no_duplicates(pairs):
            keys = [k for k, _ in pairs]
            if len(keys) != len(set(keys)):
                raise ValueError("duplicate key")
            return dict(pairs)
        inv = json.loads(raw.decode("utf-8"), object_pairs_hook=no_duplicates)
        members = {"machine_id", "os", "computer", "disks", "volumes", "users", "logged_on", "adapters", "wifi",
                   "security", "health", "software", "errors"}
        if set(inv) != members:
            self.fail(step, "members %s" % sorted(set(inv) ^ members))
        with open(os.path.join(self.out, "inventory.json"), "w", encoding="utf-8") as f:
            json.dump(inv, f, ensure_ascii=False, indent=1)
        errors = inv.get("errors") or []
        self.say("inventory: %s %s on %s; errors: %s" % (inv["os"].get("name"), inv["os"].get("version"),
                                                        inv["computer"].get("name"), "; ".join(errors) or "none"))
        self.inventory_result = "%d part(s), %d bytes of JSON, %d error line(s) from Wine" % (len(parts), len(raw), len(errors))
        self.ok(step, self.inventory_result)

    async def restart(self):
        """The console's restart: the RunOnce entry and the ExitWindowsEx call (made
        through the test seam into a file), the session ended, the privacy screen gone."""
        step = "restart: the RunOnce entry and the ExitWindowsEx call (test seam)"
        n = await self.control_count()
        await self.control({"k": "restart", "mode": "normal"})
        reply = await self.control_reply("restarting", n, 20) or await self.control_reply("restart_failed", n, 1)
        if not reply or reply.get("k") != "restarting":
            self.fail(step, "the program answered %s" % json.dumps(reply))
        call_file = os.path.join(self.seams, "ExitWindowsEx.txt")
        call = open(call_file, encoding="ascii").read().strip() if os.path.exists(call_file) else ""
        reg = subprocess.run(["wine", "reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                              "/v", "Orvanta"], env=self.env, capture_output=True).stdout.decode("utf-8", "replace")
        entry = next((l.strip() for l in reg.splitlines() if "Orvanta" in l and "REG_SZ" in l), "")
        if not call or "orvanta-agent.exe" not in entry:
            self.fail(step, "ExitWindowsEx %r, RunOnce %r" % (call, entry))
        end = await self.session_end(20)
        if end is None:
            self.fail(step, "the session did not end")
        # Wine's desktop is black too: Notepad's window is what the screen hid.
        _, nx, ny, nw, nh = self.window("Notepad")
        dark, deadline = 1, time.monotonic() + 15
        while dark > 0.5 and time.monotonic() < deadline:
            await asyncio.sleep(0.5)
            dark = self.share(x_screenshot(self.env["DISPLAY"], (nx, ny, nw, nh)), lambda r, g, b: r + g + b < 30)
        write_png(os.path.join(self.out, "screen-after-end-x.png"), self.screen_rows())
        if dark > 0.5:
            self.fail(step, "the privacy screen stayed 15 s after the session (Notepad %.0f%% black)" % (100 * dark))
        self.ok(step, "%s; RunOnce %s; the session ended (%s), the privacy screen with it" % (call, entry, end["t"]))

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
            lines.append("program memory (RSS)    %6.1f MB idle, %s at the first frame, %s during the session" % (
                self.memory_idle,
                "%.1f MB" % self.memory_first_frame if getattr(self, "memory_first_frame", None) else "?",
                "%.1f MB" % self.memory_session if getattr(self, "memory_session", None) else "?"))
        if getattr(self, "private", None) and all(self.private):
            lines.append("  private, threads       %s" % ", ".join(
                "%.1f MB with %d threads %s" % (mb, n, when)
                for (mb, n), when in zip(self.private, ("idle", "at the first frame", "during the session"))))
        for label, attr in (("  idle", "memory_idle_kinds"), ("  in the session", "memory_session_kinds")):
            if getattr(self, attr, None):
                lines.append("%-23s %s" % (label, getattr(self, attr)))
        for line in getattr(self, "first_frame_lines", []):
            lines.append(line)
        try:
            with open(os.path.join(self.out, "agent-stdout.txt"), "rb") as f:
                m = re.search(r"\[meting\] sessie: ([^\r\n]*)", f.read().decode("utf-8", "replace"))
            if m:
                lines.append("the program's summary   %s" % m.group(1))
        except OSError:
            pass
        if getattr(self, "typed_back", None) is not None:
            lines.append("typed text read back    %r" % self.typed_back)
        for label, attr in (("file", "file_result"), ("chat", "chat_result"), ("terminal", "term_result"),
                            ("clipboard", "clip_result"), ("drawing", "draw_result"), ("privacy", "privacy_result"),
                            ("inventory", "inventory_result")):
            if getattr(self, attr, None):
                lines.append("%-23s %s" % (label, getattr(self, attr)))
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
    parser.add_argument("--shell", help="the stand-in for PowerShell (Wine has none) for the terminal step")
    parser.add_argument("--probe", required=True, help="the other program on the desktop (tests/e2e/desktop_probe.cpp)")
    parser.add_argument("--short", action="store_true", help="the shorter scenario of the test")
    parser.add_argument("--screen", default="1024x768", help="the X screen's size, WxH")
    parser.add_argument("--cpus", help="pins the program (and the Wine processes it starts) to these CPUs, "
                        "as taskset -c takes them, e.g. 0,1")
    args = parser.parse_args()
    args.screen = tuple(int(v) for v in args.screen.split("x"))
    args.fps_window = 3.0 if args.short else 10.0
    args.file_size = (256 if args.short else 1024) * 1024
    if not os.environ.get("OV_IN_NETNS"):
        print("demo_console.py runs inside scripts/netns-run (and a private mount namespace)", file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    demo = Demo(args)
    failed = None
    try:
        # The short demo runs in the Windows test suite beside the other tests: beside four
        # busy loops on 8 cores it took about 185 s, a minute of that making its own Wine
        # prefix, so it is given room for a 2-core machine that is busy as well.
        await asyncio.wait_for(demo.run(), 420 if args.short else 300)
    except StepFailed as e:
        failed = str(e)
    except asyncio.TimeoutError:
        failed = "the whole demo did not finish in time"
        demo.say("FAIL  " + failed)
    except Exception as e:  # noqa: BLE001 - any fault is the demo's failure, named
        failed = "unexpected error: %r" % e
        demo.say("FAIL  " + failed)
    if failed is None:
        failed = next((step for step, ok, _ in demo.results if ok is False), None)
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
