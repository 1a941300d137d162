// The bytes of the realm operations cache `cache/realm-ops.bin`, private to this build: the table
// of every realm's changes and their operations, a tenth of the room its JSON form took (the ids
// and hashes as 32 raw bytes, a parent that is the change before named by a byte, paths named
// once a part). All integers are LEB128; a text is a tag byte and then:
//   0  its length and its bytes
//   1  "txq-" and 64 lower-case hex digits: the 32 bytes they spell
//   2  64 lower-case hex digits: the 32 bytes they spell
//   3  nothing: the id of the change before (a parent only)
// The file: the magic, the covered log length, the tail hash (a text), the number of realms, then
// per realm its id (a text), its number of changes and the changes in log order. A change: a flags
// byte (bit 0: the first of a part, where what a text or path refers back to starts afresh; bit
// 1: it lists its parents), its id, its position, its recorded time as a zigzag difference from
// the change before (from zero at the first of a part), its parents where listed (their number
// and each a text), its number of operations and each operation: a kind byte (0 delete, 1 put;
// bit 1 executable, bit 2 renamed), its path, and for a put its content id and plaintext hash
// (texts), its length and where renamed the path it was renamed from. A path is a number: 0 and
// then its length and bytes (the part's next path), or k for the part's k-th path.
// The file ends with the check line of every cache (cache_files.h), which the reader checks first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "repo/history/realm_ops.h"

namespace txq::repo::ops_format {

inline constexpr std::string_view kMagic("txqrops\x01", 8);

// The file's head: magic, covered length, tail hash and the number of realms that follow.
void append_head(std::string& out, std::uint64_t segment_len, std::string_view tail_blake3,
                 std::size_t realms);
// A realm's head: its id and how many changes follow.
void append_realm(std::string& out, std::string_view realm_id, std::size_t changes);
// One part of a realm's changes, in log order: the first starts the part afresh.
void append_part(std::string& out, std::span<const CachedChangeOps> changes);

// The table the bytes (without their check line) hold; an error for anything that is not such a
// table whole, with nothing after it.
tessal_core::Result<RealmOpsCache> decode(std::string_view bytes);

}  // namespace txq::repo::ops_format
