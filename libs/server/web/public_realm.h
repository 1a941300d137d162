// Public realms opened on the host. A public realm's key travels in clear in its realm.json, so
// the host decrypts its changes itself and keeps the result in memory, keyed by the record file's
// length and modification time. When a push only appended to the file, the cached realm is
// extended by the new lines alone; only a file that was rewritten is read again from the start.
#pragma once

#include <blake3.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/authority.h"
#include "core/crypto/blake3.h"
#include "core/crypto/bytes.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/read/graph.h"
#include "core/sealing/record_ids.h"
#include "platform/helper_thread.h"
#include "server/accounts/reply.h"
#include "server/root/server_root.h"
#include "server/web/host_key.h"
#include "sync/messages.h"

namespace tessal_server::web {

// Files larger than this are not shown inline; every inflate and delta of a file view is held to
// it too.
inline constexpr std::uint64_t kInlinePreviewLimit = 67108864;

// Whether a record line of a file `file_len` bytes long is its unfinished last line: nothing (no
// "\n") after it, and it does not parse. A push still appending leaves one; the pages leave it out
// until it is whole, as the sync server's recovery would cut it away.
bool torn_tail(std::string_view line, std::uint64_t offset, std::uint64_t file_len);

// One change of the realm as its pages show it.
struct RealmChange {
  std::string id;
  tessal_core::model::Author author;
  tessal_core::model::ChangePlaintext plaintext;
};

// A review record as the realm page shows it.
struct ReviewRow {
  std::string kind;  // the plaintext's kind tag, "unknown" when the record did not open
  std::string author_name;
  std::int64_t created_at = 0;
  // How its author's authority was settled; none when the record did not open.
  std::optional<tessal_core::model::ReviewAuthorityAudit> audit;
};

// Where a content record's line stands in the record file.
struct LineSpan {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

// What the cache recognises a record file by: its length and modification time, and for the
// decision to extend rather than rebuild, the file itself (device and inode).
struct SegmentStamp {
  std::uint64_t len = 0;
  unsigned __int128 mtime_nanos = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // The inode's change time, which no write leaves as it was and no program can set back: what
  // tells the kept realm that the file was not written since it was hashed.
  unsigned __int128 ctime_nanos = 0;
  // That change time was over a second old when the stamp was taken: a later write, in whatever
  // tick of the clock, gives a later one.
  bool settled = false;

  bool same_contents(const SegmentStamp& o) const {
    return len == o.len && mtime_nanos == o.mtime_nanos;
  }
};

class KeptTables;

// The changes of a realm in file order: those of the kept realm it was restored from (opened from
// web-realm.bin as a page first reads each, once) followed by those read from the records since.
// A change once handed out stays where it is.
class ChangeList {
 public:
  std::size_t size() const { return kept_count_ + added_.size(); }
  bool empty() const { return size() == 0; }
  const RealmChange& operator[](std::size_t i) const;
  void push_back(RealmChange change) { added_.push_back(std::move(change)); }
  // Appends `more` in its order (taken whole when nothing was added before).
  void append(std::vector<RealmChange>&& more);
  void reserve(std::size_t n) { added_.reserve(n > kept_count_ ? n - kept_count_ : 0); }
  // The changes of a kept realm, first in the list.
  void set_kept(std::shared_ptr<const KeptTables> kept);
  const KeptTables* kept() const { return kept_.get(); }

  class const_iterator {
   public:
    const_iterator(const ChangeList* list, std::size_t at) : list_(list), at_(at) {}
    const RealmChange& operator*() const { return (*list_)[at_]; }
    const RealmChange* operator->() const { return &(*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    const ChangeList* list_;
    std::size_t at_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::shared_ptr<const KeptTables> kept_;
  std::size_t kept_count_ = 0;
  std::vector<RealmChange> added_;
};

// The hash of a record id for the tables below, which are looked up by a view with no string made
// for it.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// Each change id's index in the realm's changes (the later one for an id given twice).
class PositionIndex {
 public:
  std::optional<std::size_t> find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id).has_value(); }
  void insert_or_assign(const std::string& id, std::size_t index) { added_[id] = index; }
  void reserve(std::size_t n) { added_.reserve(n); }
  void clear() {
    kept_.reset();
    added_.clear();
  }
  void set_kept(std::shared_ptr<const KeptTables> kept) { kept_ = std::move(kept); }

 private:
  std::shared_ptr<const KeptTables> kept_;
  std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> added_;
};

// Where each content record's line stands (a later line with the same id in its place).
class ContentIndex {
 public:
  std::optional<LineSpan> find(std::string_view id) const;
  void insert_or_assign(std::string id, LineSpan span) {
    added_.insert_or_assign(std::move(id), span);
  }
  void reserve(std::size_t n) { added_.reserve(n); }
  // Takes the entries added to `later`, each in the place of one of the same id here.
  void absorb(ContentIndex&& later);
  // The entries held (an id both kept and added since counts twice).
  std::size_t size() const;
  void set_kept(std::shared_ptr<const KeptTables> kept) { kept_ = std::move(kept); }
  // Every entry, in no order (for the kept realm's writer).
  void for_each(const std::function<void(std::string_view, LineSpan)>& visit) const;

 private:
  std::shared_ptr<const KeptTables> kept_;
  std::unordered_map<std::string, LineSpan, IdHash, std::equal_to<>> added_;
};

// BLAKE3 over the record file's lines as they are read, in pieces aligned to 16 KiB (see
// Blake3AlignedHasher), whose state can be kept in web-realm.bin and taken up again after a
// restart.
class LinesHasher {
 public:
  LinesHasher();
  void update(std::string_view bytes);
  // The digest of everything fed so far; the state is unchanged.
  tessal_core::crypto::Blake3Digest digest() const;
  // The state as bytes, and a hasher from such bytes (none when they are not of this build's
  // form).
  std::string state() const;
  static std::optional<LinesHasher> from_state(std::string_view bytes);

 private:
  static constexpr std::size_t kAlign = std::size_t{16} << 10;
  blake3_hasher hasher_;
  std::string stage_;
};

// An opened public realm. Shared read-only between the cache and the requests that use it.
class PublicRealm {
 public:
  std::string name;  // realm.json's name, else the realm id
  tessal_core::model::RealmKeys keys;
  std::string creator;  // realm.json's created_by
  fs::path segment_path;
  ChangeList changes;                                         // file order
  std::vector<tessal_core::authority::OpenedReview> reviews;  // file order
  ContentIndex content_index;
  PositionIndex positions;
  std::vector<std::string> heads;
  std::map<std::string, tessal_core::read::FoldedFile> files;  // at the heads, by path
  // True while every change has a unique id and names only earlier changes as parents: then
  // every change lies in the heads' ancestry, and a change appended after them extends the heads
  // and the files by itself alone.
  bool appendable = false;
  // Change records left out because the realm's key does not decrypt them while their signatures
  // verify: their signers sealed them under keys of their own making.
  std::uint64_t left_out = 0;
  tessal_core::model::ReviewAuthorityRealm signed_authority;

  explicit PublicRealm(tessal_core::model::RealmKeys k) : keys(std::move(k)) {}

  // The stored content record of that id, none when the realm has no such record.
  Result<std::optional<tessal_core::sealing::ContentRecord>> content_record(
      const std::string& id) const;
  // The bytes of a content record, its delta chain followed through this realm under `cap`.
  Result<tessal_core::crypto::Bytes> content_bytes(
      const tessal_core::sealing::ContentRecord& record, std::uint64_t cap) const;
  // The review records with their kinds and their authors' authority, in file order.
  std::vector<ReviewRow> review_rows() const;
  // Whether a read of the kept realm it was restored from met a block that does not check out:
  // the cache then opens it from its records again.
  bool damaged() const;

  // What the realm was built from: realm.json's key text, and the bytes of the record file read
  // so far with the last of them, so that a file that only grew can be told from one that was
  // rewritten.
  struct BuiltFrom {
    std::string key_b64;
    SegmentStamp stamp;
    std::uint64_t read_to = 0;
    std::string tail;
    // The hash of the file's bytes up to the end of the last whole line read (`hashed_to`), and
    // the length web-verified.bin states as checked.
    LinesHasher lines_hash;
    std::uint64_t hashed_to = 0;
    std::uint64_t stored_to = 0;
    // The changes web-realm.bin holds (0 while it holds none of this realm).
    std::uint64_t kept_changes = 0;
  };
  BuiltFrom built_from;
};

// The opened public realms by (repository, realm), the least recently used let go once they
// hold more records than the budget (a realm in use by a request stays alive with it).
class RealmCache {
 public:
  // Changes, reviews and located contents held over all cached realms, at most.
  static constexpr std::uint64_t kRecordBudget = 400000;
  explicit RealmCache(std::uint64_t record_budget = kRecordBudget) : budget_(record_budget) {}
  // Waits for the web-realm.bin writes asked for so far.
  ~RealmCache();
  RealmCache(const RealmCache&) = delete;
  RealmCache& operator=(const RealmCache&) = delete;

  // How a realm came to be served; counted for the tests and the benchmark.
  struct Counters {
    std::uint64_t builds = 0;      // read from the start of the record file
    std::uint64_t extensions = 0;  // only the appended lines read
    std::uint64_t evictions = 0;   // let go for the budget
    // Changes whose signatures were checked, and those opened on the strength of what
    // web-verified.bin states.
    std::uint64_t signatures_checked = 0;
    std::uint64_t signatures_trusted = 0;
    std::uint64_t restored = 0;     // taken up from web-realm.bin
    std::uint64_t kept_writes = 0;  // web-realm.bin written
    // Restored after hashing the records' first bytes again (the file was not known untouched).
    std::uint64_t kept_rehashed = 0;
  };

  // Opens (builds or extends) that run at once. A realm is opened by one request at a time, and
  // the requests that want it meanwhile share what that one opens; a build takes every core for a
  // while, so at most this many run together and the serving threads left answer the pages of the
  // realms that are open already.
  static constexpr std::size_t kConcurrentOpens = 2;

  // The realm from the cache while its record file is unchanged, extended when the file only
  // grew, else built afresh; a null pointer for a realm that is not public (the cache is then not
  // touched). The mutex is held only to look up and to store, never while files are read. While
  // another request opens the same realm, or kConcurrentOpens opens run, the call waits for one
  // of them.
  Result<std::shared_ptr<const PublicRealm>> open(const RootView& root, std::string_view repo_id,
                                                  std::string_view realm_id);
  // What a request should wait for, without a serving thread, before it asks open() for the
  // realm: the open of that realm another request is making, or one of the opens that hold the
  // limit; none when the realm is open and current, or when open() may start at once. In that
  // last case the open is claimed for the calling thread in the same step, so that requests
  // arriving in the same instant wait for it instead of each passing the check: the thread's
  // next open() of the realm adopts the claim, and release_claim() gives up one it left unused.
  std::shared_ptr<Completion> busy(const RootView& root, std::string_view repo_id,
                                   std::string_view realm_id);
  // Gives up the calling thread's claim on the realm if open() did not adopt it: the requests
  // waiting for it go on (and one of them claims the open in turn).
  void release_claim(std::string_view repo_id, std::string_view realm_id);
  // Tests hold an open where it starts, after it was counted as running.
  void set_open_hook(std::function<void()> hook) { open_hook_ = std::move(hook); }
  // Tests hold a request where busy() let it go on to open a realm that is not open yet.
  void set_claim_hook(std::function<void()> hook) { claim_hook_ = std::move(hook); }

  Counters counters() const;
  // Starts the thread web-realm.bin is written on ahead of the first open that asks for a write,
  // which then makes no thread on its way to the answer.
  void start_keeper();
  // Waits until every web-realm.bin write asked for so far has been made (or has failed): they
  // are made on a thread of their own after the open that asked for them has answered.
  void settle_kept();

  // Marks, while it lives, the answer the calling thread is making: the web-realm.bin writes its
  // opens ask for meanwhile wait until `sent` is finished (the answer is out, or was given up
  // with its connection), so that the write's threads do not take the cores from the rest of
  // that answer.
  class AnswerMark {
   public:
    explicit AnswerMark(std::shared_ptr<Completion> sent);
    AnswerMark(const AnswerMark&) = delete;
    AnswerMark& operator=(const AnswerMark&) = delete;
    ~AnswerMark();
  };

  // Marks a request being answered while it lives: while pages other than the opens themselves
  // are being made, an open leaves them a core (on a host of more than two).
  class PageMark {
   public:
    explicit PageMark(RealmCache& cache) : cache_(cache) { cache_.pages_.fetch_add(1); }
    PageMark(const PageMark&) = delete;
    PageMark& operator=(const PageMark&) = delete;
    ~PageMark() { cache_.pages_.fetch_sub(1); }

   private:
    RealmCache& cache_;
  };

 private:
  mutable std::mutex mutex_;
  struct Entry {
    std::shared_ptr<PublicRealm> realm;
    std::uint64_t used = 0;  // the tick of its last use
  };
  // Drops the least recently used realms but the newest until the rest fit the budget.
  void evict_locked();

  std::map<std::pair<std::string, std::string>, Entry> entries_;
  // The opens running or claimed, by realm, each with what its waiters wait for. A claim is held
  // by the thread that made it until its open() adopts it.
  struct Opening {
    std::shared_ptr<Completion> done;
    std::optional<std::thread::id> claimed_by;
  };
  std::map<std::pair<std::string, std::string>, Opening> opening_;
  // One of the opens that hold the limit, for a request to wait for; none while there is room
  // (the calling thread's own claims are never chosen).
  Opening* running_open_locked();
  std::atomic<std::size_t> pages_{0};
  std::atomic<std::size_t> opens_running_{0};
  struct OpenRunning {
    explicit OpenRunning(RealmCache& cache) : cache_(cache) { cache_.opens_running_.fetch_add(1); }
    OpenRunning(const OpenRunning&) = delete;
    OpenRunning& operator=(const OpenRunning&) = delete;
    ~OpenRunning() { cache_.opens_running_.fetch_sub(1); }
    RealmCache& cache_;
  };
  // The threads an open works out lines on now: every usable core, or one fewer while other
  // pages are being made.
  std::size_t open_threads() const;
  // The rest of open() once the open is this thread's to make.
  Result<std::shared_ptr<const PublicRealm>> open_claimed(const RootView& root,
                                                          std::string_view realm_id,
                                                          const tessal_sync::RealmIntro& intro,
                                                          const SegmentStamp& stamp,
                                                          std::shared_ptr<PublicRealm> cached,
                                                          std::pair<std::string, std::string> key);
  // The host's own key for its derived files, read (or made) at the first open; none when the
  // server root holds none and none can be made there (nothing derived is then believed).
  const HostKey* host_key(const RootView& root);
  std::mutex key_mutex_;
  // Realms whose kept file was found damaged: opened from their records until kept afresh.
  std::set<std::pair<std::string, std::string>> damaged_kept_;
  std::optional<std::optional<HostKey>> host_key_;
  // web-realm.bin is written on a thread of its own, one realm at a time: at the first open of a
  // large realm the write costs a good part of what the signature checks do, and the reader who
  // asked waits for the checks alone. A realm waiting to be written is held by its job, so it is
  // never extended in place meanwhile.
  using RealmKey = std::pair<std::string, std::string>;
  struct KeepJob {
    RealmKey key;
    std::shared_ptr<const PublicRealm> realm;
    const RootFiles* files = nullptr;
    fs::path realm_dir;
    tessal_core::crypto::Blake3Digest identity{};
    const HostKey* host = nullptr;
    // The answer of the open that asked for it: the write waits until it is out (none: at once).
    std::shared_ptr<Completion> after;
    // What that open read with (its buffers), let go after the write rather than on the way of
    // the answer.
    std::shared_ptr<void> spent;
  };
  // Queues the write (in place of a queued one of the same realm), or makes it at once where no
  // thread can be started for it.
  void keep_later(KeepJob job);
  void keep_now(KeepJob& job);
  void keep_loop();
  // Waits while a write of that realm is queued or being made, so that an open takes up what it
  // writes rather than reading every record again.
  void wait_kept(const RealmKey& key);
  std::mutex keep_mutex_;
  std::condition_variable keep_cv_;
  std::condition_variable keep_done_;
  std::deque<KeepJob> keeps_;
  std::optional<RealmKey> keeping_;
  std::shared_ptr<Completion> keeping_after_;  // the answer the write being made waits for
  bool keep_stop_ = false;
  bool keeper_started_ = false;
  txq::platform::HelperThread keeper_;
  // Realms whose last write failed: the next open writes them again whatever they hold.
  std::set<RealmKey> unkept_;
  std::function<void()> open_hook_;
  std::function<void()> claim_hook_;
  std::uint64_t tick_ = 0;
  std::uint64_t budget_;
  Counters counters_;
};

}  // namespace tessal_server::web
