#!/usr/bin/python3
"""An independent peer for txq's cryptography, for the tests.

Reads requests from standard input, one JSON object per line, and answers each with one compact
JSON object per line on standard output. Binary values travel as standard base64 with padding
stripped (the form txq writes); the peer accepts them with or without padding.

Operations ("op"):
  seal        key, nonce, aad, plaintext         -> ciphertext (ChaCha20-Poly1305, tag appended)
  open        key, nonce, aad, ciphertext        -> plaintext, or error
  sign        seed, message                      -> signature, verify_key (Ed25519)
  verify      verify_key, message, signature     -> valid (the cryptography package's verdict)
  ref_decode  point                              -> valid (RFC 8032 point decoding, pure Python)
  ref_verify  verify_key, message, signature     -> valid, fault (RFC 8032 cofactorless
                                                    verification, pure Python)
  ref_mixed_sign  seed, torsion, message         -> verify_key, signature: signs with the seed's
                                                    scalar under the key A + T, where T is the
                                                    small-order point number `torsion` (0-7), so
                                                    that the equation holds only when [k]T is
                                                    the identity

The two ref_ operations do not use any library: they follow RFC 8032 with plain integers, so that
they judge edge cases (small-order keys, non-canonical encodings) independently of OpenSSL.
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def b64d(text):
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def b64e(data):
    return base64.b64encode(data).decode("ascii").rstrip("=")


# RFC 8032 arithmetic on plain integers.
P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def recover_x(y, sign):
    if y >= P:
        return None
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if (x & 1) != sign:
        x = P - x
    return x


def point_decode(s):
    if len(s) != 32:
        return None
    y = int.from_bytes(s, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    x = recover_x(y, sign)
    if x is None:
        return None
    return (x, y, 1, x * y % P)


def point_add(p, q):
    a = (p[1] - p[0]) * (q[1] - q[0]) % P
    b = (p[1] + p[0]) * (q[1] + q[0]) % P
    c = 2 * p[3] * q[3] * D % P
    d = 2 * p[2] * q[2] % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def point_mul(s, p):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = point_add(q, p)
        p = point_add(p, p)
        s >>= 1
    return q


def point_encode(p):
    zinv = pow(p[2], P - 2, P)
    x = p[0] * zinv % P
    y = p[1] * zinv % P
    return int.to_bytes(y | ((x & 1) << 255), 32, "little")


G_Y = 4 * pow(5, P - 2, P) % P
G = (recover_x(G_Y, 0), G_Y, 1, recover_x(G_Y, 0) * G_Y % P)


def ref_verify(public, message, signature):
    if len(public) != 32 or len(signature) != 64:
        return False, "length"
    a = point_decode(public)
    if a is None:
        return False, "Cannot decompress Edwards point"
    s = int.from_bytes(signature[32:], "little")
    if s >= L:
        return False, "Cannot use scalar with high-bit set"
    k = int.from_bytes(hashlib.sha512(signature[:32] + public + message).digest(), "little") % L
    neg_a = (P - a[0], a[1], a[2], P - a[3])
    r = point_add(point_mul(s, G), point_mul(k, neg_a))
    if point_encode(r) != signature[:32]:
        return False, "Verification equation was not satisfied"
    return True, ""


TORSION = [bytes.fromhex(h) for h in (
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
)]


def ref_mixed_sign(seed, torsion, message):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    public = point_encode(point_add(point_mul(a, G), point_decode(TORSION[torsion])))
    r = int.from_bytes(hashlib.sha512(h[32:] + message).digest(), "little") % L
    r_enc = point_encode(point_mul(r, G))
    k = int.from_bytes(hashlib.sha512(r_enc + public + message).digest(), "little") % L
    s = (r + k * a) % L
    return public, r_enc + int.to_bytes(s, 32, "little")


def handle(req):
    op = req["op"]
    if op == "seal":
        ct = ChaCha20Poly1305(b64d(req["key"])).encrypt(
            b64d(req["nonce"]), b64d(req["plaintext"]), b64d(req["aad"]))
        return {"ciphertext": b64e(ct)}
    if op == "open":
        try:
            pt = ChaCha20Poly1305(b64d(req["key"])).decrypt(
                b64d(req["nonce"]), b64d(req["ciphertext"]), b64d(req["aad"]))
        except InvalidTag:
            return {"error": "decryption failed"}
        return {"plaintext": b64e(pt)}
    if op == "sign":
        key = Ed25519PrivateKey.from_private_bytes(b64d(req["seed"]))
        public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw)
        return {"signature": b64e(key.sign(b64d(req["message"]))), "verify_key": b64e(public)}
    if op == "verify":
        key = Ed25519PublicKey.from_public_bytes(b64d(req["verify_key"]))
        try:
            key.verify(b64d(req["signature"]), b64d(req["message"]))
        except InvalidSignature:
            return {"valid": False}
        return {"valid": True}
    if op == "ref_decode":
        return {"valid": point_decode(b64d(req["point"])) is not None}
    if op == "ref_verify":
        valid, fault = ref_verify(b64d(req["verify_key"]), b64d(req["message"]),
                                  b64d(req["signature"]))
        return {"valid": valid, "fault": fault}
    if op == "ref_mixed_sign":
        public, sig = ref_mixed_sign(b64d(req["seed"]), int(req["torsion"]), b64d(req["message"]))
        return {"verify_key": b64e(public), "signature": b64e(sig)}
    return {"error": "unknown op " + op}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = handle(json.loads(line))
        except Exception as exc:  # report, keep answering one line per request
            reply = {"error": "%s: %s" % (type(exc).__name__, exc)}
        sys.stdout.write(json.dumps(reply, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
