#!/usr/bin/python3
"""The update check's hand-over, end to end: orvanta-agent.exe under Wine finds a newer
release at its built-in update service, verifies it, places it and starts it, and ends.
Test code only, never shipped.

Run inside a private network namespace and a private mount namespace (as root):

    update_handover.py --agent orvanta-agent.exe --release release_standin.exe --host HOST --out DIR

The update service's host (the build's OV_UPDATE_HOST) is 127.0.0.1 in this mount
namespace, and a test CA made here is added to the machine's root store (this namespace
only, where Wine reads it). The service, on https://HOST:443, serves the operator bundle
signed by the development root with a release key made here, the manifest of version
0.2.91 signed by that key, and the release: the stand-in program, which writes who it is
and what ORVANTA_BIJGEWERKT holds. The agent runs under Wine in a fresh prefix with a
link code in its file name. Exit code 0 when the release ran from the placed folder under
the agent's own file name with ORVANTA_BIJGEWERKT=0.2.91 and the agent ended with 0.
"""

import argparse
import asyncio
import base64
import datetime
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import testca  # noqa: E402
import update_server  # noqa: E402

VERSION = "0.2.91"
EXE_NAME = "orvanta-abcde12345.exe"
DEV_ROOT = os.path.join(ROOT, "src", "trust", "testdata", "development-root-key.DEVELOPMENT-ONLY.txt")


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def utc(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def signed(key, label, document):
    return key.sign(label.encode() + b"\0" + document)


def service_routes(host, release):
    """The bundle, manifest, version and release routes of the update service."""
    with open(DEV_ROOT, encoding="ascii") as f:
        seed = next(line.split("=", 1)[1].strip() for line in f if line.startswith("private_seed="))
    root = Ed25519PrivateKey.from_private_bytes(unb64(seed))
    release_key = Ed25519PrivateKey.generate()
    now = datetime.datetime.utcnow()
    bundle = json.dumps({
        "type": "orvanta.bundle", "v": 1, "serial": 10,
        "issued": utc(now - datetime.timedelta(hours=1)), "expires": utc(now + datetime.timedelta(days=7)),
        "rp_id": "console.example.test", "origins": ["https://console.example.test"], "operators": [],
        "release_keys": [{"id": "rel-1", "alg": "Ed25519",
                          "key": b64(release_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))}],
    }, separators=(",", ":")).encode()
    envelope = {"root_key_id": "root-1", "bundle_b64": b64(bundle),
                "sig": b64(signed(root, "orvanta/bundle/v1", bundle))}
    manifest = json.dumps({
        "type": "orvanta.update", "v": 1, "product": "orvanta", "version": VERSION,
        "url": "https://%s/releases/orvanta-%s.exe" % (host, VERSION),
        "sha256": b64(hashlib.sha256(release).digest()), "size": len(release), "created": utc(now),
    }, separators=(",", ":")).encode()
    manifest_envelope = {"key_id": "rel-1", "manifest_b64": b64(manifest),
                         "sig": b64(signed(release_key, "orvanta/update/v1", manifest))}
    return {
        "/bundle?root=root-1": {"body": json.dumps(envelope)},
        "/update/manifest-agent.json": {"body": json.dumps(manifest_envelope)},
        "/download/version": {"body": json.dumps({"version": VERSION})},
        "/releases/orvanta-%s.exe" % VERSION: {"body_b64": b64(release)},
    }


def private_machine(work, host):
    """The host's name and the test CA, in this mount namespace only."""
    certs = os.path.join(work, "certs")
    testca.make(certs, {"server": ([host], [])})
    with open("/etc/hosts", encoding="utf-8") as f:
        hosts = f.read()
    with open(os.path.join(work, "hosts"), "w", encoding="utf-8") as f:
        f.write(hosts.rstrip("\n") + "\n127.0.0.1 %s\n" % host)
    bundle = "/etc/ssl/certs/ca-certificates.crt"
    with open(bundle, encoding="utf-8") as f:
        roots = f.read()
    with open(os.path.join(certs, "ca.pem"), encoding="ascii") as f:
        ca = f.read()
    with open(os.path.join(work, "roots.crt"), "w", encoding="utf-8") as f:
        f.write(roots.rstrip("\n") + "\n" + ca)
    for src, dst in ((os.path.join(work, "hosts"), "/etc/hosts"), (os.path.join(work, "roots.crt"), bundle)):
        subprocess.run(["mount", "--bind", src, dst], check=True)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
    return tls


class Service:
    """What update_server.listen needs of a scenario."""

    def __init__(self, routes):
        self.http_routes = routes
        self.http_answered = 0
        self.http_event = asyncio.Event()
        self.requests = []

    def emit(self, event):
        self.requests.append(event["path"])
        print("service: GET %s" % event["path"], flush=True)


async def run(args, work):
    with open(args.release, "rb") as f:
        release = f.read()
    service = Service(service_routes(args.host, release))
    tls = private_machine(work, args.host)
    env = dict(os.environ)
    env.update({"WINEPREFIX": os.path.join(work, "prefix"), "WINEDEBUG": "-all", "WINEARCH": "win64",
                "WINEDLLOVERRIDES": "mscoree,mshtml="})
    env.pop("ORVANTA_BIJGEWERKT", None)
    subprocess.run([os.path.join(ROOT, "scripts", "wine-prefix"), env["WINEPREFIX"]], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    program = os.path.join(work, "programma")
    os.makedirs(program)
    shutil.copyfile(args.agent, os.path.join(program, EXE_NAME))
    report = os.path.join(work, "release.txt")
    env["ORVANTA_TEST_RELEASE_OUT"] = "Z:" + report.replace("/", "\\")
    env["ORVANTA_TEST_RELEASE_LIFE"] = "8000"
    failures = []
    async with update_server.listen(service, tls, 443):
        out = open(os.path.join(args.out, "agent-stdout.txt"), "wb")
        agent = await asyncio.create_subprocess_exec("wine", os.path.join(program, EXE_NAME), env=env, cwd=program,
                                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            code = await asyncio.wait_for(agent.wait(), 180)
        except asyncio.TimeoutError:
            agent.kill()
            code = None
        out.close()
        # The release stays 8 s; its report is written at once.
        for _ in range(200):
            if os.path.exists(report):
                break
            await asyncio.sleep(0.1)
    with open(os.path.join(args.out, "agent-stdout.txt"), "rb") as f:
        agent_out = f.read().decode("utf-8", "replace")
    print(agent_out)
    if code != 0:
        failures.append("the agent ended with %r, not 0" % code)
    if "[bijwerken] versie %s gecontroleerd; starten" % VERSION not in agent_out:
        failures.append("no line that the release was checked and is started")
    if not os.path.exists(report):
        failures.append("the release did not run (no report)")
    else:
        with open(report, encoding="utf-8", errors="replace") as f:
            said = f.read()
        shutil.copyfile(report, os.path.join(args.out, "release.txt"))
        print(said)
        want_tail = "\\Orvanta\\versies\\%s\\%s" % (VERSION, EXE_NAME)
        lines = dict(line.split(": ", 1) for line in said.splitlines() if ": " in line)
        if not lines.get("nieuwe versie", "").lower().endswith(want_tail.lower()):
            failures.append("the release ran from %r, not from ...%s" % (lines.get("nieuwe versie"), want_tail))
        if not lines.get("map", "").lower().endswith(want_tail.lower().rsplit("\\", 1)[0]):
            failures.append("the release's working folder is %r" % lines.get("map"))
        if "ORVANTA_BIJGEWERKT=%s" % VERSION not in said.splitlines():
            failures.append("ORVANTA_BIJGEWERKT is not %s for the release" % VERSION)
    wanted = ["/bundle?root=root-1", "/update/manifest-agent.json", "/releases/orvanta-%s.exe" % VERSION]
    if service.requests[:3] != wanted:
        failures.append("the service was asked %r" % service.requests)
    subprocess.run(["wineserver", "-k"], env=env, check=False, stderr=subprocess.DEVNULL)
    for dst in ("/etc/hosts", "/etc/ssl/certs/ca-certificates.crt"):
        subprocess.run(["umount", dst], check=False)
    for f in failures:
        print("FAIL", f)
    print("update hand-over: %s" % ("ok" if not failures else "FAILED"))
    return 0 if not failures else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--host", required=True, help="the update service's host the program was built with")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not os.environ.get("OV_IN_NETNS"):
        print("update_handover.py runs inside scripts/netns-run (and a private mount namespace)", file=sys.stderr)
        return 2
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    work = tempfile.mkdtemp(prefix="ov-handover-")
    try:
        return asyncio.run(run(args, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
