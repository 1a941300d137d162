#!/usr/bin/python3
"""An independent reader and writer of txq records, for the tests.

It knows the record formats from their description alone: ids, associated data, signature
payloads, sealing, deflated content and deltas. It shares no code with txq; the primitives are
the cryptography package's (through crypto_peer) and the standard zlib and json modules.

Usage:
  record_peer.py verify-log FILE [--bytes] [--key REALM_ID[:GENERATION]=BASE64KEY ...]
      Checks every record line of a record log and prints one compact JSON verdict per line
      (with --bytes, an opened content record also carries its bytes as base64, "bytes"):
        line         the line number (from 1; blank lines are skipped but counted, and a
                     last line without its line feed, a write never finished, is left out)
        record_type  the stored record_type, when there is one
        id           the stored id, when there is one
        verdict      "ok":       id derived again and equal, signature verified, payload opened
                                 and read (a delta rebuilt from its base earlier in the log)
                     "unopened": id and signature fine, but no key for the realm and generation
                                 was given, or a delta's base is not in the log before it
                     "unknown":  a record kind this peer does not know, with text id and realm_id
                     "bad":      anything else; "error" says what
        error        for "bad" and "unopened": the reason
        plaintext    change and review: the opened plaintext as a JSON value
        byte_len, sha256
                     content kinds: length and SHA-256 hex of the file version's bytes
        delta        content_delta: the header (base, depth, target_len)
      Exit status 0 when no line is bad, 1 when one is, 2 on a usage error or unreadable file.
      A key given without a generation is the key of generation 0.

  record_peer.py tree FILE REALM_ID [--key REALM_ID[:GENERATION]=BASE64KEY ...] [--head ID ...]
      Opens the realm's changes of a record log as verify-log does and prints one JSON object:
        heads        the realm's heads (no change names them as a parent), sorted
        files        the files at the heads given (default: every head), path -> {"blake3",
                     "executable", "content_id"}, folded in the order the docs give (docs/tree.md):
                     every change after its parents, concurrent ones by (recorded_at, id)
      Exit status 0, 1 when a record of the realm is bad or cannot be opened, 2 on a usage error.

  record_peer.py seal
      Reads requests on standard input, one JSON object per line, and writes for each the
      compact record line of a new record (or {"error": ...}). Request keys:
        record_type  change, review, content, content_deflate, content_delta or attestation
        realm_id, generation (default 0), key (base64 realm key), created_at
        plaintext    base64 of the payload; for content_deflate the peer deflates it itself
        nonce        optional base64 nonce; a fresh random one when absent
        seed, name, email
                     the signer (change, review, attestation)
        sequence, push_keys
                     attestation only
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zlib

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from crypto_peer import b64e

CONTENT_KINDS = ("content", "content_deflate", "content_delta")
SIGNED_KINDS = ("change", "review")
AAD_PREFIX = {
    "change": "tessal-change-v1:",
    "review": "tessal-review-v1:",
    "content": "tessal-content-v1:",
    "content_deflate": "tessal-content-deflate-v1:",
    "content_delta": "tessal-content-delta-v1:",
}
ID_TAG = {
    "change": "tessal-change-id-v1",
    "review": "tessal-review-id-v1",
    "content": "tessal-content-id-v1",
    "content_deflate": "tessal-content-deflate-id-v1",
    "content_delta": "tessal-content-delta-id-v1",
    "attestation": "tessal-attestation-id-v1",
}
SIGNATURE_TAG = {
    "change": "tessal-change-signature-v1",
    "review": "tessal-review-signature-v1",
    "attestation": "tessal-attestation-signature-v1",
}


class Bad(Exception):
    pass


class Unopened(Exception):
    pass


def strict_b64(text):
    """Unpadded standard base64, read as strictly as txq reads it."""
    if not isinstance(text, str) or "=" in text or len(text) % 4 == 1:
        raise Bad("invalid base64 text %r" % text)
    data = base64.b64decode(text + "=" * (-len(text) % 4), validate=True)
    if b64e(data) != text:
        raise Bad("base64 text %r has non-zero trailing bits" % text)
    return data


def joined(tag, parts):
    out = tag.encode()
    for part in parts:
        out += b"\0" + (part if isinstance(part, bytes) else str(part).encode())
    return out


def generation_parts(generation):
    return ["g%d" % generation] if generation else []


def record_id(kind, rec):
    return "txq-" + blake3_hex(record_id_input(kind, rec))


def record_id_input(kind, rec):
    """The bytes a record's id is the BLAKE3 hash of."""
    generation = rec.get("key_generation") or 0
    if kind == "attestation":
        parts = [rec["realm_id"], rec["sequence"], ",".join(rec["push_keys"]), rec["created_at"],
                 rec["author"]["verify_key"], rec["signature"]]
    elif kind in SIGNED_KINDS:
        parts = [rec["realm_id"], rec["nonce"], rec["ciphertext"], rec["author"]["verify_key"],
                 rec["signature"]] + generation_parts(generation)
    else:
        parts = [rec["realm_id"], rec["nonce"], rec["ciphertext"]] + generation_parts(generation)
    return joined(ID_TAG[kind], parts)


# Hashes b3sum has already computed for inputs of up to PRIMED_INPUT_LIMIT bytes, by input.
_primed = {}
PRIMED_INPUT_LIMIT = 64 << 10


def blake3_hex(data):
    """BLAKE3 is not in Python's standard library: Debian's b3sum computes it."""
    known = _primed.get(bytes(data))
    if known is not None:
        return known
    out = subprocess.run(["/usr/bin/b3sum", "--no-names"], input=data, capture_output=True,
                         check=True)
    return out.stdout.decode().strip()


def prime_blake3(inputs):
    """Hashes many small inputs with a few runs of b3sum instead of one each: a log of thousands of
    records would otherwise start thousands of processes. Each input is written to a file of its
    own, and b3sum prints one hash per file in the order given."""
    wanted = [d for d in dict.fromkeys(inputs) if len(d) <= PRIMED_INPUT_LIMIT and d not in _primed]
    if not wanted:
        return
    with tempfile.TemporaryDirectory(prefix="record-peer-") as folder:
        for start in range(0, len(wanted), 1000):
            batch = wanted[start:start + 1000]
            names = []
            for i, data in enumerate(batch):
                name = os.path.join(folder, str(start + i))
                with open(name, "wb") as f:
                    f.write(data)
                names.append(name)
            out = subprocess.run(["/usr/bin/b3sum", "--no-names", "--"] + names,
                                 capture_output=True, check=True)
            hashes = out.stdout.decode().split()
            if len(hashes) != len(batch):
                raise RuntimeError("b3sum gave %d hashes for %d inputs" % (len(hashes), len(batch)))
            _primed.update(zip(batch, hashes))


def prime_log_ids(path):
    """Hashes the id inputs of every record line of a log that can be read as one, so that the
    checks that follow find them computed. A line that cannot be read is left to the check."""
    inputs = []
    with open(path, "rb") as f:
        for raw in f:
            if not raw.endswith(b"\n") or len(raw) > PRIMED_INPUT_LIMIT * 2:
                continue
            try:
                rec = json.loads(raw.decode("utf-8"))
                kind = rec.get("record_type")
                if kind in ID_TAG:
                    inputs.append(record_id_input(kind, rec))
            except Exception:  # the check names what is wrong with it
                continue
    prime_blake3(inputs)


def signature_payload(kind, rec):
    if kind == "attestation":
        return joined(SIGNATURE_TAG[kind], [rec["realm_id"], rec["sequence"],
                                            ",".join(rec["push_keys"]), rec["created_at"],
                                            rec["author"]["verify_key"]])
    generation = rec.get("key_generation") or 0
    return joined(SIGNATURE_TAG[kind], [rec["realm_id"], rec["nonce"], rec["ciphertext"],
                                        rec["author"]["verify_key"]] + generation_parts(generation))


def aad(kind, realm_id, generation):
    text = AAD_PREFIX[kind] + realm_id
    if generation:
        text += ":g%d" % generation
    return text.encode()


def inflate(data):
    d = zlib.decompressobj(-15)
    out = d.decompress(data)
    if not d.eof:
        raise Bad("deflate stream is cut off")
    return out


def read_varint(data, pos):
    value = 0
    shift = 0
    while True:
        if pos >= len(data):
            raise Bad("delta varint runs past the end")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7
        if shift > 63:
            raise Bad("delta varint too long")


def apply_delta(base, ops, target_len):
    out = bytearray()
    pos = 0
    while pos < len(ops):
        op = ops[pos]
        pos += 1
        if op == 0:
            n, pos = read_varint(ops, pos)
            if n == 0 or pos + n > len(ops):
                raise Bad("bad delta insert")
            out += ops[pos:pos + n]
            pos += n
        elif op == 1:
            off, pos = read_varint(ops, pos)
            n, pos = read_varint(ops, pos)
            if n == 0 or off + n > len(base):
                raise Bad("bad delta copy")
            out += base[off:off + n]
        else:
            raise Bad("unknown delta op %d" % op)
    if len(out) != target_len:
        raise Bad("delta builds %d bytes, header says %d" % (len(out), target_len))
    return bytes(out)


def check_change_plaintext(p):
    if not isinstance(p, dict) or not isinstance(p.get("message"), str) or \
            not isinstance(p.get("recorded_at"), int) or not isinstance(p.get("ops"), list):
        raise Bad("change plaintext lacks message, recorded_at or ops")
    if p.get("parents") is not None and not all(isinstance(x, str) for x in p["parents"]):
        raise Bad("change parents are not texts")
    for op in p["ops"]:
        kind = op.get("op") if isinstance(op, dict) else None
        if kind == "put_file":
            if not all(k in op for k in ("path", "content_id", "plaintext_blake3", "byte_len")):
                raise Bad("put_file lacks a field")
        elif kind == "delete_file":
            if "path" not in op:
                raise Bad("delete_file lacks its path")
        else:
            raise Bad("unknown change op %r" % kind)


class LogChecker:
    def __init__(self, keys):
        self.keys = keys  # (realm_id, generation) -> key bytes
        self.contents = {}  # id -> opened bytes, for delta bases
        self.with_bytes = False  # whether an opened content's verdict carries its bytes

    def check(self, rec):
        kind = rec.get("record_type")
        if kind not in ID_TAG:
            if isinstance(rec.get("id"), str) and isinstance(rec.get("realm_id"), str):
                return {"verdict": "unknown"}
            raise Bad("record kind %r without text id and realm_id" % kind)
        derived = record_id(kind, rec)
        if derived != rec["id"]:
            raise Bad("id %s does not match its derived id %s" % (rec["id"], derived))
        if kind in SIGNATURE_TAG:
            if kind == "attestation" and any("," in k or not k for k in rec["push_keys"]):
                raise Bad("attestation push key empty or holding a comma")
            try:
                Ed25519PublicKey.from_public_bytes(strict_b64(rec["author"]["verify_key"])).verify(
                    strict_b64(rec["signature"]), signature_payload(kind, rec))
            except InvalidSignature:
                raise Bad("signature does not verify")
            if kind == "attestation":
                return {"verdict": "ok"}
        generation = rec.get("key_generation") or 0
        key = self.keys.get((rec["realm_id"], generation))
        if key is None:
            raise Unopened("no key for %s generation %d" % (rec["realm_id"], generation))
        nonce = strict_b64(rec["nonce"])
        if len(nonce) != 12:
            raise Bad("nonce is not 12 bytes")
        try:
            plaintext = ChaCha20Poly1305(key).decrypt(nonce, strict_b64(rec["ciphertext"]),
                                                      aad(kind, rec["realm_id"], generation))
        except InvalidTag:
            raise Bad("decryption failed")
        if kind in SIGNED_KINDS:
            value = json.loads(plaintext.decode("utf-8"))
            if kind == "change":
                check_change_plaintext(value)
            return {"verdict": "ok", "plaintext": value}
        extra = {}
        if kind == "content_deflate":
            plaintext = inflate(plaintext)
        elif kind == "content_delta":
            newline = plaintext.find(b"\n")
            if newline < 0:
                raise Bad("delta has no header line")
            header = json.loads(plaintext[:newline].decode("utf-8"))
            extra["delta"] = header
            base = self.contents.get(header["base"])
            if base is None:
                raise Unopened("delta base %s is not in the log before it" % header["base"])
            plaintext = apply_delta(base, inflate(plaintext[newline + 1:]), header["target_len"])
        self.contents[rec["id"]] = plaintext
        if self.with_bytes:
            extra["bytes"] = b64e(plaintext)
        return dict(extra, verdict="ok", byte_len=len(plaintext),
                    sha256=hashlib.sha256(plaintext).hexdigest())


def verify_log(path, key_args, with_bytes=False):
    keys = {}
    for arg in key_args:
        name, _, text = arg.partition("=")
        realm, _, generation = name.partition(":")
        keys[(realm, int(generation or 0))] = strict_b64(text)
    checker = LogChecker(keys)
    checker.with_bytes = with_bytes
    prime_log_ids(path)
    any_bad = False
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            # A last line without its line feed is a write that never finished: not a record.
            if not raw.endswith(b"\n"):
                continue
            line = raw.rstrip(b"\r\n")
            if not line.strip():
                continue
            out = {"line": number}
            try:
                rec = json.loads(line.decode("utf-8"))
                if isinstance(rec, dict):
                    for k in ("record_type", "id"):
                        if isinstance(rec.get(k), str):
                            out[k] = rec[k]
                else:
                    raise Bad("record is not a JSON object")
                out.update(checker.check(rec))
            except Unopened as e:
                out.update(verdict="unopened", error=str(e))
            except Exception as e:  # every other fault makes the record bad
                any_bad = True
                out.update(verdict="bad", error="%s: %s" % (type(e).__name__, e))
            sys.stdout.write(json.dumps(out, separators=(",", ":"), ensure_ascii=False) + "\n")
    return 1 if any_bad else 0


def realm_tree(path, realm, key_args, wanted_heads):
    keys = {}
    for arg in key_args:
        name, _, text = arg.partition("=")
        r, _, generation = name.partition(":")
        keys[(r, int(generation or 0))] = strict_b64(text)
    checker = LogChecker(keys)
    entries = []  # (id, plaintext) of the realm's changes in record order
    with open(path, "rb") as f:
        for raw in f:
            if not raw.endswith(b"\n"):
                continue
            line = raw.rstrip(b"\r\n")
            if not line.strip():
                continue
            rec = json.loads(line.decode("utf-8"))
            if rec.get("realm_id") != realm or rec.get("record_type") != "change":
                continue
            entries.append((rec["id"], checker.check(rec)["plaintext"]))
    # One change per id, its last entry; absent parents mean the entry before.
    last = {}
    for i, (cid, _) in enumerate(entries):
        last[cid] = i
    parents, plain = {}, {}
    for cid, i in last.items():
        p = entries[i][1]
        listed = p.get("parents")
        if listed is None:
            listed = [entries[i - 1][0]] if i > 0 else []
        parents[cid] = [x for x in listed if x in last]
        plain[cid] = p
    named = set(x for ps in parents.values() for x in ps)
    heads = sorted(c for c in last if c not in named)
    reach, stack = set(), list(wanted_heads if wanted_heads else heads)
    while stack:
        c = stack.pop()
        if c in reach or c not in last:
            continue
        reach.add(c)
        stack.extend(parents[c])
    key = lambda c: (plain[c]["recorded_at"], c.encode("utf-8"))
    placed, files = set(), {}
    while len(placed) < len(reach):
        left = [c for c in reach if c not in placed]
        ready = [c for c in left if all(p in placed or p not in reach for p in parents[c])]
        c = min(ready or left, key=key)
        placed.add(c)
        for op in plain[c]["ops"]:
            if op["op"] == "put_file":
                files[op["path"]] = {"blake3": op["plaintext_blake3"],
                                     "executable": bool(op.get("executable", False)),
                                     "content_id": op["content_id"]}
            else:
                files.pop(op["path"], None)
    return {"heads": heads, "files": dict(sorted(files.items()))}


def seal(req):
    kind = req["record_type"]
    realm = req["realm_id"]
    generation = req.get("generation", 0)
    rec = {"record_type": kind, "id": "", "realm_id": realm}
    if kind != "attestation":
        payload = strict_b64(req["plaintext"])
        if kind == "content_deflate":
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            payload = c.compress(payload) + c.flush()
        nonce = strict_b64(req["nonce"]) if "nonce" in req else os.urandom(12)
        sealed = ChaCha20Poly1305(strict_b64(req["key"])).encrypt(nonce, payload,
                                                                  aad(kind, realm, generation))
        rec["nonce"] = b64e(nonce)
        rec["ciphertext"] = b64e(sealed)
    if kind in SIGNATURE_TAG:
        signer = Ed25519PrivateKey.from_private_bytes(strict_b64(req["seed"]))
        verify_key = b64e(signer.public_key().public_bytes(serialization.Encoding.Raw,
                                                           serialization.PublicFormat.Raw))
        author = {"name": req["name"], "email": req["email"], "verify_key": verify_key}
        if kind == "attestation":
            rec.update(sequence=req["sequence"], push_keys=req["push_keys"],
                       created_at=req["created_at"], author=author)
        else:
            rec["author"] = author
        rec["key_generation"] = generation
        rec["signature"] = b64e(signer.sign(signature_payload(kind, rec)))
        del rec["key_generation"]
    if kind != "attestation":
        rec["created_at"] = req["created_at"]
        if generation:
            rec["key_generation"] = generation
    rec["id"] = record_id(kind, rec)
    return rec


def main(argv):
    if len(argv) >= 2 and argv[0] == "verify-log":
        path, rest = argv[1], argv[2:]
        key_args = []
        with_bytes = False
        while rest:
            if rest[0] == "--bytes":
                with_bytes = True
                rest = rest[1:]
                continue
            if rest[0] != "--key" or len(rest) < 2:
                sys.stderr.write("usage: record_peer.py verify-log FILE [--bytes] "
                                 "[--key REALM_ID[:GENERATION]=BASE64KEY]...\n")
                return 2
            key_args.append(rest[1])
            rest = rest[2:]
        try:
            return verify_log(path, key_args, with_bytes)
        except (OSError, Bad, ValueError) as e:
            sys.stderr.write("record_peer.py: %s\n" % e)
            return 2
    if len(argv) >= 3 and argv[0] == "tree":
        path, realm, rest = argv[1], argv[2], argv[3:]
        key_args, heads = [], []
        while rest:
            if rest[0] not in ("--key", "--head") or len(rest) < 2:
                sys.stderr.write("usage: record_peer.py tree FILE REALM_ID [--key K]... [--head ID]...\n")
                return 2
            (key_args if rest[0] == "--key" else heads).append(rest[1])
            rest = rest[2:]
        try:
            out = realm_tree(path, realm, key_args, heads)
        except OSError as e:
            sys.stderr.write("record_peer.py: %s\n" % e)
            return 2
        except (Bad, Unopened, ValueError, KeyError) as e:
            sys.stderr.write("record_peer.py: %s: %s\n" % (type(e).__name__, e))
            return 1
        sys.stdout.write(json.dumps(out, separators=(",", ":"), ensure_ascii=False) + "\n")
        return 0
    if argv == ["seal"]:
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                out = seal(json.loads(line))
            except Exception as e:  # report, keep answering one line per request
                out = {"error": "%s: %s" % (type(e).__name__, e)}
            sys.stdout.write(json.dumps(out, separators=(",", ":"), ensure_ascii=False) + "\n")
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
