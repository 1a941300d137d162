#!/usr/bin/python3
"""An independent writer of WebAuthn responses, for the tests of the web host's passkey checks.

It builds registration and sign-in responses from their description in WebAuthn alone (client
data JSON, authenticator data, the CBOR attestation object, COSE keys) with the cbor2 and
cryptography packages, and shares no code with txq. Ed25519 points of small order, and signatures
that only a lax verifier accepts, are made with a few lines of curve arithmetic of its own.

Reads requests from standard input, one JSON object per line, and answers each with one compact
JSON object per line. Binary values are URL-safe base64 without padding, as a browser sends them;
COSE keys exchanged with the test are standard base64 without padding, as the account file keeps
them.

Operations ("op"):
  cases         -> cases: the table of crafted ceremonies, each with what the host must answer:
                   {name, ceremony: "register" | "assert", challenge, origin, rp_id, response,
                    expect: "ok" or the exact message, or expect_prefix: its fixed beginning,
                    and for "assert": registration (a valid registration of the same key, made for
                    `registration_challenge`), stored_sign_count, optionally stored_public_key
                    (used in place of the registered key) and expect_counter}
  same_cose     ours, theirs (standard base64 COSE keys) -> same: whether both decode to the
                   same map
  small_order   -> points: the standard base64 encodings of the eight Ed25519 points of small
                   order, computed here from the curve equation
  register      alg (-7 or -8), challenge, origin, rp_id, cred_id (the raw id as text), counter
                -> response: a registration by the fixed key of that algorithm
  assert        alg, challenge, origin, rp_id, cred_id, counter, user_handle (text or null)
                -> response: a sign-in by the same key
Each registration response also carries peer_cose, the COSE key as this writer encoded it
(standard base64), which a reader of the response skips.
"""
import base64
import hashlib
import json
import sys

import cbor2
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

ORIGIN = "https://code.example.org"
RP_ID = "code.example.org"

# Ed25519 (RFC 8032).
P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = (-121665 * pow(121666, P - 2, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def b64u(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def b64s(data):
    return base64.b64encode(data).decode("ascii").rstrip("=")


def b64s_decode(text):
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def client_data(kind, challenge, origin=ORIGIN, cross_origin=False, drop_cross_origin=False):
    data = {"type": kind, "challenge": challenge, "origin": origin}
    if not drop_cross_origin:
        data["crossOrigin"] = cross_origin
    return json.dumps(data, separators=(",", ":")).encode()


def auth_data(flags, counter, rp_id=RP_ID, attested=None, extensions=None):
    out = hashlib.sha256(rp_id.encode()).digest() + bytes([flags]) + counter.to_bytes(4, "big")
    if attested is not None:
        cred_id, cose = attested
        out += bytes(16) + len(cred_id).to_bytes(2, "big") + cred_id + cose
    if extensions is not None:
        out += cbor2.dumps(extensions)
    return out


UP, UV, AT, ED = 0x01, 0x04, 0x40, 0x80


class Key:
    """A passkey of one algorithm: its COSE key and its signatures."""

    def __init__(self, alg, seed=None):
        self.alg = alg
        if alg == -8:
            self.private = Ed25519PrivateKey.from_private_bytes(seed or bytes(range(32)))
            self.public = self.private.public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        else:
            self.private = ec.derive_private_key(0x1234567890ABCDEF, ec.SECP256R1())
            numbers = self.private.public_key().public_numbers()
            self.x = numbers.x.to_bytes(32, "big")
            self.y = numbers.y.to_bytes(32, "big")

    def cose(self, **override):
        if self.alg == -8:
            key = {1: 1, 3: -8, -1: 6, -2: self.public}
        else:
            key = {1: 2, 3: -7, -1: 1, -2: self.x, -3: self.y}
        for label, value in override.items():
            label = int(label.replace("m", "-"))
            if value is None:
                key.pop(label, None)
            else:
                key[label] = value
        return key

    def sign(self, message):
        if self.alg == -8:
            return self.private.sign(message)
        return self.private.sign(message, ec.ECDSA(hashes.SHA256()))


def registration(key, challenge, cred_id=b"cred-1", flags=UP | UV | AT, counter=0, cose=None,
                 origin=ORIGIN, rp_id=RP_ID, statement=None, cose_bytes=None, extensions=None,
                 **client):
    cose_bytes = cose_bytes if cose_bytes is not None else cbor2.dumps(cose or key.cose())
    data = auth_data(flags, counter, rp_id, (cred_id, cose_bytes) if flags & AT else None,
                     extensions)
    obj = {"fmt": "none", "attStmt": statement if statement is not None else {}, "authData": data}
    return {
        "id": b64u(cred_id),
        "client_data_json": b64u(client_data("webauthn.create", challenge, origin, **client)),
        "attestation_object": b64u(cbor2.dumps(obj)),
        "prf_enabled": True,
        "peer_cose": b64s(cose_bytes),
    }


def assertion(key, challenge, cred_id=b"cred-1", flags=UP | UV, counter=6, origin=ORIGIN,
              rp_id=RP_ID, signature=None, kind="webauthn.get", user_handle=b"account-x",
              **client):
    data = auth_data(flags, counter, rp_id)
    cdj = client_data(kind, challenge, origin, **client)
    message = data + hashlib.sha256(cdj).digest()
    return {
        "id": b64u(cred_id),
        "client_data_json": b64u(cdj),
        "authenticator_data": b64u(data),
        "signature": b64u(signature(message) if signature else key.sign(message)),
        "user_handle": None if user_handle is None else b64u(user_handle),
    }


def attestation_of_size(key, challenge, size):
    """A valid registration whose attestation object is exactly `size` bytes."""
    pad = size
    for _ in range(8):
        reg = registration(key, challenge, statement={"pad": bytes(max(pad, 0))})
        got = len(base64.urlsafe_b64decode(reg["attestation_object"] + "==="))
        if got == size:
            return reg
        pad -= got - size
    raise RuntimeError("could not reach the size")


def nested(levels, tags=0):
    """An item enclosed by `levels` arrays or tags, the first `tags` of them tags."""
    item = 0
    for i in range(levels):
        item = cbor2.CBORTag(1000 + i, item) if i >= levels - tags else [item]
    return item


# ---- Ed25519 arithmetic for the encodings a library will not make ------------------------------

def point_add(p, q):
    (x1, y1), (x2, y2) = p, q
    t = D * x1 * x2 * y1 * y2 % P
    x3 = (x1 * y2 + x2 * y1) * pow(1 + t, P - 2, P) % P
    y3 = (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P
    return x3, y3


def point_mul(n, p):
    out = (0, 1)
    while n:
        if n & 1:
            out = point_add(out, p)
        p = point_add(p, p)
        n >>= 1
    return out


def encode_point(p):
    x, y = p
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def decode_y(y):
    """The point with this y and an even x, or None."""
    u, v = (y * y - 1) % P, (D * y * y + 1) % P
    x = u * pow(v, 3, P) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    if v * x * x % P == (-u) % P:
        x = x * SQRT_M1 % P
    elif v * x * x % P != u:
        return None
    return (P - x if x & 1 else x), y


def small_order_points():
    """The torsion subgroup: [L]Q of points Q until one has order 8, then its multiples."""
    y = 2
    while True:
        q = decode_y(y)
        y += 1
        if q is None:
            continue
        t = point_mul(L, q)
        if point_mul(4, t) != (0, 1):
            return [point_mul(i, t) for i in range(8)]


def scalar_of(seed):
    h = bytearray(hashlib.sha512(seed).digest()[:32])
    h[0] &= 248
    h[31] &= 127
    h[31] |= 64
    return int.from_bytes(h, "little")


def identity_r_signature(seed, public, message):
    """R the neutral point and S = k a: the cofactorless equation holds, a strict check refuses."""
    r = encode_point((0, 1))
    k = int.from_bytes(hashlib.sha512(r + public + message).digest(), "little") % L
    return r + (k * scalar_of(seed) % L).to_bytes(32, "little")


def der_to_raw(der):
    r, s = decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


# ---- The table ---------------------------------------------------------------------------------

def cases():
    ch = "Y2hhbGxlbmdlLW9uZS1mb3ItdGhlLXBlZXItdGVzdHM"  # 43 URL-safe characters
    ed = Key(-8)
    es = Key(-7)
    out = []

    def reg(name, expect, response, prefix=False, challenge=ch):
        case = {"name": name, "ceremony": "register", "challenge": challenge, "origin": ORIGIN,
                "rp_id": RP_ID, "response": response}
        case["expect_prefix" if prefix else "expect"] = expect
        out.append(case)

    def asrt(name, expect, key, response, stored=5, counter=None, prefix=False,
             stored_public_key=None):
        case = {"name": name, "ceremony": "assert", "challenge": ch, "origin": ORIGIN,
                "rp_id": RP_ID, "registration_challenge": "cmVn",
                "registration": registration(key, "cmVn"), "stored_sign_count": stored,
                "response": response}
        case["expect_prefix" if prefix else "expect"] = expect
        if counter is not None:
            case["expect_counter"] = counter
        if stored_public_key is not None:
            case["stored_public_key"] = stored_public_key
        out.append(case)

    # Registrations that pass.
    for key, label in ((ed, "EdDSA"), (es, "ES256")):
        reg(label + " registration", "ok", registration(key, ch))
    reg("no crossOrigin member", "ok", registration(ed, ch, drop_cross_origin=True))
    reg("extensions after the key", "ok",
        registration(ed, ch, flags=UP | UV | AT | ED, extensions={"credProtect": 2}))
    reg("16384-byte attestation object", "ok", attestation_of_size(ed, ch, 16384))
    # The attestation map and the statement map enclose what the statement holds.
    reg("32 levels of arrays", "ok", registration(ed, ch, statement={"n": nested(30)}))
    reg("32 levels with tags", "ok", registration(ed, ch, statement={"n": nested(30, tags=3)}))

    # The client data.
    padded = registration(ed, ch)
    padded["client_data_json"] += "="
    reg("padded base64url", "invalid base64url data", padded)
    plus = registration(ed, ch)
    plus["attestation_object"] = "+" + plus["attestation_object"][1:]
    reg("standard alphabet", "invalid base64url data", plus)
    not_json = registration(ed, ch)
    not_json["client_data_json"] = b64u(b"{not json")
    reg("client data not JSON", "clientDataJSON did not parse", not_json)
    reg("challenge", "challenge mismatch: not the challenge this host issued",
        registration(ed, "b3RoZXI"))
    reg("origin with a slash",
        "origin mismatch: browser saw " + ORIGIN + "/, this host is configured as " + ORIGIN,
        registration(ed, ch, origin=ORIGIN + "/"))
    reg("cross origin", "cross-origin ceremonies are refused",
        registration(ed, ch, cross_origin=True))
    get_for_create = registration(ed, ch)
    get_for_create["client_data_json"] = b64u(client_data("webauthn.get", ch))
    reg("sign-in data at registration",
        "wrong ceremony: webauthn.get where webauthn.create was expected", get_for_create)

    # The attestation object.
    reg("16385-byte attestation object",
        "attestation object is 16385 bytes, over the 16384-byte limit",
        attestation_of_size(ed, ch, 16385))
    reg("33 levels of arrays", "attestation object nests deeper than the CBOR structural limit",
        registration(ed, ch, statement={"n": nested(31)}))
    reg("33 levels with tags", "attestation object nests deeper than the CBOR structural limit",
        registration(ed, ch, statement={"n": nested(31, tags=2)}))
    garbage = registration(ed, ch)
    garbage["attestation_object"] = b64u(b"\x1c")
    reg("not CBOR", "attestation object did not parse as CBOR", garbage)
    no_auth_data = registration(ed, ch)
    no_auth_data["attestation_object"] = b64u(cbor2.dumps({"fmt": "none", "attStmt": {}}))
    reg("no authData", "attestation object did not parse as CBOR", no_auth_data)
    short = registration(ed, ch)
    short["attestation_object"] = b64u(cbor2.dumps({"fmt": "none", "authData": bytes(10)}))
    reg("short authData", "authenticator data did not parse: ", short, prefix=True)

    # The authenticator data.
    reg("relying party", "authenticator data is scoped to a different relying party",
        registration(ed, ch, rp_id="other.example.org", flags=AT))
    reg("neither flag", "user presence flag missing", registration(ed, ch, flags=AT))
    reg("verified only", "user presence flag missing", registration(ed, ch, flags=AT | UV))
    reg("present only", "user verification flag missing: this host requires verified passkeys",
        registration(ed, ch, flags=AT | UP))
    reg("no attested data", "registration carries no attested credential data",
        registration(ed, ch, flags=UP | UV))
    mismatch = registration(ed, ch)
    mismatch["id"] = b64u(b"cred-2")
    reg("credential id", "credential id mismatch between response and attested data", mismatch)

    # The credential key.
    reg("key is an array", "credential key did not re-serialize: ",
        registration(ed, ch, cose_bytes=cbor2.dumps([1, -8])), prefix=True)
    reg("label is bytes", "credential key did not re-serialize: ",
        registration(ed, ch, cose_bytes=cbor2.dumps({1: 1, 3: -8, b"x": 1})), prefix=True)
    reg("no key type", "credential COSE key did not parse: ",
        registration(ed, ch, cose=ed.cose(**{"1": None})), prefix=True)
    dup = b"\xa5\x01\x01\x03\x27\x20\x06\x21\x58\x20" + ed.public + b"\x03\x27"
    reg("label twice", "credential COSE key did not parse: ",
        registration(ed, ch, cose_bytes=dup), prefix=True)
    for alg in (-35, -257):
        reg("algorithm %d" % alg,
            "unsupported credential algorithm %d: this host accepts ES256 and EdDSA" % alg,
            registration(ed, ch, cose=ed.cose(**{"3": alg})))
    reg("no algorithm", "unsupported credential algorithm ",
        registration(ed, ch, cose=ed.cose(**{"3": None})), prefix=True)
    reg("EC2 without x", "EC2 key missing x", registration(es, ch, cose=es.cose(m2=None)))
    reg("EC2 without y", "EC2 key missing y", registration(es, ch, cose=es.cose(m3=None)))
    reg("EC2 x of 31 bytes", "EC2 coordinates are not 32 bytes",
        registration(es, ch, cose=es.cose(m2=es.x[1:])))
    off_curve = (int.from_bytes(es.y, "big") + 1).to_bytes(32, "big")
    reg("EC2 point off the curve", "EC2 key is not a valid P-256 point: ",
        registration(es, ch, cose=es.cose(m3=off_curve)), prefix=True)
    reg("OKP x as text", "OKP key missing x",
        registration(ed, ch, cose=ed.cose(m2=b64u(ed.public))))
    reg("OKP x of 31 bytes", "OKP x is not 32 bytes",
        registration(ed, ch, cose=ed.cose(m2=ed.public[:31])))
    not_on_curve = next(y for y in range(2, 100) if decode_y(y) is None)
    reg("OKP y off the curve", "OKP key is not a valid Ed25519 key: ",
        registration(ed, ch, cose=ed.cose(m2=not_on_curve.to_bytes(32, "little"))), prefix=True)

    # Sign-in.
    for key, label in ((ed, "EdDSA"), (es, "ES256")):
        asrt(label + " sign-in", "ok", key, assertion(key, ch, counter=6), counter=6)
    asrt("counter 0 keeps the stored one", "ok", ed, assertion(ed, ch, counter=0), counter=5)
    asrt("counter 0 after 0", "ok", ed, assertion(ed, ch, counter=0), stored=0, counter=0)
    asrt("counter equal", "signature counter went backwards (5 after 5): possible cloned "
         "credential, refusing", ed, assertion(ed, ch, counter=5))
    asrt("counter back", "signature counter went backwards (4 after 5): possible cloned "
         "credential, refusing", es, assertion(es, ch, counter=4))
    create_for_get = assertion(ed, ch, kind="webauthn.create")
    asrt("registration data at sign-in",
         "wrong ceremony: webauthn.create where webauthn.get was expected", ed, create_for_get)
    asrt("sign-in cross origin", "cross-origin ceremonies are refused", ed,
         assertion(ed, ch, cross_origin=True))
    asrt("sign-in relying party", "authenticator data is scoped to a different relying party",
         ed, assertion(ed, ch, rp_id="evil.example.org"))
    asrt("sign-in without verification",
         "user verification flag missing: this host requires verified passkeys", ed,
         assertion(ed, ch, flags=UP))
    bad_b64 = assertion(ed, ch)
    bad_b64["signature"] = bad_b64["signature"][:-2] + "+/"
    asrt("signature in the standard alphabet", "invalid base64url data", ed, bad_b64)
    asrt("stored key not base64", "invalid base64 data", ed, assertion(ed, ch),
         stored_public_key="not base64!")
    asrt("stored key of another algorithm",
         "unsupported credential algorithm -257: this host accepts ES256 and EdDSA", ed,
         assertion(ed, ch), stored_public_key=b64s(cbor2.dumps(ed.cose(**{"3": -257}))))
    asrt("EdDSA signature of 65 bytes", "EdDSA signature is not 64 bytes", ed,
         assertion(ed, ch, signature=lambda m: ed.sign(m) + b"\x00"))
    asrt("ES256 raw signature", "ES256 signature is not valid DER: ", es,
         assertion(es, ch, signature=lambda m: der_to_raw(es.sign(m))), prefix=True)
    asrt("ES256 DER with a trailing byte", "ES256 signature is not valid DER: ", es,
         assertion(es, ch, signature=lambda m: es.sign(m) + b"\x00"), prefix=True)
    asrt("ES256 over another message", "assertion signature failed verification", es,
         assertion(es, ch, signature=lambda m: es.sign(m + b"x")))
    asrt("EdDSA over another message", "assertion signature failed verification", ed,
         assertion(ed, ch, signature=lambda m: ed.sign(m + b"x")))

    def non_canonical_s(m):
        sig = ed.sign(m)
        s = int.from_bytes(sig[32:], "little") + L
        return sig[:32] + s.to_bytes(32, "little")
    asrt("EdDSA S not reduced", "assertion signature failed verification", ed,
         assertion(ed, ch, signature=non_canonical_s))
    seed = bytes(range(32))
    asrt("EdDSA R of small order", "assertion signature failed verification", ed,
         assertion(ed, ch, signature=lambda m: identity_r_signature(seed, ed.public, m)))
    # The neutral point as the key: R = [s]B and S = s satisfy the cofactorless equation for
    # every message; only the refusal of weak keys stops it.
    s = 12345
    base = decode_y(4 * pow(5, P - 2, P) % P)
    weak_sig = encode_point(point_mul(s, base)) + s.to_bytes(32, "little")
    weak_key = {1: 1, 3: -8, -1: 6, -2: encode_point((0, 1))}
    asrt("EdDSA weak key", "assertion signature failed verification", ed,
         assertion(ed, ch, signature=lambda m: weak_sig),
         stored_public_key=b64s(cbor2.dumps(weak_key)))
    return out


def handle(r):
    op = r["op"]
    if op == "cases":
        return {"cases": cases()}
    if op == "same_cose":
        return {"same": cbor2.loads(b64s_decode(r["ours"])) == cbor2.loads(b64s_decode(r["theirs"]))}
    if op in ("register", "assert"):
        key = Key(r["alg"])
        common = dict(cred_id=r["cred_id"].encode(), counter=r["counter"], origin=r["origin"],
                      rp_id=r["rp_id"])
        if op == "register":
            return {"response": registration(key, r["challenge"], **common)}
        handle = r.get("user_handle")
        return {"response": assertion(key, r["challenge"], **common,
                                      user_handle=None if handle is None else handle.encode())}
    if op == "small_order":
        return {"points": [b64s(encode_point(p)) for p in small_order_points()]}
    raise ValueError("unknown op " + op)


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = handle(json.loads(line))
        except Exception as e:  # noqa: BLE001 - reported to the test, which fails on it
            reply = {"error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(reply, separators=(",", ":")) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
