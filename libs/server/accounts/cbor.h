// CBOR for passkey data: a bounded nesting scan that runs before anything is parsed, and reading
// and writing through libcbor (RFC 8949) with errors as values.
#pragma once

#include <cbor.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_server::accounts {

using tessal_core::Result;
using tessal_core::crypto::Bytes;
using tessal_core::crypto::ByteView;

// False only when some data item of the encoded CBOR lies deeper than `limit`: an item's depth is
// the number of arrays, maps, tags and indefinite-length strings that enclose it (the top-level
// item has depth 0). It builds nothing and does not recurse, so hostile bytes cost linear time and
// no call stack. Malformed or truncated input answers true and is left to the reader after it;
// bytes after the first complete item are not looked at.
bool cbor_depth_within(ByteView bytes, std::size_t limit);

struct CborItemDeleter {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
// One owned reference to a libcbor item.
using CborItem = std::unique_ptr<cbor_item_t, CborItemDeleter>;

struct CborPrefix {
  CborItem item;
  std::size_t length = 0;  // the bytes the item took
};

// The first data item of `bytes`, and its length. A header that announces more items or bytes than
// the input still holds is refused before anything is allocated for it.
Result<CborPrefix> cbor_read_prefix(ByteView bytes);
// Exactly one data item filling `bytes`.
Result<CborItem> cbor_read_whole(ByteView bytes);
// The item's encoding.
Result<Bytes> cbor_write(const cbor_item_t* item);

// A word for the kind of an item in messages: "an unsigned integer", "a map", ...
std::string cbor_kind(const cbor_item_t* item);
// The bytes of a byte string or the text of a text string, chunks of an indefinite one joined.
Bytes cbor_string_bytes(const cbor_item_t* item);

}  // namespace tessal_server::accounts
