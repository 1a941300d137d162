#include "server/web/public_realm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "core/read/content_chain.h"
#include "core/read/open.h"
#include "platform/fd.h"
#include "platform/helper_thread.h"
#include "platform/os_error.h"
#include "platform/sweep.h"
#include "server/root/realm_store.h"
#include "server/web/kept_realm.h"
#include "server/web/verified_prefix.h"

namespace tessal_server::web {

namespace authority = tessal_core::authority;
namespace crypto = tessal_core::crypto;
namespace sealing = tessal_core::sealing;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
namespace read = tessal_core::read;
using txq::platform::FileOp;
using txq::platform::UniqueFd;

namespace {

// How many of the last bytes read are kept to recognise the file when it has grown.
constexpr std::size_t kTailBytes = 64;
// The record file is read in pieces of at most this many bytes, each worked out on every core. A
// piece's table of lines takes about as many bytes again, and the first open of a realm touches
// each of those pages for the first time: three pieces in flight of 1 MiB each keep every core
// busy (each piece is some hundreds of changes to check) with a few megabytes, not tens.
constexpr std::size_t kReadPiece = 1 << 20;
// The first piece of a stretch is smaller, and each next one four times larger up to kReadPiece,
// so that the checks start after a short read and each read ahead (made beside the checks of the
// piece before) still takes no longer than they do.
constexpr std::size_t kFirstPiece = 256 << 10;
// The last lines of a stretch are hashed and added on two threads side by side, when so many
// that the hash is worth a thread of its own.
constexpr std::size_t kSplitSink = 256;
// Fewer bytes than a change record's line takes (its id, its signature and its key alone take
// more): a stretch of the record file holds at most its length over this many changes.
constexpr std::uint64_t kLeastChangeLine = 512;
// The length a realm's stamp takes when its file was cut short while it was read: no file has it.
constexpr std::uint64_t kCutShort = ~std::uint64_t{0};

// The answer the calling thread is making (RealmCache::AnswerMark), none outside one.
thread_local std::shared_ptr<Completion> answer_sent;

unsigned __int128 nanos_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(t.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(t.tv_nsec);
}

Result<SegmentStamp> stamp_of(const fs::path& path) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return txq::platform::file_error(FileOp::kStat, path, errno);
  SegmentStamp stamp;
  stamp.len = static_cast<std::uint64_t>(st.st_size);
  stamp.mtime_nanos = nanos_of(st.st_mtim);
  stamp.ctime_nanos = nanos_of(st.st_ctim);
  stamp.settled = stamp.ctime_nanos + 1000000000u < nanos_of(now);
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  return stamp;
}

using FileMap = std::map<std::string, read::FoldedFile>;

// The parents change `index` of `changes` has in the graph: those it lists, else the change
// before it (none for the first).
template <typename Changes>
std::span<const std::string> graph_parents(const Changes& changes, std::size_t index) {
  const auto& listed = changes[index].plaintext.parents;
  if (listed) return *listed;
  if (index == 0) return {};
  return {&changes[index - 1].id, 1};
}

// Whether change `index` has a new id and names only earlier changes as parents.
template <typename Changes>
bool appends_cleanly(const Changes& changes, const PositionIndex& positions, std::size_t index) {
  if (positions.contains(changes[index].id)) return false;
  for (const std::string& parent : graph_parents(changes, index)) {
    const std::optional<std::size_t> at = positions.find(parent);
    if (!at || *at >= index) return false;
  }
  return true;
}

// Whether change `index` may join the changes before it by itself: it appends cleanly and
// descends from every head, so it comes after every change in the fold order. A change beside
// another head may fold before changes already there (the fold places the earliest recorded
// first), so it goes through the whole graph.
template <typename Changes>
bool follows_every_head(const Changes& changes, const PositionIndex& positions,
                        const std::vector<std::string>& heads, std::size_t index) {
  if (!appends_cleanly(changes, positions, index)) return false;
  const std::span<const std::string> parents = graph_parents(changes, index);
  for (const std::string& head : heads) {
    if (std::find(parents.begin(), parents.end(), head) == parents.end()) return false;
  }
  return true;
}

// Change `index`, appended after the heads (follows_every_head), becomes the head in place of its
// parents, and its operations apply to the files: its ancestry is every change before it, so this
// is the fold of the whole graph that derive_graph would make.
template <typename Changes>
void append_change(const Changes& changes, std::size_t index, PositionIndex& positions,
                   std::vector<std::string>& heads, FileMap& files) {
  const RealmChange& change = changes[index];
  for (const std::string& parent : graph_parents(changes, index)) {
    heads.erase(std::remove(heads.begin(), heads.end(), parent), heads.end());
  }
  heads.push_back(change.id);
  positions.insert_or_assign(change.id, index);
  for (const model::ChangeOp& op : change.plaintext.ops) {
    if (const auto* put = std::get_if<model::PutFile>(&op)) {
      files.insert_or_assign(put->path,
                             read::FoldedFile{put->content_id, put->plaintext_blake3, put->byte_len,
                                              put->executable, change.id});
    } else {
      files.erase(std::get<model::DeleteFile>(op).path);
    }
  }
}

// The records of a stretch of the record file, opened and sorted by kind. Nothing of it reaches a
// realm until the whole stretch has been read without error.
struct Addition {
  std::vector<RealmChange> changes;
  std::vector<authority::OpenedReview> reviews;
  ContentIndex located;  // the stretch's content records, a later line of an id in its place
  // The first change record in file order that did not open: it fails the stretch once the whole
  // of it has been read, so that a line that does not parse, anywhere, is the error reported.
  std::optional<Error> unopened;
  // Change records left out as their signers sealed them (see Line::left_out).
  std::uint64_t left_out = 0;
  std::uint64_t read_to = 0;  // the end of what was read
  std::string tail;           // its last bytes
  // An unfinished last line was left unread: `read_to` ends before it and `tail` holds the whole
  // window before that end.
  bool left_torn = false;
  // The hash of the file's bytes from its start to the end of the last whole line read, and that
  // end.
  LinesHasher lines_hash;
  std::uint64_t hashed_to = 0;
  // Whether the bytes web-verified.bin stated as checked hashed as it says (true when it stated
  // nothing); the changes opened on its strength count only then.
  bool trust_held = true;
  std::uint64_t checked = 0;  // changes whose signatures were checked
  std::uint64_t trusted = 0;  // changes opened without, on the file's statement
  // The read's buffers and line tables, once every line is added: megabytes whose unmapping
  // takes milliseconds, let go once the answer is out.
  std::shared_ptr<void> spent;
  // A stretch read from the file's start (`on`) folds its changes into their positions, heads and
  // files as they are added, while the later lines are still being checked, as long as each
  // follows every head (a history of one line, the usual one). At the first that does not,
  // `whole` turns false and the merge makes the whole graph instead.
  struct Fold {
    bool on = false;
    bool whole = true;
    PositionIndex positions;
    std::vector<std::string> heads;
    FileMap files;
  } fold;
};

// Folds the change just added to the stretch into its graph (see Addition::Fold).
void fold_added(Addition& add) {
  Addition::Fold& fold = add.fold;
  if (!fold.on || !fold.whole) return;
  const std::size_t index = add.changes.size() - 1;
  if (follows_every_head(add.changes, fold.positions, fold.heads, index)) {
    append_change(add.changes, index, fold.positions, fold.heads, fold.files);
    return;
  }
  fold.whole = false;
  fold.positions.clear();
  fold.heads.clear();
  fold.files.clear();
}

// One line of the record file and what it adds, worked out by any of the reading threads down to
// what the realm keeps of it, so that what it does not keep is let go on that thread too. A piece
// holds thousands of lines, each touched before it is worked out: what few lines have (a failure,
// a review) is held apart, so that a line takes half a kilobyte rather than one.
struct Line {
  std::uint64_t offset = 0;
  std::string_view text;
  bool trusted = false;  // within what web-verified.bin states as checked
  // Not UTF-8 text, or not a record: the stretch fails here.
  std::unique_ptr<Error> failed;
  std::optional<std::string> content_id;            // a content record's id
  std::optional<RealmChange> change;                // a change record, opened
  std::unique_ptr<Error> unopened;                  // a change record that did not open, and why
  std::unique_ptr<authority::OpenedReview> review;  // a review record, opened when it could be
  // A change record whose signature verifies and which the realm's key does not decrypt: its
  // signer sealed it under a key of his own making and claimed the realm's generation, which the
  // sync server, holding no key, cannot tell. It is left out and counted, or one such push would
  // take the realm's pages down for everyone.
  bool left_out = false;
};

// Checks, parses and opens one line: the signature checks of its changes are most of what
// building a realm costs, and the lines are independent of each other until they are added.
void work_out(Line& line, const fs::path& path, const model::RealmKeys& keys) {
  if (!json::is_valid_utf8(line.text)) {
    line.failed = std::make_unique<Error>(path.native() + " is not valid UTF-8 text");
    return;
  }
  // A record line starts with its "{": only another line needs looking at for white space alone.
  if ((line.text.empty() || line.text.front() != '{') &&
      json::trim_white_space(line.text).empty()) {
    return;
  }
  auto record = model::parse_segment_line(line.text);
  if (!record.ok()) {
    line.failed = std::make_unique<Error>(std::move(record).error());
    return;
  }
  using Kind = model::SegmentRecord::Kind;
  switch (record->index()) {
    case Kind::kContent:
    case Kind::kContentDeflate:
    case Kind::kContentDelta:
      line.content_id.emplace(record->id());
      break;
    case Kind::kChange: {
      auto& envelope = std::get<Kind::kChange>(*record);
      Result<model::ChangePlaintext> opened = line.trusted
                                                  ? read::open_change_unverified(envelope, keys)
                                                  : read::open_change(envelope, keys);
      if (opened.ok()) {
        line.change.emplace(
            RealmChange{std::move(envelope.id), std::move(envelope.author), std::move(*opened)});
      } else if (opened.error().message() == "decryption failed") {
        // open_change checks the signature before it decrypts; a trusted line's was checked by
        // the open that stated it.
        line.left_out = true;
      } else {
        line.unopened = std::make_unique<Error>(
            std::move(opened).error().context("change " + envelope.id + " does not open"));
      }
      break;
    }
    case Kind::kReview: {
      // A review that does not open is shown as unreadable, not as a failure of the realm.
      auto& envelope = std::get<Kind::kReview>(*record);
      auto opened = read::open_review(envelope, keys);
      line.review = std::make_unique<authority::OpenedReview>(
          authority::OpenedReview{std::move(envelope), std::nullopt});
      if (opened.ok()) line.review->plaintext = std::move(*opened);
      break;
    }
    default:  // attestations and records of kinds this build does not know
      break;
  }
}

// Adds a worked-out line to the stretch, in file order.
Status add_line(Addition& add, Line& line) {
  if (line.failed) return std::move(*line.failed);
  if (line.left_out) {
    ++add.left_out;
  } else if (line.content_id) {
    add.located.insert_or_assign(std::move(*line.content_id),
                                 LineSpan{line.offset, line.text.size()});
  } else if (line.unopened) {
    if (!add.unopened) add.unopened = std::move(*line.unopened);
  } else if (line.change) {
    ++(line.trusted ? add.trusted : add.checked);
    add.changes.push_back(std::move(*line.change));
    fold_added(add);
  } else if (line.review) {
    add.reviews.push_back(std::move(*line.review));
  }
  return {};
}

// A stretch of the record file as read: its bytes, the line carried into it from the stretch
// before (once whole), and its whole lines, which point into both.
struct Piece {
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
  std::string held;
  std::vector<Line> lines;
};

// pread() of up to `want` bytes at `pos` into `buf`, again when a signal cut it short.
ssize_t read_piece(int fd, char* buf, std::size_t want, std::uint64_t pos) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(pos));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Cuts `bytes`, the piece's, into its whole lines, starting with the rest of the line `carry`
// holds (which then moves into the piece): `carry` is left holding the start of a line that goes
// on in the next piece, and `line_start` is where the next line starts in the file. Lines that
// end before `trusted_to` are marked to open without their signature checks.
void split_piece(Piece& piece, std::string_view bytes, std::string& carry,
                 std::uint64_t& line_start, std::uint64_t trusted_to) {
  auto collect = [&](std::string_view text) {
    Line& line = piece.lines.emplace_back();
    line.offset = line_start;
    line.text = text;
    line.trusted = line_start + text.size() < trusted_to;
    line_start += text.size() + 1;
  };
  // Room for every line the piece ends, made at once rather than by copying the table as it grows.
  piece.lines.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      carry.append(bytes);
      return;
    }
    if (carry.empty()) {
      collect(bytes.substr(0, nl));
    } else {
      carry.append(bytes.substr(0, nl));
      piece.held = std::move(carry);
      carry.clear();
      collect(piece.held);
    }
    bytes.remove_prefix(nl + 1);
  }
}

// Hashes lines [begin, end) of `piece`, each with its "\n", on top of `hash`: lines that stand
// side by side in the piece's bytes go in as one run. When a line ends where `mark` is, `at_mark`
// is given the digest of everything up to there.
void hash_lines(const Piece& piece, std::size_t begin, std::size_t end, LinesHasher& hash,
                std::uint64_t mark,
                const std::function<void(const crypto::Blake3Digest&)>& at_mark) {
  const char* run = nullptr;
  std::size_t run_len = 0;
  auto flush = [&] {
    if (run_len > 0) hash.update(std::string_view(run, run_len));
    run_len = 0;
  };
  for (std::size_t i = begin; i < end; ++i) {
    const Line& line = piece.lines[i];
    const char* at = line.text.data();
    if (!piece.held.empty() && at == piece.held.data()) {
      flush();  // the line carried in from the piece before, held apart
      hash.update(line.text);
      hash.update("\n");
    } else if (run_len > 0 && run + run_len == at) {
      run_len += line.text.size() + 1;  // its "\n" stands right after it
    } else {
      flush();
      run = at;
      run_len = line.text.size() + 1;
    }
    if (line.offset + line.text.size() + 1 == mark) {
      flush();
      at_mark(hash.digest());
    }
  }
  flush();
}

// The whole lines of bytes [from, to) of the record file, read a piece at a time, worked out on
// the threads and added to `add` in file order. No thread waits for the others at the end of a
// piece or of a batch: one of them (the sequencer) reads up to kSlots pieces ahead, hashes and
// adds each line once it and every line before it are worked out, and works lines out itself
// when there is nothing else to do; the others take the next lines not taken yet, whichever piece
// they are in. On a busy host a thread held off its core for a time slice then holds up only the
// few lines it took, not every thread's next batch.
class StretchReader {
 public:
  StretchReader(int fd, const fs::path& path, std::uint64_t from, std::uint64_t to,
                const model::RealmKeys& keys, const VerifiedPrefix& trust, Addition& add)
      : fd_(fd),
        path_(path),
        to_(to),
        keys_(keys),
        trust_(trust),
        add_(add),
        line_start_(from),
        pos_(from),
        trust_seen_(trust.len == 0) {
    for (Slot& slot : slots_) free_.push_back(&slot);
  }

  // Reads and adds every whole line; `threads` tells how many threads to work them out on now
  // (asked again before each few lines, so that a page another reader waits for gets its core).
  Status run(const std::function<std::size_t()>& threads) {
    // One thread for each kShareBytes of the stretch at most: the few lines a push appends are
    // worked out on the calling thread alone, with no other thread woken for them.
    const std::uint64_t span = to_ > pos_ ? to_ - pos_ : 0;
    const std::size_t roles = static_cast<std::size_t>(std::clamp<std::uint64_t>(
        (span + kShareBytes - 1) / kShareBytes, 1, std::max<std::size_t>(threads(), 1)));
    txq::platform::for_each_role(roles, [&](std::size_t role) {
      if (role == 0) {
        sequence();
      } else {
        help(role, threads);
      }
    });
    return std::move(added_);
  }

  std::uint64_t read_to() const { return pos_; }
  std::uint64_t whole_lines_end() const { return line_start_; }
  bool trust_seen() const { return trust_seen_; }
  // The start of a last line without its "\n" (empty when the stretch ends at a line end).
  const std::string& rest() const { return carry_; }
  // The pieces read with, every line of them added, for the caller to let go.
  std::shared_ptr<void> take_buffers() {
    auto held = std::make_shared<std::vector<Slot>>();
    held->reserve(kSlots);
    for (Slot& slot : slots_) held->push_back(std::move(slot));
    return held;
  }

 private:
  // A piece in flight: its lines handed out to be worked out (`taken`), those worked out
  // (`worked`, by line, as they finish in any order) and those hashed and added (`sunk`).
  struct Slot {
    Piece piece;
    std::size_t taken = 0;
    std::size_t sunk = 0;
    std::vector<char> worked;
  };
  // Lines [begin, end) of a slot's piece.
  struct Range {
    Slot* slot = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // Three pieces in flight: the one being added, the one being worked out, and one read ahead.
  static constexpr std::size_t kSlots = 3;
  // Lines taken at a time: a fraction of a millisecond's checks.
  static constexpr std::size_t kTake = 8;
  // The bytes of a stretch worth another thread: some 25 lines, a millisecond of checks.
  static constexpr std::uint64_t kShareBytes = 16 << 10;
  // Lines hashed and added at a time, between looks at whether a piece can be read ahead.
  static constexpr std::size_t kSinkRun = 1024;

  // The sequencer: reads ahead, adds in order, and works lines out while it waits.
  void sequence() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (added_.ok()) {
      if (!read_all_ && !free_.empty()) {
        Slot* slot = free_.back();
        free_.pop_back();
        lock.unlock();
        read_next(slot->piece);
        slot->taken = 0;
        slot->sunk = 0;
        slot->worked.assign(slot->piece.lines.size(), 0);
        lock.lock();
        if (slot->piece.lines.empty()) {
          free_.push_back(slot);  // no whole line in it: its bytes wait in the carry
        } else {
          active_.push_back(slot);
          more_.notify_all();
        }
        continue;
      }
      if (active_.empty()) break;  // everything read, worked out and added
      Slot* front = active_.front();
      std::size_t end = front->sunk;
      const std::size_t most = std::min(front->worked.size(), front->sunk + kSinkRun);
      while (end < most && front->worked[end] != 0) ++end;
      if (end > front->sunk) {
        const bool last = read_all_ && active_.size() == 1 && end == front->worked.size();
        if (last) {
          // Nothing is left to work out: the other threads go, free for the last hash.
          stop_ = true;
          more_.notify_all();
        }
        lock.unlock();
        sink(front->piece, front->sunk, end, last);
        // What is left of lines once added is let go here, beside the checks of the lines after
        // them, rather than at the end when the reader waits for nothing else.
        if (end == front->worked.size()) front->piece.lines.clear();
        lock.lock();
        front->sunk = end;
        if (end == front->worked.size()) {
          active_.pop_front();
          free_.push_back(front);
        }
        continue;
      }
      if (Range range = take_locked(); range.slot) {
        work_range(lock, range);
        continue;
      }
      worked_.wait(lock);  // the next line to add is being worked out on another thread
    }
    stop_ = true;
    lock.unlock();
    more_.notify_all();
  }

  // Another thread: works out lines until the sequencer stops, while it is among the threads
  // wanted.
  void help(std::size_t role, const std::function<std::size_t()>& threads) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (role < threads()) {
        if (Range range = take_locked(); range.slot) {
          work_range(lock, range);
          continue;
        }
      }
      more_.wait(lock);
    }
  }

  // The next lines nobody has taken, in file order; none when every line read is taken.
  Range take_locked() {
    for (Slot* slot : active_) {
      // The count of `worked`: the lines of the front slot are let go without the lock once
      // added.
      const std::size_t n = slot->worked.size();
      if (slot->taken < n) {
        Range range{slot, slot->taken, std::min(n, slot->taken + kTake)};
        slot->taken = range.end;
        return range;
      }
    }
    return {};
  }

  // Works out the lines of `range` with the lock let go, and marks them worked out.
  void work_range(std::unique_lock<std::mutex>& lock, const Range& range) {
    lock.unlock();
    for (std::size_t i = range.begin; i < range.end; ++i) {
      work_out(range.slot->piece.lines[i], path_, keys_);
    }
    lock.lock();
    std::fill(range.slot->worked.begin() + static_cast<std::ptrdiff_t>(range.begin),
              range.slot->worked.begin() + static_cast<std::ptrdiff_t>(range.end), 1);
    worked_.notify_one();
  }

  // Reads the next piece into `piece`, whose lines are all added, and cuts it into lines.
  void read_next(Piece& piece) {
    piece.lines.clear();
    piece.held.clear();
    if (pos_ >= to_ || !added_.ok()) {
      read_all_ = true;
      return;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(next_len_, to_ - pos_));
    next_len_ = std::min(kReadPiece, next_len_ * 4);
    if (piece.cap < want) {
      // Not filled with zeros first: the read writes every byte that is looked at.
      piece.buf = std::make_unique_for_overwrite<char[]>(want);
      piece.cap = want;
    }
    const ssize_t n = read_piece(fd_, piece.buf.get(), want, pos_);
    if (n <= 0) {
      // Nothing read: the file was cut short meanwhile, and its new stamp rebuilds it next time.
      if (n < 0) added_ = txq::platform::file_error(FileOp::kRead, path_, errno);
      read_all_ = true;
      return;
    }
    std::string_view bytes(piece.buf.get(), static_cast<std::size_t>(n));
    pos_ += static_cast<std::uint64_t>(n);
    if (bytes.size() >= kTailBytes) {
      add_.tail.assign(bytes.substr(bytes.size() - kTailBytes));
    } else {
      add_.tail.append(bytes);
      if (add_.tail.size() > kTailBytes) add_.tail.erase(0, add_.tail.size() - kTailBytes);
    }
    split_piece(piece, bytes, carry_, line_start_, trust_.len);
  }

  // Hashes and adds lines [begin, end) of `piece`; with `apart` (the stretch's last, nothing else
  // left to do), many of them on two threads, the hash and the adding touching nothing of each
  // other.
  void sink(Piece& piece, std::size_t begin, std::size_t end, bool apart) {
    auto hash = [&] {
      hash_lines(
          piece, begin, end, add_.lines_hash, trust_.len,
          [&](const crypto::Blake3Digest& digest) { trust_seen_ = digest == trust_.digest; });
    };
    auto add = [&] {
      for (std::size_t i = begin; i < end && added_.ok(); ++i) {
        added_ = add_line(add_, piece.lines[i]);
      }
    };
    if (apart && end - begin >= kSplitSink) {
      txq::platform::for_each_part(2, [&](std::size_t part) { part == 0 ? hash() : add(); });
    } else {
      hash();
      add();
    }
  }

  int fd_;
  const fs::path& path_;
  std::uint64_t to_;
  const model::RealmKeys& keys_;
  const VerifiedPrefix& trust_;
  Addition& add_;
  std::size_t next_len_ = kFirstPiece;  // the length of the next piece to read
  Slot slots_[kSlots];
  // Under the mutex: the slots free to read into, those in flight in file order, and whether the
  // sequencer has stopped; `more_` wakes the other threads for lines read (or the stop), `worked_`
  // the sequencer for lines worked out.
  std::mutex mutex_;
  std::condition_variable more_;
  std::condition_variable worked_;
  std::vector<Slot*> free_;
  std::deque<Slot*> active_;
  bool stop_ = false;
  // The sequencer's alone.
  std::string carry_;  // the start of a line that goes on in the next piece
  std::uint64_t line_start_;
  std::uint64_t pos_;
  bool trust_seen_;
  bool read_all_ = false;  // the stretch's end was reached (or the file was cut short meanwhile)
  Status added_;           // the first failure to read or to add a line
};

// Reads bytes [from, to) of the record file piece by piece and adds every record line that starts
// in it: lines end at "\n" (a "\r" before it stays), a last line without one counts too, and
// blank lines are skipped while their bytes still count in the offsets (StretchReader). The
// whole lines are hashed on top of `add.lines_hash` (the hash of the bytes before `from`);
// changes in lines that end before `trust.len` open without their signature checks, and
// `add.trust_held` says whether the bytes up to there hashed as `trust` states. A stretch from
// the file's start is folded into its graph as it is added.
Status read_lines(int fd, const fs::path& path, std::uint64_t from, std::uint64_t to,
                  const model::RealmKeys& keys, const VerifiedPrefix& trust,
                  const std::function<std::size_t()>& threads, Addition& add) {
  add.fold.on = from == 0;
  // Room for as many changes as the stretch could hold, made at once: the tables are not copied
  // and their pages not touched again as they grow, on the thread that adds every line. Room
  // beyond what is filled is never touched.
  const std::size_t most = static_cast<std::size_t>((to > from ? to - from : 0) / kLeastChangeLine);
  add.changes.reserve(most);
  add.located.reserve(most);
  if (add.fold.on) add.fold.positions.reserve(most);
  StretchReader reader(fd, path, from, to, keys, trust, add);
  const Status run = reader.run(threads);
  add.spent = reader.take_buffers();
  TRY(run);
  add.read_to = reader.read_to();
  add.hashed_to = reader.whole_lines_end();
  add.trust_held = reader.trust_seen();
  if (const std::string& rest = reader.rest(); !rest.empty()) {
    const std::uint64_t whole_end = reader.whole_lines_end();
    Line last;
    last.offset = whole_end;
    last.text = rest;
    last.trusted = whole_end + rest.size() < trust.len;
    work_out(last, path, keys);
    if (Status tail = add_line(add, last); !tail.ok()) {
      // A last line without its "\n" that does not open is a push still appending: it is left
      // for a later read, as the sync server's recovery would cut it away.
      add.read_to = whole_end;
      const std::uint64_t from_tail = whole_end - std::min<std::uint64_t>(whole_end, kTailBytes);
      add.tail = TRY(txq::platform::read_exact_at(fd, from_tail, whole_end - from_tail)
                         .context("failed to read " + path.native()));
      add.left_torn = true;
    }
  }
  if (add.unopened) return std::move(*add.unopened);
  return {};
}

// Whether the file holds exactly the bytes the realm was built from, followed by more: the same
// file and realm key, longer, the realm's last read ending at a line end, and the same bytes
// before that end. Anything else (a file cut back, replaced or rewritten in place) is read again.
bool only_grew(const PublicRealm& realm, const SegmentStamp& stamp,
               const tessal_sync::RealmIntro& intro, int fd) {
  const PublicRealm::BuiltFrom& from = realm.built_from;
  if (from.key_b64 != intro.realm_key || realm.creator != intro.created_by ||
      stamp.dev != from.stamp.dev || stamp.ino != from.stamp.ino || stamp.len <= from.read_to ||
      from.read_to > from.stamp.len || from.stamp.len == kCutShort) {
    return false;
  }
  if (from.read_to == 0) return true;
  if (from.tail.empty() || from.tail.back() != '\n') return false;
  auto now = txq::platform::read_exact_at(fd, from.read_to - from.tail.size(), from.tail.size());
  return now.ok() && *now == from.tail;
}

// The realm's change positions, heads and files, made again from all its changes through the
// change graph.
void derive_graph(PublicRealm& realm) {
  std::vector<read::RealmGraph::Change> list;
  list.reserve(realm.changes.size());
  for (std::size_t i = 0; i < realm.changes.size(); ++i) {
    list.emplace_back(realm.changes[i].id, realm.changes[i].plaintext);
  }
  read::RealmGraph graph = read::RealmGraph::from_changes(std::move(list));
  realm.positions.clear();
  realm.appendable = true;
  for (std::size_t i = 0; i < realm.changes.size(); ++i) {
    realm.appendable = realm.appendable && appends_cleanly(realm.changes, realm.positions, i);
    realm.positions.insert_or_assign(realm.changes[i].id, i);
  }
  realm.heads = graph.heads();
  realm.files = graph.snapshot_at(realm.heads);
}

// A realm of no records yet, opened with the key of the realm.json `intro`.
std::shared_ptr<PublicRealm> empty_realm(model::RealmKeys keys,
                                         const tessal_sync::RealmIntro& intro,
                                         const fs::path& segment_path) {
  auto realm = std::make_shared<PublicRealm>(std::move(keys));
  realm->creator = intro.created_by;
  realm->segment_path = segment_path;
  realm->built_from.key_b64 = intro.realm_key.value_or("");
  return realm;
}

// A fresh realm holding what `base` holds.
std::shared_ptr<PublicRealm> copy_records(const PublicRealm& base) {
  auto realm = std::make_shared<PublicRealm>(base.keys);
  realm->name = base.name;
  realm->creator = base.creator;
  realm->segment_path = base.segment_path;
  realm->changes = base.changes;
  realm->reviews = base.reviews;
  realm->content_index = base.content_index;
  realm->positions = base.positions;
  realm->heads = base.heads;
  realm->files = base.files;
  realm->appendable = base.appendable;
  realm->left_out = base.left_out;
  realm->built_from = base.built_from;
  return realm;
}

void merge(PublicRealm& realm, Addition&& add) {
  const std::size_t first_new = realm.changes.size();
  const bool nothing_new = first_new > 0 && add.changes.empty();
  const bool folded = first_new == 0 && add.fold.on;
  realm.changes.append(std::move(add.changes));
  realm.left_out += add.left_out;
  std::move(add.reviews.begin(), add.reviews.end(), std::back_inserter(realm.reviews));
  if (!add.left_torn && add.tail.size() < kTailBytes && !realm.built_from.tail.empty()) {
    std::string tail = realm.built_from.tail + add.tail;
    add.tail = tail.substr(tail.size() - std::min(tail.size(), kTailBytes));
  }
  realm.built_from.tail = std::move(add.tail);
  realm.built_from.read_to = add.read_to;
  realm.built_from.lines_hash = std::move(add.lines_hash);
  realm.built_from.hashed_to = add.hashed_to;
  // A later line with the same id takes the place of the earlier one.
  realm.content_index.absorb(std::move(add.located));
  if (folded) {
    // Read from the file's start: folded as the lines were added, unless a change did not follow
    // every head.
    if (add.fold.whole) {
      realm.positions = std::move(add.fold.positions);
      realm.heads = std::move(add.fold.heads);
      realm.files = std::move(add.fold.files);
      realm.appendable = true;
    } else {
      derive_graph(realm);
    }
  } else {
    // New changes that each follow every head are added one by one (a history of one line, the
    // usual one, then costs no graph); anything else (a repeated id, a parent that is not an
    // earlier change, a branch beside a head) goes through the whole graph.
    bool one_by_one = first_new == 0 || realm.appendable;
    if (first_new == 0) {
      realm.positions.clear();
      realm.heads.clear();
      realm.files.clear();
      realm.appendable = true;
    }
    for (std::size_t i = first_new; one_by_one && i < realm.changes.size(); ++i) {
      if (follows_every_head(realm.changes, realm.positions, realm.heads, i)) {
        append_change(realm.changes, i, realm.positions, realm.heads, realm.files);
      } else {
        one_by_one = false;
      }
    }
    // With no new change the graph stands as it was (a restored realm's too).
    if (!one_by_one && !nothing_new) derive_graph(realm);
  }
  realm.signed_authority = authority::fold_signed_authority(realm.reviews, realm.creator);
}

// What an open reads with: the realm's folder and files, the identity its derived files are
// made for, and the host's key (none: no derived file is believed or written).
struct OpenPlace {
  const RootFiles& files;
  fs::path realm_dir;
  crypto::Blake3Digest identity;
  const HostKey* host = nullptr;
  std::function<std::size_t()> threads;  // how many threads to work out lines on now
};

// Reads the lines of the file after those of `before` (the realm it extends or was restored as;
// none to read the file from its start) up to `to` into `add` (read_lines). The first open of a
// realm in this process (`first`) reads on the strength of what web-verified.bin states, when it
// states a stretch from where the read starts to no further than `to`; when the file's bytes turn
// out otherwise (or the read fails), all that was read is dropped and read again checking every
// signature. Returns the stretch believed; `stated` is what the file states (none when it is not
// believed or this is no first open).
Result<VerifiedPrefix> read_checked(const OpenPlace& at, bool first, int fd, const fs::path& path,
                                    const PublicRealm::BuiltFrom* before, std::uint64_t to,
                                    const model::RealmKeys& keys, Addition& add,
                                    std::optional<VerifiedPrefix>& stated) {
  const std::uint64_t from = before ? before->read_to : 0;
  if (before) add.lines_hash = before->lines_hash;
  VerifiedPrefix trust;
  if (first) {
    // What a host killed while it wrote a derived file left (never read).
    txq::platform::sweep_stale_temporaries(at.realm_dir);
    stated = at.host ? load_verified_prefix(at.files, at.realm_dir, at.identity, *at.host)
                     : std::nullopt;
    if (stated && stated->len > from && stated->len <= to) trust = *stated;
  }
  Status outcome = read_lines(fd, path, from, to, keys, trust, at.threads, add);
  if (trust.len > 0 && (!outcome.ok() || !add.trust_held)) {
    add = Addition{};
    if (before) add.lines_hash = before->lines_hash;
    trust = VerifiedPrefix{};
    outcome = read_lines(fd, path, from, to, keys, trust, at.threads, add);
  }
  TRY(std::move(outcome));
  return trust;
}

// States in web-verified.bin what the realm's open has checked, when that is more than it states.
void restate_checked(const OpenPlace& at, PublicRealm& realm) {
  PublicRealm::BuiltFrom& from = realm.built_from;
  if (!at.host || from.hashed_to <= from.stored_to) return;
  const VerifiedPrefix now{from.hashed_to, from.lines_hash.digest()};
  if (store_verified_prefix(at.files, at.realm_dir, at.identity, *at.host, now)) {
    from.stored_to = now.len;
  }
}

// Whether to keep the realm in web-realm.bin: when it holds a whole number of lines and enough
// changes that the file does not hold: any for a realm never kept, else a share that grows with
// the realm, so that a restart reads only what was pushed since, and the file is written again
// seldom enough that its cost per push stays small. With `restamp`, it is written whatever it
// holds: a file kept while the record file had just been written does not say it is untouched
// since, so every start would hash all the records again until the file is written anew. The
// realm then counts as kept (a write that fails is asked for again by the next open).
bool wants_keep(const OpenPlace& at, PublicRealm& realm, bool restamp) {
  PublicRealm::BuiltFrom& from = realm.built_from;
  const std::uint64_t count = realm.changes.size();
  // web-realm.bin has no place for the changes left out as their signers sealed them: a start
  // that took the realm up from it would not say they were. Such a realm is read from the last
  // state kept before them.
  if (!at.host || count == 0 || from.read_to != from.hashed_to || from.stamp.len == kCutShort ||
      realm.left_out > 0) {
    return false;
  }
  const std::uint64_t unkept = count - std::min(count, from.kept_changes);
  if (!restamp && from.kept_changes > 0 && unkept < 64 + count / 64) return false;
  from.kept_changes = count;
  return true;
}

}  // namespace

const RealmChange& ChangeList::operator[](std::size_t i) const {
  return i < kept_count_ ? kept_->change(i) : added_[i - kept_count_];
}

void ChangeList::append(std::vector<RealmChange>&& more) {
  if (added_.empty()) {
    added_ = std::move(more);
    return;
  }
  added_.reserve(added_.size() + more.size());
  std::move(more.begin(), more.end(), std::back_inserter(added_));
}

void ChangeList::set_kept(std::shared_ptr<const KeptTables> kept) {
  kept_count_ = kept ? kept->change_count() : 0;
  kept_ = std::move(kept);
  added_.clear();
}

std::optional<std::size_t> PositionIndex::find(std::string_view id) const {
  if (!added_.empty()) {
    if (auto it = added_.find(id); it != added_.end()) return it->second;
  }
  return kept_ ? kept_->position(id) : std::nullopt;
}

std::optional<LineSpan> ContentIndex::find(std::string_view id) const {
  if (auto it = added_.find(id); it != added_.end()) return it->second;
  return kept_ ? kept_->content(id) : std::nullopt;
}

void ContentIndex::absorb(ContentIndex&& later) {
  if (added_.empty()) {
    added_ = std::move(later.added_);
    return;
  }
  for (auto& [id, span] : later.added_) added_.insert_or_assign(id, span);
}

std::size_t ContentIndex::size() const {
  return added_.size() + (kept_ ? kept_->content_count() : 0);
}

void ContentIndex::for_each(const std::function<void(std::string_view, LineSpan)>& visit) const {
  // The added entries last, so that one visitor keeping the last of an id keeps theirs.
  if (kept_) {
    for (std::size_t i = 0; i < kept_->content_count(); ++i) {
      if (!added_.contains(kept_->content_id(i)))
        visit(kept_->content_id(i), kept_->content_span(i));
    }
  }
  for (const auto& [id, span] : added_) visit(id, span);
}

LinesHasher::LinesHasher() { blake3_hasher_init(&hasher_); }

void LinesHasher::update(std::string_view bytes) {
  if (!stage_.empty()) {
    const std::size_t n = std::min(bytes.size(), kAlign - stage_.size());
    stage_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (stage_.size() < kAlign) return;
    blake3_hasher_update(&hasher_, stage_.data(), stage_.size());
    stage_.clear();
  }
  const std::size_t whole = bytes.size() / kAlign * kAlign;
  if (whole > 0) blake3_hasher_update(&hasher_, bytes.data(), whole);
  stage_.append(bytes.substr(whole));
}

crypto::Blake3Digest LinesHasher::digest() const {
  blake3_hasher copy = hasher_;
  blake3_hasher_update(&copy, stage_.data(), stage_.size());
  crypto::Blake3Digest out{};
  blake3_hasher_finalize(&copy, out.data(), out.size());
  return out;
}

std::string LinesHasher::state() const {
  std::string out(reinterpret_cast<const char*>(&hasher_), sizeof(hasher_));
  out.append(stage_);
  return out;
}

std::optional<LinesHasher> LinesHasher::from_state(std::string_view bytes) {
  if (bytes.size() < sizeof(blake3_hasher) || bytes.size() - sizeof(blake3_hasher) >= kAlign) {
    return std::nullopt;
  }
  LinesHasher out;
  std::memcpy(&out.hasher_, bytes.data(), sizeof(blake3_hasher));
  if (out.hasher_.cv_stack_len > BLAKE3_MAX_DEPTH + 1 ||
      out.hasher_.chunk.buf_len > BLAKE3_BLOCK_LEN) {
    return std::nullopt;
  }
  out.stage_.assign(bytes.substr(sizeof(blake3_hasher)));
  return out;
}

bool torn_tail(std::string_view line, std::uint64_t offset, std::uint64_t file_len) {
  return offset + line.size() >= file_len && !model::parse_segment_line(line).ok();
}

Result<std::optional<sealing::ContentRecord>> PublicRealm::content_record(
    const std::string& id) const {
  const std::optional<LineSpan> span = content_index.find(id);
  if (!span) return std::optional<sealing::ContentRecord>();
  UniqueFd fd(::open(segment_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return txq::platform::file_error(FileOp::kOpen, segment_path, errno);
  std::string bytes = TRY(txq::platform::read_exact_at(fd.get(), span->offset, span->len)
                              .context("failed to read " + segment_path.native()));
  if (!json::is_valid_utf8(bytes)) {
    return Error("stream did not contain valid UTF-8")
        .context("content record " + id + " is not valid UTF-8");
  }
  model::SegmentRecord record = TRY(model::parse_segment_line(bytes));
  using Kind = model::SegmentRecord::Kind;
  switch (record.index()) {
    case Kind::kContent:
      return std::optional<sealing::ContentRecord>(sealing::ContentRecord{
          sealing::ContentKind::Content, std::move(std::get<Kind::kContent>(record))});
    case Kind::kContentDeflate:
      return std::optional<sealing::ContentRecord>(
          sealing::ContentRecord{sealing::ContentKind::ContentDeflate,
                                 std::move(std::get<Kind::kContentDeflate>(record))});
    case Kind::kContentDelta:
      return std::optional<sealing::ContentRecord>(sealing::ContentRecord{
          sealing::ContentKind::ContentDelta, std::move(std::get<Kind::kContentDelta>(record))});
    default:
      return Error("record " + id + " is located as content but parses otherwise");
  }
}

Result<crypto::Bytes> PublicRealm::content_bytes(const sealing::ContentRecord& record,
                                                 std::uint64_t cap) const {
  return read::open_content_with_limit(
      record, keys, [this](const std::string& id) { return content_record(id); }, cap);
}

bool PublicRealm::damaged() const {
  const KeptTables* kept = changes.kept();
  return kept != nullptr && kept->damaged();
}

std::vector<ReviewRow> PublicRealm::review_rows() const {
  std::vector<ReviewRow> rows;
  rows.reserve(reviews.size());
  for (const authority::OpenedReview& review : reviews) {
    ReviewRow row;
    row.author_name = review.envelope.author.name;
    row.created_at = review.envelope.created_at;
    if (!review.plaintext) {
      row.kind = "unknown";
    } else {
      row.kind = std::string(review.plaintext->kind.tag());
      row.audit =
          authority::shared_surface_audit(*review.plaintext, review.envelope.author.verify_key,
                                          review.envelope.created_at, creator, signed_authority);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::shared_ptr<const PublicRealm>> RealmCache::open(const RootView& root,
                                                            std::string_view repo_id,
                                                            std::string_view realm_id) {
  tessal_sync::RealmIntro intro = TRY(read_realm_intro(root, repo_id, realm_id));
  if (intro.kind != model::RealmKind::Public) return std::shared_ptr<const PublicRealm>();
  const fs::path path = root.realm_segment_path(repo_id, realm_id);
  auto key = std::pair(std::string(repo_id), std::string(realm_id));
  SegmentStamp stamp;
  std::shared_ptr<PublicRealm> cached;
  std::shared_ptr<Completion> mine;
  for (;;) {
    // Taken again after each wait: what the other open made answers only for the file it saw.
    stamp = TRY(stamp_of(path));
    std::shared_ptr<Completion> other;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = entries_.find(key); it != entries_.end() && it->second.realm->damaged()) {
        damaged_kept_.insert(key);
        entries_.erase(it);
      }
      if (auto it = entries_.find(key); it != entries_.end()) {
        it->second.used = ++tick_;
        if (it->second.realm->built_from.stamp.same_contents(stamp)) return it->second.realm;
        cached = it->second.realm;
      }
      if (auto it = opening_.find(key); it != opening_.end()) {
        if (it->second.claimed_by == std::this_thread::get_id()) {
          it->second.claimed_by.reset();  // this thread's own claim: the open is ours
          mine = it->second.done;
          break;
        }
        other = it->second.done;
      } else if (Opening* running = running_open_locked()) {
        other = running->done;
      } else {
        mine = std::make_shared<Completion>();
        opening_.emplace(key, Opening{mine, std::nullopt});
        break;
      }
    }
    cached.reset();
    other->wait();
  }
  // However this open ends, the requests waiting for it go on.
  struct Finish {
    RealmCache& cache;
    std::pair<std::string, std::string> key;  // a copy: the entry below takes the other
    std::shared_ptr<Completion> done;
    ~Finish() {
      {
        std::lock_guard<std::mutex> lock(cache.mutex_);
        cache.opening_.erase(key);
      }
      done->finish();
    }
  } finish{*this, key, mine};
  if (open_hook_) open_hook_();
  return open_claimed(root, realm_id, intro, stamp, std::move(cached), std::move(key));
}

Result<std::shared_ptr<const PublicRealm>> RealmCache::open_claimed(
    const RootView& root, std::string_view realm_id, const tessal_sync::RealmIntro& intro,
    const SegmentStamp& stamp, std::shared_ptr<PublicRealm> cached,
    std::pair<std::string, std::string> key) {
  if (!intro.realm_key) return Error("public realm manifest carries no key");
  const std::string& key_b64 = *intro.realm_key;
  model::RealmKeys keys = model::RealmKeys::single(TRY(crypto::realm_key_from_b64(key_b64)));
  const fs::path path = root.realm_segment_path(key.first, key.second);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return txq::platform::file_error(FileOp::kOpen, path, errno);
  const bool extend = cached && only_grew(*cached, stamp, intro, fd.get());
  const OpenPlace at{root.files(), root.realm_dir(key.first, key.second),
                     realm_identity(key_b64, intro.created_by), host_key(root),
                     [this] { return open_threads(); }};
  OpenRunning running(*this);
  // A realm this process has not opened yet is taken up from web-realm.bin when that is believed.
  std::shared_ptr<PublicRealm> realm;
  bool rehashed = false;
  bool skip_kept = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    skip_kept = damaged_kept_.contains(key);
  }
  if (!cached && at.host && !skip_kept) {
    wait_kept(key);
    realm = load_kept_realm(at.files, at.realm_dir, *at.host, at.identity, keys, fd.get(), stamp,
                            &rehashed);
    if (realm) {
      realm->creator = intro.created_by;
      realm->segment_path = path;
      realm->built_from.key_b64 = key_b64;
    }
  }
  const bool restored = realm != nullptr;
  bool write_failed = false;
  // Only the stamped length is read: lines a push appends meanwhile wait for the next request,
  // which sees a newer stamp.
  Addition add;
  const PublicRealm::BuiltFrom* before =
      extend ? &cached->built_from : (restored ? &realm->built_from : nullptr);
  std::optional<VerifiedPrefix> stated;
  const VerifiedPrefix trust =
      TRY(read_checked(at, !cached, fd.get(), path, before, stamp.len, keys, add, stated));
  if (extend) {
    // A realm no request holds any more is extended where it stands; one still in use is copied,
    // since a realm once handed out never changes.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.realm == cached && cached.use_count() == 2) {
      entries_.erase(it);
      realm = std::move(cached);
    }
  }
  if (extend && !realm) realm = copy_records(*cached);
  if (!realm) realm = empty_realm(std::move(keys), intro, path);
  cached.reset();
  realm->name = intro.name ? *intro.name : std::string(realm_id);
  realm->built_from.stamp = stamp;
  merge(*realm, std::move(add));  // takes the records; the flags and counts stay in `add`
  // A file cut short while it was read keeps a stamp that cannot match: the next request reads
  // it again from the start.
  if (realm->built_from.read_to != stamp.len && !add.left_torn) {
    realm->built_from.stamp.len = kCutShort;
  }
  if (!extend) {
    // A realm taken up from web-realm.bin with nothing pushed since is what web-verified.bin
    // states already: the statement is not written again at every start.
    PublicRealm::BuiltFrom& from = realm->built_from;
    from.stored_to = trust.len;
    if (stated && stated->len == from.hashed_to && stated->digest == from.lines_hash.digest()) {
      from.stored_to = stated->len;
    }
  }
  restate_checked(at, *realm);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write_failed = unkept_.erase(key) > 0;
  }
  if (write_failed) realm->built_from.kept_changes = 0;
  // A realm taken up by hashing its records again is kept again once the record file is settled:
  // the next start then takes it up without the hash.
  const bool keep = wants_keep(at, *realm, restored && rehashed && stamp.settled);

  std::unique_lock<std::mutex> lock(mutex_);
  ++(extend ? counters_.extensions : (restored ? counters_.restored : counters_.builds));
  counters_.signatures_checked += add.checked;
  counters_.signatures_trusted += add.trusted;
  if (restored && rehashed) ++counters_.kept_rehashed;
  entries_.insert_or_assign(key, Entry{realm, ++tick_});
  evict_locked();
  lock.unlock();
  if (keep)
    keep_later(KeepJob{std::move(key), realm, &at.files, at.realm_dir, at.identity, at.host,
                       answer_sent, std::move(add.spent)});
  return std::shared_ptr<const PublicRealm>(std::move(realm));
}

RealmCache::~RealmCache() {
  {
    std::lock_guard<std::mutex> lock(keep_mutex_);
    keep_stop_ = true;
  }
  keep_cv_.notify_all();
  keeper_.join();
}

void RealmCache::start_keeper() {
  std::lock_guard<std::mutex> lock(keep_mutex_);
  if (!keeper_started_) keeper_started_ = keeper_.start([this] { keep_loop(); });
}

void RealmCache::keep_later(KeepJob job) {
  {
    std::lock_guard<std::mutex> lock(keep_mutex_);
    if (!keeper_started_) keeper_started_ = keeper_.start([this] { keep_loop(); });
    if (keeper_started_) {
      auto queued = std::find_if(keeps_.begin(), keeps_.end(),
                                 [&](const KeepJob& k) { return k.key == job.key; });
      if (queued != keeps_.end()) {
        *queued = std::move(job);
      } else {
        keeps_.push_back(std::move(job));
      }
    }
  }
  if (job.realm) {
    keep_now(job);  // no thread for it: written before the answer, as it is asked
  } else {
    keep_cv_.notify_all();
  }
}

void RealmCache::keep_now(KeepJob& job) {
  const bool kept =
      store_kept_realm(*job.files, job.realm_dir, *job.host, job.identity, *job.realm);
  job.realm.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  if (kept) {
    ++counters_.kept_writes;
    damaged_kept_.erase(job.key);
    unkept_.erase(job.key);
  } else {
    unkept_.insert(job.key);
  }
}

void RealmCache::keep_loop() {
  std::unique_lock<std::mutex> lock(keep_mutex_);
  for (;;) {
    keep_cv_.wait(lock, [&] { return keep_stop_ || !keeps_.empty(); });
    if (keeps_.empty()) return;  // stopping, with every write made
    KeepJob job = std::move(keeps_.front());
    keeps_.pop_front();
    keeping_ = job.key;
    keeping_after_ = job.after;
    lock.unlock();
    if (job.after) job.after->wait();
    keep_now(job);
    job.spent.reset();
    lock.lock();
    keeping_.reset();
    keeping_after_.reset();
    keep_done_.notify_all();
  }
}

void RealmCache::wait_kept(const RealmKey& key) {
  // A write that waits for the answer this thread is making is not waited for: the open reads
  // the records itself instead.
  auto waits_for_me = [](const std::shared_ptr<Completion>& after) {
    return after != nullptr && after == answer_sent;
  };
  std::unique_lock<std::mutex> lock(keep_mutex_);
  keep_done_.wait(lock, [&] {
    if (keeping_ == key && !waits_for_me(keeping_after_)) return false;
    return std::none_of(keeps_.begin(), keeps_.end(),
                        [&](const KeepJob& k) { return k.key == key && !waits_for_me(k.after); });
  });
}

void RealmCache::settle_kept() {
  std::unique_lock<std::mutex> lock(keep_mutex_);
  keep_done_.wait(lock, [&] { return keeps_.empty() && !keeping_; });
}

RealmCache::AnswerMark::AnswerMark(std::shared_ptr<Completion> sent) {
  answer_sent = std::move(sent);
}

RealmCache::AnswerMark::~AnswerMark() { answer_sent.reset(); }

std::size_t RealmCache::open_threads() const {
  const std::size_t cores = txq::platform::usable_cores();
  const std::size_t pages = pages_.load(std::memory_order_relaxed);
  const std::size_t opens = opens_running_.load(std::memory_order_relaxed);
  return pages > opens && cores > 2 ? cores - 1 : cores;
}

const HostKey* RealmCache::host_key(const RootView& root) {
  std::lock_guard<std::mutex> lock(key_mutex_);
  if (!host_key_) host_key_ = load_or_make_host_key(root.files(), root.root());
  return *host_key_ ? &**host_key_ : nullptr;
}

std::shared_ptr<Completion> RealmCache::busy(const RootView& root, std::string_view repo_id,
                                             std::string_view realm_id) {
  auto intro = read_realm_intro(root, repo_id, realm_id);
  if (!intro.ok() || intro->kind != model::RealmKind::Public) return nullptr;
  auto stamp = stamp_of(root.realm_segment_path(repo_id, realm_id));
  if (!stamp.ok()) return nullptr;
  auto key = std::pair(std::string(repo_id), std::string(realm_id));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end() &&
                                      it->second.realm->built_from.stamp.same_contents(*stamp) &&
                                      !it->second.realm->damaged()) {
      return nullptr;
    }
    if (auto it = opening_.find(key); it != opening_.end()) {
      if (it->second.claimed_by == std::this_thread::get_id()) return nullptr;
      return it->second.done;
    }
    if (Opening* running = running_open_locked()) return running->done;
    opening_.emplace(key, Opening{std::make_shared<Completion>(), std::this_thread::get_id()});
  }
  if (claim_hook_) claim_hook_();
  return nullptr;
}

void RealmCache::release_claim(std::string_view repo_id, std::string_view realm_id) {
  std::shared_ptr<Completion> unused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = opening_.find(std::pair(std::string(repo_id), std::string(realm_id)));
    if (it == opening_.end() || it->second.claimed_by != std::this_thread::get_id()) return;
    unused = std::move(it->second.done);
    opening_.erase(it);
  }
  unused->finish();
}

RealmCache::Opening* RealmCache::running_open_locked() {
  if (opening_.size() < kConcurrentOpens) return nullptr;
  // Never one this thread claimed: it would wait for itself.
  for (auto& [key, opening] : opening_) {
    if (opening.claimed_by != std::this_thread::get_id()) return &opening;
  }
  return nullptr;
}

void RealmCache::evict_locked() {
  auto weight = [](const PublicRealm& r) {
    return r.changes.size() + r.reviews.size() + r.content_index.size();
  };
  std::uint64_t held = 0;
  for (const auto& [key, entry] : entries_) held += weight(*entry.realm);
  while (held > budget_ && entries_.size() > 1) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    held -= weight(*oldest->second.realm);
    entries_.erase(oldest);
    ++counters_.evictions;
  }
}

RealmCache::Counters RealmCache::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

}  // namespace tessal_server::web
