#!/usr/bin/python3
"""The revocation property's oracle after every step, kept running so that a step costs what it
added: outside the code under test, it reads every store's and the server's record logs with the
independent record reader (record_peer.py) and opens every key file with Debian `age`.

Reads one JSON request per line on standard input and answers each with one JSON line,
{"violations": [TEXT, ...]} (empty when every check holds). Request keys:
  realms      the realm ids whose records are read
  realm       the realm whose holders and revoked people are checked
  reference   {"keychain": FILE, "identity": FILE}: the envelope this identity opens holds the
              key of every generation of every realm (the realm creator's), the keys the logs are
              read with
  logs        record log files (a store's segments, a server realm's segment): every record must
              verify and open with the reference keys. Each file is read from where the last
              request left it; a file rewritten under that point is read again from its start.
  server      the server's segments: the generations held there, and the acknowledged changes
  expect      change messages acknowledged to their author (recorded, then pushed with exit 0):
              each must be on the server
  absent      change messages whose push was refused: none may be on the server
  keychain, bundles
              the key files people may hold: a store's keychain (its envelope and every grant)
              and bundles' keychains
  holders     [{"name", "identities": [FILE...], "keychain": FILE, "up_to": G}]: a person who
              must read every change on the server (sealed under a generation up to G, when
              given), with the key of its generation from a key file above (or of their own
              keychain, when given) that their identities open, equal to the reference key
  revoked     [{"from": G, "identities": [FILE...]}]: nothing these open may hold a generation of
              the realm from G on
  newest      {"realm.json FILE": N}: the server's `newest_generation` there is at most N
  foreign     ids of records their pusher sealed under a key of his own making while claiming a
              generation the realm has: each must verify as any record does (a change's or a
              review's signature) and then open under no key of the realm, which the readers
              leave out
"""
import hashlib
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from record_peer import Bad, LogChecker, Unopened, strict_b64  # noqa: E402
from revocation_oracle import age_files, age_open, realm_generation  # noqa: E402


class Opener:
    """Debian age on a key file, each (file, identities) pair opened once."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.opened = {}

    def open(self, blob, identities):
        k = (hashlib.sha256(blob.encode()).digest(), tuple(identities))
        if k not in self.opened:
            self.opened[k] = age_open(blob, list(identities), self.scratch)
        return self.opened[k]


def realm_keys(document, realm):
    """generation -> key bytes of the realm in an opened keychain or grant key entry."""
    entry = document.get("realms", {}).get(realm) if "realms" in document else (
        document if document.get("realm_id") == realm else None)
    if entry is None or "key" not in entry:
        return {}
    out = {entry.get("generation", 0): strict_b64(entry["key"])}
    for prev in entry.get("previous", []):
        out.setdefault(prev["generation"], strict_b64(prev["key"]))
    return out


class WatchedLog:
    """A record log read as it grows: its verdicts so far and the changes it holds."""

    def __init__(self, path, keys, foreign):
        self.path = path
        self.keys = keys
        self.foreign = foreign
        self.reset()

    def reset(self):
        self.offset = 0
        self.last = b""
        self.line = 0
        self.checker = LogChecker(self.keys)
        self.changes = []  # (realm, generation, message) in log order

    def rewritten(self, f):
        if self.offset == 0:
            return False
        size = f.seek(0, os.SEEK_END)
        if size < self.offset:
            return True
        f.seek(self.offset - len(self.last))
        return f.read(len(self.last)) != self.last

    def read(self):
        violations = []
        if not os.path.exists(self.path):
            return violations
        with open(self.path, "rb") as f:
            if self.rewritten(f):
                self.reset()
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1  # a line still being written waits for the next request
        for raw in data[:end].split(b"\n")[:-1]:
            self.line += 1
            self.offset += len(raw) + 1
            self.last = raw + b"\n"
            if not raw.strip():
                continue
            where = "%s line %d" % (self.path, self.line)
            try:
                rec = json.loads(raw.decode("utf-8"))
                if rec.get("id") in self.foreign:
                    self.check_foreign(rec, where, violations)
                    continue
                verdict = self.checker.check(rec)
            except Unopened as e:
                violations.append("%s: no reader opens it: %s" % (where, e))
                continue
            except Exception as e:  # every other fault makes the record bad
                violations.append("%s: bad record: %s: %s" % (where, type(e).__name__, e))
                continue
            if rec.get("record_type") == "change" and verdict.get("verdict") == "ok":
                self.changes.append((rec["realm_id"], rec.get("key_generation") or 0,
                                     verdict["plaintext"]["message"]))
        return violations


    def check_foreign(self, rec, where, violations):
        """A record sealed under its pusher's key: it verifies, and the realm's key of the
        generation it claims does not decrypt it."""
        try:
            self.checker.check(rec)
        except Bad as e:
            if str(e) != "decryption failed":
                violations.append("%s: bad record: %s" % (where, e))
            return
        except Exception as e:
            violations.append("%s: bad record: %s: %s" % (where, type(e).__name__, e))
            return
        violations.append("%s: a record sealed under a key of its pusher's making opens with the "
                          "realm's key" % where)


class Watch:
    def __init__(self, scratch):
        self.opener = Opener(scratch)
        self.keys = {}  # (realm, generation) -> key bytes, shared by every watched log
        self.foreign = set()  # ids of records sealed under a key of their pusher's making
        self.logs = {}

    def log(self, path):
        if path not in self.logs:
            self.logs[path] = WatchedLog(path, self.keys, self.foreign)
        return self.logs[path]

    def reference(self, req, realms):
        ref = req.get("reference")
        if not ref:
            return []
        with open(ref["keychain"]) as f:
            envelope = json.load(f)
        inside = self.opener.open(envelope["ciphertext"], [ref["identity"]])
        if inside is None:
            return ["the reference identity does not open %s" % ref["keychain"]]
        for realm in realms:
            for g, key in realm_keys(inside, realm).items():
                if self.keys.setdefault((realm, g), key) != key:
                    return ["realm %s generation %d has two keys in %s" % (realm, g,
                                                                           ref["keychain"])]
        return []

    def key_files(self, req):
        return age_files(req.get("keychain"), req.get("bundles", []))

    @staticmethod
    def files_of(holder, files):
        """The key files a holder opens: those of their own keychain when they have one."""
        return age_files(holder["keychain"], []) if "keychain" in holder else files

    def held_keys(self, files, identities, realm):
        out = {}
        for _, blob in files:
            opened = self.opener.open(blob, identities)
            if opened is not None:
                for g, key in realm_keys(opened, realm).items():
                    out.setdefault(g, set()).add(key)
        return out

    def step(self, req):
        realms = req.get("realms", [])
        self.foreign.update(req.get("foreign", []))
        violations = self.reference(req, realms)
        for path in req.get("logs", []):
            violations += self.log(path).read()
        on_server = []
        for path in req.get("server", []):
            violations += self.log(path).read()
            on_server += self.log(path).changes
        messages = set(m for _, _, m in on_server)
        for m in req.get("expect", []):
            if m not in messages:
                violations.append("acknowledged change %r is not on the server" % m)
        for m in req.get("absent", []):
            if m in messages:
                violations.append("change %r is on the server, though its push was refused" % m)
        files = self.key_files(req)
        for realm in [req["realm"]] if "realm" in req else []:
            served = sorted(set(g for r, g, _ in on_server if r == realm))
            for holder in req.get("holders", []):
                held = self.held_keys(self.files_of(holder, files), holder["identities"], realm)
                if "keychain" in holder:
                    with open(holder["keychain"]) as f:
                        clear = json.load(f)
                    if "ciphertext" not in clear:  # a keychain never locked holds its keys as is
                        for g, key in realm_keys(clear, realm).items():
                            held.setdefault(g, set()).add(key)
                for g in served:
                    if holder.get("up_to") is not None and g > holder["up_to"]:
                        continue
                    if self.keys.get((realm, g)) not in held.get(g, set()):
                        violations.append("%s holds no key that reads generation %d of realm %s "
                                          "on the server" % (holder["name"], g, realm))
            for spec in req.get("revoked", []):
                for name, blob in files:
                    opened = self.opener.open(blob, spec["identities"])
                    g = None if opened is None else realm_generation(opened, realm)
                    if g is not None and g >= spec["from"]:
                        violations.append("%s opens for %s: generation %d, revoked from %d on" %
                                          (name, ",".join(spec["identities"]), g, spec["from"]))
        for path, most in req.get("newest", {}).items():
            if os.path.exists(path):
                with open(path) as f:
                    held = json.load(f).get("newest_generation", 0)
                if held > most:
                    violations.append("%s holds newest_generation %d, past %d" % (path, held, most))
        return violations


def main():
    with tempfile.TemporaryDirectory() as scratch:
        watch = Watch(scratch)
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                out = {"violations": watch.step(json.loads(line))}
            except Exception as e:  # answer every request, so the test sees what went wrong
                out = {"violations": ["store_watch.py: %s: %s" % (type(e).__name__, e)]}
            sys.stdout.write(json.dumps(out) + "\n")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
