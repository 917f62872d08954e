"""Shared pieces of the interop scripts: a private network namespace, aiortc bound to
loopback, and the line protocol of rtc_answerer."""

import asyncio
import os
import subprocess
import sys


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


class Answerer:
    """rtc_answerer as a child process, with its output lines split into events."""

    def __init__(self, path):
        self.path = path
        self.log = []
        self.changed = asyncio.Condition()
        self.ended = False

    async def start(self):
        cmd = [self.path]
        env = None
        self.prefix = None
        if self.path.endswith(".exe"):  # the Windows build, under Wine
            cmd = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-run")] + cmd
            env = dict(os.environ, WINEPREFIX=self._private_prefix())
        self.proc = await asyncio.create_subprocess_exec(
            *cmd, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=env)
        asyncio.ensure_future(self._read())

    def _private_prefix(self):
        """Wine creates sockets in its wineserver, so the answerer needs a wineserver of
        its own started inside this namespace: a prefix of its own gives it one. The copy
        links the files of the shared prefix and copies only the registry, which Wine
        rewrites."""
        import shutil
        import tempfile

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
        if self.prefix:
            import shutil

            env = dict(os.environ, WINEPREFIX=os.path.join(self.prefix, "prefix"))
            subprocess.run(["wineserver", "-k"], env=env, check=False)
            shutil.rmtree(self.prefix, ignore_errors=True)
        return self.proc.returncode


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

    async def finish(self, answerer, name):
        rc = await answerer.stop()
        self(rc == 0, "answerer exit code %s" % rc)
        if self.failures:
            print("\n".join(answerer.log[-40:]), file=sys.stderr)
            return 1
        print(name + ": all checks passed")
        return 0
