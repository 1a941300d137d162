# libsodium, the crypto backend of the browser module and the Ed25519 of every build: the pinned
# release vendored in third_party/libsodium (see third_party/README.md), built from its portable C
# code, and on x86-64 also from its vector routines of ChaCha20 and Poly1305 (below).
# txq_add_libsodium(TARGET) adds a static library of the parts the record library uses:
# ChaCha20-Poly1305, Ed25519, X25519, SHA-256/512, HMAC-SHA256, HKDF-SHA256 and scrypt.
set(TXQ_SODIUM_DIR "${CMAKE_CURRENT_LIST_DIR}/libsodium/src/libsodium")

function(txq_add_libsodium target)
  set(d "${TXQ_SODIUM_DIR}")
  add_library(${target} STATIC
    ${d}/crypto_aead/chacha20poly1305/aead_chacha20poly1305.c
    ${d}/crypto_auth/hmacsha256/auth_hmacsha256.c
    ${d}/crypto_core/ed25519/ref10/ed25519_ref10.c
    ${d}/crypto_hash/sha256/cp/hash_sha256_cp.c
    ${d}/crypto_hash/sha256/hash_sha256.c
    ${d}/crypto_hash/sha512/cp/hash_sha512_cp.c
    ${d}/crypto_hash/sha512/hash_sha512.c
    ${d}/crypto_kdf/hkdf/kdf_hkdf_sha256.c
    ${d}/crypto_onetimeauth/poly1305/donna/poly1305_donna.c
    ${d}/crypto_onetimeauth/poly1305/onetimeauth_poly1305.c
    ${d}/crypto_pwhash/scryptsalsa208sha256/crypto_scrypt-common.c
    ${d}/crypto_pwhash/scryptsalsa208sha256/nosse/pwhash_scryptsalsa208sha256_nosse.c
    ${d}/crypto_pwhash/scryptsalsa208sha256/pbkdf2-sha256.c
    ${d}/crypto_pwhash/scryptsalsa208sha256/pwhash_scryptsalsa208sha256.c
    ${d}/crypto_pwhash/scryptsalsa208sha256/scrypt_platform.c
    ${d}/crypto_scalarmult/curve25519/ref10/x25519_ref10.c
    ${d}/crypto_scalarmult/curve25519/scalarmult_curve25519.c
    ${d}/crypto_sign/ed25519/ref10/keypair.c
    ${d}/crypto_sign/ed25519/ref10/open.c
    ${d}/crypto_sign/ed25519/ref10/sign.c
    ${d}/crypto_sign/ed25519/sign_ed25519.c
    ${d}/crypto_stream/chacha20/ref/chacha20_ref.c
    ${d}/crypto_stream/chacha20/stream_chacha20.c
    ${d}/crypto_verify/verify.c
    ${d}/randombytes/randombytes.c
    ${d}/randombytes/sysrandom/randombytes_sysrandom.c
    ${d}/sodium/runtime.c
    ${d}/sodium/utils.c
    # Ours: the signing steps sodium_shared.cc takes one by one, built with the library's settings.
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../libs/core/crypto/ed25519_steps.c)
  # version.h is made by libsodium's configure script; this is its template filled in.
  set(SODIUM_VERSION_STRING "1.0.22")
  set(VERSION "1.0.22")
  set(SODIUM_LIBRARY_VERSION_MAJOR 26)
  set(SODIUM_LIBRARY_VERSION_MINOR 4)
  set(SODIUM_LIBRARY_MINIMAL_DEF "")
  configure_file("${d}/include/sodium/version.h.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/${target}_include/sodium/version.h" @ONLY)
  target_include_directories(${target} SYSTEM PUBLIC "${d}/include"
                             "${CMAKE_CURRENT_BINARY_DIR}/${target}_include")
  target_include_directories(${target} PRIVATE "${d}/include/sodium")
  # What libsodium's configure script finds on a little-endian target; ED25519_COMPAT makes
  # signature verification the plain RFC 8032 equation (see primitives_sodium.cc).
  target_compile_definitions(${target} PRIVATE CONFIGURED=1 NATIVE_LITTLE_ENDIAN=1
                             HAVE_INTTYPES_H=1 HAVE_STDINT_H=1 HAVE_SYS_RANDOM_H=1
                             HAVE_GETENTROPY=1 ED25519_COMPAT=1 SODIUM_STATIC=1)
  # 128-bit products make the field arithmetic fast on 64-bit processors; WebAssembly has only
  # 64-bit ones, and the 32-bit limbs libsodium uses without them verify Ed25519 signatures about
  # ten times faster there.
  if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "wasm32")
    target_compile_definitions(${target} PRIVATE HAVE_TI_MODE=1)
  endif()
  # On x86-64 the cipher takes libsodium's SSSE3/AVX2 ChaCha20 and SSE2 Poly1305, chosen at run
  # time by the processor's features (sodium_shared.cc asks for the choice): the portable code is
  # about seven times slower on long texts, which pushed those onto OpenSSL, whose first use costs
  # more than opening a large change does. Only the files that choose or hold those routines see
  # the feature macros: others would reach for code that is not built here.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(simd_sources
        ${d}/crypto_stream/chacha20/dolbeau/chacha20_dolbeau-avx2.c
        ${d}/crypto_stream/chacha20/dolbeau/chacha20_dolbeau-ssse3.c
        ${d}/crypto_onetimeauth/poly1305/sse2/poly1305_sse2.c)
    target_sources(${target} PRIVATE ${simd_sources})
    set_source_files_properties(
      ${simd_sources} ${d}/crypto_stream/chacha20/stream_chacha20.c
      ${d}/crypto_onetimeauth/poly1305/onetimeauth_poly1305.c ${d}/sodium/runtime.c
      TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_DEFINITIONS
                 "HAVE_CPUID=1;HAVE_AVX_ASM=1;HAVE_EMMINTRIN_H=1;HAVE_PMMINTRIN_H=1;HAVE_TMMINTRIN_H=1;HAVE_SMMINTRIN_H=1;HAVE_AVXINTRIN_H=1;HAVE_AVX2INTRIN_H=1")
  endif()
  set_target_properties(${target} PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON
                                             UNITY_BUILD OFF)
  target_compile_options(${target} PRIVATE -w)  # third-party code: keep our warnings off it
endfunction()
