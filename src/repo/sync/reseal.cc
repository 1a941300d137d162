#include "repo/sync/reseal.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/crypto/envelopes.h"
#include "core/json/schema.h"
#include "core/read/open.h"
#include "platform/files.h"
#include "repo/history/history_query.h"
#include "repo/history/record_change.h"
#include "repo/realms/device.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/store/log_rewrite.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/segment_io.h"
#include "repo/store/signing_identity.h"
#include "repo/store/state_files.h"
#include "repo/workspace/base.h"
#include "sync/sealed_generation.h"

namespace txq::sync_client {

namespace model = tessal_core::model;
namespace crypto = tessal_core::crypto;
namespace fs = std::filesystem;
using model::SegmentRecord;

namespace {

// Ids are "txq-" and 64 hex digits.
constexpr std::string_view kIdPrefix = "txq-";
constexpr std::size_t kIdLength = 68;

struct LogLine {
  std::size_t offset = 0;  // where the line begins
  std::string_view text;   // without its line feed
  SegmentRecord record;
};

// The complete lines of the log, each parsed; blank lines are left out (and kept by the rewrite).
Result<std::vector<LogLine>> parse_lines(const fs::path& log, std::string_view text) {
  std::vector<LogLine> lines;
  std::uint64_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, end - pos);
    const std::size_t begin = pos;
    pos = end + 1;
    ++number;
    if (repo::segment_io::is_blank_line(line)) continue;
    Result<SegmentRecord> record = model::parse_segment_line(line);
    if (!record.ok()) {
      return std::move(record).error().context(
          ErrorCode::Corrupt, "failed to parse segment record at " + repo::display_path(log) + ":" +
                                  std::to_string(number));
    }
    lines.push_back(LogLine{begin, line, std::move(record).value()});
  }
  return lines;
}

// The ids of `renamed` that occur in text, and the text with each replaced by its new id.
struct Renaming {
  bool found = false;
  std::string text;
};
Renaming rename_ids(std::string_view text,
                    const std::map<std::string, std::string, std::less<>>& renamed) {
  Renaming out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(kIdPrefix); at != std::string_view::npos;
       at = text.find(kIdPrefix, at + 1)) {
    if (at + kIdLength > text.size()) break;
    const auto it = renamed.find(text.substr(at, kIdLength));
    if (it == renamed.end()) continue;
    out.found = true;
    out.text.append(text.substr(copied, at - copied));
    out.text += it->second;
    copied = at + kIdLength;
    at = copied - 1;
  }
  if (out.found) out.text.append(text.substr(copied));
  return out;
}

std::string signer_text(const model::Author& author) {
  return author.name + " <" + author.email + "> (" + author.verify_key + ")";
}

// What a change names: its parents and the contents it puts.
bool names_any(const model::ChangePlaintext& plaintext,
               const std::map<std::string, std::string, std::less<>>& renamed) {
  if (plaintext.parents) {
    for (const std::string& parent : *plaintext.parents) {
      if (renamed.contains(parent)) return true;
    }
  }
  for (const model::ChangeOp& op : plaintext.ops) {
    if (const auto* put = std::get_if<model::PutFile>(&op);
        put && renamed.contains(put->content_id)) {
      return true;
    }
  }
  return false;
}

void rename_in(model::ChangePlaintext& plaintext,
               const std::map<std::string, std::string, std::less<>>& renamed) {
  auto renamed_id = [&](std::string& id) {
    if (auto it = renamed.find(id); it != renamed.end()) id = it->second;
  };
  if (plaintext.parents) {
    for (std::string& parent : *plaintext.parents) renamed_id(parent);
  }
  for (model::ChangeOp& op : plaintext.ops) {
    if (auto* put = std::get_if<model::PutFile>(&op)) renamed_id(put->content_id);
  }
}

// The re-sealing of one realm's records, in log order, with the keys and identity it seals with.
class Resealer {
 public:
  Resealer(const repo::Repository& repo, const model::RealmManifest& realm, model::RealmKeys keys,
           repo::SigningIdentity identity)
      : repo_(repo), realm_(realm), keys_(std::move(keys)), identity_(std::move(identity)) {
    const auto sealing = keys_.sealing();
    sealing_generation_ = sealing.generation;
  }

  const std::map<std::string, std::string, std::less<>>& renamed() const { return renamed_; }

  // Whether the record names one whose id changes. Records this clone cannot open name nothing
  // it can tell.
  Result<bool> names_renamed(const SegmentRecord& record, const model::RealmKeys& keys) const {
    if (renamed_.empty()) return false;
    switch (record.index()) {
      case SegmentRecord::Kind::kContentDelta: {
        const auto& delta = std::get<SegmentRecord::Kind::kContentDelta>(record);
        tessal_core::read::DeltaParts parts = TRY(tessal_core::read::open_delta_parts(delta, keys));
        return renamed_.contains(parts.header.base);
      }
      case SegmentRecord::Kind::kChange: {
        const auto& change = std::get<SegmentRecord::Kind::kChange>(record);
        return names_any(TRY(tessal_core::read::open_change(change, keys)), renamed_);
      }
      case SegmentRecord::Kind::kReview: {
        const auto& review = std::get<SegmentRecord::Kind::kReview>(record);
        const crypto::Bytes bytes = TRY(tessal_core::read::open_review_bytes(review, keys));
        return rename_ids(
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                   renamed_)
            .found;
      }
      default:
        return false;
    }
  }

  // The record sealed again under the current generation, as its compact line; its new id is
  // kept for the records after it.
  Result<std::string> reseal(const SegmentRecord& record) {
    const std::string old_id(record.id());
    if (auto it = lines_.find(old_id); it != lines_.end()) return it->second;  // stored twice
    const auto current = keys_.sealing();
    const crypto::SealingKey sealing{realm_.id, current.generation, current.key};
    std::string line;
    std::string new_id;
    if (repo::is_content_record(record)) {
      const model::ContentEnvelope& envelope = repo::content_envelope(record);
      const crypto::ContentRecord stored{static_cast<crypto::ContentKind>(record.index()),
                                         envelope};
      // Stored whole: a delta's base may be sealed again too, and a whole copy needs none.
      const std::vector<std::uint8_t> bytes =
          TRY(repo::HistoryQuery(repo_).content_of(stored, keys_));
      const repo::EncodedContent encoded = repo::encode_content(bytes, nullptr);
      crypto::ContentRecord sealed =
          TRY(crypto::seal_content(encoded.kind, encoded.stored, sealing, envelope.created_at));
      new_id = sealed.envelope.id;
      TRY(tessal_core::json::append_compact(line, crypto::to_store_record(std::move(sealed))));
    } else if (record.index() == SegmentRecord::Kind::kChange) {
      const auto& change = std::get<SegmentRecord::Kind::kChange>(record);
      TRY(require_own(record, change.author));
      model::ChangePlaintext plaintext = TRY(tessal_core::read::open_change(change, keys_));
      rename_in(plaintext, renamed_);
      model::ChangeEnvelope sealed =
          TRY(crypto::seal_change(plaintext, sealing, identity_.signer(), change.created_at));
      new_id = sealed.id;
      TRY(tessal_core::json::append_compact(
          line,
          model::StoreRecord(std::in_place_index<model::StoreRecord::kChange>, std::move(sealed))));
    } else if (record.index() == SegmentRecord::Kind::kReview) {
      const auto& review = std::get<SegmentRecord::Kind::kReview>(record);
      TRY(require_own(record, review.author));
      const crypto::Bytes bytes = TRY(tessal_core::read::open_review_bytes(review, keys_));
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      Renaming renaming = rename_ids(text, renamed_);
      const std::string plaintext = renaming.found ? std::move(renaming.text) : std::string(text);
      model::ReviewEnvelope sealed = TRY(crypto::seal_review_bytes(
          crypto::ByteView(plaintext), sealing, identity_.signer(), review.created_at));
      new_id = sealed.id;
      TRY(tessal_core::json::append_compact(
          line,
          model::StoreRecord(std::in_place_index<model::StoreRecord::kReview>, std::move(sealed))));
    } else {
      return Error(ErrorCode::Policy, "record " + old_id + " of realm " + realm_.name + " is a " +
                                          std::string(record.record_type()) +
                                          " record, which cannot be sealed again");
    }
    renamed_.emplace(old_id, new_id);
    lines_.emplace(old_id, line);
    records_.push_back(ResealedRecord{std::string(record.record_type()), old_id, new_id});
    return line;
  }

  std::vector<ResealedRecord> take_records() { return std::move(records_); }
  std::uint32_t generation() const { return sealing_generation_; }

 private:
  // Only this clone's own signature can be made again: another author's record would carry a
  // signature its author never made, or lose its author.
  Status require_own(const SegmentRecord& record, const model::Author& author) const {
    if (author.verify_key == identity_.author.verify_key) return {};
    return Error(ErrorCode::Policy,
                 "record " + std::string(record.id()) + " of realm " + realm_.name +
                     " must be sealed again under the new key generation, but it was signed by " +
                     signer_text(author) +
                     ", not by this clone's identity, and only its author can sign it again. "
                     "Nothing was changed. Ask its author to push it from their clone once they "
                     "hold the new key, or push the other realms with txq push --realm NAME");
  }

  const repo::Repository& repo_;
  const model::RealmManifest& realm_;
  model::RealmKeys keys_;
  repo::SigningIdentity identity_;
  std::uint32_t sealing_generation_ = 0;
  std::map<std::string, std::string, std::less<>> renamed_;  // old id -> new id
  std::map<std::string, std::string, std::less<>> lines_;    // old id -> new line
  std::vector<ResealedRecord> records_;
};

// Where a length of the old log lies in the new one: lengths at line ends move by what the lines
// replaced before them grew or shrank.
struct LengthMap {
  std::vector<std::pair<std::uint64_t, std::int64_t>> steps;  // old line end, growth so far
  std::uint64_t old_len = 0;

  std::uint64_t operator()(std::uint64_t len) const {
    std::int64_t growth = 0;
    for (const auto& [end, grown] : steps) {
      if (end > len) break;
      growth = grown;
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(len) + growth);
  }
};

// The store's state files that name a renamed id or a length of the log, with their new texts.
// The log, the caches (removed by the rewrite), the kept lines and the key files name neither.
Result<std::vector<repo::RewrittenFile>> state_file_edits(
    const repo::Repository& repo, const std::map<std::string, std::string, std::less<>>& renamed,
    const LengthMap& lengths) {
  const fs::path store = repo.store();
  const fs::path bases = repo::worktree_base_path(repo).parent_path();
  const std::set<fs::path> skipped = {
      store / repo::kSegmentsDirName,  store / repo::kCacheDirName,
      store / repo::kWithheldDirName,  store / repo::kKeychainFileName,
      store / repo::kIdentityFileName, store / repo::kLogRewriteJournalName,
      store / repo::kLockFileName,     store / repo::device::kDeviceFileName};
  std::vector<repo::RewrittenFile> edits;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    if (skipped.contains(it->path())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".json") continue;
    if (it->path().filename().native().find(".tmp-") != std::string::npos) continue;
    std::string text = TRY(platform::read_file(it->path()));
    bool changed = false;
    if (it->path().parent_path() == bases) {
      // A base holds the log's length when it was taken; a base of another log is left alone.
      Result<repo::WorktreeBase> base =
          tessal_core::json::from_str<repo::WorktreeBase>(std::string_view(text));
      if (base.ok() && base->log_len <= lengths.old_len &&
          lengths(base->log_len) != base->log_len) {
        base->log_len = lengths(base->log_len);
        text = TRY(tessal_core::json::to_pretty(*base));
        changed = true;
      }
    }
    Renaming renaming = rename_ids(text, renamed);
    if (renaming.found) {
      text = std::move(renaming.text);
      changed = true;
    }
    if (changed) {
      edits.push_back(
          repo::RewrittenFile{fs::relative(it->path(), store).string(), std::move(text)});
    }
  }
  if (ec) return Error("failed to list " + repo::display_path(store) + ": " + ec.message());
  return edits;
}

}  // namespace

std::optional<std::uint32_t> held_generation(const repo::Repository& repo,
                                             std::string_view realm_id) {
  Result<model::RealmKeys> keys = repo::realm_keys(repo, realm_id);
  if (!keys.ok()) return std::nullopt;
  return keys->current_generation();
}

Result<ResealOutcome> reseal_unpushed(const repo::Repository& repo,
                                      const model::RealmManifest& realm,
                                      std::span<const std::string> unpushed, std::uint32_t newest) {
  repo::StoreLock lock = TRY(repo.lock_store());
  model::RealmKeys keys = TRY(repo::realm_keys(repo, realm.id));
  TRY(repo::check_sealing_generation(repo, realm, keys));
  if (keys.current_generation() < newest) {
    return Error(ErrorCode::Locked,
                 "this clone holds key generation " + std::to_string(keys.current_generation()) +
                     " of realm " + realm.name + ", older than generation " +
                     std::to_string(newest) + " on the remote; get the new key first");
  }
  repo::SigningIdentity identity = TRY(repo::load_signing_identity(repo));
  const fs::path log = repo.log().segment_path();
  std::string text;
  struct stat st;
  if (::stat(log.c_str(), &st) == 0 || errno != ENOENT) text = TRY(platform::read_file(log));
  const std::vector<LogLine> lines = TRY(parse_lines(log, text));
  const std::set<std::string, std::less<>> pending(unpushed.begin(), unpushed.end());

  Resealer resealer(repo, realm, keys, std::move(identity));
  std::map<std::string, Result<model::RealmKeys>, std::less<>> other_keys;
  std::map<std::size_t, std::string> replaced;  // line index -> new line
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const SegmentRecord& record = lines[i].record;
    const bool ours = record.realm_id() == realm.id && pending.contains(record.id());
    if (ours) {
      const std::optional<std::uint32_t> generation = tessal_sync::sealed_generation(record);
      const bool stale = generation && *generation < newest;
      if (stale || TRY(resealer.names_renamed(record, keys))) {
        replaced.emplace(i, TRY(resealer.reseal(record)));
      }
      continue;
    }
    if (resealer.renamed().empty()) continue;
    // A record that stays (the remote holds it, or it is of another realm) must not name one
    // whose id changes: it would name a record that no longer exists.
    if (record.realm_id() == realm.id && !pending.contains(record.id())) {
      if (TRY(resealer.names_renamed(record, keys))) {
        return Error(ErrorCode::Policy,
                     "record " + std::string(record.id()) + " of realm " + realm.name +
                         ", which the remote holds, names a record that would be sealed again. "
                         "Nothing was changed. Run txq fetch, then push again");
      }
      continue;
    }
    auto held = other_keys.find(record.realm_id());
    if (held == other_keys.end()) {
      held = other_keys
                 .emplace(std::string(record.realm_id()), repo::realm_keys(repo, record.realm_id()))
                 .first;
    }
    if (!held->second.ok()) continue;  // a realm this clone cannot open names nothing it can tell
    Result<bool> names = resealer.names_renamed(record, *held->second);
    if (names.ok() && *names) {
      return Error(ErrorCode::Policy,
                   "record " + std::string(record.id()) +
                       " of another realm names record(s) of "
                       "realm " +
                       realm.name +
                       " that must be sealed again under the new key generation; sealing them "
                       "again would leave it naming records that no longer exist. Nothing was "
                       "changed. Push that realm's work from a clone that holds both realms' "
                       "keys after recording it again there");
    }
  }

  ResealOutcome outcome;
  outcome.realm_id = realm.id;
  outcome.name = realm.name;
  outcome.generation = resealer.generation();
  if (replaced.empty()) return outcome;

  repo::LogRewritePlan plan;
  plan.reason = "reseal-" + realm.id;
  LengthMap lengths;
  lengths.old_len = text.size();
  std::int64_t growth = 0;
  std::size_t copied = 0;
  for (const auto& [index, line] : replaced) {
    const LogLine& old = lines[index];
    plan.new_log.append(text, copied, old.offset - copied);
    plan.new_log += line;
    plan.withheld_lines.append(old.text);
    plan.withheld_lines += '\n';
    copied = old.offset + old.text.size();  // the line feed is copied with what follows
    growth += static_cast<std::int64_t>(line.size()) - static_cast<std::int64_t>(old.text.size());
    lengths.steps.emplace_back(copied + 1, growth);
  }
  plan.new_log.append(text, copied);
  plan.files = TRY(state_file_edits(repo, resealer.renamed(), lengths));
  const fs::path withheld = TRY(repo::rewrite_log(repo, lock, text, plan));
  outcome.records = resealer.take_records();
  outcome.withheld = fs::relative(withheld, repo.store()).string();
  return outcome;
}

}  // namespace txq::sync_client
