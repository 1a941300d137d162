// Content storage: file versions are content records of one realm, stored plain, deflated, or as a
// delta against an earlier content record of the same realm. Reading follows delta chains down to
// a full copy through the handle family's content memo (Repository::decrypt_content); recording
// encodes a new version of a path against the path's current content (Repository::delta_base_for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/encoding.h"
#include "core/model/keychain.h"
#include "core/sealing/record_ids.h"
#include "repo/history/history_types.h"
#include "repo/history/realm_ops.h"
#include "repo/history/realm_summary.h"
#include "repo/store/repository.h"

namespace txq::repo {

// The most delta records one read walks before it gives up on a chain.
inline constexpr std::size_t kDeltaChainLimit = 4096;

// The plaintext of a content record of any kind, through the content memo; delta chains are
// followed to a full record and every version rebuilt on the way is kept. Code `corrupt` for a
// delta cycle, a chain longer than kDeltaChainLimit or one that leaves the realm. The bytes are
// not checked against any hash. A deflated or delta version is rebuilt to at most `limit` bytes
// (a caller that knows the length to expect passes it, so a forged record cannot make it inflate
// gigabytes first); a plain record is returned as decrypted.
Result<std::vector<std::uint8_t>> decrypt_content(
    const Repository& repo, const tessal_core::sealing::ContentRecord& record,
    const tessal_core::model::RealmKeys& keys,
    std::uint64_t limit = tessal_core::encoding::kContentSizeCap);

// A file's bytes as the signed change that wrote it describes them: the content record
// `content_id` opened with the keys of `realm_id`, then held to the operation's
// `plaintext_blake3` and, where known, its `byte_len`, because the content record itself carries
// no signature and anyone who can write the log can put another one under the same id. Fails with
// "missing content record {}" or "content hash mismatch for {}" (the stored path, code `corrupt`).
Result<std::vector<std::uint8_t>> file_content(const Repository& repo, std::string_view realm_id,
                                               std::string_view content_id,
                                               std::string_view plaintext_blake3,
                                               std::optional<std::uint64_t> byte_len,
                                               std::string_view path);

// Content lines longer than this are read in pieces by write_file_content.
inline constexpr std::uint64_t kStreamedReadLength = 16 << 20;

// The bytes file_content gives, handed to `sink` in pieces, holding a bounded amount whatever the
// file's size. A plain or deflated version whose line is longer than kStreamedReadLength is read
// from the log and opened in bounded buffers, twice: once to check its tag, length and hash with
// nothing handed on, then again for the bytes (checked again, so a log rewritten in between
// fails, though after its bytes went out). A shorter deflated version is opened whole and
// inflated as it goes, its bytes held while they are few and inflated a second time for writing
// when they are not. Any other version is read whole as file_content reads it.
Status write_file_content(const Repository& repo, std::string_view realm_id,
                          std::string_view content_id, std::string_view plaintext_blake3,
                          std::optional<std::uint64_t> byte_len, std::string_view path,
                          const std::function<Status(tessal_core::crypto::ByteView)>& sink);

// The realm's current paths and keys, gathered once for many delta_base_for calls. Never fails:
// what cannot be had is left empty.
DeltaBaseSource delta_base_source(const Repository& repo, std::string_view realm_id);

// The delta base for a new version of path: its current content in the realm unless that is a
// delta of depth kMaxDeltaBaseDepth or more. None when anything on the way fails.
std::optional<DeltaBase> delta_base_for(const Repository& repo, const DeltaBaseSource& source,
                                        std::string_view path);

std::optional<DeltaBase> delta_base_for(const Repository& repo, std::string_view realm_id,
                                        std::string_view path);

}  // namespace txq::repo
