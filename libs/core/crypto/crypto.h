// tessal_core::crypto: every cryptographic primitive and codec of the record library in one
// include.
#pragma once

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/bytes.h"
#include "core/crypto/clock.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hex.h"
#include "core/crypto/keys.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"
#include "core/crypto/seal.h"
