"""Shared pieces of the interop scripts: a private network namespace, aiortc bound to
loopback, and the line protocol of rtc_answerer."""

import asyncio
import contextlib
import os
import random
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import traceback


def ensure_private_netns(lan=False):
    """Re-runs this script inside a new network namespace (loopback brought up) unless it
    already runs in one made by a test. With lan, the namespace also gets a veth pair
    (10.77.1.1/24 and 10.77.1.2/24, both ends inside), for peers that do not gather on
    loopback. Exits 77 (skipped)
    when no namespace can be made."""
    if os.environ.get("OV_IN_NETNS"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
        if lan and os.environ.get("OV_OWN_NETNS"):
            for cmd in (["ip", "link", "add", "ovlan0", "type", "veth", "peer", "name", "ovlan1"],
                        ["ip", "addr", "add", "10.77.1.1/24", "dev", "ovlan0"],
                        ["ip", "addr", "add", "10.77.1.2/24", "dev", "ovlan1"],
                        ["ip", "link", "set", "ovlan0", "up"],
                        ["ip", "link", "set", "ovlan1", "up"]):
                subprocess.run(cmd, check=True)
        return
    env = dict(os.environ, OV_IN_NETNS="1", OV_OWN_NETNS="1")
    try:
        rc = subprocess.call(["unshare", "-n", sys.executable] + sys.argv, env=env)
    except OSError:
        sys.exit(77)
    sys.exit(rc)


def aiortc_on_loopback():
    """aiortc gathers host candidates on 127.0.0.1 only."""
    import aioice.ice

    aioice.ice.get_host_addresses = lambda *args, **kwargs: ["127.0.0.1"]


def aiortc_relay_only():
    """aiortc has no ICE transport policy. Without host addresses it opens no host socket,
    so its relay candidate is the only one it offers and checks from (its ICE library's own
    relay policy still checks from the host sockets it opens)."""
    import aioice.ice

    aioice.ice.get_host_addresses = lambda *args, **kwargs: []


def relay_candidates_only(sdp):
    """The SDP without its candidate lines for anything but relay candidates."""
    lines = sdp.split("\r\n")
    return "\r\n".join(l for l in lines if not l.startswith("a=candidate:") or " typ relay" in l)


class Coturn:
    """coturn as the TURN server of a relay scenario: UDP only, on loopback inside the
    test's network namespace, one long-term user whose credential is made for the run (and
    kept in a private configuration file, out of the process list)."""

    USER = "ov"
    REALM = "orvanta.test"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ov-turn-")
        self.credential = secrets.token_hex(16)
        self.proc = None
        self.port = None

    @property
    def url(self):
        return "turn:127.0.0.1:%d?transport=udp" % self.port

    def relay_only_options(self):
        """The answerer's options for relay candidates only, through this server."""
        return (["--ice-url", self.url, "--ice-username", self.USER, "--relay-only"],
                {"OV_ICE_CREDENTIAL": self.credential})

    async def start(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(self.dir, "turnserver.conf")
        with open(os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("user=%s:%s\n" % (self.USER, self.credential))
        # Relay ports of their own, so that scenarios running at the same time rarely meet.
        low = random.randrange(40000, 48000, 200)
        self.log_path = os.path.join(self.dir, "turn.log")
        self.proc = await asyncio.create_subprocess_exec(
            "turnserver", "-c", conf, "--no-tls", "--no-dtls", "--no-cli", "--listening-ip=127.0.0.1",
            "--relay-ip=127.0.0.1", "--listening-port=%d" % self.port, "--min-port=%d" % low,
            "--max-port=%d" % (low + 199), "--lt-cred-mech", "--realm=" + self.REALM, "--allow-loopback-peers",
            "--userdb=" + os.path.join(self.dir, "turndb"), "--pidfile=" + os.path.join(self.dir, "turn.pid"),
            "--log-file=" + self.log_path, "--simple-log", "--no-stdout-log",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.DEVNULL)
        await self._wait_ready()

    async def _wait_ready(self):
        """Until the server answers a STUN Binding request."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            request = bytes.fromhex("000100002112a442") + secrets.token_bytes(12)
            for _ in range(100):
                if self.proc.returncode is not None:
                    break
                s.sendto(request, ("127.0.0.1", self.port))
                await asyncio.sleep(0.05)
                try:
                    if s.recv(1500)[8:20] == request[8:20]:
                        return
                except OSError:
                    pass
        raise RuntimeError("turnserver (coturn) did not start:\n" + self.log_tail())

    def log_tail(self, lines=30):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            self.proc.terminate()
            try:
                await asyncio.wait_for(self.proc.wait(), 10)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@contextlib.asynccontextmanager
async def relay_set_up(relay):
    """The network set-up of a scenario: with relay, a running coturn (shown in the output
    when the scenario fails) and the answerer's options for relay only through it; without,
    none and no options."""
    if not relay:
        yield None, ([], {})
        return
    turn = Coturn()
    try:
        await turn.start()
        yield turn, turn.relay_only_options()
    except Exception:
        print("coturn:\n" + turn.log_tail(), file=sys.stderr)
        raise
    finally:
        await turn.stop()


class Answerer:
    """rtc_answerer as a child process, with its output lines split into events. options
    are its command-line options and environment additions, as relay_set_up gives them."""

    def __init__(self, path, options=([], {})):
        self.path = path
        self.args, self.env = options
        self.log = []
        self.changed = asyncio.Condition()
        self.ended = False

    async def start(self):
        cmd = [self.path] + list(self.args)
        env = dict(os.environ, **self.env) if self.env else None
        self.prefix = None
        if self.path.endswith(".exe"):  # the Windows build, under Wine
            cmd = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-run")] + cmd
            env = dict(os.environ, WINEPREFIX=self._private_prefix(), **self.env)
        self.proc = await asyncio.create_subprocess_exec(
            *cmd, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=env, limit=1 << 24)
        asyncio.ensure_future(self._read())

    def _private_prefix(self):
        """Wine creates sockets in its wineserver, so the answerer needs a wineserver of
        its own started inside this namespace: a prefix of its own gives it one. The copy
        links the files of the shared prefix and copies only the registry, which Wine
        rewrites."""
        base = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.cache/orvanta/wineprefix")
        self.prefix = tempfile.mkdtemp(prefix="ov-wine-")
        prefix = os.path.join(self.prefix, "prefix")
        subprocess.run(["cp", "-al", base, prefix], check=True)
        for name in os.listdir(prefix):
            if name.endswith(".reg"):
                path = os.path.join(prefix, name)
                os.unlink(path)
                shutil.copy2(os.path.join(base, name), path)
        return prefix
        asyncio.ensure_future(self._read())

    async def _read(self):
        while True:
            raw = await self.proc.stdout.readline()
            async with self.changed:
                if not raw:
                    self.ended = True
                else:
                    line = raw.decode().rstrip("\r\n")  # the Windows build writes CRLF
                    self.log.append(line)
                    if line.startswith("error "):
                        print("answerer error:", bytes.fromhex(line[6:]).decode(), file=sys.stderr)
                self.changed.notify_all()
            if not raw:
                return

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())

    async def expect_at(self, predicate, start=0, timeout=20.0):
        """Waits for the first output line at or after index start that satisfies
        predicate; returns its index and the line."""
        async def wait():
            async with self.changed:
                i = start
                while True:
                    while i < len(self.log):
                        if predicate(self.log[i]):
                            return i, self.log[i]
                        i += 1
                    if self.ended:
                        raise RuntimeError("rtc_answerer ended")
                    await self.changed.wait()
        return await asyncio.wait_for(wait(), timeout)

    async def candidates(self, start=0):
        """Yields the local candidates that the answerer reports from its line `start` on, as
        (candidate, mid, index, ufrag), until it reports their end."""
        at = start
        while True:
            at, line = await self.expect_at(lambda l: l.startswith("candidate"), at, timeout=60)
            at += 1
            if line == "candidate-end":
                return
            _, text, mid, index, ufrag = line.split(" ")
            yield unhexed(text), mid, int(index), ufrag

    async def expect(self, predicate, timeout=20.0):
        return (await self.expect_at(predicate, 0, timeout))[1]

    async def stop(self):
        try:
            self.send("quit")
            await asyncio.wait_for(self.proc.wait(), 10)
        except Exception as e:
            print("answerer did not stop:", repr(e), file=sys.stderr)
            self.proc.kill()
            await self.proc.wait()
        self._end_prefix()
        return self.proc.returncode

    async def abort(self):
        """Ends the answerer at once after a failed scenario. Under Wine, its processes and
        its wineserver hold the test's output open, so an answerer left running turned a
        failed check into the test's time limit, minutes later, with no failure shown."""
        proc = getattr(self, "proc", None)
        if proc and proc.returncode is None:
            proc.kill()
            await proc.wait()
        self._end_prefix()

    def _end_prefix(self):
        if self.prefix:
            env = dict(os.environ, WINEPREFIX=os.path.join(self.prefix, "prefix"))
            subprocess.run(["wineserver", "-k"], env=env, check=False)
            shutil.rmtree(self.prefix, ignore_errors=True)
            self.prefix = None


def run_script(scenario):
    """Runs a script's scenario and exits with its result. A scenario that raised exits at
    once: aiortc's decoder thread waits for the close of a connection that a failed scenario
    never reached, and kept the process, and so the test, alive until its time limit."""
    try:
        rc = asyncio.run(scenario)
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    sys.exit(rc)


def hexed(text):
    return text.encode().hex()


def unhexed(text):
    return bytes.fromhex(text).decode()


class Checks:
    """Collects failed checks; the script's result is 0 only when none failed."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        if not cond:
            self.failures.append(what)
            print("FAIL:", what, file=sys.stderr)

    async def connected_pair(self, answerer, fingerprint, relay):
        """Waits for the answerer to connect, checks the console's certificate and, when
        relay, that the selected pair runs through the relay at both ends over UDP.
        Returns the answerer's pair line, split into its fields."""
        await answerer.expect(lambda l: l == "state connected", timeout=30)
        cert = await answerer.expect(lambda l: l.startswith("cert "))
        self(cert.split(" ")[1] == fingerprint, "remote certificate matches the offer's fingerprint")
        pair = (await answerer.expect(lambda l: l.startswith("pair "))).split(" ")
        if relay:
            self(pair[2] == "1" and pair[3] == "relay" and pair[4] == "relay" and pair[5] == "11" and pair[6] == "udp",
                 "selected relay pair in the statistics: " + " ".join(pair))
        return pair

    async def finish(self, answerer, name):
        rc = await answerer.stop()
        self(rc == 0, "answerer exit code %s" % rc)
        if self.failures:
            print("\n".join(answerer.log[-40:]), file=sys.stderr)
            return 1
        print(name + ": all checks passed")
        return 0


def collect_frames(pc):
    """Keeps every video frame that aiortc decodes from the answerer's track in the
    returned list."""
    frames = []

    @pc.on("track")
    def on_track(track):
        async def consume():
            try:
                while True:
                    frames.append(await track.recv())
            except Exception:
                pass

        asyncio.ensure_future(consume())

    return frames
