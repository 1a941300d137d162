#include "repo/history/realm_ops.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/huge_pages.h"
#include "repo/history/realm_ops_format.h"
#include "repo/realms/realms.h"
#include "repo/store/cache_files.h"
#include "repo/store/helper_thread.h"
#include "repo/store/log_length.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {

RealmOpsCache empty_table() {
  RealmOpsCache table;
  table.tail_blake3 = tessal_core::crypto::blake3_hex(std::string_view());
  return table;
}

// Once the binary file is written, the JSON form an older build left beside it would only take
// room four times its size.
void remove_legacy_table(const fs::path& path) {
  (void)::unlink((path.parent_path() / kLegacyRealmOpsCacheName).c_str());
}

// The table a cache file holds, none where it is missing, fails its check or does not parse: the
// binary file, else the JSON form older builds wrote (`legacy` says so).
std::optional<RealmOpsCache> read_table_file(const fs::path& path, bool& legacy) {
  legacy = false;
  if (Result<CacheFileBytes> file = read_checked_cache_file(path); file.ok()) {
    if (Result<RealmOpsCache> table = ops_format::decode(file->bytes()); table.ok()) {
      return std::move(table).value();
    }
  }
  const fs::path old = path.parent_path() / kLegacyRealmOpsCacheName;
  if (Result<CacheFileBytes> file = read_checked_cache_file(old); file.ok()) {
    if (Result<RealmOpsCache> table = tessal_core::json::from_str<RealmOpsCache>(file->bytes());
        table.ok()) {
      legacy = true;
      return std::move(table).value();
    }
  }
  return std::nullopt;
}

// The cache file when it describes a prefix of the log up to `cut`, else an empty table. Only a
// failure to hash the log is an error; anything wrong with the file itself is silent.
Result<RealmOpsCache> read_cache_or_empty(const fs::path& store, const fs::path& path,
                                          std::uint64_t cut) {
  bool legacy = false;
  std::optional<RealmOpsCache> cache = read_table_file(path, legacy);
  if (!cache || cache->version != kRealmOpsCacheVersion || cache->segment_len > cut) {
    return empty_table();
  }
  if (!TRY(cache_describes_log(RecordLog(store),
                               LogPrefix{cache->segment_len, cache->tail_blake3}))) {
    return empty_table();
  }
  if (legacy) {
    // Rewritten at once in this build's form, which removes the JSON: read as it stands, it would
    // be parsed again by every process until the table next grows by enough to be written.
    auto shared = std::make_shared<const RealmOpsCache>(std::move(*cache));
    (void)write_ops_cache(path, std::span(&shared, 1));
    return *shared;
  }
  return std::move(*cache);
}

}  // namespace

namespace {

// The file's bytes (realm_ops_format.h), laid out in pieces: each realm's list of
// changes is cut into parts formatted side by side (the table of a long history runs to tens of
// megabytes), the texts between them are pieces of their own.
struct CacheText {
  struct Part {
    // The list the part is formatted from; none for a part of a list still being opened, which
    // is formatted by the thread that opens its last change.
    const std::vector<CachedChangeOps>* list;
    std::size_t begin, end;
    std::size_t piece;  // the piece it is formatted into
  };
  std::vector<std::string> pieces;  // the parts' pieces empty until formatted
  std::vector<Part> parts;
};

// One realm's list to write, or how many changes the list of a realm still being opened will
// hold (written in parts of kOpenedPart changes).
struct ListToWrite {
  const std::vector<CachedChangeOps>* list = nullptr;
  std::size_t opening = 0;
};

// Changes per part of a list formatted as it is opened.
constexpr std::size_t kOpenedPart = 1024;

// Every table's realms by name, but those whose lists lack withheld changes.
std::map<std::string_view, ListToWrite> lists_of(
    std::span<const std::shared_ptr<const RealmOpsCache>> tables) {
  std::map<std::string_view, ListToWrite> realms;
  for (const std::shared_ptr<const RealmOpsCache>& table : tables) {
    for (const auto& [realm, list] : table->realms) {
      if (!table->withheld.contains(realm)) realms.emplace(realm, ListToWrite{&list, 0});
    }
  }
  return realms;
}

Result<CacheText> plan_cache_text(const RealmOpsCache& cache,
                                  const std::map<std::string_view, ListToWrite>& realms) {
  constexpr std::size_t kMinPart = 1024;
  CacheText text;
  std::vector<std::string>& pieces = text.pieces;
  std::string head;
  ops_format::append_head(head, cache.segment_len, cache.tail_blake3, realms.size());
  pieces.push_back(std::move(head));
  for (const auto& [realm, list] : realms) {
    std::string open;
    ops_format::append_realm(open, realm, list.list != nullptr ? list.list->size() : list.opening);
    pieces.push_back(std::move(open));
    if (list.list == nullptr) {
      for (std::size_t begin = 0; begin < list.opening; begin += kOpenedPart) {
        text.parts.push_back(CacheText::Part{
            nullptr, begin, std::min(list.opening, begin + kOpenedPart), pieces.size()});
        pieces.emplace_back();
      }
    } else {
      for (const auto& [begin, end] : shared_parts(list.list->size(), kMinPart)) {
        if (begin == end) continue;
        text.parts.push_back(CacheText::Part{list.list, begin, end, pieces.size()});
        pieces.emplace_back();
      }
    }
  }
  return text;
}

Result<CacheText> plan_cache_text(std::span<const std::shared_ptr<const RealmOpsCache>> tables) {
  if (tables.empty()) return Error("no realm operations table to write");
  return plan_cache_text(*tables.front(), lists_of(tables));
}

// The bytes of these changes of a list, one part of it.
Status format_changes(std::span<const CachedChangeOps> changes, std::string& out) {
  // Room for the bytes as the table lays them out (an id, a position, a time and each operation's
  // path and hashes), so that they are not copied as they grow.
  std::size_t room = 0;
  for (const CachedChangeOps& change : changes) {
    room += 48 + 34 * (change.parents ? change.parents->size() : 0);
    for (const tessal_core::model::ChangeOp& op : change.ops) {
      room += 80;
      if (const auto* put = std::get_if<tessal_core::model::ChangeOp::PutFile>(&op)) {
        room += put->path.size() + (put->renamed_from ? put->renamed_from->size() : 0);
      }
    }
  }
  out.reserve(room);
  ops_format::append_part(out, changes);
  return {};
}

Status format_part(const CacheText::Part& part, std::string& out) {
  return format_changes(std::span(*part.list).subspan(part.begin, part.end - part.begin), out);
}

}  // namespace

Result<std::vector<std::string>> realm_ops_cache_text(
    std::span<const std::shared_ptr<const RealmOpsCache>> tables) {
  CacheText text = TRY(plan_cache_text(tables));
  std::vector<Status> formatted(text.parts.size());
  for_each_part(text.parts.size(), [&](std::size_t k) {
    formatted[k] = format_part(text.parts[k], text.pieces[text.parts[k].piece]);
  });
  for (Status& status : formatted) TRY(std::move(status));
  return std::move(text.pieces);
}

namespace {
// Whether a write of the cache file may be left going on beside the caller.
std::atomic<bool> ops_beside = false;
}  // namespace

Status write_ops_cache(const fs::path& path,
                       std::span<const std::shared_ptr<const RealmOpsCache>> tables) {
  CacheText text = TRY(plan_cache_text(tables));
  // The parts are formatted on helper threads while this one writes the pieces that are done, in
  // order: writing tens of megabytes then overlaps making them.
  std::vector<std::optional<Status>> formatted(text.pieces.size());
  std::mutex mutex;
  std::condition_variable done;
  auto format_all = [&] {
    for_each_part(text.parts.size(), [&](std::size_t k) {
      const CacheText::Part& part = text.parts[k];
      Status status = format_part(part, text.pieces[part.piece]);
      {
        std::lock_guard guard(mutex);
        formatted[part.piece].emplace(std::move(status));
      }
      done.notify_all();
    });
  };
  std::vector<bool> made_here(text.pieces.size(), true);
  for (const CacheText::Part& part : text.parts) made_here[part.piece] = false;
  HelperThread maker;
  if (!maker.start(format_all)) format_all();
  Status written =
      write_checked_cache(path, text.pieces.size(), [&](std::size_t k) -> Result<std::string_view> {
        if (!made_here[k]) {
          std::unique_lock lock(mutex);
          done.wait(lock, [&] { return formatted[k].has_value(); });
          TRY(std::move(*formatted[k]));
        }
        return std::string_view(text.pieces[k]);
      });
  // Nothing the formatting threads touch may go before they are done.
  maker.join();
  if (written.ok()) remove_legacy_table(path);
  return written;
}

namespace {

// The cache file written while one realm's changes are still being opened: the parts of that
// realm's list are formatted by the threads that open them, each by the thread that opens its last
// change, and a helper thread writes the pieces in order as they come, so that after the last
// change is opened only the last part is left to write (for a long history, formatting and writing
// the table took as long again as a tenth of opening it, on one core). The other realms' lists are
// formatted by the writing thread. A part that does not come whole (one of its changes failed or
// was left out) fails the write, which then leaves no file.
class OpeningCacheWrite {
 public:
  OpeningCacheWrite(CacheText text, std::vector<std::shared_ptr<const RealmOpsCache>> keep)
      : text_(std::move(text)),
        keep_(std::move(keep)),
        part_at_(text_.pieces.size(), nullptr),
        ready_(text_.pieces.size()) {
    for (const CacheText::Part& part : text_.parts) {
      part_at_[part.piece] = &part;
      if (part.list == nullptr) opened_pieces_.push_back(part.piece);
    }
  }
  OpeningCacheWrite(const OpeningCacheWrite&) = delete;
  OpeningCacheWrite& operator=(const OpeningCacheWrite&) = delete;
  // A write whose parts have all come ends as it would; any other fails.
  ~OpeningCacheWrite() {
    abandon();
    thread_.join();
  }

  // False, and nothing is written, when no helper thread starts.
  bool start(const fs::path& path) {
    return thread_.start([this, path] {
      written_ = write(path);
      if (written_.ok()) remove_legacy_table(path);
    });
  }
  // The opened changes of the part whose first change is at `first` in the list.
  void part_opened(std::size_t first, std::span<const CachedChangeOps> changes) {
    const std::size_t k = opened_pieces_.at(first / kOpenedPart);
    Status status = format_changes(changes, text_.pieces[k]);
    {
      std::lock_guard guard(mutex_);
      ready_[k].emplace(std::move(status));
    }
    came_.notify_all();
  }
  // The parts that have not come never will.
  void abandon() {
    {
      std::lock_guard guard(mutex_);
      abandoned_ = true;
    }
    came_.notify_all();
  }
  // Waits for the write to end.
  Status finish() {
    thread_.join();
    return written_;
  }

 private:
  Status write(const fs::path& path) {
    return write_checked_cache(
        path, text_.pieces.size(), [&](std::size_t k) -> Result<std::string_view> {
          // The piece before is written: an opened part's text goes now.
          if (k > 0 && part_at_[k - 1] != nullptr && part_at_[k - 1]->list == nullptr) {
            std::string().swap(text_.pieces[k - 1]);
          }
          const CacheText::Part* part = part_at_[k];
          if (part != nullptr && part->list != nullptr) {
            TRY(format_part(*part, text_.pieces[k]));
          } else if (part != nullptr) {
            std::unique_lock lock(mutex_);
            came_.wait(lock, [&] { return ready_[k].has_value() || abandoned_; });
            if (!ready_[k]) return Error("the realm's changes were not all opened");
            TRY(std::move(*ready_[k]));
          }
          return std::string_view(text_.pieces[k]);
        });
  }

  CacheText text_;
  // The tables whose lists the text is formatted from.
  std::vector<std::shared_ptr<const RealmOpsCache>> keep_;
  std::vector<const CacheText::Part*> part_at_;  // by piece
  std::vector<std::size_t> opened_pieces_;       // the opened list's parts' pieces, in order
  std::mutex mutex_;
  std::condition_variable came_;
  std::vector<std::optional<Status>> ready_;  // by piece, for the opened list's parts
  bool abandoned_ = false;
  Status written_;
  HelperThread thread_;  // last: joined before the rest goes
};

// Whether the envelope's fields name the id it carries: then they are the bytes that were checked
// under that id, whatever the signature check would say of them now.
bool names_checked_bytes(const ChangeEnvelope& envelope) {
  return tessal_core::sealing::change_record_id(
             envelope.realm_id, envelope.nonce, envelope.ciphertext, envelope.author.verify_key,
             envelope.signature, envelope.key_generation) == envelope.id;
}

}  // namespace

// A change whose signature was checked already under its id (by this process, or when the
// store's caches took it in) is not checked again while its fields still name that id.
Result<ChangePlaintext> open_change_once(const ChangeEnvelope& envelope,
                                         const tessal_core::model::RealmKeys& keys,
                                         bool checked_before) {
  if (checked_before && names_checked_bytes(envelope)) {
    return tessal_core::read::open_change_unverified(envelope, keys);
  }
  return tessal_core::read::open_change(envelope, keys);
}

bool sealed_not_to_open(const ChangeEnvelope& envelope, const Error& cause) {
  // The message crypto::decrypt fails with, uncontexted: a plaintext that decrypts and does not
  // parse is another matter (a newer format, say) and stays a failure.
  return cause.message() == "decryption failed" && names_checked_bytes(envelope) &&
         tessal_core::sealing::verify_change_envelope(envelope).ok();
}

Error change_open_failure(Error cause, const ChangeEnvelope& envelope, const fs::path& log) {
  std::optional<std::string> damage;
  if (!names_checked_bytes(envelope)) {
    damage = "its bytes no longer give its id";
  } else if (Status signed_by = tessal_core::sealing::verify_change_envelope(envelope);
             !signed_by.ok()) {
    damage = "its signature no longer verifies (" + signed_by.error().message() + ")";
  }
  if (!damage) return std::move(cause).context("failed to open change " + envelope.id);
  return std::move(cause).context(
      ErrorCode::Corrupt,
      "change " + envelope.id + " in the record log " + display_path(log) +
          " is damaged: " + *damage +
          ". Nothing was changed. Run txq verify --repair (with --remote NAME for a "
          "remote other than origin) to replace it with the remote's copy; txq verify "
          "names every damaged record");
}

Status verify_change_once(const ChangeEnvelope& envelope, bool checked_before) {
  if (checked_before && names_checked_bytes(envelope)) return {};
  return tessal_core::sealing::verify_change_envelope(envelope);
}

std::vector<std::optional<Result<ChangePlaintext>>> open_change_envelopes(
    std::span<const ChangeEnvelope> envelopes,
    std::span<const tessal_core::model::RealmKeys* const> keys,
    std::span<const std::uint8_t> checked_before) {
  std::vector<std::optional<Result<ChangePlaintext>>> out(envelopes.size());
  for_each_shared(envelopes.size(), [&](std::size_t i) {
    Result<ChangePlaintext> opened =
        open_change_once(envelopes[i], *keys[i], !checked_before.empty() && checked_before[i]);
    out[i].emplace(std::move(opened));
  });
  return out;
}

void note_verified_changes(const Repository& repo, std::span<const std::string> ids) {
  if (ids.empty()) return;
  VerifiedMemo& memo = *repo.memos().verified;
  std::lock_guard guard(memo.mutex);
  auto grown = memo.value ? std::make_shared<std::unordered_set<std::string>>(*memo.value)
                          : std::make_shared<std::unordered_set<std::string>>();
  grown->insert(ids.begin(), ids.end());
  memo.value = std::move(grown);
}

Result<std::vector<CachedChangeOps>> open_indexed_changes(
    const Repository& repo, std::span<const SegmentIndexEntry* const> selected,
    const tessal_core::model::RealmKeys& keys, WithheldChanges* withheld,
    const OpenedParts* parts) {
  if (selected.empty()) return std::vector<CachedChangeOps>{};
  platform::UniqueFd fd = TRY(platform::open_for_read(repo.log().segment_path()));
  std::shared_ptr<const std::unordered_set<std::string>> verified;
  {
    std::lock_guard guard(repo.memos().verified->mutex);
    verified = repo.memos().verified->value;
  }
  // Each change is read, parsed and opened by whichever thread takes it, so that only its
  // operations are kept; the first failure in the order given is the one reported, as if they
  // were opened one by one.
  std::vector<CachedChangeOps> out;
  platform::reserve_huge(out, selected.size());
  out.resize(selected.size());
  // The failure of the earliest change that failed (failures are rare: one slot, not one each).
  std::mutex failed_mutex;
  std::size_t failed_at = selected.size();
  Status failed;
  auto fail = [&](std::size_t i, Error error) {
    std::lock_guard guard(failed_mutex);
    if (i < failed_at) {
      failed_at = i;
      failed = std::move(error);
    }
  };
  // The generation of each change left out for want of its key.
  std::vector<std::optional<std::uint32_t>> missing(selected.size());
  // Whether the change is in `out`.
  auto open_one = [&](std::size_t i) {
    const SegmentIndexEntry& entry = *selected[i];
    Result<ChangeEnvelope> envelope = read_change_envelope_at(fd.get(), entry);
    if (!envelope.ok()) {
      fail(i, std::move(envelope).error());
      return false;
    }
    if (withheld != nullptr && keys.for_generation(envelope->key_generation) == nullptr) {
      missing[i] = envelope->key_generation;
      return false;
    }
    Result<ChangePlaintext> opened =
        open_change_once(*envelope, keys, verified != nullptr && verified->contains(envelope->id));
    if (!opened.ok()) {
      if (withheld != nullptr && sealed_not_to_open(*envelope, opened.error())) {
        missing[i] = envelope->key_generation;
      } else {
        fail(i,
             change_open_failure(std::move(opened).error(), *envelope, repo.log().segment_path()));
      }
      return false;
    }
    out[i] = CachedChangeOps{std::string(entry.id), entry.offset, std::move(opened->parents),
                             opened->recorded_at, std::move(opened->ops)};
    return true;
  };
  if (parts == nullptr || parts->size == 0) {
    for_each_shared(selected.size(), [&](std::size_t i) { (void)open_one(i); });
  } else {
    // Each part is told of by the thread that finishes its last change: the count's last
    // decrement sees every other thread's changes of the part.
    const std::size_t size = parts->size;
    const std::size_t count = (selected.size() + size - 1) / size;
    std::vector<std::atomic<std::size_t>> left(count);
    std::vector<std::atomic<bool>> whole(count);
    for (std::size_t k = 0; k < count; ++k) {
      left[k].store(std::min(size, selected.size() - k * size), std::memory_order_relaxed);
      whole[k].store(true, std::memory_order_relaxed);
    }
    for_each_shared(selected.size(), [&](std::size_t i) {
      const std::size_t k = i / size;
      if (!open_one(i)) whole[k].store(false, std::memory_order_relaxed);
      if (left[k].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      if (whole[k].load(std::memory_order_relaxed)) {
        const std::size_t first = k * size;
        parts->opened(first, std::span(out).subspan(first, std::min(size, out.size() - first)));
      } else {
        parts->lost();
      }
    });
  }
  TRY(std::move(failed));
  if (withheld != nullptr &&
      std::any_of(missing.begin(), missing.end(), [](const auto& g) { return g.has_value(); })) {
    std::vector<CachedChangeOps> kept;
    kept.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (missing[i]) {
        ++(*withheld)[*missing[i]];
      } else {
        kept.push_back(std::move(out[i]));
      }
    }
    out = std::move(kept);
  }
  return out;
}

std::string withheld_warning(std::string_view realm_name, const WithheldChanges& withheld,
                             const tessal_core::model::RealmKeys* keys) {
  // The generations this keychain lacks, and those it holds whose changes did not open.
  std::string lacked;
  std::string held;
  std::size_t lacked_count = 0;
  std::size_t held_count = 0;
  for (const auto& [generation, n] : withheld) {
    const bool holds = keys != nullptr && keys->for_generation(generation) != nullptr;
    std::string& generations = holds ? held : lacked;
    if (!generations.empty()) generations += ", ";
    generations += std::to_string(generation);
    (holds ? held_count : lacked_count) += n;
  }
  std::string out;
  if (lacked_count != 0) {
    out += "warning: skipping " + std::to_string(lacked_count) + " change(s) of realm " +
           std::string(realm_name) + " sealed under key generation " + lacked +
           ": no local key (a fresh grant or bundle of this realm from a member brings it)\n";
  }
  if (held_count != 0) {
    out += "warning: skipping " + std::to_string(held_count) + " change(s) of realm " +
           std::string(realm_name) + " that claim key generation " + held +
           " but do not open under its key: each is signed as it stands, so its signer sealed "
           "it under a key of their own making. txq verify names them; the realm's creator "
           "stops a key pushing to the realm with txq attest push --realm " +
           std::string(realm_name) + " --push-key KEY (each key that keeps pushing)\n";
  }
  return out;
}

fs::path realm_ops_cache_path(const Repository& repo) {
  return repo.store() / kCacheDirName / kRealmOpsCacheName;
}

bool lacks_generation(const WithheldChanges& withheld, const tessal_core::model::RealmKeys& keys) {
  return std::any_of(withheld.begin(), withheld.end(), [&](const auto& left_out) {
    return keys.for_generation(left_out.first) == nullptr;
  });
}

tessal_core::Status warn_withheld(const Repository& repo, std::string_view realm_id,
                                  const WithheldChanges& withheld,
                                  const tessal_core::model::RealmKeys& keys) {
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
  auto manifest = manifests.find(std::string(realm_id));
  repo.add_warning(withheld_warning(
      manifest == manifests.end() ? realm_id : std::string_view(manifest->second.name), withheld,
      &keys));
  return {};
}

namespace {

// What this process's memo holds for the log as it is now: the realm's list, or the tables of the
// other realms it already read.
struct MemoView {
  std::optional<FileStamp> stamp;
  std::optional<RealmOpsList> hit;
  std::vector<std::shared_ptr<const RealmOpsCache>> known;
  bool file_holds_known = false;
};

MemoView look_in_memo(const Repository& repo, const std::string& realm, RealmOpsStats& stat) {
  MemoView out;
  Result<FileStamp> now = repo.log().segment_stamp();
  if (!now.ok()) return out;
  out.stamp = *now;
  OpsMemo& memo = *repo.memos().ops;
  std::lock_guard guard(memo.mutex);
  if (!memo.value || !(memo.value->stamp == *out.stamp)) return out;
  for (const std::shared_ptr<const RealmOpsCache>& table : memo.value->tables) {
    auto it = table->realms.find(realm);
    if (it == table->realms.end()) continue;
    stat.memo_hit = true;
    stat.covered_len = table->segment_len;
    stat.tail_blake3 = table->tail_blake3;
    if (auto w = table->withheld.find(realm); w != table->withheld.end()) {
      stat.withheld = w->second;
    }
    out.hit = RealmOpsList(table, &it->second);
    return out;
  }
  out.known = memo.value->tables;
  out.file_holds_known = memo.value->file_holds_tables;
  return out;
}

// The table to extend for the realm. Beside tables this process already holds for the same log,
// the realm gets a table of its own. Where this process wrote the cache file from them, the file
// is not read and parsed again (right after a rebuild, that would cost as much as the rebuild's
// own writing): it cannot list the realm.
Result<RealmOpsCache> starting_table(const Repository& repo, const SegmentIndex& index,
                                     MemoView& memo) {
  const std::uint64_t cut = index.covered_len();
  if (!memo.known.empty() && (memo.known.front()->segment_len != cut ||
                              memo.known.front()->tail_blake3 != index.tail_blake3())) {
    memo.known.clear();
    memo.file_holds_known = false;
  }
  RealmOpsCache table;
  if (memo.file_holds_known) {
    table.segment_len = cut;
    table.tail_blake3 = index.tail_blake3();
    return table;
  }
  table = TRY(read_cache_or_empty(repo.store(), realm_ops_cache_path(repo), cut));
  // The realms the memo's tables hold are kept there.
  std::erase_if(table.realms, [&](const auto& item) {
    return std::any_of(memo.known.begin(), memo.known.end(),
                       [&](const auto& other) { return other->realms.contains(item.first); });
  });
  return table;
}

// Waits for a write of the cache file an earlier call left going on, so that the file is never
// written twice at once.
void wait_for_earlier_write(const Repository& repo) {
  std::shared_ptr<void> earlier;
  {
    OpsMemo& ops_memo = *repo.memos().ops;
    std::lock_guard guard(ops_memo.mutex);
    if (ops_memo.value) earlier = std::move(ops_memo.value->pending_write);
  }
  earlier.reset();  // the last handle of a write waits for it
}

// The realm's changes the table lacks, opened and appended to its list.
struct AddedChanges {
  std::size_t ops = 0;  // how many operations they held
  // The cache file's write, begun while they were opened: the realm's list was new and long
  // enough for the file to be rewritten.
  std::shared_ptr<OpeningCacheWrite> writing;
};

// `table` is the one the cache file will hold beside `known`, already cut to the realms it keeps.
Result<AddedChanges> add_realm_changes(const Repository& repo, const SegmentIndex& index,
                                       const std::string& realm,
                                       const std::shared_ptr<RealmOpsCache>& table,
                                       std::span<const std::shared_ptr<const RealmOpsCache>> known,
                                       RealmOpsStats& stat) {
  const std::uint64_t scan_start = table->realms.contains(realm) ? table->segment_len : 0;
  // From the start, the index's list of all entries serves (built once, then shared by every
  // realm's call); past it, only the entries from there on are listed.
  std::vector<SegmentIndexEntry> tail;
  if (scan_start > 0) tail = index.entries_from(scan_start);
  std::vector<const SegmentIndexEntry*> selected;
  for (const SegmentIndexEntry& entry : scan_start > 0 ? tail : index.entries()) {
    if (entry.kind == "change" && entry.realm_id == realm) selected.push_back(&entry);
  }
  std::vector<CachedChangeOps>& list = table->realms[realm];
  AddedChanges added;
  if (selected.empty()) return added;
  const tessal_core::model::RealmKeys keys = TRY(realm_keys(repo, realm));
  OpenedParts parts;
  if (list.empty() && selected.size() >= kRealmOpsRewriteThreshold &&
      create_cache_dir(repo.store()).ok()) {
    RealmOpsCache head;
    head.segment_len = index.covered_len();
    head.tail_blake3 = index.tail_blake3();
    std::vector<std::shared_ptr<const RealmOpsCache>> keep(known.begin(), known.end());
    keep.push_back(table);
    std::map<std::string_view, ListToWrite> lists = lists_of(keep);
    lists.insert_or_assign(realm, ListToWrite{nullptr, selected.size()});
    // A text that cannot be planned is written, or not, after the opening as before.
    if (Result<CacheText> text = plan_cache_text(head, lists); text.ok()) {
      wait_for_earlier_write(repo);
      auto writing = std::make_shared<OpeningCacheWrite>(std::move(*text), std::move(keep));
      if (writing->start(realm_ops_cache_path(repo))) {
        added.writing = std::move(writing);
        parts.size = kOpenedPart;
        parts.opened = [w = added.writing.get()](std::size_t first,
                                                 std::span<const CachedChangeOps> changes) {
          w->part_opened(first, changes);
        };
        parts.lost = [w = added.writing.get()] { w->abandon(); };
      }
    }
  }
  std::vector<CachedChangeOps> opened =
      TRY(open_indexed_changes(repo, selected, keys, &stat.withheld, &parts));
  for (const CachedChangeOps& change : opened) added.ops += change.ops.size();
  if (list.empty()) {
    list = std::move(opened);
  } else {
    list.insert(list.end(), std::make_move_iterator(opened.begin()),
                std::make_move_iterator(opened.end()));
  }
  stat.opened = selected.size();
  return added;
}

}  // namespace

Result<RealmOpsList> realm_ops(
    const Repository& repo, std::string_view realm_id, RealmOpsStats* stats,
    const std::function<void(const RealmOpsList&, const RealmOpsStats&)>& alongside) {
  RealmOpsStats unused;
  RealmOpsStats& stat = stats != nullptr ? *stats : unused;
  stat = {};
  const std::string realm(realm_id);
  MemoView memo = look_in_memo(repo, realm, stat);
  if (memo.hit) {
    if (alongside) alongside(*memo.hit, stat);
    return *memo.hit;
  }

  // The index's cut is where this table ends: it always closes a complete line and was read in
  // one piece, so records appended meanwhile are neither counted twice nor skipped.
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const std::uint64_t cut = index->covered_len();
  auto table = std::make_shared<RealmOpsCache>(TRY(starting_table(repo, *index, memo)));
  if (table->segment_len != cut) {
    // The other realms' lists end at the old length: drop them rather than extend them.
    std::erase_if(table->realms, [&](const auto& item) { return item.first != realm; });
  }
  AddedChanges added = TRY(add_realm_changes(repo, *index, realm, table, memo.known, stat));
  const std::size_t opened_ops = added.ops;
  if (table->segment_len != cut) {
    table->segment_len = cut;
    table->tail_blake3 = index->tail_blake3();
  }
  if (!stat.withheld.empty()) {
    table->withheld[realm] = stat.withheld;
    // The file never lists a realm that lacks changes: the write begun holds them all or fails.
    added.writing.reset();
    TRY(warn_withheld(repo, realm, stat.withheld, TRY(realm_keys(repo, realm))));
  }

  std::shared_ptr<const RealmOpsCache> shared = std::move(table);
  RealmOpsList result(shared, &shared->realms.at(realm));
  stat.covered_len = shared->segment_len;
  stat.tail_blake3 = shared->tail_blake3;
  bool ran_alongside = false;
  std::shared_ptr<void> pending_write;
  if (stat.opened >= kRealmOpsRewriteThreshold || opened_ops >= kRealmOpsRewriteOpsThreshold) {
    // A cache that cannot be written only costs a later call some decryption.
    if (added.writing) {
      // Begun while the changes were opened: only its end is left.
      if (alongside) {
        alongside(result, stat);
        ran_alongside = true;
        stat.cache_written = added.writing->finish().ok();
      } else if (ops_beside.load(std::memory_order_relaxed)) {
        // Taken as written: a write that fails only costs a later process the opening.
        stat.cache_written = true;
        pending_write = std::move(added.writing);
      } else {
        stat.cache_written = added.writing->finish().ok();
      }
    } else if (create_cache_dir(repo.store()).ok()) {
      memo.known.push_back(shared);
      bool written = false;
      auto write = [&] { written = write_ops_cache(realm_ops_cache_path(repo), memo.known).ok(); };
      HelperThread writer;
      if (alongside && writer.start(write)) {
        alongside(result, stat);
        ran_alongside = true;
        writer.join();
      } else if (!alongside && ops_beside.load(std::memory_order_relaxed)) {
        // The write goes on while the caller folds the lists.
        wait_for_earlier_write(repo);
        auto thread = std::make_shared<HelperThread>();
        if (thread->start([path = realm_ops_cache_path(repo), tables = memo.known] {
              (void)write_ops_cache(path, tables);
            })) {
          pending_write = std::move(thread);
          // Taken as written: a write that fails only costs a later process the opening.
          written = true;
        } else {
          write();
        }
      } else {
        write();
      }
      stat.cache_written = written;
      memo.known.pop_back();
    }
  }
  if (alongside && !ran_alongside) alongside(result, stat);
  if (memo.stamp) {
    memo.known.push_back(std::move(shared));
    OpsMemo& ops_memo = *repo.memos().ops;
    std::lock_guard guard(ops_memo.mutex);
    ops_memo.value =
        OpsMemoEntry{*memo.stamp, std::move(memo.known),
                     stat.cache_written || memo.file_holds_known, std::move(pending_write)};
  }
  return result;
}

void write_realm_ops_beside(bool on) { ops_beside.store(on, std::memory_order_relaxed); }

}  // namespace txq::repo
