#!/usr/bin/python3
"""Memory of the agent's session: session_answerer (the session over our stack on the
synthetic screen, one monitor of --screen WxH, moving) driven by an aiortc console on
loopback inside a private network namespace, as the interop tests drive it.

Reports the process's memory idle (the run made, no session yet), at the first decoded
frame, in the session (sampled every 0.2 s for --seconds after the first frame), and
after the session (the console gone, the process waiting for the next one):
resident (RSS: now, peak as the kernel's high-water mark), private (pages of no other
process: Private_Clean + Private_Dirty), anonymous resident, and threads; then where the
session's resident memory lies, by kind of mapping, and how many threads of each name.

With the Windows build's session_answerer.exe the answerer runs under Wine (its Wine
process is measured; a prefix of its own, as the interop tests make it), on the same
synthetic screen: the program's own capture, the WMI inventory and its window are not
in it (the demo's summary has those).

  bench/memory/session_memory.py build/linux-release/tests/rtc_interop/session_answerer \\
      [--screen 1920x1080] [--seconds 20] [--out FILE]

Memory is reported, never checked: the exit code says only whether the session ran."""

import argparse
import asyncio
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "rtc_interop"))

from console_common import Answerer, Checks, aiortc_on_loopback, collect_frames, ensure_private_netns  # noqa: E402
from session_checks import offer_and_answer  # noqa: E402
from session_console import Link, feed_candidates  # noqa: E402


def answerer_pid(answerer):
    """The measured process: the answerer itself, or under Wine the largest resident
    process that names it (Wine's loader and wineserver name it too)."""
    if not answerer.path.endswith(".exe"):
        return answerer.proc.pid
    name = os.path.basename(answerer.path).encode()
    best, best_pid = -1, None
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if name not in f.read().split(b"\0")[0]:  # the program, not a process given its path
                    continue
            kb = status(int(pid)).get("VmRSS", 0)
        except OSError:
            continue
        if kb > best:
            best, best_pid = kb, int(pid)
    return best_pid


def status(pid):
    """The kB fields and the thread count of /proc/PID/status."""
    out = {}
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields = value.split()
            if key == "Threads" or (len(fields) == 2 and fields[1] == "kB"):
                out[key] = int(fields[0])
    return out


class Measured:
    """The measured process, looked for again when the one found has gone (under Wine a
    short-lived process of the start can name the program too)."""

    def __init__(self, answerer):
        self.answerer = answerer
        self.pid = answerer_pid(answerer)

    def __call__(self, look):
        try:
            return look(self.pid)
        except (OSError, TypeError):
            self.pid = answerer_pid(self.answerer)
            return look(self.pid)


def sample(pid):
    """One look at the process's memory, in kB (and its thread count)."""
    s = status(pid)
    roll = {}
    with open("/proc/%d/smaps_rollup" % pid, encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields = value.split()
            if len(fields) == 2 and fields[1] == "kB":
                roll[key] = int(fields[0])
    return {"rss": s.get("VmRSS", 0), "peak": s.get("VmHWM", 0), "anon": s.get("RssAnon", 0),
            "private": roll.get("Private_Clean", 0) + roll.get("Private_Dirty", 0), "threads": s.get("Threads", 0)}


def kind_of(path, size_kb):
    """The kind of a mapping for the breakdown. Anonymous mappings go by their size: glibc
    gives each thread an 8 MiB stack (and an arena of up to 64 MiB to threads that
    allocate), Wine each thread its stack and a kernel stack of its own."""
    if path == "":
        if size_kb >= 60 * 1024:
            return "anonymous, 60 MiB and more (malloc arenas and large reservations)"
        if size_kb == 8 * 1024:
            return "anonymous, exactly 8 MiB (thread stacks)"
        if size_kb >= 1024:
            return "anonymous, 1 MiB to 60 MiB"
        return "anonymous, under 1 MiB"
    if path.startswith("["):
        return path
    if path.endswith((".so", ".dll", ".drv", ".exe")) or ".so." in path:
        return "code and data of " + os.path.basename(path)
    return "other files"


def breakdown(pid):
    """Resident kB and mappings by kind, largest first; and the anonymous mappings of at
    least 1 MiB resident as (resident kB, size kB, permissions)."""
    kinds, large = {}, []
    cur = None
    with open("/proc/%d/smaps" % pid, encoding="utf-8", errors="replace") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                path = " ".join(head[5:]) if len(head) > 5 else ""
                size = (hi - lo) // 1024
                cur = kind_of(path, size)
                k = kinds.setdefault(cur, [0, 0])
                k[1] += 1
                anon = (size, head[1]) if path == "" else None
            elif head and head[0] == "Rss:" and cur is not None:
                rss = int(head[1])
                kinds[cur][0] += rss
                if anon and rss >= 1024:
                    large.append((rss, anon[0], anon[1]))
    return sorted(kinds.items(), key=lambda kv: -kv[1][0]), sorted(large, reverse=True)


def thread_names(pid):
    names = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid), encoding="utf-8", errors="replace") as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return sorted(names.items(), key=lambda kv: -kv[1])


def mb(kb):
    return "%7.1f" % (kb / 1024)


def line(label, s):
    return "%-22s rss %s MB   peak %s MB   private %s MB   anonymous %s MB   threads %3d" % (
        label, mb(s["rss"]), mb(s["peak"]), mb(s["private"]), mb(s["anon"]), s["threads"])


async def run(args):
    from aiortc import RTCPeerConnection, RTCSessionDescription

    answerer = Answerer(args.answerer, (["--screen", args.screen], {}))
    check = Checks()
    await answerer.start()
    startup = 150 if args.answerer.endswith(".exe") else 20
    spki = (await answerer.expect(lambda l: l.startswith("spki "), timeout=startup)).split(" ")[1]
    await asyncio.sleep(1)
    measured = Measured(answerer)
    idle = measured(sample)

    pc = RTCPeerConnection()
    Link(pc)  # the console's seven channels, as a console opens them
    pc.addTransceiver("video", direction="recvonly")
    frames = collect_frames(pc)
    connected = []

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected" and not connected:
            connected.append(time.monotonic())
    await pc.setLocalDescription(await pc.createOffer())
    at, sdp = await offer_and_answer(check, answerer, spki, pc.localDescription.sdp)
    if sdp is None:
        return await check.finish(answerer, "memory")
    await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
    feeder = asyncio.ensure_future(feed_candidates(answerer, pc, at, False))
    offered = time.monotonic()
    samples = []
    polls = 0
    while not frames and time.monotonic() - offered < 60:
        if polls % 10 == 0:
            samples.append(measured(sample))
        polls += 1
        await asyncio.sleep(0.005)
    check(len(frames) > 0, "video frames arrive")
    # The console's first decoded frame after its connection's "connected", within 5 ms.
    first_ms = (time.monotonic() - connected[0]) * 1000 if frames and connected else None
    first = measured(sample)
    width, height = (frames[-1].width, frames[-1].height) if frames else (0, 0)
    start, n0 = time.monotonic(), len(frames)
    session = []
    while time.monotonic() - start < args.seconds:
        await asyncio.sleep(0.2)
        session.append(measured(sample))
    fps = (len(frames) - n0) / (time.monotonic() - start)
    (kinds, large), names = measured(breakdown), measured(thread_names)
    if args.maps:
        with open("/proc/%d/smaps" % measured.pid, encoding="utf-8", errors="replace") as f, open(args.maps, "w") as out:
            out.write(f.read())
    feeder.cancel()
    await pc.close()
    # The session ends when the console has gone; the process waits for the next one.
    ended = await answerer.expect(lambda l: l.startswith("ended "), timeout=60)
    await asyncio.sleep(2)
    after = measured(sample) if ended else None

    steady = {k: int(statistics.median(s[k] for s in session[len(session) // 2:])) for k in session[0]}
    steady["peak"] = session[-1]["peak"]
    top = {k: max(s[k] for s in samples + session) for k in ("rss", "private", "anon", "threads")}
    top["peak"] = session[-1]["peak"]
    report = [
        "session memory: %s, %s at %dx%d, %.1f decoded frames a second at the console" % (
            os.path.basename(args.answerer), args.screen, width, height, fps),
        "connected -> first decoded frame at the console: %s" % (
            "%.0f ms" % first_ms if first_ms is not None else "no frame"),
        line("idle", idle),
        line("at the first frame", first),
        line("in the session (steady)", steady),
        line("in the session (most)", top),
        line("after the session", after),
        "where the session's resident memory lies (kB resident, mappings, kind):",
    ]
    report += ["  %9d %5d  %s" % (rss, n, kind) for kind, (rss, n) in kinds if rss >= 64]
    report.append("anonymous mappings of 1 MiB resident and more (kB resident / size): " +
                  ", ".join("%d/%d %s" % m for m in large))
    report.append("threads by name: " + ", ".join("%s %d" % kv for kv in names))
    print("\n".join(report))
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump({"first_frame_ms": first_ms, "idle": idle, "first_frame": first, "steady": steady, "most": top, "after": after, "fps": fps}, f)
    return await check.finish(answerer, "memory")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("answerer")
    parser.add_argument("--screen", default="1920x1080")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--out", help="the figures as JSON")
    parser.add_argument("--maps", help="a copy of the process's smaps in the session")
    args = parser.parse_args()
    ensure_private_netns()
    aiortc_on_loopback()
    sys.exit(asyncio.run(run(args)))


if __name__ == "__main__":
    main()
