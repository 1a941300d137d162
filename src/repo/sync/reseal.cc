#include "repo/sync/reseal.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/json/schema.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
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

namespace txq::repo {

namespace model = tessal_core::model;
namespace crypto = tessal_core::crypto;
namespace sealing = tessal_core::sealing;
namespace fs = std::filesystem;
using model::SegmentRecord;

namespace {

// Whether a record failed to open because the key of its generation does not decrypt it (a
// change's or review's signature is checked first): its pusher sealed it under a key of his own
// making, which the server cannot tell. Readers leave it out, and it names nothing this clone can
// tell, so it neither holds a push back nor stands in the way of one. A content's failure comes
// with the context of its opening; whatever made an unsigned content so, it names nothing this
// clone can tell either.
bool sealed_elsewhere(const Error& cause) {
  constexpr std::string_view kFailed = "decryption failed";
  const std::vector<std::string> causes = cause.causes();
  return cause.message() == kFailed ||
         std::find(causes.begin(), causes.end(), kFailed) != causes.end();
}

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

// Every id a text names.
std::set<std::string, std::less<>> ids_in(std::string_view text) {
  std::set<std::string, std::less<>> ids;
  for (std::size_t at = text.find(kIdPrefix); at != std::string_view::npos;
       at = text.find(kIdPrefix, at + 1)) {
    if (at + kIdLength > text.size()) break;
    ids.emplace(text.substr(at, kIdLength));
  }
  return ids;
}

// When the record was made, which sealing it again keeps; none for kinds never sealed again.
std::optional<std::int64_t> made_at(const SegmentRecord& record) {
  if (repo::is_content_record(record)) return repo::content_envelope(record).created_at;
  if (record.index() == SegmentRecord::Kind::kChange) {
    return std::get<SegmentRecord::Kind::kChange>(record).created_at;
  }
  if (record.index() == SegmentRecord::Kind::kReview) {
    return std::get<SegmentRecord::Kind::kReview>(record).created_at;
  }
  return std::nullopt;
}

// The author who signed the record; none for contents, which nobody signs.
const model::Author* signer_of(const SegmentRecord& record) {
  if (record.index() == SegmentRecord::Kind::kChange) {
    return &std::get<SegmentRecord::Kind::kChange>(record).author;
  }
  if (record.index() == SegmentRecord::Kind::kReview) {
    return &std::get<SegmentRecord::Kind::kReview>(record).author;
  }
  return nullptr;
}

// What one planning of the realm's re-sealing decided, nothing written yet.
struct ResealPlan {
  std::map<std::size_t, std::string> replaced;  // line index -> new line; empty: the line goes
  std::vector<std::size_t> unchanged_held;      // line indexes of records held back as they are
  std::vector<ResealedRecord> records;
  std::vector<AdoptedCopy> adopted;
  std::vector<HeldBackRecord> held_back;
};

// The records of the realm the remote holds, by kind and time made: where a copy another author
// sealed again is looked for.
using CopyKey = std::pair<std::size_t, std::int64_t>;
using CopyIndex = std::map<CopyKey, std::vector<std::size_t>>;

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

  // The ids the record names: a change's parents and the contents it puts, a delta's base, the
  // ids in a review. Records of kinds that name nothing, none.
  static Result<std::set<std::string, std::less<>>> named_ids(const SegmentRecord& record,
                                                              const model::RealmKeys& keys) {
    std::set<std::string, std::less<>> ids;
    switch (record.index()) {
      case SegmentRecord::Kind::kContentDelta: {
        const auto& delta = std::get<SegmentRecord::Kind::kContentDelta>(record);
        auto parts = tessal_core::read::open_delta_parts(delta, keys);
        if (!parts.ok() && sealed_elsewhere(parts.error())) break;
        ids.insert(TRY(std::move(parts)).header.base);
        break;
      }
      case SegmentRecord::Kind::kChange: {
        const auto& change = std::get<SegmentRecord::Kind::kChange>(record);
        Result<model::ChangePlaintext> plaintext = tessal_core::read::open_change(change, keys);
        if (!plaintext.ok() && sealed_elsewhere(plaintext.error())) break;
        if (!plaintext.ok()) return std::move(plaintext).error();
        if (plaintext->parents) ids.insert(plaintext->parents->begin(), plaintext->parents->end());
        for (const model::ChangeOp& op : plaintext->ops) {
          if (const auto* put = std::get_if<model::PutFile>(&op)) ids.insert(put->content_id);
        }
        break;
      }
      case SegmentRecord::Kind::kReview: {
        const auto& review = std::get<SegmentRecord::Kind::kReview>(record);
        Result<crypto::Bytes> bytes = tessal_core::read::open_review_bytes(review, keys);
        if (!bytes.ok() && sealed_elsewhere(bytes.error())) break;
        if (!bytes.ok()) return std::move(bytes).error();
        ids = ids_in(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        break;
      }
      default:
        break;
    }
    return ids;
  }

  // Whether the record names one whose id changes. Records this clone cannot open name nothing
  // it can tell.
  Result<bool> names_renamed(const SegmentRecord& record, const model::RealmKeys& keys) const {
    if (renamed_.empty()) return false;
    if (record.index() == SegmentRecord::Kind::kChange) {
      const auto& change = std::get<SegmentRecord::Kind::kChange>(record);
      Result<model::ChangePlaintext> plaintext = tessal_core::read::open_change(change, keys);
      if (!plaintext.ok() && sealed_elsewhere(plaintext.error())) return false;
      return names_any(TRY(std::move(plaintext)), renamed_);
    }
    for (const std::string& id : TRY(named_ids(record, keys))) {
      if (renamed_.contains(id)) return true;
    }
    return false;
  }

  // The record's meaning as a text to compare with a copy's: a content's bytes, a change's
  // plaintext, a review's text; with `renaming`, the ids changed so far put in.
  Result<std::string> meaning(const SegmentRecord& record, bool renaming) const {
    if (repo::is_content_record(record)) {
      const sealing::ContentRecord stored{static_cast<sealing::ContentKind>(record.index()),
                                          repo::content_envelope(record)};
      const std::vector<std::uint8_t> bytes =
          TRY(repo::HistoryQuery(repo_).content_of(stored, keys_));
      return std::string(bytes.begin(), bytes.end());
    }
    if (record.index() == SegmentRecord::Kind::kChange) {
      const auto& change = std::get<SegmentRecord::Kind::kChange>(record);
      model::ChangePlaintext plaintext = TRY(tessal_core::read::open_change(change, keys_));
      if (renaming) rename_in(plaintext, renamed_);
      return tessal_core::json::to_compact(plaintext);
    }
    const auto& review = std::get<SegmentRecord::Kind::kReview>(record);
    const crypto::Bytes bytes = TRY(tessal_core::read::open_review_bytes(review, keys_));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!renaming) return std::string(text);
    Renaming renamed = rename_ids(text, renamed_);
    return renamed.found ? std::move(renamed.text) : std::string(text);
  }

  // The record's copy among those the remote holds: of its kind, made at the same time, sealed
  // under the same generation or a newer one, signed by the same author, and meaning the same
  // once the ids changed so far are put in. Its author sealed it again and pushed it.
  Result<std::optional<std::size_t>> copy_of(const std::vector<LogLine>& lines,
                                             const CopyIndex& copies,
                                             const SegmentRecord& record) const {
    const std::optional<std::int64_t> at = made_at(record);
    const std::optional<std::uint32_t> generation = tessal_sync::sealed_generation(record);
    if (!at || !generation) return std::nullopt;
    const auto found = copies.find(CopyKey{record.index(), *at});
    if (found == copies.end()) return std::nullopt;
    std::optional<std::string> ours;
    for (const std::size_t index : found->second) {
      const SegmentRecord& copy = lines[index].record;
      const std::optional<std::uint32_t> copy_generation = tessal_sync::sealed_generation(copy);
      // A record that only names one sealed again was sealed again under its own generation.
      if (!copy_generation || *copy_generation < *generation || copy.id() == record.id()) continue;
      const model::Author* signer = signer_of(record);
      if (signer != nullptr && signer->verify_key != signer_of(copy)->verify_key) continue;
      if (!ours) {
        // A record nobody here opens has no copy to tell (see sealed_elsewhere).
        Result<std::string> meant = meaning(record, true);
        if (!meant.ok() && sealed_elsewhere(meant.error())) return std::nullopt;
        ours = TRY(std::move(meant));
      }
      Result<std::string> theirs = meaning(copy, false);
      if (theirs.ok() && *theirs == *ours) return index;
    }
    return std::nullopt;
  }

  // Whether this clone's identity can sign the record again: contents nobody signs.
  bool own(const SegmentRecord& record) const {
    const model::Author* signer = signer_of(record);
    return signer == nullptr || signer->verify_key == identity_.author.verify_key;
  }

  // The record replaced by its copy: records after it name the copy.
  void adopt(const SegmentRecord& record, const SegmentRecord& copy, ResealPlan& plan) {
    renamed_.emplace(std::string(record.id()), std::string(copy.id()));
    plan.adopted.push_back(AdoptedCopy{std::string(record.record_type()), std::string(record.id()),
                                       std::string(copy.id())});
  }

  // The record sealed again under the current generation, as its compact line; its new id is
  // kept for the records after it.
  Result<std::string> reseal(const SegmentRecord& record) {
    const std::string old_id(record.id());
    if (auto it = lines_.find(old_id); it != lines_.end()) return it->second;  // stored twice
    const auto current = keys_.sealing();
    const sealing::SealingKey sealing{realm_.id, current.generation, current.key};
    std::string line;
    std::string new_id;
    if (repo::is_content_record(record)) {
      const model::ContentEnvelope& envelope = repo::content_envelope(record);
      const sealing::ContentRecord stored{static_cast<sealing::ContentKind>(record.index()),
                                          envelope};
      // Stored whole: a delta's base may be sealed again too, and a whole copy needs none.
      const std::vector<std::uint8_t> bytes =
          TRY(repo::HistoryQuery(repo_).content_of(stored, keys_));
      const repo::EncodedContent encoded = repo::encode_content(bytes, nullptr);
      sealing::ContentRecord sealed =
          TRY(sealing::seal_content(encoded.kind, encoded.stored, sealing, envelope.created_at));
      new_id = sealed.envelope.id;
      TRY(tessal_core::json::append_compact(line, sealing::to_store_record(std::move(sealed))));
    } else if (record.index() == SegmentRecord::Kind::kChange) {
      const auto& change = std::get<SegmentRecord::Kind::kChange>(record);
      TRY(require_own(record, change.author));
      model::ChangePlaintext plaintext = TRY(tessal_core::read::open_change(change, keys_));
      rename_in(plaintext, renamed_);
      model::ChangeEnvelope sealed =
          TRY(sealing::seal_change(plaintext, sealing, identity_.signer(), change.created_at));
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
      model::ReviewEnvelope sealed = TRY(sealing::seal_review_bytes(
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
                     ", not by this clone's identity, and only its author can sign it again");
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

// What one realm's planning reads: the log, what the remote lacks, and where copies are looked for.
struct PlanInputs {
  const repo::Repository& repo;
  const model::RealmManifest& realm;
  const model::RealmKeys& keys;
  const std::vector<LogLine>& lines;
  const std::set<std::string, std::less<>>& pending;
  std::uint32_t newest = 0;
  CopyIndex copies;
  // Only copies are taken: every record of the realm is looked at, none is held back, and only
  // those that name a record replaced by its copy are sealed again.
  bool copies_only = false;
};

// A record held back because a record held back names it: it must keep finding it in the log.
struct HeldMark {
  std::string author;
  std::string reason;
};
using Forced = std::map<std::string, HeldMark, std::less<>>;

// The records of the realm the remote holds, indexed for copy_of.
CopyIndex index_copies(const model::RealmManifest& realm, const std::vector<LogLine>& lines,
                       const std::set<std::string, std::less<>>& pending) {
  CopyIndex copies;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const SegmentRecord& record = lines[i].record;
    if (record.realm_id() != realm.id || pending.contains(record.id())) continue;
    if (const std::optional<std::int64_t> at = made_at(record)) {
      copies[CopyKey{record.index(), *at}].push_back(i);
    }
  }
  return copies;
}

// A record of the realm that stays as it is (the remote holds it, or it is of another realm)
// must not name one whose id changes: it would name a record that no longer exists.
Status check_staying(const PlanInputs& in, const Resealer& resealer, const SegmentRecord& record,
                     std::map<std::string, Result<model::RealmKeys>, std::less<>>& other_keys) {
  if (resealer.renamed().empty()) return {};
  if (record.realm_id() == in.realm.id) {
    if (TRY(resealer.names_renamed(record, in.keys))) {
      return Error(ErrorCode::Policy,
                   "record " + std::string(record.id()) + " of realm " + in.realm.name +
                       ", which the remote holds, names a record that would be sealed again. "
                       "Nothing was changed. Run txq fetch, then push again");
    }
    return {};
  }
  auto held = other_keys.find(record.realm_id());
  if (held == other_keys.end()) {
    held =
        other_keys
            .emplace(std::string(record.realm_id()), repo::realm_keys(in.repo, record.realm_id()))
            .first;
  }
  if (!held->second.ok()) return {};  // a realm this clone cannot open names nothing it can tell
  Result<bool> names = resealer.names_renamed(record, *held->second);
  if (names.ok() && *names) {
    return Error(ErrorCode::Policy,
                 "record " + std::string(record.id()) +
                     " of another realm names record(s) of realm " + in.realm.name +
                     " that must be sealed again under the new key generation; sealing them "
                     "again would leave it naming records that no longer exist. Nothing was "
                     "changed. Push that realm's work from a clone that holds both realms' keys "
                     "after recording it again there");
  }
  return {};
}

// Why an unpushed record of the realm is held back, if it is: forced, or naming one held back.
Result<std::optional<HeldBackRecord>> hold_reason(
    const PlanInputs& in, const SegmentRecord& record, const Forced& forced,
    const std::map<std::string, std::string, std::less<>>& held) {
  const std::string id(record.id());
  const std::string type(record.record_type());
  if (auto it = forced.find(id); it != forced.end()) {
    return HeldBackRecord{type, id, it->second.author, it->second.reason};
  }
  if (held.empty()) return std::nullopt;
  for (const std::string& named : TRY(Resealer::named_ids(record, in.keys))) {
    if (auto it = held.find(named); it != held.end()) {
      return HeldBackRecord{type, id, it->second, "names held-back record " + named};
    }
  }
  return std::nullopt;
}

// A step of taking copies only: a record whose author's copy is here goes; a record of this
// clone's own that names one that went is sealed again; any other stays as it is. Another
// author's record that names one that went leaves it all to the next push.
Status copies_only_step(const PlanInputs& in, Resealer& resealer, std::size_t i, ResealPlan& plan) {
  const SegmentRecord& record = in.lines[i].record;
  const std::optional<std::uint32_t> generation = tessal_sync::sealed_generation(record);
  const bool names = TRY(resealer.names_renamed(record, in.keys));
  if ((generation && *generation < in.newest) || names) {
    if (const std::optional<std::size_t> copy =
            TRY(resealer.copy_of(in.lines, in.copies, record))) {
      resealer.adopt(record, in.lines[*copy].record, plan);
      plan.replaced.emplace(i, std::string());
      return {};
    }
  }
  if (!names) return {};
  if (!resealer.own(record)) {
    return Error(ErrorCode::Policy, "record " + std::string(record.id()) +
                                        " of another author names a record its author's copy "
                                        "replaces; the next push sorts it out");
  }
  plan.replaced.emplace(i, TRY(resealer.reseal(record)));
  return {};
}

// One pass over the log in order: each unpushed record of the realm is left, replaced by its
// author's copy, sealed again, or held back. A record of this clone's own that is held back is
// still sealed again where it must be (it stays in the log, naming what the others became); one
// of another author stays as it is.
Result<ResealPlan> plan_pass(const PlanInputs& in, Resealer& resealer, const Forced& forced) {
  ResealPlan plan;
  std::map<std::string, std::string, std::less<>> held;  // id -> the author whose copy it awaits
  std::map<std::string, Result<model::RealmKeys>, std::less<>> other_keys;
  for (std::size_t i = 0; i < in.lines.size(); ++i) {
    const SegmentRecord& record = in.lines[i].record;
    if (record.realm_id() == in.realm.id && in.copies_only) {
      TRY(copies_only_step(in, resealer, i, plan));
      continue;
    }
    if (record.realm_id() != in.realm.id || !in.pending.contains(record.id())) {
      TRY(check_staying(in, resealer, record, other_keys));
      continue;
    }
    const std::string id(record.id());
    std::optional<HeldBackRecord> hold = TRY(hold_reason(in, record, forced, held));
    const bool may_change = !forced.contains(id) && (!hold || resealer.own(record));
    const std::optional<std::uint32_t> generation = tessal_sync::sealed_generation(record);
    if (may_change &&
        ((generation && *generation < in.newest) || TRY(resealer.names_renamed(record, in.keys)))) {
      std::optional<std::size_t> copy;
      if (!hold) copy = TRY(resealer.copy_of(in.lines, in.copies, record));
      if (copy) {
        resealer.adopt(record, in.lines[*copy].record, plan);
        plan.replaced.emplace(i, std::string());
      } else if (resealer.own(record)) {
        plan.replaced.emplace(i, TRY(resealer.reseal(record)));
      } else {
        hold = HeldBackRecord{std::string(record.record_type()), id,
                              signer_text(*signer_of(record)), "only its author can seal it again"};
      }
    }
    if (!hold) continue;
    if (!forced.contains(id) && !resealer.own(record) && generation && *generation < in.newest) {
      // Held for what it names, it would be held for itself too: say the reason it keeps.
      hold->author = signer_text(*signer_of(record));
      hold->reason = "only its author can seal it again";
    }
    held.emplace(id, hold->author);
    if (const auto renamed = resealer.renamed().find(id); renamed != resealer.renamed().end()) {
      hold->id = renamed->second;
    } else {
      plan.unchanged_held.push_back(i);
    }
    plan.held_back.push_back(std::move(*hold));
  }
  return plan;
}

// Plans until what the records held back as they are name is held back too: such a record must
// still find what it names in the log.
Result<std::pair<ResealPlan, std::optional<Resealer>>> plan_reseal(
    const PlanInputs& in, const repo::SigningIdentity& identity) {
  Forced forced;
  for (;;) {
    std::optional<Resealer> resealer;
    resealer.emplace(in.repo, in.realm, in.keys, identity);
    ResealPlan plan = TRY(plan_pass(in, *resealer, forced));
    bool more = false;
    for (const std::size_t line : plan.unchanged_held) {
      const SegmentRecord& record = in.lines[line].record;
      const auto held = std::find_if(plan.held_back.begin(), plan.held_back.end(),
                                     [&](const HeldBackRecord& h) { return h.id == record.id(); });
      for (const std::string& named : TRY(Resealer::named_ids(record, in.keys))) {
        if (!resealer->renamed().contains(named) || forced.contains(named)) continue;
        forced.emplace(named, HeldMark{held->author, "named by held-back record " + held->id});
        more = true;
      }
    }
    if (!more) return std::pair{std::move(plan), std::move(resealer)};
  }
}

fs::path held_back_path(const repo::Repository& repo) {
  return repo.store() / repo::kWithheldDirName / "held-back.json";
}

// The ids held back, by realm, as the store keeps them for the fetch that brings the copies.
struct HeldBackFile {
  std::map<std::string, std::vector<std::string>> realms;
};
TXQ_JSON_STRUCT(HeldBackFile, "HeldBackFile", TXQ_REQ(realms));

HeldBackFile read_held_back(const repo::Repository& repo) {
  Result<std::string> text = platform::read_file(held_back_path(repo));
  if (!text.ok()) return {};
  Result<HeldBackFile> file = tessal_core::json::from_str<HeldBackFile>(std::string_view(*text));
  return file.ok() ? std::move(file).value() : HeldBackFile{};
}

// Keeps the realm's held-back ids for the next fetch; a file that says nothing is not written.
Status keep_held_back_ids(const repo::Repository& repo, const std::string& realm_id,
                          std::vector<std::string> ids) {
  HeldBackFile file = read_held_back(repo);
  const auto it = file.realms.find(realm_id);
  if (ids.empty() ? it == file.realms.end() : it != file.realms.end() && it->second == ids) {
    return {};
  }
  if (ids.empty()) {
    file.realms.erase(it);
  } else {
    file.realms[realm_id] = std::move(ids);
  }
  TRY(platform::create_dir_all(held_back_path(repo).parent_path()));
  return platform::write_atomic(held_back_path(repo), TRY(tessal_core::json::to_pretty(file)));
}

Status keep_held_back(const repo::Repository& repo, const std::string& realm_id,
                      const std::vector<HeldBackRecord>& held) {
  std::vector<std::string> ids;
  for (const HeldBackRecord& record : held) ids.push_back(record.id);
  return keep_held_back_ids(repo, realm_id, std::move(ids));
}

// After copies were taken, the realm's held-back ids still in the log, under their new ids; those
// a copy replaced are gone. The next push says exactly which are still held back.
Status keep_held_back_after_copies(const repo::Repository& repo, const std::string& realm_id,
                                   const std::vector<LogLine>& lines,
                                   const std::map<std::string, std::string, std::less<>>& renamed) {
  const HeldBackFile file = read_held_back(repo);
  const auto it = file.realms.find(realm_id);
  if (it == file.realms.end()) return {};
  std::set<std::string, std::less<>> in_log;
  for (const LogLine& line : lines) in_log.emplace(line.record.id());
  std::vector<std::string> ids;
  for (const std::string& id : it->second) {
    const auto moved = renamed.find(id);
    if (!in_log.contains(id)) continue;
    if (moved == renamed.end()) {
      ids.push_back(id);
    } else if (!in_log.contains(moved->second)) {
      ids.push_back(moved->second);  // sealed again here, not a copy the log held
    }
  }
  return keep_held_back_ids(repo, realm_id, std::move(ids));
}

// The new log of `plan`: lines replaced or taken out, the originals kept, lengths mapped.
repo::LogRewritePlan rewrite_plan(const std::string& realm_id, std::string_view text,
                                  const std::vector<LogLine>& lines, const ResealPlan& planned,
                                  LengthMap& lengths) {
  repo::LogRewritePlan plan;
  plan.reason = "reseal-" + realm_id;
  lengths.old_len = text.size();
  std::int64_t growth = 0;
  std::size_t copied = 0;
  for (const auto& [index, line] : planned.replaced) {
    const LogLine& old = lines[index];
    plan.new_log.append(text, copied, old.offset - copied);
    plan.new_log += line;
    plan.withheld_lines.append(old.text);
    plan.withheld_lines += '\n';
    // A line sealed again keeps its line feed, copied with what follows; a line replaced by the
    // copy the log holds already goes with its line feed.
    copied = old.offset + old.text.size() + (line.empty() ? 1 : 0);
    growth += static_cast<std::int64_t>(line.size()) - static_cast<std::int64_t>(old.text.size()) -
              (line.empty() ? 1 : 0);
    lengths.steps.emplace_back(old.offset + old.text.size() + 1, growth);
  }
  plan.new_log.append(text, copied);
  return plan;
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
                                      std::span<const std::string> unpushed, std::uint32_t newest,
                                      bool copies_only) {
  repo::StoreLock lock = TRY(repo.lock_store());
  model::RealmKeys keys = TRY(repo::realm_keys(repo, realm.id));
  TRY(repo::check_sealing_generation(repo, realm, keys));
  if (keys.current_generation() < newest) {
    return Error(ErrorCode::Locked,
                 "this clone holds key generation " + std::to_string(keys.current_generation()) +
                     " of realm " + realm.name + ", older than generation " +
                     std::to_string(newest) + " on the remote; get the new key first");
  }
  const repo::SigningIdentity identity = TRY(repo::load_signing_identity(repo));
  const fs::path log = repo.log().segment_path();
  std::string text;
  struct stat st;
  if (::stat(log.c_str(), &st) == 0 || errno != ENOENT) text = TRY(platform::read_file(log));
  const std::vector<LogLine> lines = TRY(parse_lines(log, text));
  const std::set<std::string, std::less<>> pending(unpushed.begin(), unpushed.end());
  // Taking copies only, every record of the realm is one a copy may be of.
  const PlanInputs in{repo,
                      realm,
                      keys,
                      lines,
                      pending,
                      newest,
                      index_copies(realm, lines, copies_only ? decltype(pending){} : pending),
                      copies_only};
  auto [planned, resealer] = TRY(plan_reseal(in, identity));

  ResealOutcome outcome;
  outcome.realm_id = realm.id;
  outcome.name = realm.name;
  outcome.generation = resealer->generation();
  outcome.held_back = std::move(planned.held_back);
  if (copies_only) {
    (void)keep_held_back_after_copies(repo, realm.id, lines, resealer->renamed());
    if (planned.adopted.empty()) return outcome;
  }
  if (!planned.replaced.empty()) {
    LengthMap lengths;
    repo::LogRewritePlan plan = rewrite_plan(realm.id, text, lines, planned, lengths);
    plan.files = TRY(state_file_edits(repo, resealer->renamed(), lengths));
    const fs::path withheld = TRY(repo::rewrite_log(repo, lock, text, plan));
    outcome.records = resealer->take_records();
    outcome.adopted = std::move(planned.adopted);
    outcome.withheld = fs::relative(withheld, repo.store()).string();
  }
  // What is held back now is what the next fetch looks for copies of; a failure to keep it only
  // leaves that to the next push.
  if (!copies_only) (void)keep_held_back(repo, realm.id, outcome.held_back);
  return outcome;
}

std::map<std::string, std::vector<std::string>> held_back_ids(const repo::Repository& repo) {
  return read_held_back(repo).realms;
}

namespace {

// The realms of the records the log holds from `from_len` on that look like a copy another
// author sealed again: sealed under a generation whose statement is not older than the record (a
// record sealed again keeps the time it was made, before the rotation; times are whole seconds,
// so a record made in the second the rotation was made is looked at too).
std::set<std::string> realms_with_copies(const repo::Repository& repo,
                                         const std::map<std::string, model::RealmManifest>& realms,
                                         std::uint64_t from_len) {
  std::set<std::string> out;
  const fs::path log = repo.log().segment_path();
  Result<std::uint64_t> len = platform::file_length(log);
  if (!len.ok() || *len <= from_len) return out;
  Result<std::string> tail = platform::read_file_range(log, from_len, *len - from_len);
  if (!tail.ok()) return out;
  std::map<std::string, std::vector<model::RealmRotation>> chains;
  for (std::size_t pos = 0; pos < tail->size();) {
    const std::size_t end = tail->find('\n', pos);
    if (end == std::string::npos) break;
    Result<SegmentRecord> record =
        model::parse_segment_line(std::string_view(*tail).substr(pos, end - pos));
    pos = end + 1;
    if (!record.ok()) continue;
    const std::optional<std::int64_t> at = made_at(*record);
    const std::optional<std::uint32_t> generation = tessal_sync::sealed_generation(*record);
    const auto realm = realms.find(std::string(record->realm_id()));
    if (!at || !generation || *generation == 0 || realm == realms.end()) continue;
    auto chain = chains.find(realm->first);
    if (chain == chains.end()) {
      chain = chains.emplace(realm->first, repo::realm_rotation_chain(repo, realm->second)).first;
    }
    if (*generation <= chain->second.size() && *at <= chain->second[*generation - 1].created_at) {
      out.insert(realm->first);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::uint32_t> held_generations(const repo::Repository& repo) {
  std::map<std::string, std::uint32_t> out;
  Result<std::map<std::string, model::RealmManifest>> realms = repo::realms_by_id(repo);
  if (!realms.ok()) return out;
  for (const auto& [realm_id, realm] : *realms) {
    if (realm.kind != model::RealmKind::Private) continue;
    if (const std::optional<std::uint32_t> held = held_generation(repo, realm_id)) {
      out.emplace(realm_id, *held);
    }
  }
  return out;
}

std::vector<ResealOutcome> adopt_arrived_copies(const repo::Repository& repo,
                                                std::uint64_t from_len,
                                                const std::set<std::string>& keys_arrived) {
  std::vector<ResealOutcome> out;
  Result<std::map<std::string, model::RealmManifest>> realms = repo::realms_by_id(repo);
  if (!realms.ok()) return out;
  std::set<std::string> looked_at = realms_with_copies(repo, *realms, from_len);
  for (const auto& [realm_id, ids] : held_back_ids(repo)) looked_at.insert(realm_id);
  looked_at.insert(keys_arrived.begin(), keys_arrived.end());
  for (const std::string& realm_id : looked_at) {
    const auto realm = realms->find(realm_id);
    const std::optional<std::uint32_t> generation = held_generation(repo, realm_id);
    if (realm == realms->end() || !generation) continue;
    Result<ResealOutcome> outcome = reseal_unpushed(repo, realm->second, {}, *generation, true);
    if (outcome.ok() && !outcome->adopted.empty()) out.push_back(std::move(outcome).value());
  }
  return out;
}

}  // namespace txq::repo
