"""What a console checks of the agent's WebRTC session (session_answerer), whatever the
console is: the signed answer, and every channel end to end against the answerer's
stand-ins (the local user's side), plus the inventory as the server receives it.

A console hands the channel checks a `link` with two coroutines: send(label, data), data
a str (text message) or bytes (binary message), and next(label, timeout), the next
message that arrived on that channel in the same form."""

import asyncio
import base64
import gzip
import hashlib
import json
import random
import re
import struct
import sys
import zlib

from console_common import hexed, unhexed

SID = bytes([0x42] * 16)
DESCRIPTOR_HASH = bytes([0x24] * 32)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify_answer(check, spki_hex, payload):
    """The answer message checked the way a console checks it; returns its SDP."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

    msg = json.loads(payload)
    doc_bytes = unb64(msg["answer_b64"])
    doc = json.loads(doc_bytes)
    sig = unb64(msg["answer_sig"])
    check(doc["type"] == "orvanta.answer" and doc["v"] == 1, "answer document type and version")
    check(doc["session_id"] == b64(SID), "answer document names the session")
    check(doc["descriptor_hash"] == b64(DESCRIPTOR_HASH), "answer document names the descriptor")
    fps = re.findall(r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)", msg["sdp"])
    check(fps and all(f == fps[0] for f in fps), "answer SDP carries one agent fingerprint")
    check(doc["agent_fp"] == {"alg": "sha-256", "value": b64(bytes.fromhex(fps[0].replace(":", "")))},
          "agent_fp equals the answer SDP's fingerprint")
    check(len(sig) == 64, "signature is r||s of 64 bytes")
    key = serialization.load_der_public_key(bytes.fromhex(spki_hex))
    der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        key.verify(der, b"orvanta/answer/v1\x00" + doc_bytes, ec.ECDSA(hashes.SHA256()))
    except Exception:
        check(False, "answer signature verifies with the run's key")
    return msg["sdp"]


def flip_first_byte(fp_hex):
    """A SHA-256 fingerprint as the SDP writes it, with one bit of its first byte changed."""
    return "%02X" % (int(fp_hex[:2], 16) ^ 1) + fp_hex[2:]


async def offer_and_answer(check, answerer, spki, offer, mode=""):
    """Sends the console's offer with the certificate the descriptor names: the console's
    own; with mode "foreign" one that differs in one bit; with "forged" the offer's
    fingerprint itself is changed so, and the descriptor names it (as the offer check pins
    them together in a run), so the certificate the console shows in the handshake matches
    neither. Returns the index of the answer's line and its SDP, checked as a console checks
    it, or (None, None) when the session refused."""
    fp_re = r"a=fingerprint:sha-256 ([0-9A-Fa-f:]+)"
    if mode == "forged":
        offer = re.sub(fp_re, lambda m: "a=fingerprint:sha-256 " + flip_first_byte(m.group(1)), offer)
    console_fp = bytes.fromhex(re.search(fp_re, offer).group(1).replace(":", ""))
    signed_fp = bytes([console_fp[0] ^ 1]) + console_fp[1:] if mode == "foreign" else console_fp
    answerer.send("offer %s %s" % (hexed(offer), signed_fp.hex()))
    at, line = await answerer.expect_at(lambda l: l.startswith("send answer ") or l.startswith("error "))
    if line.startswith("error "):
        check(False, "answer: " + unhexed(line.split(" ")[1]))
        return None, None
    return at, verify_answer(check, spki, unhexed(line.split(" ")[2]))


async def check_relay_path(check, answerer):
    """The session's path line names the relay at both ends."""
    path = await answerer.expect(lambda l: l.startswith("out ") and "verbindingspad" in unhexed(l.split(" ")[1]))
    check(unhexed(path.split(" ")[1]) == "[meting] verbindingspad: hier relay via udp, andere kant relay\n",
          "the session's path runs through the relay: " + unhexed(path.split(" ")[1]))


async def ask(answerer, line, timeout=20):
    """Sends one of the answerer's look-up lines; the fields of its answer after the name."""
    name = line.split(" ")[0]
    at = len(answerer.log)
    answerer.send(line)
    _, reply = await answerer.expect_at(lambda l: l == name or l.startswith(name + " "), at, timeout)
    return reply.split(" ")[1:]


async def ask_until(answerer, line, cond, limit=20):
    """Asks again until cond holds for the answer's fields; the last fields."""
    fields = await ask(answerer, line)
    for _ in range(int(limit * 10)):
        if cond(fields):
            break
        await asyncio.sleep(0.1)
        fields = await ask(answerer, line)
    return fields


def events(fields):
    return unhexed(fields[0]).splitlines() if fields and fields[0] else []


# ---- PNG, as far as the checks need it (8-bit RGB or RGBA, not interlaced) -------------

def png_encode(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_decode(data):
    """(width, height, RGBA bytes) of a PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    at, idat, head = 8, b"", None
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    width, height, depth, colour, _, _, interlace = head
    assert depth == 8 and colour in (2, 6) and interlace == 0, "PNG form %r" % (head,)
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        out += line if bpp == 4 else b"".join(bytes(line[x:x + 3]) + b"\xff" for x in range(0, stride, 3))
    return width, height, bytes(out)


def test_picture(width, height, seed):
    """A picture whose red and blue differ in every pixel (a swap shows), part noise so
    that its PNG needs several pieces, alpha opaque."""
    rnd = random.Random(seed)
    px = bytearray()
    for y in range(height):
        for x in range(width):
            px += bytes(((x * 7) & 255, rnd.randrange(256), ((x * 7) + 128) & 255, 255))
    return bytes(px)


# ---- The channels --------------------------------------------------------------------------

async def next_json(link, label, timeout=20):
    m = await link.next(label, timeout)
    return json.loads(m) if isinstance(m, str) else {"binary": len(m)}


async def check_input(check, answerer, link):
    await link.send("input", json.dumps({"k": "mm", "x": 1000, "y": 2000}))
    await link.send("input", json.dumps({"k": "key", "code": "KeyA", "d": True}))
    await link.send("input", json.dumps({"k": "key", "code": "KeyA"}))
    await link.send("input", json.dumps({"k": "txt", "s": "hé"}))
    want = ["move 1000 2000", "key 1e down", "key 1e up", "text 0068 00e9"]
    got = events(await ask_until(answerer, "injected", lambda f: all(w in events(f) for w in want)))
    check(all(w in got for w in want), "input reaches the injector: %r" % got[-6:])


async def clip_to_agent(check, answerer, link, tid, mime, data):
    await link.send("clip", json.dumps({"k": "begin", "id": tid, "mime": mime, "size": len(data)}))
    for at in range(0, len(data), 16384):
        await link.send("clip", data[at:at + 16384])
    await link.send("clip", json.dumps({"k": "end", "id": tid}))
    reply = await next_json(link, "clip")
    check(reply == {"k": "ack", "id": tid}, "clipboard %s acknowledged: %r" % (mime, reply))
    fields = await ask_until(answerer, "clip-writes", lambda f: int(f[0]) >= tid)
    if len(fields) < 3 or fields[1] != mime:
        check(False, "clipboard %s written: %r" % (mime, fields[:2]))
        return b""
    return bytes.fromhex(fields[2])


async def clip_from_agent(check, link, mime):
    begin = await next_json(link, "clip")
    if begin.get("k") != "begin" or begin.get("mime") != mime:
        check(False, "transfer of %s begins: %r" % (mime, begin))
        return b""
    data = b""
    while True:
        m = await link.next("clip", 20)
        if isinstance(m, str):
            break
        check(0 < len(m) <= 16384, "clipboard piece of %d bytes" % len(m))
        data += m
    check(json.loads(m) == {"k": "end", "id": begin["id"]}, "transfer ends: " + m)
    check(len(data) == begin.get("size"), "transfer size %d announced %r" % (len(data), begin.get("size")))
    return data


async def check_clip(check, answerer, link):
    """Text and a picture both ways; a picture crosses as a PNG made afresh, so its pixels
    are compared."""
    text = "Factuurnummer 2026-114 ✓".encode()
    check(await clip_to_agent(check, answerer, link, 1, "text/plain", text) == text, "clipboard text to the computer")
    w, h = 96, 64
    pixels = test_picture(w, h, 1)
    written = await clip_to_agent(check, answerer, link, 2, "image/png", png_encode(w, h, pixels))
    check(written != b"" and png_decode(written) == (w, h, pixels), "clipboard picture to the computer, pixels equal")

    text = "Vanaf de computer: één regel".encode()
    await ask(answerer, "clip-set text/plain " + text.hex())
    check(await clip_from_agent(check, link, "text/plain") == text, "clipboard text to the console")
    w, h = 160, 120
    pixels = test_picture(w, h, 2)
    await ask(answerer, "clip-set image/png " + png_encode(w, h, pixels).hex())
    got = await clip_from_agent(check, link, "image/png")
    check(got != b"" and png_decode(got) == (w, h, pixels), "clipboard picture to the console, pixels equal")


async def check_chat(check, answerer, link):
    await link.send("chat", json.dumps({"k": "msg", "t": "Goedemiddag, ik kijk even mee"}))
    shown = events(await ask_until(answerer, "chat-shown", lambda f: len(events(f)) >= 1))
    check(any("Goedemiddag, ik kijk even mee" in s for s in shown), "chat line shown on the computer: %r" % shown)
    check((await ask(answerer, "chat-type " + hexed("Dank u wel")))[0] == "1", "the local user types a line")
    reply = await next_json(link, "chat")
    check(reply == {"k": "msg", "t": "Dank u wel"}, "chat line at the console: %r" % reply)


async def check_draw(check, answerer, link):
    await link.send("draw", json.dumps({"k": "line", "c": 2, "pts": [100, 200, 300, 400, 500, 600]}))
    await link.send("draw", json.dumps({"k": "pt", "x": 5, "y": 6, "c": 1}))
    want = ["line 2 100 200 300 400 500 600", "point 5 6 1"]
    drawn = events(await ask_until(answerer, "drawn", lambda f: all(w in events(f) for w in want)))
    check(all(w in drawn for w in want), "strokes reach the drawer: %r" % drawn)


def join_path(folder, name):
    sep = "\\" if re.match(r"^[A-Za-z]:", folder) else "/"
    return folder.rstrip("/\\") + sep + name


async def check_files(check, answerer, link, size=3 * 1024 * 1024 + 1000):
    """The roots, an upload of several MiB in pieces (into the folder the answerer names)
    fetched back whole, a refused path."""
    await link.send("file", json.dumps({"k": "ls", "id": 1}))
    roots = await next_json(link, "file")
    check(roots.get("k") == "dir" and any(e.get("d") for e in roots.get("entries", [])), "roots listed: %r" % roots)
    folder = unhexed((await ask(answerer, "upload-folder"))[0])
    print("files: roots %s, uploads to %s" % ([e.get("p") for e in roots.get("entries", [])], folder), file=sys.stderr)
    content = random.Random(3).randbytes(size)
    await link.send("file", json.dumps({"k": "put", "id": 2, "path": folder, "name": "overdracht.bin", "size": size}))
    ready = await next_json(link, "file")
    check(ready.get("k") == "ready" and ready.get("id") == 2, "upload ready: %r" % ready)
    name = ready.get("name", "overdracht.bin")
    for at in range(0, size, 16384):
        await link.send("file", content[at:at + 16384])
    await link.send("file", json.dumps({"k": "end", "id": 2}))
    ok = await next_json(link, "file", 60)
    check(ok == {"k": "ok", "id": 2, "name": name, "size": size}, "upload done: %r" % ok)

    await link.send("file", json.dumps({"k": "ls", "id": 3, "path": folder}))
    listing = await next_json(link, "file")
    check(any(e.get("n") == name and e.get("s") == size for e in listing.get("entries", [])),
          "the upload is listed under its name with its size")

    await link.send("file", json.dumps({"k": "get", "id": 4, "path": join_path(folder, name)}))
    meta = await next_json(link, "file")
    check(meta.get("k") == "meta" and meta.get("size") == size, "download announced: %r" % meta)
    got = hashlib.sha256()
    n = 0
    while True:
        m = await link.next("file", 60)
        if isinstance(m, str):
            break
        check(len(m) <= 16384, "download piece of %d bytes" % len(m))
        got.update(m)
        n += len(m)
    check(json.loads(m) == {"k": "end", "id": 4, "size": size}, "download ends: " + m)
    check(n == size and got.digest() == hashlib.sha256(content).digest(), "download equals the upload (SHA-256)")

    refused = "\\\\server\\share\\a.txt" if "\\" in join_path(folder, "x") else "/../etc/passwd"
    await link.send("file", json.dumps({"k": "get", "id": 5, "path": refused}))
    err = await next_json(link, "file")
    check(err == {"k": "err", "id": 5, "code": "invalid"}, "a path outside the roots is refused: %r" % err)


async def check_term(check, answerer, link):
    await link.send("term", json.dumps({"k": "open", "cols": 100, "rows": 30}))
    ready = await next_json(link, "term")
    check(ready.get("k") == "ready", "terminal opened: %r" % ready)
    await link.send("term", b"echo hallo\r")
    echoed = b""
    while len(echoed) < len(b"echo hallo\r"):
        m = await link.next("term", 20)
        check(isinstance(m, bytes), "terminal output is binary")
        echoed += m if isinstance(m, bytes) else b""
    check(echoed == b"echo hallo\r", "the typed command comes back: %r" % echoed)
    await ask(answerer, "term-output " + hexed("hallo\r\n"))
    check(await link.next("term", 20) == b"hallo\r\n", "the shell's output reaches the console")
    # Output of 3 MiB at once: the channel fills beyond its pause mark, the pump waits for
    # the stack's low-water event, and every byte arrives in order.
    flood = random.Random(4).randbytes(3 * 1024 * 1024)
    # Its 6 MiB of hex go through the answerer's standard input, in pipe-sized pieces; under
    # Wine on a busy machine that took 5 to 9 s (beside four busy loops), so the answer is
    # waited for far longer than a short line's.
    await ask(answerer, "term-output " + flood.hex(), timeout=120)
    got = bytearray()
    while len(got) < len(flood):
        m = await link.next("term", 30)
        if not isinstance(m, bytes):
            break
        got += m
    check(got == flood, "3 MiB of shell output arrive whole (%d bytes)" % len(got))
    await link.send("term", b"exit 3\r")
    rest = []
    while True:
        m = await link.next("term", 20)
        if isinstance(m, str):
            break
        rest.append(m)
    check(json.loads(m) == {"k": "exit", "code": 3}, "the shell's exit code: " + m)
    typed = await ask(answerer, "term")
    check(typed[0] == "1" and unhexed(typed[1]) == "echo hallo\rexit 3\r", "the shell got what was typed: %r" % typed)


async def check_inventory(check, answerer):
    """The inventory's parts as the server receives them: put together, unpacked and
    decoded strictly by the record's own rules."""
    def parts():
        return [json.loads(unhexed(l.split(" ")[2])) for l in answerer.log if l.startswith("send inventory ")]
    for _ in range(300):
        got = parts()
        if got and len(got) == got[0]["parts"]:
            break
        await asyncio.sleep(0.1)
    got = sorted(parts(), key=lambda p: p["part"])
    if not got:
        check(False, "inventory parts arrive")
        return
    check([p["part"] for p in got] == list(range(got[0]["parts"])) and len({p["id"] for p in got}) == 1,
          "inventory parts numbered from 0 under one id")
    text = gzip.decompress(b"".join(unb64(p["data"]) for p in got))
    inv = json.loads(text)
    check(inv.get("computer", {}).get("name") == "PC-TEST" and len(inv.get("machine_id", "")) == 43,
          "inventory of the computer: %r" % inv.get("computer"))
    print("inventory: %d parts, %d bytes of JSON" % (len(got), len(text)), file=sys.stderr)
    verdict = await ask(answerer, "inventory-check " + text.hex())
    check(verdict == ["ok"], "inventory decodes strictly and is valid: %r" % [unhexed(v) for v in verdict if v != "ok"])


async def check_channels(check, answerer, link):
    """Every channel end to end, one after the other (each failure is its own check)."""
    import time

    for step in (check_input, check_clip, check_chat, check_draw, check_term):
        began = time.monotonic()
        await step(check, answerer, link)
        print("%s: %.1f s" % (step.__name__, time.monotonic() - began), file=sys.stderr)
    began = time.monotonic()
    await check_files(check, answerer, link)
    print("check_files: %.1f s" % (time.monotonic() - began), file=sys.stderr)
    await check_inventory(check, answerer)


# What a refused console tries on every channel that is still open.
FOREIGN_TRIES = {
    "control": {"k": "view", "on": True},
    "input": {"k": "mm", "x": 1, "y": 1},
    "clip": {"k": "begin", "id": 1, "mime": "text/plain", "size": 1},
    "file": {"k": "ls", "id": 1},
    "chat": {"k": "msg", "t": "hallo"},
    "draw": {"k": "pt", "x": 5, "y": 6, "c": 1},
    "term": {"k": "open", "cols": 80, "rows": 24},
}


async def check_bye(check, answerer, link):
    """"bye" on the control channel ends the session, and the server hears of it."""
    await link.send("control", json.dumps({"k": "bye"}))
    reason = await answerer.expect(lambda l: l.startswith("ended "), timeout=20)
    check(unhexed(reason.split(" ")[1]) == "de operator beëindigde de sessie", "bye ends the session")
    await answerer.expect(lambda l: l.startswith("send end "))


async def check_refused(check, answerer, link, frames_decoded):
    """A console whose certificate the descriptor does not name: the session ends with
    check C13, and nothing the console then tries reaches the computer, no channel message
    and no video (frames_decoded: a coroutine counting the console's frames) reach the
    console, and no inventory leaves."""
    reason = await answerer.expect(lambda l: l.startswith("ended "), timeout=30)
    check(unhexed(reason.split(" ")[1]) == "fingerprint_mismatch", "a foreign console ends the session")
    log = await answerer.expect(lambda l: l.startswith("log geweigerd "))
    check(log.split(" ")[2] == "C13", "the refusal is logged with C13")
    await answerer.expect(lambda l: l.startswith("send end "))
    await check_nothing_passes(check, answerer, link, frames_decoded)


async def check_forged(check, answerer, link, frames_decoded):
    """A console whose handshake shows another certificate than its offer names: the
    stack's handshake refuses it, and the session reports that at once as a refusal by
    check C13 (not as a connection lost for 45 s), and nothing passes either way."""
    reason = await answerer.expect(lambda l: l.startswith("ended "), timeout=30)
    check(unhexed(reason.split(" ")[1]) == "fingerprint_mismatch", "a forged console ends the session at once")
    check(any(l.startswith("out ") and unhexed(l.split(" ")[1]) == "[verbinding] failed\n" for l in answerer.log),
          "the session reports the failed handshake")
    log = await answerer.expect(lambda l: l.startswith("log geweigerd "))
    check(log.split(" ")[2] == "C13", "the refusal is logged with C13")
    await answerer.expect(lambda l: l.startswith("send end "))
    await check_nothing_passes(check, answerer, link, frames_decoded)


async def check_nothing_passes(check, answerer, link, frames_decoded):
    for label, msg in FOREIGN_TRIES.items():
        try:
            await link.send(label, json.dumps(msg))
        except Exception:
            pass  # the channel is closed already
    await asyncio.sleep(2)
    check(link.quiet(), "no channel message reaches a foreign console")
    check(await frames_decoded() == 0, "no video reaches a foreign console")
    for line in ("injected", "drawn", "chat-shown"):
        check(events(await ask(answerer, line)) == [], "nothing reaches the computer (%s)" % line)
    check((await ask(answerer, "term"))[0] == "0", "no terminal started")
    check(not any(l.startswith("send inventory ") for l in answerer.log), "no inventory sent")
