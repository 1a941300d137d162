#!/usr/bin/python3
"""An independent peer for the sync protocol's signed payloads, for the tests.

It knows the payloads from their description alone (a domain tag, then each field after one NUL
byte, integers in decimal) and shares no code with txq; signatures are the cryptography
package's Ed25519.

Reads requests from standard input, one JSON object per line, and answers each with one compact
JSON object per line. Keys, seeds and signatures are standard base64 without padding.

Operations ("op"):
  verify_client_auth  challenge, repo, remote_key, auth {verify_key, signature}  -> valid
  verify_server_auth  nonce, repo, remote_key, server_auth                       -> valid
  verify_push_cert    cert (the nine fields; format "txq-push-cert/1" or "/2")   -> valid
  verify_log_head     head {repo_id, realm_id, index, entry_blake3, signature}, remote_key
                                                                                 -> valid
  verify_rotation     statement {old_key, new_key, signature}                    -> valid
  verify_web_link     challenge, account_id, proof {verify_key, signature}       -> valid
  key                 seed                                  -> verify_key
  mint_rotation       old_seed, new_key [, signer_seed]     -> statement, signed by old_seed's
                                                               key (or by signer_seed's, to
                                                               make a bad one)
  sign_push_cert      seed, repo_id, realm_id, before_manifest_blake3, after_manifest_blake3,
                      records_added, pushed_at [, cert: the format]
                                                            -> cert
  compact_cert        cert                                  -> text: the certificate as Python's
                                                               json.dumps writes it compact,
                                                               keys in the certificate's order
"""
import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

CERT_KEYS = ("cert", "repo_id", "realm_id", "before_manifest_blake3", "after_manifest_blake3",
             "records_added", "pushed_at", "pusher_verify_key", "signature")


def b64d(text):
    if "=" in text:
        raise ValueError("padded base64")
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def b64e(data):
    return base64.b64encode(data).decode("ascii").rstrip("=")


def payload(tag, *fields):
    return b"".join([tag.encode()] + [b"\x00" + str(f).encode() for f in fields])


def private(seed):
    return Ed25519PrivateKey.from_private_bytes(b64d(seed))


def public_text(key):
    return b64e(key.public_key().public_bytes(serialization.Encoding.Raw,
                                              serialization.PublicFormat.Raw))


def valid(verify_key, message, signature):
    try:
        Ed25519PublicKey.from_public_bytes(b64d(verify_key)).verify(b64d(signature), message)
        return True
    except (InvalidSignature, ValueError):
        return False


# Each certificate format signs under its own tag.
CERT_TAGS = {"txq-push-cert/1": "tessal-push-cert-v1", "txq-push-cert/2": "tessal-push-cert-v2"}


def cert_payload(c):
    return payload(CERT_TAGS[c["cert"]], c["repo_id"], c["realm_id"], c["before_manifest_blake3"],
                   c["after_manifest_blake3"], c["records_added"], c["pushed_at"],
                   c["pusher_verify_key"])


def handle(r):
    op = r["op"]
    if op == "verify_client_auth":
        p = payload("tessal-client-auth-v2", r["challenge"], r["repo"], r["remote_key"])
        return {"valid": valid(r["auth"]["verify_key"], p, r["auth"]["signature"])}
    if op == "verify_server_auth":
        p = payload("tessal-server-auth-v1", r["nonce"], r["repo"], r["remote_key"])
        return {"valid": valid(r["remote_key"], p, r["server_auth"])}
    if op == "verify_push_cert":
        c = r["cert"]
        ok = c["cert"] in CERT_TAGS and valid(c["pusher_verify_key"], cert_payload(c),
                                              c["signature"])
        return {"valid": ok}
    if op == "verify_log_head":
        h = r["head"]
        p = payload("tessal-log-head-v1", h["repo_id"], h["realm_id"], h["index"],
                    h["entry_blake3"])
        return {"valid": valid(r["remote_key"], p, h["signature"])}
    if op == "verify_rotation":
        s = r["statement"]
        p = payload("tessal-remote-rotation-v1", s["old_key"], s["new_key"])
        return {"valid": valid(s["old_key"], p, s["signature"])}
    if op == "verify_web_link":
        p = payload("tessal-web-link-v2", r["challenge"], r["account_id"])
        return {"valid": valid(r["proof"]["verify_key"], p, r["proof"]["signature"])}
    if op == "key":
        return {"verify_key": public_text(private(r["seed"]))}
    if op == "mint_rotation":
        old_key = public_text(private(r["old_seed"]))
        signer = private(r.get("signer_seed", r["old_seed"]))
        sig = signer.sign(payload("tessal-remote-rotation-v1", old_key, r["new_key"]))
        return {"statement": {"old_key": old_key, "new_key": r["new_key"], "signature": b64e(sig)}}
    if op == "sign_push_cert":
        key = private(r["seed"])
        c = {"cert": r.get("cert", "txq-push-cert/1")}
        for k in CERT_KEYS[1:7]:
            c[k] = r[k]
        c["pusher_verify_key"] = public_text(key)
        c["signature"] = b64e(key.sign(cert_payload(c)))
        return {"cert": c}
    if op == "compact_cert":
        c = {k: r["cert"][k] for k in CERT_KEYS}
        return {"text": json.dumps(c, separators=(",", ":"), ensure_ascii=False)}
    return {"error": "unknown op " + op}


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = handle(json.loads(line))
        except (KeyError, ValueError, TypeError) as e:
            reply = {"error": repr(e)}
        sys.stdout.write(json.dumps(reply, separators=(",", ":"), ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
