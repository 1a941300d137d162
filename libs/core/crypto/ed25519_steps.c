/* The steps of libsodium's Ed25519 signing that its public interface does not offer on their own,
 * for a signature over a message given in pieces (sodium_shared.cc). Compiled inside the vendored
 * library's target, with its definitions, because the point type's limbs depend on them. */
#include "private/ed25519_ref10.h"

/* The encoding of [scalar]B, the scalar below the group order. */
void txq_ed25519_base_times(unsigned char out[32], const unsigned char scalar[32]) {
  ge25519_p3 point;
  ge25519_scalarmult_base(&point, scalar);
  ge25519_p3_tobytes(out, &point);
}

/* A 64-byte hash reduced modulo the group order into its first 32 bytes. */
void txq_ed25519_reduce(unsigned char s[64]) { sc25519_reduce(s); }

/* s = (a * b + c) modulo the group order. */
void txq_ed25519_muladd(unsigned char s[32], const unsigned char a[32], const unsigned char b[32],
                        const unsigned char c[32]) {
  sc25519_muladd(s, a, b, c);
}

/* The X25519 form of an Ed25519 public key, the Montgomery u = (1 + y) / (1 - y) of its point
 * (RFC 7748), into u_out: 0 when it has one, -1 when the encoding is of no point of the curve,
 * -2 for the neutral point, which has none. y is taken modulo the field's prime and the sign bit
 * is ignored; a key outside the prime-order subgroup maps as any other, as age maps it. */
int txq_ed25519_public_to_x25519(unsigned char u_out[32], const unsigned char pk[32]) {
  ge25519_p3 point;
  fe25519 one, num, den;
  if (ge25519_frombytes(&point, pk) != 0) return -1;
  fe25519_1(one);
  fe25519_sub(den, one, point.Y);
  if (fe25519_iszero(den)) return -2;
  fe25519_add(num, one, point.Y);
  fe25519_invert(den, den);
  fe25519_mul(num, num, den);
  fe25519_tobytes(u_out, num);
  return 0;
}
