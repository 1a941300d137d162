// Pack frames: one record line per frame, made from a stored line and checked on arrival.
//
// The receiving side trusts nothing in a frame: the record's id, realm and signatures are all
// derived again from the record's own bytes, and the frame's `record_type` is not consulted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/records.h"
#include "sync/messages.h"

namespace tessal_sync {

// A frame that passed verify_pack_frame: the parsed record and the line's bytes as decoded (one
// record-log line, without its newline), ready to be appended to a store.
struct VerifiedRecord {
  tessal_core::model::SegmentRecord record;
  std::string line;
};

// What a remote accepts in one pack: the frames a header may declare, the sum of the frame lines'
// lengths (each without its line end), and the length of any one line of a session.
inline constexpr std::uint64_t kMaxPackRecords = 5000000;
inline constexpr std::uint64_t kMaxPackBytes = 1073741824;
inline constexpr std::uint64_t kMaxLineBytes = 134217728;

// The limits a sender cuts its packs to: a remote's, or lower ones.
struct PackLimits {
  std::uint64_t records = kMaxPackRecords;
  std::uint64_t bytes = kMaxPackBytes;
  std::uint64_t line = kMaxLineBytes;
};

// The frame of one stored record line; fails only when the line does not parse.
Result<PackFrame> make_pack_frame(std::string_view line);
// The length of the compact frame line make_pack_frame gives for a record line of `line_size`
// bytes with this id, realm and type, without making it.
std::uint64_t pack_frame_size(std::string_view id, std::string_view realm_id,
                              std::string_view record_type, std::uint64_t line_size);

// Checks a received frame, in this order, stopping at the first failure:
//   base64 ("record {} carries invalid base64"), the hash of the bytes against `blake3` exactly
//   ("record {} bytes do not match the frame's blake3"), UTF-8 ("record {} is not valid UTF-8"),
//   no line feed inside the line ("record {} contains a line break"), the parse ("record {} does
//   not parse"), the id ("record id mismatch: frame says {}, bytes say {}"), the realm against
//   the frame and the realm being transferred ("record {} belongs to realm {}, not the realm
//   being transferred"), then the kind's own id derivation and signature.
// A record of a kind this build does not know passes once its id and realm match.
Result<VerifiedRecord> verify_pack_frame(PackFrame frame, std::string_view realm_id);

// The checks of verify_pack_frame that a line carries by itself, for a form of pack that sends
// the line alone: UTF-8, no line feed, the parse, the realm being transferred, then the kind's own
// id derivation and signature. `name` names the record in the messages of the checks before its
// id is known (its place in the pack, say).
Result<VerifiedRecord> verify_record_line(std::string line, std::string_view realm_id,
                                          std::string_view name);

// The ids of `wanted` that `held` lacks, in the order of `wanted`. Both lists must be ascending in
// byte order: they are walked once, side by side, without searching.
std::vector<std::string> missing_ids(std::span<const std::string> held,
                                     std::span<const std::string> wanted);
std::vector<std::string> missing_ids(std::span<const std::string> held,
                                     std::span<const std::string_view> wanted);
std::vector<std::string> missing_ids(std::span<const std::string_view> held,
                                     std::span<const std::string_view> wanted);

}  // namespace tessal_sync
