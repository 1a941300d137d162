#!/usr/bin/python3
"""The oracle of the revocation property, outside the code under test.

Usage:
  revocation_oracle.py --realm REALM_ID [--keychain FILE] [--bundle FILE ...]
                       [--revoked FROM=IDENTITY[,IDENTITY...] ...]
                       [--segment FILE [--owner IDENTITY]]
                       [--backup FROM=FILE ... --passphrase WORDS]

  --keychain  a store's keychain.json: its envelope and every realm grant are tried
  --bundle    a bundle's keychain.json (an envelope): tried too
  --revoked   a revoked person: every key they control (age or SSH identity files), and FROM, the
              first key generation of the realm they must not open
  --segment   a server realm segment: no record may be sealed under an older key generation than
              one the log already holds before it
  --owner     an identity that opens the envelope of --keychain: then every record of the segment
              must open, under the generations the envelope holds, with the independent record peer
  --backup    a keychain backup a revoked person made, and FROM, the first key generation of the
              realm they must not open: opened with --passphrase, it must hold none of them

Debian `age` does every decryption; the record peer (record_peer.py) reads the records. Prints
one line per violation and exits 1 when there is one, 0 otherwise.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def unpadded_b64(text):
    text = text.strip()
    return base64.b64decode(text + "=" * (-len(text) % 4))


def age_open(blob, identities, scratch):
    path = os.path.join(scratch, "blob.age")
    with open(path, "wb") as f:
        f.write(unpadded_b64(blob))
    argv = ["age", "-d"]
    for identity in identities:
        argv += ["-i", identity]
    r = subprocess.run(argv + [path], capture_output=True)
    if r.returncode != 0:
        return None
    return json.loads(r.stdout)


def realm_generation(document, realm):
    """The realm's current generation in a keychain or a grant's key entry; None if absent."""
    if "realms" in document:
        entry = document["realms"].get(realm)
        return None if entry is None else entry.get("generation", 0)
    if document.get("realm_id") == realm:
        return document.get("generation", 0)
    return None


def age_files(keychain_path, bundles):
    out = []
    if keychain_path:
        with open(keychain_path) as f:
            d = json.load(f)
        if "ciphertext" in d:
            out.append(("envelope", d["ciphertext"]))
        for realm_id, m in d.get("membership", {}).get("realms", {}).items():
            for rid, g in m.get("granted", {}).items():
                out.append(("grant %s %s" % (realm_id, rid), g["encrypted_key"]))
    for path in bundles:
        with open(path) as f:
            d = json.load(f)
        if "ciphertext" in d:
            out.append(("bundle " + path, d["ciphertext"]))
    return out


def backup_keychain(path, passphrase, scratch):
    """The keychain inside a passphrase backup, opened by Debian age through a terminal."""
    with open(path) as f:
        envelope = json.load(f)
    sealed = os.path.join(scratch, "backup.age")
    opened = os.path.join(scratch, "backup.json")
    with open(sealed, "wb") as f:
        f.write(unpadded_b64(envelope["ciphertext"]))
    r = subprocess.run([sys.executable, os.path.join(HERE, "age_tty.py"), passphrase,
                        "age", "-d", "-o", opened, sealed], capture_output=True)
    if r.returncode != 0:
        raise SystemExit("age did not open the backup %s: %s" % (path, r.stderr.decode()))
    with open(opened) as f:
        return json.load(f)["keychain"]


def segment_generations(path, realm):
    out = []
    with open(path, "rb") as f:
        for number, raw in enumerate(f, 1):
            if not raw.strip():
                continue
            rec = json.loads(raw)
            if rec.get("realm_id") != realm or rec.get("record_type") == "attestation":
                continue
            out.append((number, rec.get("id"), rec.get("key_generation", 0)))
    return out


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--realm", required=True)
    p.add_argument("--keychain")
    p.add_argument("--bundle", action="append", default=[])
    p.add_argument("--revoked", action="append", default=[])
    p.add_argument("--segment")
    p.add_argument("--owner")
    p.add_argument("--backup", action="append", default=[])
    p.add_argument("--passphrase")
    a = p.parse_args(argv)
    violations = []
    with tempfile.TemporaryDirectory() as scratch:
        files = age_files(a.keychain, a.bundle)
        for spec in a.revoked:
            start, identities = spec.split("=", 1)
            identities = [i for i in identities.split(",") if i]
            for name, blob in files:
                opened = age_open(blob, identities, scratch)
                if opened is None:
                    continue
                g = realm_generation(opened, a.realm)
                if g is not None and g >= int(start):
                    violations.append("%s opens for %s: generation %d, revoked from %s on" %
                                      (name, ",".join(identities), g, start))
        for spec in a.backup:
            start, path = spec.split("=", 1)
            g = realm_generation(backup_keychain(path, a.passphrase, scratch), a.realm)
            if g is not None and g >= int(start):
                violations.append("backup %s holds generation %d, revoked from %s on" %
                                  (path, g, start))
        if a.segment and os.path.exists(a.segment):
            newest = None
            for number, rid, g in segment_generations(a.segment, a.realm):
                if newest is not None and g < newest:
                    violations.append("server record %s (line %d) is sealed under generation %d "
                                      "after generation %d" % (rid, number, g, newest))
                newest = g if newest is None else max(newest, g)
            if a.owner and a.keychain:
                with open(a.keychain) as f:
                    envelope = json.load(f)
                inside = age_open(envelope["ciphertext"], [a.owner], scratch)
                entry = inside["realms"][a.realm]
                keys = ["--key", "%s:%d=%s" % (a.realm, entry.get("generation", 0), entry["key"])]
                for prev in entry.get("previous", []):
                    keys += ["--key", "%s:%d=%s" % (a.realm, prev["generation"], prev["key"])]
                r = subprocess.run([sys.executable, os.path.join(HERE, "record_peer.py"),
                                    "verify-log", a.segment] + keys,
                                   capture_output=True, text=True)
                for line in r.stdout.splitlines():
                    v = json.loads(line)
                    if v.get("verdict") != "ok":
                        violations.append("record peer: line %s %s: %s" %
                                          (v.get("line"), v.get("verdict"), v.get("error")))
    for v in violations:
        print(v)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
