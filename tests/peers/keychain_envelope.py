#!/usr/bin/env python3
"""Locks a plaintext keychain into an envelope with Debian `age` as the encryptor.

    keychain_envelope.py KEYCHAIN_JSON [--ssh PUBKEY_FILE]... [--device AGE1_RECIPIENT]...
                         [--grant REALM_ID=PUBKEY_FILE]... [--format N]

The realms of KEYCHAIN_JSON are serialised compactly, encrypted with `age -R` to every
recipient (whole envelope), and each --grant encrypts that realm's entry to one recipient. The
envelope replaces KEYCHAIN_JSON. Recipient ids are "ssh-"/"device-" and 16 hex digits of BLAKE3
of the key text, computed with `b3sum`.
"""
import argparse
import base64
import json
import subprocess
import sys
import tempfile
import time


def b3(text):
    out = subprocess.run(["b3sum", "--no-names"], input=text.encode(), capture_output=True,
                         check=True).stdout.decode()
    return out.split()[0][:16]


def age_encrypt(plaintext, recipient_lines):
    with tempfile.NamedTemporaryFile("w", suffix=".pub") as f:
        f.write("\n".join(recipient_lines) + "\n")
        f.flush()
        out = subprocess.run(["age", "-R", f.name], input=plaintext, capture_output=True,
                             check=True).stdout
    return base64.b64encode(out).decode().rstrip("=")


def ssh_line(path):
    for line in open(path):
        line = line.strip()
        if line and not line.startswith("#"):
            return line
    sys.exit(f"no key in {path}")


def recipient(kind, key, now):
    return {"id": f"{kind}-{b3(key)}", "kind": kind, "public_key": key, "added_at": now}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("keychain")
    p.add_argument("--ssh", action="append", default=[])
    p.add_argument("--device", action="append", default=[])
    p.add_argument("--grant", action="append", default=[])
    p.add_argument("--format", type=int, default=1)
    a = p.parse_args()
    now = int(time.time())
    doc = json.load(open(a.keychain))
    realms = doc["realms"]
    recipients = {}
    for path in a.ssh:
        r = recipient("ssh", ssh_line(path), now)
        recipients[r["id"]] = r
    for key in a.device:
        r = recipient("device", key, now)
        recipients[r["id"]] = r
    membership = {"realms": {}}
    for grant in a.grant:
        realm_id, path = grant.split("=", 1)
        key = ssh_line(path) if not path.startswith("age1") else path
        r = recipient("ssh" if not path.startswith("age1") else "device", key, now)
        entry = json.dumps(realms[realm_id], separators=(",", ":")).encode()
        membership["realms"].setdefault(realm_id, {"granted": {}, "revoked": {}, "rotated_at": None})
        membership["realms"][realm_id]["granted"][r["id"]] = {
            "recipient": r, "encrypted_key": age_encrypt(entry, [key]), "granted_at": now}
    plaintext = json.dumps({"realms": realms}, separators=(",", ":")).encode()
    envelope = {"format": a.format, "cipher": "age-ssh-v1", "recipients": recipients}
    if membership["realms"]:
        envelope["membership"] = membership
    envelope["ciphertext"] = age_encrypt(plaintext, [r["public_key"] for r in recipients.values()])
    envelope["encrypted_at"] = now
    with open(a.keychain, "w") as f:
        json.dump(envelope, f, indent=2)


if __name__ == "__main__":
    main()
