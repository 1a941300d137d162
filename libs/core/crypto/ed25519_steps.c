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
