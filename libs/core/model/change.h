// The opened body of a change: its message, time, parents, origin and file operations; an opened
// change in memory, and the filter of change listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/declare.h"
#include "core/model/records.h"

namespace tessal_core::model {

// Where an imported change came from (the git import fills it).
struct ChangeOrigin {
  std::string system;
  std::string commit;
  std::string author_name;
  std::string author_email;
  std::int64_t authored_at = 0;
  std::int64_t committed_at = 0;

  friend bool operator==(const ChangeOrigin&, const ChangeOrigin&) = default;
};
TXQ_JSON_STRUCT(ChangeOrigin, "ChangeOrigin", TXQ_REQ(system), TXQ_REQ(commit),
                TXQ_REQ(author_name), TXQ_REQ(author_email), TXQ_REQ(authored_at),
                TXQ_REQ(committed_at));

// The file at `path` now has the given content.
struct PutFile {
  std::string path;
  std::string content_id;
  std::string plaintext_blake3;
  std::uint64_t byte_len = 0;
  bool executable = false;
  std::optional<std::string> renamed_from;

  friend bool operator==(const PutFile&, const PutFile&) = default;
};
TXQ_JSON_STRUCT_VARIANT(PutFile, "ChangeOp::PutFile", TXQ_REQ(path), TXQ_REQ(content_id),
                        TXQ_REQ(plaintext_blake3), TXQ_REQ(byte_len), TXQ_OMIT(executable),
                        TXQ_OMIT(renamed_from));

// The file at `path` is removed.
struct DeleteFile {
  std::string path;

  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};
TXQ_JSON_STRUCT_VARIANT(DeleteFile, "ChangeOp::DeleteFile", TXQ_REQ(path));

struct ChangeOp : std::variant<PutFile, DeleteFile> {
  using variant::variant;
  using PutFile = model::PutFile;
  using DeleteFile = model::DeleteFile;
};
TXQ_JSON_UNION(ChangeOp, "ChangeOp", "op", "put_file", "delete_file");

// An absent `parents` (the realm's previous change is the parent) and an empty one (a root) are
// different values and keep their forms through every read and write.
struct ChangePlaintext {
  std::string message;
  std::int64_t recorded_at = 0;
  std::optional<std::vector<std::string>> parents;
  std::optional<ChangeOrigin> origin;
  std::vector<ChangeOp> ops;

  friend bool operator==(const ChangePlaintext&, const ChangePlaintext&) = default;
};
TXQ_JSON_STRUCT(ChangePlaintext, "ChangePlaintext", TXQ_REQ(message), TXQ_REQ(recorded_at),
                TXQ_OMIT(parents), TXQ_OMIT(origin), TXQ_REQ(ops));

// An opened change: the envelope as stored, its decrypted body and its realm's current name.
// In memory only.
struct RevealedChange {
  ChangeEnvelope envelope;
  ChangePlaintext plaintext;
  std::string realm_name;

  friend bool operator==(const RevealedChange&, const RevealedChange&) = default;
};

// The filter of change listings; every part is optional and an absent part keeps every change.
// The time bounds are inclusive and apply to the plaintext's `recorded_at`.
struct ChangeLogQuery {
  std::optional<std::string> realm;   // a realm reference (id or name)
  std::optional<std::string> author;  // an author filter
  std::optional<std::string> path;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;

  friend bool operator==(const ChangeLogQuery&, const ChangeLogQuery&) = default;
};

}  // namespace tessal_core::model
