#include "repo/workspace/record.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto/blake3.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/process.h"
#include "repo/history/content_presence.h"
#include "repo/history/history_query.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/record_change.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/review/path_policy.h"
#include "repo/store/helper_thread.h"
#include "repo/store/ignore.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/workspace/base.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/similar_content.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"
#include "repo/workspace/unicode_lower.h"

namespace txq::repo {

namespace {

// Below this many files a recording reads them in turn; from it on, on every core ahead of time.
constexpr std::size_t kReadAheadFiles = 64;

// Whether the record log's stamp is still `stamp`.
bool log_stamp_is(const Repository& repo, const FileStamp& stamp) {
  Result<FileStamp> now = repo.log().segment_stamp();
  return now.ok() && *now == stamp;
}

// Paths one after another in a text, each ending where ends_ says: a list of a large tree's paths
// costs their bytes and a number apiece instead of a string object and an allocation.
class PackedPaths {
 public:
  void reserve(std::size_t count, std::size_t text_size) {
    text_.reserve(text_size);
    ends_.reserve(count);
  }

  void add(std::string_view path) {
    text_.append(path);
    ends_.push_back(text_.size());
  }

  // Lets the text go (assigning an empty list would keep a string's room).
  void clear() {
    std::string().swap(text_);
    std::vector<std::size_t>().swap(ends_);
  }

  std::size_t size() const { return ends_.size(); }

  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// The stamp each of a group's operations read its file at, kept once the change is in the log and
// the operations (with the bytes they read) are let go, for the stat cache; the change's
// operations begin with the group's, in their order, and hold their paths and lengths. Only a
// stamp of the length the operation put is kept (the cache takes no other), as its time alone:
// a first recording of a large tree keeps one for every file while the realm's summary and the
// caches are built.
class RecordedStamps {
 public:
  void reserve(std::size_t count) {
    times_.reserve(count);
    kept_.reserve(count);
  }

  // The stamp a file of `len` bytes was read at; none for a deletion.
  void add(const std::optional<FileStamp>& stamp, std::uint64_t len) {
    const bool kept = stamp && stamp->len == len;
    const unsigned __int128 time = kept ? stamp->modified_ns : 0;
    // A time past 64 bits (before 1970, or centuries ahead) is kept beside the others.
    if ((time >> 64) != 0)
      wide_.emplace_back(times_.size(), static_cast<std::uint64_t>(time >> 64));
    times_.push_back(static_cast<std::uint64_t>(time));
    kept_.push_back(kept);
  }

  std::size_t size() const { return times_.size(); }

  // The i-th operation's stamp, given the length it put; none where none was kept.
  std::optional<FileStamp> stamp(std::size_t i, std::uint64_t len) const {
    if (!kept_[i]) return std::nullopt;
    unsigned __int128 time = times_[i];
    const auto wide =
        std::lower_bound(wide_.begin(), wide_.end(), std::pair<std::size_t, std::uint64_t>(i, 0));
    if (wide != wide_.end() && wide->first == i) {
      time |= static_cast<unsigned __int128>(wide->second) << 64;
    }
    return FileStamp{len, time};
  }

 private:
  std::vector<std::uint64_t> times_;  // the low 64 bits of each time
  std::vector<bool> kept_;
  std::vector<std::pair<std::size_t, std::uint64_t>> wide_;  // by index: the high 64 bits
};

// The operations of one target realm, in the order their paths were given.
struct Group {
  RealmManifest realm;
  std::vector<PendingOp> ops;
  // The heads of the tree's base, when the change is to be recorded on them rather than on the
  // realm's current heads (a file edited from an older version than the realm now holds).
  std::optional<std::vector<std::string>> parents;
  // Whether the change becomes the head the tree's base holds for the realm.
  bool moves_base = true;
  // The stamps of `ops` once they are let go.
  RecordedStamps recorded;
  // The base's heads the change takes the place of, when the base held every head of the realm
  // and the change went on some of them: the tree holds the change and the others.
  std::optional<std::vector<std::string>> replaces;
  // The change's operations as they were sealed, for the view's cache, the tree's base and the
  // stat cache, which the last of them lets go.
  PackedOps sealed;
};

// Finds paths that equal another after lower-casing both: the view's paths and the paths
// accepted so far in this call. Each path is kept by the hash of its lower-case form alone, the
// form made again only for a path whose hash matches: a first recording of a large tree accepts
// every path, and a lower-case copy of each (with its map node) would weigh more than the path.
class CaseIndex {
 public:
  explicit CaseIndex(const Snapshot& files) {
    recorded_.reserve(files.size());
    for (const auto& [path, file] : files) recorded_.emplace(key(unicode_lowercase(path)), &path);
  }

  // The other path that collides with path (the least of the view's, else the first accepted);
  // none when none does.
  std::optional<std::string> collision(const std::string& path, const std::string& lower) const {
    const std::uint64_t k = key(lower);
    const std::string* least = nullptr;
    for (auto [it, end] = recorded_.equal_range(k); it != end; ++it) {
      const std::string& other = *it->second;
      if (other != path && (least == nullptr || other < *least) &&
          unicode_lowercase(other) == lower) {
        least = &other;
      }
    }
    if (least != nullptr) return *least;
    std::optional<std::uint32_t> first;
    for (auto [it, end] = accepted_.equal_range(k); it != end; ++it) {
      if ((!first || it->second < *first) && unicode_lowercase(accepted(it->second)) == lower) {
        first = it->second;
      }
    }
    if (first && accepted(*first) != path) return std::string(accepted(*first));
    return std::nullopt;
  }

  // Only the first accepted path of a lower-case form collides with later ones: a second one is
  // refused before it is accepted.
  void accept(const std::string& lower, const std::string& path) {
    accepted_.emplace(key(lower), static_cast<std::uint32_t>(accepted_ends_.size()));
    accepted_text_.append(path);
    accepted_ends_.push_back(accepted_text_.size());
  }

 private:
  static std::uint64_t key(std::string_view lower) { return std::hash<std::string_view>{}(lower); }

  std::string_view accepted(std::uint32_t i) const {
    const std::size_t begin = i == 0 ? 0 : accepted_ends_[i - 1];
    return std::string_view(accepted_text_).substr(begin, accepted_ends_[i] - begin);
  }

  std::unordered_multimap<std::uint64_t, const std::string*> recorded_;
  // The accepted paths one after another in a text, each ending where accepted_ends_ says.
  std::unordered_multimap<std::uint64_t, std::uint32_t> accepted_;
  std::string accepted_text_;
  std::vector<std::size_t> accepted_ends_;
};

// The stored path of a symbolic link itself, not of its target: its directory resolved, its own
// name kept.
Result<std::string> link_store_path(const Repository& repo, const fs::path& absolute) {
  const fs::path normal = lexical_normalize(absolute);
  const fs::path dir = TRY(canonicalize(normal.parent_path()));
  if (!path_starts_with(dir, repo.root())) {
    return Error(display_path(normal) + " is outside " + display_path(repo.root()));
  }
  return path_to_store_string(dir.lexically_relative(repo.root()) / normal.filename());
}

// Gives the stat cache the files the recorded changes put, with the stamps they were read at and
// the hashes the changes hold for the bytes read, so that the next scan does not find their
// entries stale. A cache that cannot be written leaves the next scan to hash them: the changes
// stand either way.
// Only the paths each change read from the tree (those of its group, by change) are taken: a
// change that joins heads also restates paths of the other side, whose bytes are not the tree's,
// and one of the same length as the file the tree holds there (read for another change of the
// recording) would be cached as what the tree holds. A change's operations begin with its
// group's, in their order (the restated paths follow them).
// Nothing after this needs the changes' operations: their paths and hashes are copied into the
// entries, and the operations go before the cache is read (a large tree's are as large as it).
// A recording of every file of a tree finds the cache holding each as the scan before it just
// hashed it, though: where the entries are many and in path order, the cache is first matched
// against the operations themselves, and neither a copy of them nor the cache is held.
void refresh_stat_cache_after_record(const Repository& repo, std::span<Group> groups) {
  // The recorded files with a stamp, as (group, operation).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> recorded;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    for (std::size_t k = 0; k < group.sealed.size() && k < group.recorded.size(); ++k) {
      const OpView op = group.sealed[k];
      if (op.put && group.recorded.stamp(k, op.byte_len)) {
        recorded.emplace_back(static_cast<std::uint32_t>(g), static_cast<std::uint32_t>(k));
      }
    }
  }
  const auto path_of = [&](std::size_t i) {
    return groups[recorded[i].first].sealed[recorded[i].second].path;
  };
  // A recording of everything puts its paths in the order of the scan: ascending already.
  bool ascending = true;
  for (std::size_t i = 1; i < recorded.size() && ascending; ++i) {
    ascending = path_of(i - 1) < path_of(i);
  }
  // A few entries are spliced into the cache instead, which reads it whole anyway.
  constexpr std::size_t kMatchedAbove = 64;
  const StatEntriesToMatch match{
      recorded.size(), path_of,
      [&](std::size_t i, const FileStamp& stamp, std::string_view blake3) {
        const Group& group = groups[recorded[i].first];
        const OpView op = group.sealed[recorded[i].second];
        return group.recorded.stamp(recorded[i].second, op.byte_len) == stamp &&
               op.plaintext_blake3() == blake3;
      }};
  const bool current =
      ascending && recorded.size() > kMatchedAbove && worktree_cache_holds(repo, match);
  PackedStatEntries fresh;
  for (std::size_t i = 0; i < recorded.size() && !current; ++i) {
    const Group& group = groups[recorded[i].first];
    const OpView op = group.sealed[recorded[i].second];
    fresh.add(op.path, *group.recorded.stamp(recorded[i].second, op.byte_len),
              op.plaintext_blake3());
  }
  recorded = {};
  for (Group& group : groups) {
    group.sealed.clear();
    group.recorded = RecordedStamps();
  }
  platform::return_free_memory();
  if (fresh.empty()) return;
  if (!ascending) fresh = fresh.sorted_unique();
  (void)refresh_worktree_cache(repo, fresh);
}

}  // namespace

namespace {

// The path a given path is stored at; none for a symbolic link that is not in the tree.
struct StoredPath {
  std::optional<std::string> path;
  bool link = false;
};

// `from_status`: the path is the root joined with a stored path a status just listed, so a
// missing one is that stored path, whatever it holds (a line break is no sign of several paths
// joined into one argument).
Result<StoredPath> stored_path_of(const Repository& repo, const fs::path& cwd,
                                  const fs::path& given, bool from_status) {
  const fs::path absolute = given.is_absolute() ? given : cwd / given;
  struct stat link_st;
  const bool exists = ::lstat(absolute.c_str(), &link_st) == 0;
  if (exists && S_ISLNK(link_st.st_mode)) {
    Result<std::string> link_path = link_store_path(repo, absolute);
    if (!link_path.ok()) return StoredPath{std::nullopt, true};
    return StoredPath{std::move(link_path).value(), true};
  }
  if (!exists && from_status) {
    return StoredPath{TRY(path_to_store_string(absolute.lexically_relative(repo.root()))), false};
  }
  return StoredPath{TRY(repo.relative_workspace_path_allow_missing(absolute)), false};
}

// The paths a recording is given, each made when it is looked at: recording everything names
// every path of a large tree, and a path held for each (with its parts) would cost more than the
// file it names.
struct GivenPaths {
  std::size_t count = 0;
  std::function<fs::path(std::size_t)> at;
  // Called once every path was looked at, before anything is recorded: lets go of what the paths
  // were made from (a status of the whole tree), which the changes and caches do not need.
  std::function<void()> done = [] {};
  // For paths a status listed, each once: the stored path it listed for the i-th, valid until
  // `done` and safe to ask for from several threads. Null for paths the user typed.
  std::function<std::string_view(std::size_t)> listed;
};

// Each given path's stored path, as looked at. Where that is the very path a status listed (a
// recording of everything, almost always), nothing more is held: a stored path apiece would
// double the listing of a large tree.
class LookedAtPaths {
 public:
  // Each given path is looked at on its own, so a long list is looked at on every core.
  LookedAtPaths(const Repository& repo, const fs::path& cwd, const GivenPaths& paths,
                bool from_status)
      : paths_(paths), found_(paths.count) {
    for_each_shared(paths.count, [&](std::size_t i) {
      Result<StoredPath> stored = stored_path_of(repo, cwd, paths.at(i), from_status);
      if (paths.listed && stored.ok() && !stored->link && stored->path == paths.listed(i)) return;
      found_[i] = std::make_unique<Result<StoredPath>>(std::move(stored));
    });
  }

  std::size_t size() const { return found_.size(); }

  // The i-th stored path once told; null when it could not be told (its failure comes in its
  // turn) or is a link outside the tree.
  std::optional<std::string_view> path(std::size_t i) const {
    if (!found_[i]) return paths_.listed(i);
    if (!found_[i]->ok() || !(*found_[i])->path) return std::nullopt;
    return *(*found_[i])->path;
  }
  bool link(std::size_t i) const { return found_[i] && found_[i]->ok() && (*found_[i])->link; }

  // The i-th as looked at, taken once.
  Result<StoredPath> take(std::size_t i) {
    if (!found_[i]) return StoredPath{std::string(paths_.listed(i)), false};
    Result<StoredPath> out = std::move(*found_[i]);
    found_[i].reset();
    return out;
  }

  void clear() { found_ = std::vector<std::unique_ptr<Result<StoredPath>>>(); }

  // The stored paths when every given path could be told and there are few enough for the view's
  // cache to be read at them alone, else none (the whole snapshot is read).
  std::vector<std::string> told_now() const {
    std::vector<std::string> wanted;
    if (size() > kMostPathsReadAt) return wanted;
    for (std::size_t i = 0; i < size(); ++i) {
      const std::optional<std::string_view> told = path(i);
      if (!told) return {};
      wanted.emplace_back(*told);
    }
    return wanted;
  }

 private:
  const GivenPaths& paths_;
  std::vector<std::unique_ptr<Result<StoredPath>>> found_;  // null: the listed path
};

// What a recording will put in the log: the operations of each target realm in the order their
// paths were given (each file with the stamp it was read at), and the warnings met while deciding
// (large files first, then realm choices).
struct RecordPlan {
  std::vector<Group> groups;
  std::vector<std::string> warnings;
  // What routing by the path policy left out, one line per path (route_by_policy).
  std::vector<std::string> left_out;
};

// Decides, path by path, where each given path records and what it records, reading the files it
// puts. The first path that may not be recorded refuses the whole call, before anything is
// written.
class RecordPlanner {
 public:
  static Result<RecordPlanner> open(const Repository& repo, std::optional<std::string_view> realm,
                                    RecordOptions options, std::string view_name) {
    std::optional<RealmManifest> argument;
    if (realm) argument = TRY(resolve_realm(repo, *realm));
    std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
    IgnoreRules ignore = TRY(load_ignore_rules(repo.root()));
    std::vector<tessal_core::model::PathPolicyRuleView> rules;
    if (!options.force) rules = TRY(effective_path_rules(repo));
    return RecordPlanner(repo, options, std::move(view_name), std::move(argument),
                         std::move(realms), std::move(ignore), std::move(rules));
  }

  void given_distinct_paths() { distinct_ = true; }

  // Adds one given path, the index-th of those read_ahead was given. A path the partial snapshot
  // in `held` lacks has the whole snapshot read into `held` first.
  Status add(const fs::path& given, StoredPath stored, StampedViewSnapshot& held,
             std::size_t index) {
    if (held.partial && stored.path && !held.snapshot.files.contains(*stored.path)) {
      held = TRY(stamped_view_snapshot(repo_, view_name_));
    }
    const ViewSnapshot& snapshot = held.snapshot;
    // A tracked file replaced by a link records its deletion; any other link is refused.
    if (stored.link && (!stored.path || !snapshot.files.contains(*stored.path))) {
      return Error(ErrorCode::Unsupported,
                   display_path(given) +
                       " is a symlink; symlinks are not supported yet, record the target file "
                       "instead");
    }
    std::string path = std::move(*stored.path);
    if (!is_ordinary_stored_path(path)) {
      // Even with --force: a nested store's files hold its keys.
      return Error(path +
                   " belongs to a nested store or git repository (.txq or .git), whose files "
                   "are never recorded \u2014 record it from that repository instead");
    }
    const auto tracked_it = snapshot.files.find(path);
    const SnapshotFile* tracked =
        tracked_it == snapshot.files.end() ? nullptr : &tracked_it->second;
    if (!options_.allow_ignored && !tracked && ignore_.is_ignored(path)) {
      return Error(ErrorCode::Policy, path + " is ignored by " + std::string(kIgnoreFileName) +
                                          "; use --force to record it anyway");
    }
    const RealmManifest* target = TRY(target_realm(path, snapshot, tracked));
    if (target == nullptr) return {};  // left out, named in the call's failure
    // A status lists each path once: its paths need no set of those seen.
    if (!distinct_ && !seen_.insert(path).second) {
      return Error(path + " was passed more than once");
    }
    // Only a new path can create a collision: a pair already recorded (with --force) stays
    // editable.
    if (!options_.force && !tracked) TRY(accept_new_path(path, snapshot.files));

    std::optional<PendingOp> op = TRY(read_op(std::move(path), tracked != nullptr, *target, index));
    if (!op) return {};
    auto [slot, added] = group_of_.try_emplace(target->id, plan_.groups.size());
    if (added) {
      plan_.groups.push_back(Group{*target, {}, std::nullopt, true, {}, std::nullopt, {}});
      // Most recordings go to one realm: its operations get room for every file at once instead of
      // being copied as they grow (twice the room, and the copy, for a large tree).
      if (plan_.groups.size() == 1) plan_.groups.back().ops.reserve(expected_ops_);
    }
    plan_.groups[slot->second].ops.push_back(std::move(*op));
    return {};
  }

  // Lets go of what deciding path by path needed (the files read ahead, the paths seen and their
  // lower-case forms), which for a large tree weighs about as much as the plan, before the
  // contents are checked and the plan is recorded.
  void done_adding() {
    read_ahead_ = {};
    seen_ = {};
    cases_.reset();
    delta_sources_ = {};
  }

  // Unless forced, refuses a group that would put a narrower realm's content into a wider one:
  // the check of a path's own realm cannot see a file moved or copied to a new name.
  Status check_contents(const StampedViewSnapshot& held) const {
    if (options_.force) return {};
    // The refusal names the file the content came from, which a partial snapshot may lack.
    Result<StampedViewSnapshot> whole = Error("not read");
    const auto files = [&]() -> const Snapshot* {
      if (!held.partial) return &held.snapshot.files;
      whole = stamped_view_snapshot(repo_, view_name_);
      return whole.ok() ? &whole->snapshot.files : nullptr;
    };
    for (const Group& group : plan_.groups) {
      TRY(ensure_contents_stay_narrow(repo_, group.realm, group.ops, realms_, files));
      // A new file may be a narrower realm's file moved or copied and then edited: no hash
      // finds it, its lines do. A new path had the whole view read (see add), so the snapshot
      // held tells new files apart.
      TRY(ensure_new_files_stay_narrow(repo_, group.realm, group.ops, realms_,
                                       held.snapshot.files));
    }
    return {};
  }

  // The plan, with renames found against `files`, the snapshot as it was before this call.
  RecordPlan finish(const Snapshot& files) && {
    for (Group& group : plan_.groups) annotate_recorded_renames(group.ops, files, group.realm.id);
    plan_.warnings = std::move(large_files_);
    plan_.warnings.insert(plan_.warnings.end(), std::make_move_iterator(realm_warnings_.begin()),
                          std::make_move_iterator(realm_warnings_.end()));
    return std::move(plan_);
  }

 private:
  RecordPlanner(const Repository& repo, RecordOptions options, std::string view_name,
                std::optional<RealmManifest> argument, std::map<std::string, RealmManifest> realms,
                IgnoreRules ignore, std::vector<tessal_core::model::PathPolicyRuleView> rules)
      : repo_(repo),
        options_(options),
        view_name_(std::move(view_name)),
        argument_(std::move(argument)),
        realms_(std::move(realms)),
        ignore_(std::move(ignore)),
        rules_(std::move(rules)) {}

  // The realm `path` records into, checked against the path policy; `tracked` is its file in the
  // view, null for a new path.
  Result<const RealmManifest*> target_realm(const std::string& path, const ViewSnapshot& snapshot,
                                            const SnapshotFile* tracked) {
    if (!tracked && !argument_ && options_.route_by_policy) {
      if (std::optional<tessal_core::model::PathPolicyRuleView> rule =
              match_effective_rule(rules_, path)) {
        if (auto routed = realms_.find(rule->realm_id); routed != realms_.end()) {
          return &routed->second;
        }
      }
    }
    if (!tracked && !argument_ && !public_realm_) {
      Result<RealmManifest> found = resolve_realm(repo_, "public");
      if (!found.ok() && tessal_core::errors::error_code(found.error()) == ErrorCode::Conflict) {
        // Two realms named public (one came with a bundle or a remote of another origin): the
        // user picks one by its id.
        std::string ids;
        for (const auto& [id, realm] : realms_) {
          if (realm.name == "public") ids += (ids.empty() ? "" : ", ") + id;
        }
        return std::move(found).error().context(
            ErrorCode::Conflict,
            "new files go to the realm named public, and more than one realm "
            "has that name (" +
                ids + "); pass --realm with one of these ids");
      }
      public_realm_ = TRY(std::move(found));
    }
    std::set<std::string> live_ids;
    if (tracked) {
      if (auto claims = snapshot.claims.find(path); claims != snapshot.claims.end()) {
        live_ids = claims->second;
      }
      live_ids.insert(tracked->realm_id);
    }
    TargetRealm choice =
        TRY(choose_target_realm(path, live_ids, argument_ ? &*argument_ : nullptr, options_.force,
                                realms_, public_realm_ ? &*public_realm_ : nullptr));
    if (!options_.force) {
      Status allowed = ensure_path_policy_allows(rules_, path, choice.realm->id);
      if (!allowed.ok() && options_.route_by_policy) {
        const std::optional<tessal_core::model::PathPolicyRuleView> rule =
            match_effective_rule(rules_, path);
        plan_.left_out.push_back(path + " matches path policy " + rule->pattern + " for realm " +
                                 rule->realm_name + " (record it with txq record --realm " +
                                 rule->realm_name + " " + path + ")");
        return nullptr;
      }
      TRY(std::move(allowed));
    }
    if (choice.warning) realm_warnings_.push_back(std::move(*choice.warning));
    return choice.realm;
  }

  // Refuses a new path that differs only by case from a recorded or already accepted one.
  Status accept_new_path(const std::string& path, const Snapshot& files) {
    // Built at the first new path: lower-casing every path of a large tree is wasted on a
    // recording of tracked files.
    if (!cases_) cases_.emplace(files);
    const std::string lower = unicode_lowercase(path);
    if (const std::optional<std::string> other = cases_->collision(path, lower)) {
      return Error(ErrorCode::Policy,
                   path + " differs only by case from recorded path " + *other +
                       "; the two would collide on case-insensitive filesystems \u2014 record "
                       "the existing casing, or pass --force to record both");
    }
    cases_->accept(lower, path);
    return {};
  }

  // A file as it was looked at and read: the mode of its lstat, and when it was a regular file its
  // bytes (or, for one too large to hold, its open descriptor and hash; `bytes` then only holds a
  // failure) with the mode and stamp of the file opened. A read is held for every file of a large
  // tree, so only what the recording takes of the stat is kept.
  struct FileRead {
    bool present = false;
    mode_t mode = 0;
    FileStamp stamp;
    Result<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>();
    std::shared_ptr<const FileSource> source;
  };

  // Whether the i-th given path is a file to read (a path of the tree that is no link).
  static bool wanted(const LookedAtPaths& paths, std::size_t i) {
    const std::optional<std::string_view> path = paths.path(i);
    return path && !paths.link(i) && is_ordinary_stored_path(*path);
  }

  static FileRead read_file(const fs::path& file, std::string_view path) {
    FileRead read;
    struct stat st {};
    read.present = ::lstat(file.c_str(), &st) == 0;
    read.mode = st.st_mode;
    if (!read.present || !S_ISREG(st.st_mode)) return read;
    // Read what is there when it is opened, never through a link swapped in since the look
    // above; the stamp and executable bit kept are the opened file's.
    const auto opened = [&] {
      read.mode = st.st_mode;
      read.stamp = platform::file_stamp_of(st);
    };
    if (static_cast<std::uint64_t>(st.st_size) < kStreamedFileLength) {
      read.bytes = platform::read_regular_file_no_follow(file, st);
      opened();
      return read;
    }
    Result<platform::UniqueFd> fd = platform::open_regular_file_no_follow(file, st);
    opened();
    if (!fd.ok()) {
      read.bytes = std::move(fd).error();
      return read;
    }
    Result<std::shared_ptr<const FileSource>> source = read_file_source(
        std::move(fd).value(), std::string(path), static_cast<std::uint64_t>(st.st_size));
    if (source.ok()) {
      read.source = std::move(source).value();
    } else {
      read.bytes = std::move(source).error();
    }
    return read;
  }

 public:
  // Counts the files among the given paths, which tells whether reading them ahead pays and how
  // many operations to make room for.
  void expect(const LookedAtPaths& paths) {
    expected_ops_ = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (wanted(paths, i)) ++expected_ops_;
    }
  }

  // Looks at and reads the files of the given paths [begin, end) on every core, ahead of the
  // path-by-path decisions that take them in turn (a first recording of a large tree reads every
  // file). A failure stays with its file and is reported in its turn. The paths are read a
  // window at a time: what is read stays only until its operation takes it, and the reads of a
  // whole large tree held at once would weigh about as much as the operations.
  // Each file's name is made where it is read: a name held for every path of a large tree (with
  // its parts) would cost more than its file.
  void read_ahead(const LookedAtPaths& paths, std::size_t begin, std::size_t end) {
    read_ahead_begin_ = begin;
    read_ahead_.clear();
    if (expected_ops_ < kReadAheadFiles) return;
    std::vector<std::size_t> wanted_here;
    for (std::size_t i = begin; i < end; ++i) {
      if (wanted(paths, i)) wanted_here.push_back(i);
    }
    read_ahead_.resize(end - begin);
    for_each_shared(wanted_here.size(), [&](std::size_t k) {
      const std::string_view path = *paths.path(wanted_here[k]);
      // A path that cannot be joined is left to fail in its turn.
      if (Result<fs::path> file = safe_join(repo_.root(), path); file.ok()) {
        read_ahead_[wanted_here[k] - begin] = read_file(*file, path);
      }
    });
  }

 private:
  // What recording `path` puts: the file as it now is, else the deletion of a tracked one; none
  // for a path that vanished since the status that listed it.
  Result<std::optional<PendingOp>> read_op(std::string path, bool is_tracked,
                                           const RealmManifest& target, std::size_t index) {
    const fs::path file = TRY(safe_join(repo_.root(), path));
    FileRead read;
    const std::size_t slot = index - read_ahead_begin_;
    if (index >= read_ahead_begin_ && slot < read_ahead_.size() && read_ahead_[slot]) {
      read = std::move(*read_ahead_[slot]);
      read_ahead_[slot].reset();
    } else {
      read = read_file(file, path);
    }
    const bool present = read.present;
    const bool regular = present && S_ISREG(read.mode);
    Result<std::vector<std::uint8_t>>& bytes = read.bytes;
    // A file removed after status listed it (recording everything) is taken as it now is.
    const bool vanished =
        options_.take_vanished && regular && !bytes.ok() && bytes.error().os_errno() == ENOENT;
    if (regular && !vanished) {
      PendingFile put;
      put.bytes = TRY(std::move(bytes));
      put.source = std::move(read.source);
      if (auto warning = large_file_warning(path, pending_file_length(put))) {
        large_files_.push_back(std::move(*warning));
      }
      if (is_tracked && !put.source) {
        auto source = delta_sources_.find(target.id);
        if (source == delta_sources_.end()) {
          source =
              delta_sources_.emplace(target.id, HistoryQuery(repo_).last_writers(target.id)).first;
        }
        put.delta_base = HistoryQuery(repo_).delta_base(source->second, path);
      }
      put.executable = (read.mode & S_IXUSR) != 0;
      put.read_stamp = read.stamp;
      put.path = std::move(path);
      return std::optional<PendingOp>(std::move(put));
    }
    // Missing, or no longer a file (now a directory or a link): the tracked file is deleted.
    if (is_tracked) return std::optional<PendingOp>(PendingDelete{std::move(path)});
    if (present && !vanished) {
      return Error(ErrorCode::Unsupported, display_path(file) + " is not a file");
    }
    if (vanished || (options_.take_vanished && !present)) return std::nullopt;
    if (view_name_ == kReachViewName) {
      return Error(display_path(file) + " does not exist and is not tracked in your reach");
    }
    return Error(display_path(file) + " does not exist and is not tracked in view " + view_name_);
  }

  const Repository& repo_;
  RecordOptions options_;
  std::string view_name_;
  std::optional<RealmManifest> argument_;
  std::map<std::string, RealmManifest> realms_;
  IgnoreRules ignore_;
  std::vector<tessal_core::model::PathPolicyRuleView> rules_;
  std::optional<RealmManifest> public_realm_;
  std::optional<CaseIndex> cases_;
  bool distinct_ = false;  // the given paths are known to differ (a status listed them)
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, std::size_t> group_of_;           // realm id -> index in groups
  std::unordered_map<std::string, DeltaBaseSource> delta_sources_;  // by realm id
  std::vector<std::optional<FileRead>> read_ahead_;  // by given index from read_ahead_begin_
  std::size_t read_ahead_begin_ = 0;
  std::size_t expected_ops_ = 0;  // the files among the given paths
  // Large files are warned of as they are read, before the warnings about the realm choice.
  std::vector<std::string> large_files_;
  std::vector<std::string> realm_warnings_;
  RecordPlan plan_;
};

// Whether a change just recorded comes last in the view's fold, so that applying it on top of the
// held snapshot gives the fold: the realms' changes meet in the order they were recorded (docs/
// tree.md), so no change of another realm of the view may be recorded at or after it. Recording
// dates a change after those it can read (record_with), so this fails only where a realm's
// summary could not be read.
bool sorts_last_in_view(const Repository& repo, const ViewSnapshot& snapshot,
                        const tessal_core::model::ChangeEnvelope& change,
                        std::int64_t recorded_at) {
  const HistoryQuery history(repo);
  for (const std::string& realm : snapshot.realms) {
    if (realm == change.realm_id) continue;
    Result<std::optional<std::int64_t>> later = history.latest_recorded_since(realm, recorded_at);
    if (!later.ok() || *later) return false;
  }
  return true;
}

// Once a group's change is sealed only the paths of its operations (and the stamps their files
// were read at) are needed: the operations, with each file's bytes and delta base, go before the
// realm's summary and the caches are built.
void keep_recorded_stamps(Group& group) {
  group.recorded.reserve(group.ops.size());
  for (const PendingOp& op : group.ops) {
    const auto* file = std::get_if<PendingFile>(&op);
    group.recorded.add(file ? std::optional<FileStamp>(file->read_stamp) : std::nullopt,
                       file ? pending_file_length(*file) : 0);
  }
  group.ops = std::vector<PendingOp>();
  // The files' bytes and the sealed texts went; the realm's summary is built next.
  platform::return_free_memory();
}

// Records the plan's groups one realm at a time. The held snapshot follows each change while the
// log stays as it saw it, and is written back as the view's cache at the end. A realm that fails
// after others were recorded ends the call with the recorded changes and the failure.
Recorded apply_record_plan(const Repository& repo, const StoreLock& lock, RecordPlan& plan,
                           StampedViewSnapshot& held, const std::string& view_name,
                           std::string_view message) {
  Recorded out;
  for (std::string& warning : plan.warnings) repo.add_warning(std::move(warning));
  plan.warnings.clear();
  // Whether the held snapshot still describes the log as it stands (and lacks no change for want
  // of its key generation).
  bool snapshot_follows = !held.snapshot.withheld;
  // Every realm is checked before any is recorded: a recording into several realms lands in all
  // of them or in none.
  if (plan.groups.size() > 1) {
    for (const Group& group : plan.groups) {
      Status recordable = group.parents
                              ? check_recordable_on_base(repo, group.realm, *group.parents)
                              : check_recordable(repo, group.realm);
      if (!recordable.ok()) {
        out.failure = std::move(recordable).error();
        return out;
      }
    }
  }
  // The changes (by index in out.changes) that follow the held snapshot: they are applied to it
  // only as the cache is written, so that a large tree's files are not held twice, as operations
  // and in the snapshot.
  std::vector<std::size_t> applied;
  for (Group& group : plan.groups) {
    // Only a log still as the snapshot saw it lets the new change be applied on top.
    if (snapshot_follows) snapshot_follows = log_stamp_is(repo, held.segment);
    // The change as sealed is kept, not read back from the log: a change of a large tree would
    // be held again as its line, its text and its operations.
    SealedChange sealed;
    const auto keep_stamps = [&group] { keep_recorded_stamps(group); };
    Result<tessal_core::model::ChangeEnvelope> change =
        group.parents
            ? record_pending_ops_on_base(repo, lock, group.ops, group.realm, message,
                                         *group.parents, &sealed, keep_stamps)
            : record_pending_ops(repo, lock, group.ops, group.realm, message, &sealed, keep_stamps);
    if (!change.ok()) {
      out.failure = std::move(change).error();
      break;
    }
    out.changes.push_back(std::move(change).value());
    const tessal_core::model::ChangeEnvelope& envelope = out.changes.back();
    // A change on an older base is not the last in the realm's fold order, so applying it on
    // top would not give the fold: the view is folded again by the next command. It stands beside
    // the incoming changes as a head of its own, which the user is told.
    if (group.parents) {
      snapshot_follows = false;
      repo.add_warning("warning: change " + envelope.id +
                       " was recorded on the working tree's base, "
                       "beside the changes of realm " +
                       group.realm.name +
                       " that arrived since; the realm now has several heads: txq merge " +
                       group.realm.name + " joins them\n");
    }
    if (snapshot_follows) {
      snapshot_follows =
          sorts_last_in_view(repo, held.snapshot, envelope, sealed.fields.recorded_at);
    }
    if (snapshot_follows) {
      applied.push_back(out.changes.size() - 1);
      Result<FileStamp> after = repo.log().segment_stamp();
      snapshot_follows = after.ok();
      if (after.ok()) held.segment = *after;
    }
    // The envelope is copied in once the caches are written: a change of a large tree holds
    // its ciphertext, which need not be held twice while they are.
    group.sealed = std::move(sealed.ops);
    out.revealed.push_back(
        tessal_core::model::RevealedChange{{}, std::move(sealed.fields), group.realm.name});
  }
  if (!out.failure && snapshot_follows && !plan.groups.empty()) {
    std::vector<ChangeAfterSnapshot> changes;
    for (std::size_t i : applied) {
      changes.push_back(
          ChangeAfterSnapshot{plan.groups[i].realm.id, out.changes[i].id, plan.groups[i].sealed});
    }
    // A cache that cannot be written only leaves the old one, which the log has made stale: the
    // next command folds the view and reports the failure then. The changes stand either way.
    (void)write_view_snapshot_cache_after(repo, view_name, held, changes);
  }
  // Nothing after this reads the snapshot: a large tree's goes before the base is noted and the
  // stat cache is read and written.
  held = StampedViewSnapshot();
  platform::return_free_memory();
  return out;
}

// The state a pending operation leaves its path in.
std::optional<SnapshotFile> state_after(const PendingOp& op) {
  const auto* file = std::get_if<PendingFile>(&op);
  if (file == nullptr) return std::nullopt;
  return SnapshotFile{"", "", pending_file_blake3(*file), file->executable};
}

bool same_state(const std::optional<SnapshotFile>& a, const std::optional<SnapshotFile>& b) {
  if (!a || !b) return !a && !b;
  return a->plaintext_blake3 == b->plaintext_blake3 && a->executable == b->executable;
}

const std::string& pending_path(const PendingOp& op) {
  return std::visit([](const auto& o) -> const std::string& { return o.path; }, op);
}

std::optional<SnapshotFile> state_of(const std::string& realm_id,
                                     const std::optional<FoldedFile>& file) {
  if (!file) return std::nullopt;
  return SnapshotFile{realm_id, file->content_id, file->plaintext_blake3, file->executable};
}

// A path's state in a fold (none: the fold does not hold it).
std::optional<SnapshotFile> folded_state(const std::string& realm_id,
                                         const std::map<std::string, FoldedFile>& files,
                                         const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return std::nullopt;
  return state_of(realm_id, it->second);
}

// A path the realm's heads' merge settles otherwise than their fold shows it (the view holds
// the side the fold applied last), and the heads an edit of it, made from what the view shows,
// goes on.
struct DecidedOtherwise {
  std::optional<SnapshotFile> merged;
  std::vector<std::string> parents;  // ascending
};

// The heads of `analysis` that each leave `path` as `shown`, when some do and some do not.
std::vector<std::string> heads_leaving(const std::string& realm_id, const MergeAnalysis& analysis,
                                       const std::string& path,
                                       const std::optional<SnapshotFile>& shown) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < analysis.heads.size() && i < analysis.head_files.size(); ++i) {
    if (same_state(folded_state(realm_id, analysis.head_files[i], path), shown)) {
      out.push_back(analysis.heads[i]);
    }
  }
  if (out.size() == analysis.heads.size()) out.clear();
  std::sort(out.begin(), out.end());
  return out;
}

// The paths where the realm's heads went apart and their merge settles a path otherwise than the
// tree's base holds it, as the fold shows it. The tree never took that decision, so an edit there
// goes on heads that hold the base's state and not the decision: the base's heads when they are
// older than the realm's (behind), or, when the base holds every head, the heads among them that
// left the path as the base has it (Bob's file written back, not Carol's deletion).
Result<std::map<std::string, DecidedOtherwise>> merge_decides_otherwise(const Repository& repo,
                                                                        const std::string& realm_id,
                                                                        const HeldHeads& held) {
  std::map<std::string, DecidedOtherwise> out;
  if (TRY(HistoryQuery(repo).heads(realm_id)).size() < 2) return out;
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm_id));
  const MergeAnalysis analysis = analyze_merge(*changes);
  // What the base's own heads hold (their merge where there are several): a path whose base came
  // apart from them (a recording on the current heads while the base stayed behind) is not
  // theirs, and an edit on them would not be made from what the tree holds.
  std::optional<MergeAnalysis> at_base;
  if (!held.current) at_base = analyze_merge_of(*changes, held.heads);
  for (const auto& [path, merged] : analysis.merged_files) {
    std::optional<SnapshotFile> state = state_of(realm_id, merged);
    const std::optional<SnapshotFile> shown = folded_state(realm_id, analysis.heads_files, path);
    if (same_state(state, shown)) continue;
    DecidedOtherwise decided{std::move(state), {}};
    if (at_base) {
      auto joined = at_base->merged_files.find(path);
      const std::optional<SnapshotFile> there =
          joined != at_base->merged_files.end()
              ? state_of(realm_id, joined->second)
              : folded_state(realm_id, at_base->heads_files, path);
      if (!same_state(there, shown)) continue;
      decided.parents = held.heads;
    } else {
      decided.parents = heads_leaving(realm_id, analysis, path, shown);
      if (decided.parents.empty()) continue;
    }
    out.emplace(path, std::move(decided));
  }
  return out;
}

// The changes of `candidates` that no other of them descends from, ascending.
std::vector<std::string> newest_of(const RealmGraph& graph,
                                   const std::set<std::string>& candidates) {
  std::set<std::string> covered;
  for (const std::string& id : candidates) {
    for (const std::string& older : graph.ancestry(id)) {
      if (older != id) covered.insert(older);
    }
  }
  std::vector<std::string> out;
  for (const std::string& id : candidates) {
    if (!covered.contains(id)) out.push_back(id);
  }
  return out;
}

// Where the tree's base holds a path otherwise than its heads do because one of them is a join
// that took another head's state there, which the tree never did (a recording that joined heads
// and restated the other side's file): the changes an edit made from the base's state goes on.
// Each such join gives way to those of its parents that hold the base's state, and the parents
// that are joins holding yet another state are looked into alike; the others (the changes that
// wrote what the tree never took) are left out. The edit then meets those changes in a merge
// instead of passing for a decision made after them. Empty where the heads hold the base's state
// (their merge, where there are several), where a head that is no join holds another and the
// heads do not settle the path cleanly, or where no change of the walk holds the base's state:
// the edit goes where it did before.
class TakenParents {
 public:
  TakenParents(RealmOpsList changes, std::string realm_id, std::vector<std::string> heads)
      : changes_(std::move(changes)),
        graph_(graph_of(*changes_, false)),
        at_heads_(analyze_merge_of(*changes_, heads)),
        realm_id_(std::move(realm_id)),
        heads_(std::move(heads)) {
    for (const CachedChangeOps& change : *changes_) by_id_[change.id] = &change;
  }

  std::vector<std::string> parents_for(const std::string& path,
                                       const std::optional<SnapshotFile>& base) const {
    auto joined = at_heads_.merged_files.find(path);
    const std::optional<SnapshotFile> there =
        joined != at_heads_.merged_files.end()
            ? state_of(realm_id_, joined->second)
            : folded_state(realm_id_, at_heads_.heads_files, path);
    if (same_state(there, base)) return {};
    // Where the heads' merge settles the path cleanly otherwise than the base holds it, the tree
    // holds a side the merge passed over (the fold's state, which a restore leaves): a head that
    // wrote the settled state stands beside the edit, which goes on the heads that hold the
    // base's state and meets that decision in a merge, rather than joining it unseen.
    const bool settled = heads_.size() > 1 && joined != at_heads_.merged_files.end();
    std::set<std::string> holding, seen;
    std::vector<std::string> stack(heads_.begin(), heads_.end());
    while (!stack.empty()) {
      const std::string id = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(id).second) continue;
      // Each change looked at folds its history: a walk through a long run of joins that all
      // hold another state gives up, and the edit goes where it did before.
      if (seen.size() > kMostLookedAt) return {};
      if (same_state(state_at(id, path), base)) {
        holding.insert(id);
        continue;
      }
      auto parents = graph_.parents().find(id);
      const bool join = parents != graph_.parents().end() && parents->second.size() > 1;
      if (join) {
        stack.insert(stack.end(), parents->second.begin(), parents->second.end());
      } else if (!settled && std::find(heads_.begin(), heads_.end(), id) != heads_.end()) {
        return {};
      }
    }
    if (holding.empty()) return {};
    return newest_of(graph_, holding);
  }

 private:
  // The path's state at one change: what the last operation on it in the fold of the change's
  // history left.
  std::optional<SnapshotFile> state_at(const std::string& change, const std::string& path) const {
    const std::vector<std::string> order = graph_.fold_sequence(std::span(&change, 1));
    for (auto id = order.rbegin(); id != order.rend(); ++id) {
      auto found = by_id_.find(*id);
      if (found == by_id_.end()) continue;
      const std::vector<ChangeOp>& ops = found->second->ops;
      for (auto op = ops.rbegin(); op != ops.rend(); ++op) {
        if (std::visit([](const auto& o) -> const std::string& { return o.path; }, *op) != path) {
          continue;
        }
        const auto* put = std::get_if<ChangeOp::PutFile>(&*op);
        if (put == nullptr) return std::nullopt;
        return SnapshotFile{realm_id_, put->content_id, put->plaintext_blake3, put->executable};
      }
    }
    return std::nullopt;
  }

  static constexpr std::size_t kMostLookedAt = 256;

  RealmOpsList changes_;
  RealmGraph graph_;
  MergeAnalysis at_heads_;
  std::string realm_id_;
  std::vector<std::string> heads_;
  std::unordered_map<std::string_view, const CachedChangeOps*> by_id_;
};

// Whether the base's heads for the group's realm matter to an edit of the group: one of its
// paths differs between the tree's base and the view, and the tree holds neither state there.
Result<std::optional<TakenParents>> taken_parents_for(const Repository& repo, const Group& group,
                                                      const HeldHeads& held,
                                                      const BaseDelta& delta) {
  if (held.heads.empty()) return std::optional<TakenParents>();
  const bool edited = std::any_of(group.ops.begin(), group.ops.end(), [&](const PendingOp& op) {
    auto differs = delta.differs.find(pending_path(op));
    return differs != delta.differs.end() && !same_state(state_after(op), differs->second.file);
  });
  if (!edited) return std::optional<TakenParents>();
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(group.realm.id));
  return std::optional<TakenParents>(std::in_place, changes, group.realm.id, held.heads);
}

// The parents of a recording of paths edited from an older version: the base's heads, joined with
// the change whose file the tree was brought to for a path where that change is no ancestor of
// them (a restore that stopped on a path the heads disagree on brings the others in, and leaves
// the base's heads behind). The edit was made from that file, so it meets what replaced the file
// since rather than passing for a file the history never held.
std::vector<std::string> parents_for_behind(const RealmOpsList& changes,
                                            const std::string& realm_id,
                                            const std::vector<std::string>& heads,
                                            const std::vector<PendingOp>& behind_ops,
                                            const BaseDelta& delta) {
  std::vector<std::string> writers;
  const MergeAnalysis at_base = analyze_merge_of(*changes, heads);
  for (const PendingOp& op : behind_ops) {
    auto differs = delta.differs.find(pending_path(op));
    if (differs == delta.differs.end() || !differs->second.file) continue;
    const SnapshotFile& base = *differs->second.file;
    // A file the base's heads hold (their merge where there are several) is theirs already.
    auto joined = at_base.merged_files.find(differs->first);
    const std::optional<SnapshotFile> there =
        joined != at_base.merged_files.end()
            ? state_of(realm_id, joined->second)
            : folded_state(realm_id, at_base.heads_files, differs->first);
    if (same_state(there, differs->second.file)) continue;
    for (auto it = changes->rbegin(); it != changes->rend(); ++it) {
      const bool wrote = std::any_of(it->ops.begin(), it->ops.end(), [&](const ChangeOp& o) {
        const auto* put = std::get_if<ChangeOp::PutFile>(&o);
        return put != nullptr && put->path == differs->first && put->content_id == base.content_id;
      });
      if (!wrote) continue;
      writers.push_back(it->id);
      break;
    }
  }
  if (writers.empty()) return heads;
  std::set<std::string> candidates(heads.begin(), heads.end());
  candidates.insert(writers.begin(), writers.end());
  return newest_of(graph_of(*changes, false), candidates);
}

// The refusal of a recording whose every path the tree holds as its base or the view does.
Error nothing_to_record(std::vector<std::string> unchanged) {
  std::sort(unchanged.begin(), unchanged.end());
  std::string list;
  for (const std::string& path : unchanged) {
    if (!list.empty()) list += ", ";
    list += tessal_core::json::escape_controls(path);
  }
  // The code record --all gives when nothing changed, so that a script tells it from a failure.
  return Error(ErrorCode::Usage,
               "nothing to record: " + list +
                   " has no edit of yours since the working tree was last brought up to date; "
                   "the difference is incoming (txq restore brings it in)");
}

// Whether the merge of some heads leaves `path` as `state`: a conflict there leaves it no way.
bool merge_leaves(const std::string& realm_id, const MergeAnalysis& analysis,
                  const std::string& path, const std::optional<SnapshotFile>& state) {
  const bool conflicted =
      std::any_of(analysis.conflicts.begin(), analysis.conflicts.end(),
                  [&](const tessal_core::model::MergeConflictView& c) { return c.path == path; });
  if (conflicted) return false;
  auto joined = analysis.merged_files.find(path);
  const std::optional<SnapshotFile> there =
      joined != analysis.merged_files.end() ? state_of(realm_id, joined->second)
                                            : folded_state(realm_id, analysis.heads_files, path);
  return same_state(there, state);
}

// Moves the operations `beside` holds on the base's heads (paths edited from an older version)
// onto the parents such a recording takes. Joining a change whose file the tree was brought to
// takes what that change holds at every path, and a restore that brought the file in may have
// stopped on another path the same change wrote, one the user had edited: an edit made from the
// base's older state there would go on the very state it never saw and pass for a decision made
// after it. Such an operation stays on the base's heads, in a change of its own.
Status place_behind(const Repository& repo, const std::string& realm_id,
                    const std::vector<std::string>& heads, const BaseDelta& delta,
                    const CurrentFile& current,
                    std::map<std::vector<std::string>, std::vector<PendingOp>>& beside) {
  auto behind = beside.find(heads);
  if (behind == beside.end()) return {};
  std::vector<PendingOp> ops = std::move(behind->second);
  beside.erase(behind);
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm_id));
  const std::vector<std::string> parents = parents_for_behind(changes, realm_id, heads, ops, delta);
  if (parents == heads) {
    beside[heads] = std::move(ops);
    return {};
  }
  const MergeAnalysis at_parents = analyze_merge_of(*changes, parents);
  for (PendingOp& op : ops) {
    const std::string& path = pending_path(op);
    // Outside the delta the tree's base holds what the view does.
    auto differs = delta.differs.find(path);
    const std::optional<SnapshotFile> base =
        differs != delta.differs.end() ? differs->second.file : current(path);
    beside[merge_leaves(realm_id, at_parents, path, base) ? parents : heads].push_back(
        std::move(op));
  }
  return {};
}

// Fits the plan to what the tree was last brought to. A path the tree still holds as its base had
// it, or already as the view has it, records nothing: a change that arrived since is not the
// user's to undo. A realm with a path edited from an older version than the realm now holds is
// recorded on the heads of the base, leaving two heads for merge to join; a realm whose heads
// moved for paths this recording does not touch records on its heads as before, and the base
// keeps its heads.
Status fit_plan_to_base(const Repository& repo, RecordPlan& plan, const ViewSnapshot& view) {
  // Without a base (a tree never brought up to date, as before its first recording) there is
  // nothing to fit, and no set of every path to build.
  std::error_code unknown;
  if (!fs::exists(worktree_base_path(repo), unknown) && !unknown) return {};
  std::set<std::string> paths;
  for (const Group& group : plan.groups) {
    for (const PendingOp& op : group.ops) paths.insert(pending_path(op));
  }
  if (paths.empty()) return {};
  const std::set<std::string> realms(view.realms.begin(), view.realms.end());
  const BaseDelta delta = TRY(base_delta(repo, realms, current_in(view.files), paths));
  if (!delta.known) return {};
  const CurrentFile current = current_in(view.files);
  std::vector<std::string> unchanged;
  // A path edited from an older version goes on the base's heads; the others of the same realm go
  // on its current heads, in a change of their own recorded first: on the old base they would
  // restate, as unchanged, what the user's base knew to be newer (a file recorded again after an
  // unrecord), and the merge would take the other side's state for them.
  std::vector<Group> split;
  for (Group& group : plan.groups) {
    std::optional<HeldHeads> held = TRY(held_heads(repo, group.realm.id));
    // A base that holds no heads of the realm took nothing of it (a realm whose key came after
    // the tree was last brought up to date): every change of the realm arrived since, and a file
    // written there meets them rather than going on top of them unseen.
    if (!held) held = HeldHeads{{}, TRY(HistoryQuery(repo).heads(group.realm.id)).empty()};
    // Whether the base holds older heads than the realm's: only then can a path be behind.
    const bool stale = held && !held->current;
    // Where the tree's base holds what the fold shows but the heads' merge settles the path
    // otherwise (Carol's deletion beside Bob's file written back after an edit), an edit made from
    // the base has not seen that decision: joining the heads on it would write over it unseen.
    std::map<std::string, DecidedOtherwise> otherwise;
    if (held) otherwise = TRY(merge_decides_otherwise(repo, group.realm.id, *held));
    // Where a join among the base's heads took another head's state of a path the tree never
    // took, an edit of it goes on the join's parents that hold the tree's state.
    const std::optional<TakenParents> taken = TRY(taken_parents_for(repo, group, *held, delta));
    // The operations recorded beside the current heads, by the heads they go on.
    std::map<std::vector<std::string>, std::vector<PendingOp>> beside;
    std::erase_if(group.ops, [&](const PendingOp& op) {
      auto differs = delta.differs.find(pending_path(op));
      if (differs == delta.differs.end()) {
        auto decided = otherwise.find(pending_path(op));
        if (decided == otherwise.end() || same_state(state_after(op), decided->second.merged)) {
          return false;
        }
        beside[decided->second.parents].push_back(op);
        return true;
      }
      const std::optional<SnapshotFile> tree = state_after(op);
      if (same_state(tree, differs->second.file) || same_state(tree, current(differs->first))) {
        unchanged.push_back(differs->first);
        return true;
      }
      if (taken) {
        std::vector<std::string> parents = taken->parents_for(differs->first, differs->second.file);
        if (!parents.empty()) {
          beside[std::move(parents)].push_back(op);
          return true;
        }
      }
      if (!stale) return false;
      beside[held->heads].push_back(op);
      return true;
    });
    if (stale) TRY(place_behind(repo, group.realm.id, held->heads, delta, current, beside));
    // Behind, a change on the current heads holds there what arrived since at paths the tree
    // keeps older: as the base's head it would carry a later edit of such a path over the changes
    // the tree never took. The base keeps its heads, and that edit goes on them beside those.
    if (stale) group.moves_base = false;
    if (beside.empty()) {
      split.push_back(std::move(group));
      continue;
    }
    if (!group.ops.empty()) {
      split.push_back(Group{
          group.realm, std::move(group.ops), std::nullopt, group.moves_base, {}, std::nullopt, {}});
    }
    for (auto& [parents, ops] : beside) {
      // Behind, the change becomes the base's head. With every head in the base, it takes the
      // place of those it goes on: the tree holds the others as it did.
      std::optional<std::vector<std::string>> replaces;
      if (!stale) replaces = parents;
      split.push_back(Group{group.realm, std::move(ops), parents, stale, {}, replaces, {}});
    }
  }
  plan.groups = std::move(split);
  std::erase_if(plan.groups, [](const Group& group) { return group.ops.empty(); });
  if (plan.groups.empty()) return nothing_to_record(std::move(unchanged));
  return {};
}

// The failure that names the paths routing by the path policy left out, and how to record each.
std::optional<Error> left_out_error(const std::vector<std::string>& left_out) {
  if (left_out.empty()) return std::nullopt;
  std::string list;
  for (const std::string& line : left_out) {
    if (!list.empty()) list += "; ";
    list += tessal_core::json::escape_controls(line);
  }
  return Error(ErrorCode::Policy,
               "left unrecorded what the path policy assigns to another realm: " + list);
}

}  // namespace

namespace {

// The view's snapshot a recording starts from, and its plan.
struct PlannedRecording {
  StampedViewSnapshot held;
  RecordPlan plan;
};

// Looks at each given path and decides what it records, reading the files it puts. What the
// planning holds beside the plan (each path looked at, the paths seen, their lower-case forms) is
// let go before anything is recorded.
Result<PlannedRecording> plan_given_paths(const Repository& repo, const GivenPaths& paths,
                                          std::optional<std::string_view> realm,
                                          RecordOptions options, const std::string& view_name) {
  const fs::path cwd = TRY(current_dir());
  // The snapshot is carried past the changes recorded below and written back as the view's
  // cache, so that the next command finds it current instead of folding the view again. When
  // every path can be told now, only those are read from the cache (a recording of a few
  // tracked files in a large tree); a path found otherwise below has the whole read then.
  // Each given path is looked at once, here; its failure is reported in its turn below.
  LookedAtPaths looked(repo, cwd, paths, options.take_vanished);
  StampedViewSnapshot held = TRY(stamped_view_snapshot_at(repo, view_name, looked.told_now()));
  RecordPlanner planner = TRY(RecordPlanner::open(repo, realm, options, view_name));
  if (paths.listed) planner.given_distinct_paths();
  planner.expect(looked);
  // Paths are read ahead this many at a time: a share for every core, and little held.
  constexpr std::size_t kReadWindow = 1024;
  for (std::size_t i = 0; i < paths.count; ++i) {
    if (i % kReadWindow == 0) planner.read_ahead(looked, i, std::min(paths.count, i + kReadWindow));
    TRY(planner.add(paths.at(i), TRY(looked.take(i)), held, i));
  }
  looked.clear();
  planner.done_adding();
  TRY(planner.check_contents(held));
  RecordPlan plan = std::move(planner).finish(held.snapshot.files);
  return PlannedRecording{std::move(held), std::move(plan)};
}

// A local realm's key never leaves its clone, so a keychain that opens without it was damaged or
// put back from elsewhere: the files that realm holds then look new, and recording them would put
// them into a realm other people read. Nothing is recorded until the key is back.
Status refuse_record_without_local_key(const Repository& repo) {
  const std::optional<std::string> missing = missing_local_realm_key(repo);
  if (!missing) return {};
  return Error(ErrorCode::Corrupt,
               "record refused: " + *missing +
                   ", so the files it holds look new here and would be recorded into a realm "
                   "others read; nothing was recorded. Restore the key from a backup of this "
                   "clone with txq keychain backup import FILE (made by txq keychain backup "
                   "export); txq verify names the damage");
}

// A change recorded on some of the heads a base held takes their place among the base's heads.
Status replace_base_heads(const Repository& repo, const StoreLock& lock, const RecordPlan& plan,
                          const Recorded& recorded) {
  std::optional<WorktreeBase> base;
  for (std::size_t i = 0; i < recorded.changes.size() && i < plan.groups.size(); ++i) {
    const Group& group = plan.groups[i];
    if (!group.replaces) continue;
    if (!base) base = TRY(read_worktree_base(repo));
    if (!base) return {};
    std::vector<std::string>& heads = base->heads[group.realm.id];
    std::erase_if(heads, [&](const std::string& head) {
      return std::find(group.replaces->begin(), group.replaces->end(), head) !=
             group.replaces->end();
    });
    heads.push_back(recorded.changes[i].id);
    std::sort(heads.begin(), heads.end());
  }
  if (!base) return {};
  return write_worktree_base(repo, lock, *base);
}

// The paths of a group's own operations, those its change begins with (a join restates others
// after them).
std::unordered_set<std::string_view> own_paths(const Group& group) {
  std::unordered_set<std::string_view> own;
  own.reserve(group.recorded.size());
  for (std::size_t k = 0; k < group.recorded.size() && k < group.sealed.size(); ++k) {
    own.insert(group.sealed[k].path);
  }
  return own;
}

// After a recording: the tree's base takes what the user recorded, for the realms whose change
// it follows.
void note_base_after_recording(const Repository& repo, const StoreLock& lock,
                               const RecordPlan& plan, const Recorded& recorded,
                               const std::string& view_name, std::uint64_t log_len_before) {
  std::set<std::string> moved;
  for (const Group& group : plan.groups) {
    if (group.moves_base) moved.insert(group.realm.id);
  }
  // The changes stand whether or not the base follows them; a base left behind only shows them
  // as incoming until the next restore.
  // The base takes the paths the user recorded, not those a join restated from another head,
  // which the tree does not hold yet.
  // The changes are copied only when a join restated paths: a first recording of a large tree
  // notes them as they were recorded, without a second copy of every operation and ciphertext.
  std::map<std::string, BaseFile> restated;
  const std::size_t count = std::min(recorded.changes.size(), plan.groups.size());
  // Each change's own operations, where a join restated paths beside them; by change.
  std::vector<std::vector<tessal_core::model::ChangeOp>> trimmed(count);
  std::vector<NotedChange> noted_changes;
  noted_changes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Group& group = plan.groups[i];
    NotedChange& noted = noted_changes.emplace_back(
        NotedChange{recorded.changes[i].realm_id, recorded.changes[i].id, group.sealed});
    // A change's operations begin with its group's, in their order: one that holds just those
    // restated nothing, which is told without a set of every path.
    if (group.sealed.size() <= group.recorded.size()) continue;
    const std::unordered_set<std::string_view> own = own_paths(group);
    for (const OpView op : OpsView(group.sealed)) {
      if (own.contains(op.path)) {
        trimmed[i].push_back(op.to_op());
      } else {
        restated.emplace(std::string(op.path), BaseFile{});
      }
    }
    noted.ops = trimmed[i];
  }
  // Those restated paths keep the state the tree was taken from, whatever the base's new head
  // folds to there: the tree does not hold the merged state yet, so it is incoming (restore brings
  // it), never an edit of the user's that a later record would turn back.
  if (!restated.empty()) {
    Result<Snapshot> before = base_snapshot(repo, view_name);
    if (before.ok()) {
      for (auto& [path, file] : restated) {
        auto it = before->find(path);
        if (it != before->end()) file.file = it->second;
      }
    } else {
      restated.clear();
      repo.add_warning("warning: the working tree's base could not be read (" +
                       before.error().message() +
                       "); txq status may show paths the join restated as your edits\n");
    }
  }
  // A path the join restated and another change of this call recorded (an edit of an older
  // version goes on the tree's old base beside the join) is the user's: the tree holds what she
  // recorded there. The base names that state apart from the log, since the two changes are
  // siblings and no order of the graph says which of them a fold of the base would end with.
  for (std::size_t i = 0; i < count && !restated.empty(); ++i) {
    const Group& group = plan.groups[i];
    std::optional<std::unordered_set<std::string_view>> own;
    for (const OpView op : OpsView(group.sealed)) {
      auto it = restated.find(std::string(op.path));
      if (it == restated.end()) continue;
      if (!own) own = own_paths(group);
      if (!own->contains(op.path)) continue;
      if (op.put) {
        it->second.file = SnapshotFile{group.realm.id, std::string(op.content_id()),
                                       std::string(op.plaintext_blake3()), op.executable};
      } else {
        it->second.file.reset();
      }
    }
  }
  Status noted =
      note_recorded(repo, lock, view_name, log_len_before, noted_changes, moved, restated);
  if (noted.ok()) noted = replace_base_heads(repo, lock, plan, recorded);
  if (noted.ok()) noted = take_paths_the_tree_holds(repo, lock, view_name);
  if (!noted.ok()) {
    repo.add_warning("warning: the working tree's base could not be updated (" +
                     noted.error().message() + "); run txq restore to bring it up to date\n");
  }
}

Result<Recorded> record_given_paths(const Repository& repo, const GivenPaths& paths,
                                    std::optional<std::string_view> realm, std::string_view message,
                                    RecordOptions options, const std::optional<std::string>& view) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  TRY(repo.require_working_tree());
  if (paths.count == 0) return Error(ErrorCode::Usage, "record needs at least one path");
  TRY(refuse_record_without_local_key(repo));

  const std::string view_name = repo.view_or_default(view);
  PlannedRecording planned = TRY(plan_given_paths(repo, paths, realm, options, view_name));
  paths.done();
  // What the status and the planning held beside the plan is freed, mostly in small pieces among
  // the plan's, and the recording ahead allocates about as much again.
  platform::return_free_memory();
  StampedViewSnapshot& held = planned.held;
  RecordPlan& plan = planned.plan;
  std::optional<Error> left_out = left_out_error(plan.left_out);
  if (plan.groups.empty() && left_out) return std::move(*left_out);
  if (Status fitted = fit_plan_to_base(repo, plan, held.snapshot); !fitted.ok()) {
    if (left_out) return std::move(*left_out);
    return std::move(fitted).error();
  }
  const std::uint64_t log_len_before = repo.log().segment_len();
  Recorded out = apply_record_plan(repo, lock, plan, held, view_name, message);
  // A failure before any change was recorded fails the call as a whole.
  if (out.failure && out.changes.empty()) return std::move(*out.failure);
  // The rest stands; what was left out is the call's failure, after the changes are shown.
  if (!out.failure && left_out) out.failure = std::move(*left_out);
  // The base follows each change by its id and realm, which its envelope names: those go in now,
  // the rest of the envelope (a large tree's ciphertext) at the end.
  for (std::size_t i = 0; i < out.revealed.size() && i < out.changes.size(); ++i) {
    out.revealed[i].envelope.id = out.changes[i].id;
    out.revealed[i].envelope.realm_id = out.changes[i].realm_id;
  }
  note_base_after_recording(repo, lock, plan, out, view_name, log_len_before);
  // Last, as it lets go of the changes' operations.
  refresh_stat_cache_after_record(repo, plan.groups);
  // The envelope is copied in once the caches are written: a change of a large tree holds its
  // ciphertext, which need not be held twice while they are.
  for (std::size_t i = 0; i < out.revealed.size(); ++i) out.revealed[i].envelope = out.changes[i];
  return out;
}

}  // namespace

Result<Recorded> record_paths_in_view_with_options(const Repository& repo,
                                                   std::span<const fs::path> paths,
                                                   std::optional<std::string_view> realm,
                                                   std::string_view message, RecordOptions options,
                                                   const std::optional<std::string>& view) {
  return record_given_paths(repo,
                            {paths.size(), [&](std::size_t i) { return paths[i]; }, [] {}, nullptr},
                            realm, message, options, view);
}

Result<Recorded> record_all(const Repository& repo, std::optional<std::string_view> realm,
                            std::string_view message, const std::optional<std::string>& view) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const std::string view_name = repo.view_or_default(view);
  tessal_core::model::StatusReport report = TRY(status(repo, view_name, false));
  if (report.entries.empty()) {
    // A code of its own, so that a script tells "nothing changed" from a failure.
    if (view_name == kReachViewName) {
      return Error(ErrorCode::Usage,
                   "nothing to record in your reach: txq status shows no change to record");
    }
    return Error(ErrorCode::Usage, "nothing to record in view " + view_name +
                                       ": txq status --view " + view_name +
                                       " shows no change to record");
  }
  // The listed paths alone are kept, packed, and the report is let go: it holds far more for each
  // path, which the recording would otherwise carry through its planning.
  PackedPaths listed;
  std::size_t text_size = 0;
  for (const StatusEntry& entry : report.entries) text_size += entry.path.size();
  listed.reserve(report.entries.size(), text_size);
  for (const StatusEntry& entry : report.entries) listed.add(entry.path);
  report = {};
  const GivenPaths paths{listed.size(), [&](std::size_t i) { return repo.root() / listed[i]; },
                         [&] { listed.clear(); }, [&](std::size_t i) { return listed[i]; }};
  return record_given_paths(
      repo, paths, realm, message,
      {.allow_ignored = true, .force = false, .take_vanished = true, .route_by_policy = true},
      view_name);
}

}  // namespace txq::repo
