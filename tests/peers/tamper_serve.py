#!/usr/bin/env python3
"""A faulty sync server for the client's checks: it runs the real server given by TXQ_REAL_SERVE
with the arguments it was started with, relays every line both ways, and spoils one kind of the
server's replies as TXQ_TAMPER says:

  hello     the hello's server_auth signs nothing the client asked for (one bit flipped)
  log_head  the signed log head returned after a push carries a forged signature
  log_index the signed log head claims another index than the one the server signed
  pack_id   every pack record lacks its id field
  no_since  the hello does not announce "idssince-v1" (a server from before it), so a fetch
            learns what it lacks by id ranges
  no_ranges the hello announces neither "idssince-v1" nor "idranges-v1" (a server from before
            both), so the client takes the whole-list path
  ranges    every id range answer loses its last answer (and ids_since is not announced, so a
            fetch asks ranges too)
  range_ids every id range answer that lists ids lists one more than it counts (ids_since not
            announced, as for ranges)
  late_sig  every change record from the 2049th frame of a pack on carries a signature that
            does not verify, under an id, frame digest and bytes made consistent with it (a
            writer that signs badly), so only the signature check refuses it; the ids of the
            records so spoiled are appended to the file TXQ_TAMPER_SPOILED, one a line

The spoilers of pack records (pack_id, late_sig) work on the frame form of packs: for them the
client's hello loses "pack-stream-v1" on its way, as if the client were from before it.

These spoil what the client sends instead, the rotation statements of a push_realm's
introduction, as a pusher that bypasses the client's checks would (n is the number it carries):

  stmt_forged   one more for generation n + 1, signed by a key of the pusher's own making
  stmt_replayed one more for generation n + 1 with the signature of the statement for n (of the
                stated creator's key and a signature of random bytes when n is 0)
  stmt_swapped  the statement for n names another key (a generation meaning two keys), its
                signature kept; with n = 0 as stmt_forged

And these add a revocation statement to the introduction's, as such a pusher would:

  rev_forged    one revoking a key, well signed by a key of the pusher's own making (a member,
                revoked or not, revoking the creator)
  rev_lifted    one lifting a revocation, naming the stated creator as its signer with a
                signature of random bytes

With TXQ_TAMPER_LOG set, each line the client sends is logged to that file as its `cmd` (or
"-" for a line without one) and its length in bytes, one line each.

Everything else passes unchanged, so a client that skips the check in question goes on as if the
server were honest."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import record_peer  # noqa: E402

# Frames of the current pack relayed so far (late_sig).
frames_seen = 0


def flip_b64(text):
    raw = bytearray(base64.b64decode(text + "=" * (-len(text) % 4)))
    raw[0] ^= 1
    return base64.b64encode(bytes(raw)).decode().rstrip("=")


def b64e(data):
    return base64.b64encode(data).decode().rstrip("=")


def spoil_signature(frame):
    """The frame of a change record signed badly: its signature flipped, and its id, digest and
    bytes made again from that."""
    rec = json.loads(base64.b64decode(frame["bytes"] + "=" * (-len(frame["bytes"]) % 4)))
    rec["signature"] = flip_b64(rec["signature"])
    rec["id"] = record_peer.record_id("change", rec)
    line = json.dumps(rec, separators=(",", ":"), ensure_ascii=False).encode()
    frame["id"] = rec["id"]
    frame["blake3"] = record_peer.blake3_hex(line)
    frame["bytes"] = b64e(line)
    with open(os.environ["TXQ_TAMPER_SPOILED"], "a") as f:
        f.write(rec["id"] + "\n")


def rotation_payload(s):
    """The bytes a rotation statement's signature covers (docs/authority.md)."""
    parts = [s["realm_id"], str(s["generation"]), s["key_commitment"], str(s["created_at"]),
             s["signed_by"]]
    out = b"tessal-realm-rotation-v1" + b"".join(b"\x00" + p.encode() for p in parts)
    if s.get("revoked"):
        out += b"\x00revoked:" + ",".join(s["revoked"]).encode()
    return out


def forged_statement(realm_id, generation):
    """A statement for `generation`, well signed by a key nobody entitled holds."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.generate()
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    s = {"realm_id": realm_id, "generation": generation,
         "key_commitment": hashlib.sha256(os.urandom(32)).hexdigest(),
         "created_at": int(time.time()), "signed_by": b64e(raw)}
    s["signature"] = b64e(key.sign(rotation_payload(s)))
    return s


def revocation_payload(s):
    """The bytes a revocation statement's signature covers (docs/authority.md)."""
    parts = [s["realm_id"], s["recipient_id"], s["kind"], s["public_key"], str(s["at"]),
             "lifted" if s.get("lifted") else "revoked", s["signed_by"]]
    return b"tessal-realm-revocation-statement-v1" + b"".join(b"\x00" + p.encode() for p in parts)


def crafted_revocation(realm_id, how, creator):
    """A revocation statement nobody entitled signed."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.generate()
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    public = "age1" + hashlib.sha256(os.urandom(32)).hexdigest()
    s = {"realm_id": realm_id, "recipient_id": "device-" + record_peer.blake3_hex(
        public.encode())[:16], "kind": "device", "public_key": public, "at": int(time.time())}
    if how == "rev_lifted":
        s["lifted"] = True
        s["signed_by"] = creator
        s["signature"] = b64e(os.urandom(64))
    else:
        s["signed_by"] = b64e(raw)
        s["signature"] = b64e(key.sign(revocation_payload(s)))
    return s


def spoil_statements(msg, how):
    """The push_realm `msg` with its introduction's statements spoiled as `how` says."""
    intro = msg.get("intro")
    if not isinstance(intro, dict):
        return False
    if how.startswith("rev_"):
        intro.setdefault("revocations", []).append(
            crafted_revocation(msg["realm_id"], how, intro.get("created_by", "")))
        return True
    chain = intro.setdefault("rotations", [])
    n = len(chain)
    if how == "stmt_forged" or (how == "stmt_swapped" and n == 0):
        chain.append(forged_statement(msg["realm_id"], n + 1))
    elif how == "stmt_replayed":
        if n:
            replay = dict(chain[-1])
        else:
            replay = forged_statement(msg["realm_id"], 1)
            replay["signed_by"] = intro.get("created_by", replay["signed_by"])
            replay["signature"] = b64e(os.urandom(64))
        replay["generation"] = n + 1
        chain.append(replay)
    elif how == "stmt_swapped":
        chain[-1]["key_commitment"] = hashlib.sha256(os.urandom(32)).hexdigest()
    else:
        return False
    return True


def spoil_request(line, how):
    """A line the client sends, spoiled for the statement spoilers."""
    if not how.startswith("stmt_") and not how.startswith("rev_"):
        return line
    try:
        msg = json.loads(line)
    except ValueError:
        return line
    if not isinstance(msg, dict) or msg.get("cmd") != "push_realm":
        return line
    if not spoil_statements(msg, how):
        return line
    return (json.dumps(msg, separators=(",", ":")) + "\n").encode()


def spoil(line, how):
    global frames_seen
    try:
        msg = json.loads(line)
    except ValueError:
        return line
    if not isinstance(msg, dict):
        return line
    if how == "late_sig" and "pack" in msg and "records" in msg:
        frames_seen = 0
        return line
    if how == "late_sig" and "record_type" in msg and "bytes" in msg:
        frames_seen += 1
        if frames_seen <= 2048 or msg["record_type"] != "change":
            return line
        spoil_signature(msg)
    elif how == "hello" and "server_auth" in msg:
        msg["server_auth"] = flip_b64(msg["server_auth"])
    elif how == "log_head" and "entry_blake3" in msg and "signature" in msg:
        msg["signature"] = flip_b64(msg["signature"])
    elif how == "log_index" and "entry_blake3" in msg and "signature" in msg:
        msg["index"] = msg["index"] + 1
    elif how == "pack_id" and "record_type" in msg and "bytes" in msg:
        del msg["id"]
    elif how in ("no_since", "ranges", "range_ids") and "server_auth" in msg:
        msg["caps"] = [c for c in msg["caps"] if c != "idssince-v1"]
    elif how == "no_ranges" and "server_auth" in msg:
        msg["caps"] = [c for c in msg["caps"] if c not in ("idranges-v1", "idssince-v1")]
    elif how == "ranges" and "answers" in msg and msg["answers"]:
        msg["answers"].pop()
    elif how == "range_ids" and "answers" in msg:
        for answer in msg["answers"]:
            if "ids" in answer:
                answer["ids"].append("txq-" + "f" * 64)
    else:
        return line
    return (json.dumps(msg, separators=(",", ":")) + "\n").encode()


def main():
    how = os.environ["TXQ_TAMPER"]
    server = subprocess.Popen([os.environ["TXQ_REAL_SERVE"]] + sys.argv[1:],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    log_path = os.environ.get("TXQ_TAMPER_LOG")

    def log(line):
        if not log_path:
            return
        try:
            cmd = json.loads(line).get("cmd", "-")
        except (ValueError, AttributeError):
            cmd = "-"
        with open(log_path, "a") as f:
            f.write("%s %d\n" % (cmd, len(line)))

    def to_server():
        first = True
        try:
            for line in sys.stdin.buffer:
                if first and how in ("pack_id", "late_sig"):
                    line = line.replace(b',"pack-stream-v1"', b"")
                first = False
                line = spoil_request(line, how)
                log(line)
                server.stdin.write(line)
                server.stdin.flush()
        except BrokenPipeError:
            pass
        finally:
            try:
                server.stdin.close()
            except BrokenPipeError:
                pass

    threading.Thread(target=to_server, daemon=True).start()
    try:
        for line in server.stdout:
            sys.stdout.buffer.write(spoil(line, how))
            sys.stdout.buffer.flush()
    except BrokenPipeError:
        pass
    rc = server.wait()
    sys.stdout.flush()
    # Not sys.exit: the relaying thread may hold standard input's lock, which the interpreter's
    # shutdown would wait for.
    os._exit(rc)


if __name__ == "__main__":
    main()
