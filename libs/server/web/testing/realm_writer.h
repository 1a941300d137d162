// Writes a realm of a server root record by record, as a client's pushes would have left it, so
// that the web host's tests can build exactly the history a case needs (forged, cyclic or broken
// records included).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/delta.h"
#include "core/encoding.h"
#include "core/json/json.h"
#include "core/model/change.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/sealing/envelopes.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"

namespace tessal_server::web::testing {

namespace fs = std::filesystem;
namespace crypto = tessal_core::crypto;
namespace sealing = tessal_core::sealing;
namespace model = tessal_core::model;

// Encodes the public half of the key, so the text can go into records and the realm intro without
// exposing the signing key.
inline std::string key_text(const crypto::SigningKey& key) {
  return crypto::encode(key.verifying_key().bytes());
}

// One identity that signs records.
struct Person {
  // Each default-built person gets a new key pair, so two people with the same name and email
  // still sign as different identities; a copy keeps the key.
  crypto::SigningKey key = crypto::new_signing_key();
  std::string name;
  std::string email;
  std::string verify_key() const { return key_text(key); }
  sealing::Signer signer() const { return sealing::Signer{key, name, email}; }
};

// Content, delta, change and review records are sealed under this realm's key, turned into one
// JSON line and appended to the segment in call order. The returned ids link them: a content id
// goes into a later delta's base or a change's put. Ids and lengths are taken as given, which lets
// a test describe a history that doesn't hold together. Push-log entries go to a separate file and
// are chained through the last entry kept in memory.
class RealmWriter {
 public:
  RealmWriter(fs::path root, std::string repo_id, std::string realm_id, model::RealmKind kind,
              std::optional<std::string> name, const Person& creator)
      : root_(std::move(root)),
        repo_id_(std::move(repo_id)),
        realm_id_(std::move(realm_id)),
        kind_(kind),
        creator_(creator) {
    // Must come before the intro is written, because opening an output stream does not create
    // missing directories.
    fs::create_directories(dir());
    tessal_sync::RealmIntro intro;
    intro.realm_id = realm_id_;
    intro.kind = kind;
    intro.name = std::move(name);
    // Only a public realm carries its content key in the intro. For any other kind the field stays
    // unset, and a test that needs the key takes it from key().
    if (kind == model::RealmKind::Public) intro.realm_key = crypto::encode(key_.span());
    intro.created_at = 1700000000;
    intro.created_by = creator.verify_key();
    write_intro(intro);
  }

  fs::path dir() const { return root_ / "repos" / repo_id_ / "realms" / realm_id_; }
  fs::path segment() const { return dir() / "segment.txqs"; }
  const std::string& realm_id() const { return realm_id_; }
  const crypto::SymmetricKey& key() const { return key_; }

  // Replaces the whole intro and leaves the segment and log alone, so a test can call it again
  // after construction to swap in a different one. The function returns void because ASSERT_TRUE
  // needs that; the helpers that return ids use EXPECT_TRUE instead.
  void write_intro(const tessal_sync::RealmIntro& intro) const {
    auto text = tessal_core::json::to_pretty(intro);
    ASSERT_TRUE(text.ok());
    std::ofstream(dir() / "realm.json", std::ios::binary | std::ios::trunc) << *text;
  }

  // Appends a line (and "\n") to segment.txqs.
  void raw(std::string_view line) const {
    // The temporary stream closes at the end of the statement, so the line has been handed to the
    // file system before the next call. Append mode creates the segment on the first record. The
    // text is not checked, so a malformed line goes in as it is.
    std::ofstream(segment(), std::ios::binary | std::ios::app) << line << '\n';
  }

  // A plain content record of `bytes`; returns its id.
  std::string content(std::string_view bytes,
                      sealing::ContentKind kind = sealing::ContentKind::Content) {
    std::vector<std::uint8_t> stored(bytes.begin(), bytes.end());
    // Only this kind is compressed here; for any other kind the bytes are sealed exactly as
    // passed.
    if (kind == sealing::ContentKind::ContentDeflate)
      stored = tessal_core::encoding::compress_content(stored);
    return seal(kind, stored);
  }

  // A delta record rebuilding `target` from `base` (the bytes of record `base_id`).
  std::string delta(const std::string& base_id, std::string_view base, std::string_view target,
                    std::uint32_t depth = 1) {
    std::vector<std::uint8_t> b(base.begin(), base.end());
    std::vector<std::uint8_t> t(target.begin(), target.end());
    // The length recorded is that of the rebuilt target, not of the op stream. Depth is not worked
    // out from the base: a delta on top of a depth 1 delta needs 2 passed in.
    return delta_raw(base_id, tessal_core::delta::encode(b, t), target.size(), depth);
  }
  // A delta record with the given op stream.
  std::string delta_raw(const std::string& base_id, const std::vector<std::uint8_t>& ops,
                        std::uint64_t target_len, std::uint32_t depth = 1) {
    return delta_deflated(base_id, tessal_core::encoding::compress_content(ops), target_len, depth);
  }
  // A delta record with an op stream already deflated (long chains reuse one).
  std::string delta_deflated(const std::string& base_id, const std::vector<std::uint8_t>& deflated,
                             std::uint64_t target_len, std::uint32_t depth = 1) {
    auto header =
        tessal_core::json::to_compact(tessal_core::read::DeltaHeader{base_id, depth, target_len});
    EXPECT_TRUE(header.ok());
    std::vector<std::uint8_t> plain(header->begin(), header->end());
    // The first newline ends the JSON header. The deflated bytes after it may contain newlines of
    // their own, so a reader must split at the first one only.
    plain.push_back('\n');
    plain.insert(plain.end(), deflated.begin(), deflated.end());
    return seal(sealing::ContentKind::ContentDelta, plain);
  }

  // A change putting files (path, bytes, content id) and deleting paths; returns its id.
  struct Put {
    std::string path;
    std::string bytes;
    std::string content_id;
    bool executable = false;
  };
  // Ops are listed with puts first, then deletes: two puts and one delete give three ops with the
  // delete last. The file bytes are not stored by this call, so write them with content() or a
  // delta first and pass that id. Parents left as nullopt stay unset, which is distinct from
  // passing an empty list.
  std::string change(const Person& author, std::string message, std::vector<Put> puts,
                     std::vector<std::string> deletes = {},
                     std::optional<std::vector<std::string>> parents = std::nullopt,
                     std::int64_t recorded_at = 1700000000,
                     std::optional<model::ChangeOrigin> origin = std::nullopt) {
    model::ChangePlaintext plaintext;
    plaintext.message = std::move(message);
    plaintext.recorded_at = recorded_at;
    plaintext.parents = std::move(parents);
    plaintext.origin = std::move(origin);
    for (Put& p : puts) {
      model::PutFile put;
      put.path = p.path;
      put.content_id = p.content_id;
      // Hash and length describe the uncompressed file bytes, whatever form the content record
      // uses. They are not compared with the record behind content_id, so a mismatch can be built
      // on purpose.
      put.plaintext_blake3 = crypto::blake3_hex(crypto::ByteView(p.bytes));
      put.byte_len = p.bytes.size();
      put.executable = p.executable;
      plaintext.ops.push_back(std::move(put));
    }
    for (std::string& d : deletes) plaintext.ops.push_back(model::DeleteFile{std::move(d)});
    auto envelope = sealing::seal_change(plaintext, sealing(), author.signer(), recorded_at);
    EXPECT_TRUE(envelope.ok());
    append(model::StoreRecord(*envelope));
    return envelope->id;
  }

  // A review record of `kind` signed by `author` at `created_at`.
  std::string review(const Person& author, model::ReviewRecordKind kind, std::int64_t created_at) {
    model::ReviewPlaintext plaintext{created_at, std::move(kind)};
    auto envelope = sealing::seal_review(plaintext, sealing(), author.signer(), created_at);
    EXPECT_TRUE(envelope.ok());
    append(model::StoreRecord(*envelope));
    return envelope->id;
  }

  // Appends a push-log entry chained to the last one.
  tessal_sync::LogEntry push_log(const Person& pusher, std::uint64_t records_added,
                                 std::int64_t pushed_at) {
    // The count and time come from the caller, and the two state strings are fixed; nothing is
    // read from the segment.
    auto cert = tessal_sync::sign_push_cert(pusher.key, repo_id_, realm_id_, "before", "after",
                                            records_added, pushed_at);
    auto entry = tessal_sync::chain_log_entry(last_entry_, cert);
    EXPECT_TRUE(entry.ok());
    // Kept so the next call chains to this entry. The first call passes an empty optional, which
    // starts the chain.
    last_entry_ = *entry;
    auto line = tessal_core::json::to_compact(*entry);
    EXPECT_TRUE(line.ok());
    std::ofstream(dir() / "log.jsonl", std::ios::binary | std::ios::app) << *line << '\n';
    return *entry;
  }

 private:
  // Shares its name with the namespace alias, yet sealing:: still works inside the class because
  // lookup before :: ignores functions.
  sealing::SealingKey sealing() const { return sealing::SealingKey{realm_id_, 0, key_.span()}; }
  std::string seal(sealing::ContentKind kind, const std::vector<std::uint8_t>& stored) {
    auto record = sealing::seal_content(kind, stored, sealing(), 1700000000);
    EXPECT_TRUE(record.ok());
    append(sealing::to_store_record(*record));
    return record->envelope.id;
  }
  void append(const model::StoreRecord& record) {
    auto line = tessal_core::json::to_compact(record);
    EXPECT_TRUE(line.ok());
    raw(*line);
  }

  fs::path root_;
  std::string repo_id_;
  std::string realm_id_;
  model::RealmKind kind_;
  const Person& creator_;
  // Random for each writer, so a second writer on the same realm would seal under a different key
  // and overwrite the intro.
  crypto::SymmetricKey key_ = crypto::random_key();
  std::optional<tessal_sync::LogEntry> last_entry_;
};

}  // namespace tessal_server::web::testing
