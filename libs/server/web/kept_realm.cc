/*
 * Writes a realm already built from its records to one sealed file, and brings it back without
 * opening its changes again. Storing lays the realm out as fields and offset tables, seals the
 * body block by block and renames the file into place. Loading verifies the trailer's seal,
 * confirms that the record file still begins with the bytes the body was made from, and attaches
 * the tables to a fresh PublicRealm. Blocks are checked and changes parsed only when a read first
 * reaches them, so a bad block can surface after loading has succeeded; lookups then consult the
 * body's damaged flag.
 */
#include "server/web/kept_realm.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/binary_fields.h"
#include "core/json/json.h"
#include "core/read/open.h"
#include "platform/files.h"
#include "platform/helper_thread.h"

namespace tessal_server::web {

namespace authority = tessal_core::authority;
namespace bin = tessal_core::binary;
namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
namespace read = tessal_core::read;

namespace {

// A change as it is kept: what the pages show of it.
struct KeptChange {
  std::string id;
  model::Author author;
  model::ChangePlaintext plaintext;
};
TXQ_JSON_STRUCT(KeptChange, "KeptChange", TXQ_REQ(id), TXQ_REQ(author), TXQ_REQ(plaintext));

// A file at the heads as it is kept.
struct KeptFile {
  std::string path;
  std::string content_id;
  std::string plaintext_blake3;
  std::uint64_t byte_len = 0;
  bool executable = false;
  std::string change_id;
};
TXQ_JSON_STRUCT(KeptFile, "KeptFile", TXQ_REQ(path), TXQ_REQ(content_id), TXQ_REQ(plaintext_blake3),
                TXQ_REQ(byte_len), TXQ_REQ(executable), TXQ_REQ(change_id));

// The heads and the files at them.
struct KeptTip {
  std::vector<std::string> heads;
  std::vector<KeptFile> files;
};
TXQ_JSON_STRUCT(KeptTip, "KeptTip", TXQ_REQ(heads), TXQ_REQ(files));

constexpr std::string_view kKeptMagic{"txqwebr1", 8};
// The body is sealed in blocks of this size, each checked the first time a read reaches it.
constexpr std::size_t kSealBlock = std::size_t{64} << 10;
// The two purposes differ so that a block's seal can never pass for the seal of the whole file.
constexpr std::string_view kBlockPurpose = "web-realm.bin block";
constexpr std::string_view kWholePurpose = "web-realm.bin";
// The trailer: the block count and the seal over the body's length and the blocks' seals.
constexpr std::size_t kTrailer = 8 + crypto::kBlake3Length;
// A change time this much older than the stamp settles the file (see SegmentStamp::settled).
constexpr std::uint64_t kU64Mask = ~std::uint64_t{0};

std::string_view digest_view(const crypto::Blake3Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Appends the body's fields, each u64 little-endian, byte strings padded to 8.
class KeptWriter {
 public:
  void u64(std::uint64_t v) {
    char b[8];
    bin::store_le64(b, v);
    out_.append(b, 8);
  }
  // Low half first, as KeptReader::u128 takes them.
  void u128(unsigned __int128 v) {
    u64(static_cast<std::uint64_t>(v & kU64Mask));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  void bytes(std::string_view b) {
    u64(b.size());
    out_.append(b);
    pad();
  }
  // A table of strings: count, count + 1 offsets into the blob, the blob.
  template <typename Get>
  void strings(std::size_t count, Get get) {
    // For "ab", "" and "cde" this writes the count 3, the offsets 0, 2, 2, 5 and the blob "abcde"
    // with three zero bytes after it. The extra last offset gives the blob's length and lets
    // string i be read as offsets i to i + 1 with no special case for the last. get runs twice for
    // each index and must give the same string both times.
    u64(count);
    std::uint64_t at = 0;
    u64(at);
    for (std::size_t i = 0; i < count; ++i) u64(at += get(i).size());
    for (std::size_t i = 0; i < count; ++i) out_.append(get(i));
    pad();
  }
  void u32s(const std::vector<std::uint32_t>& v) {
    u64(v.size());
    for (std::uint32_t x : v) {
      char b[4];
      bin::store_le32(b, x);
      out_.append(b, 4);
    }
    pad();
  }
  std::string& out() { return out_; }

 private:
  // Rounds the whole output up to a multiple of 8, so 13 bytes become 16 and 16 stay 16. The
  // reader rounds each field's length instead; the two agree only because every field starts at a
  // multiple of 8. A field appended straight to out() must therefore have a length divisible by 8,
  // as the magic and the digests do.
  void pad() { out_.resize((out_.size() + 7) / 8 * 8, '\0'); }
  std::string out_;
};

// Reads the body back: every read is held to its end, and the fields it takes are checked against
// their blocks' seals; the tables are only located (their blocks are checked as they are read).
class KeptReader {
 public:
  explicit KeptReader(const SealedBody& body) : body_(body) {}
  bool u64(std::uint64_t& v) {
    // at_ never passes the body's end, so the subtraction cannot wrap.
    if (body_.size() - at_ < 8 || !body_.check(at_, 8)) return false;
    v = bin::load_le64(body_.data() + at_);
    at_ += 8;
    return true;
  }
  bool u128(unsigned __int128& v) {
    std::uint64_t lo = 0, hi = 0;
    if (!u64(lo) || !u64(hi)) return false;
    v = (static_cast<unsigned __int128>(hi) << 64) | lo;
    return true;
  }
  // Passes over n bytes (padded to 8), returning where they start.
  bool skip(std::uint64_t n, std::uint64_t& start) {
    // Refusing a length beyond the body first keeps the rounding below from overflowing. The bytes
    // passed over are not checked against their seals here.
    if (n > body_.size()) return false;
    const std::uint64_t padded = (n + 7) / 8 * 8;
    if (body_.size() - at_ < padded) return false;
    start = at_;
    at_ += padded;
    return true;
  }
  bool raw(std::size_t n, std::string_view& out) {
    std::uint64_t start = 0;
    if (!skip(n, start) || !body_.check(start, n)) return false;
    out = std::string_view(body_.data() + start, n);
    return true;
  }
  bool bytes(std::string_view& out) {
    std::uint64_t n = 0;
    return u64(n) && raw(static_cast<std::size_t>(n), out);
  }
  bool strings(KeptTables::Strings& out) {
    std::uint64_t count = 0;
    // Each string needs an 8-byte offset, so a larger count cannot be real; the bound also keeps
    // (count + 1) * 8 from overflowing.
    if (!u64(count) || count > body_.size() / 8) return false;
    out.body = &body_;
    out.count = count;
    if (!skip((count + 1) * 8, out.offsets)) return false;
    // The blob's length is the last offset.
    if (!body_.check(out.offsets + count * 8, 8)) return false;
    out.blob_len = bin::load_le64(body_.data() + out.offsets + count * 8);
    // Of the offsets only the last has been checked so far. Strings::at checks the others, and the
    // order they stand in, when it uses them.
    return skip(out.blob_len, out.blob);
  }
  bool u32s(std::uint64_t& start, std::uint64_t& count) {
    // The bound on the count comes before the multiplication so that count * 4 cannot overflow.
    return u64(count) && count <= body_.size() / 4 && skip(count * 4, start);
  }
  bool at_end() const { return at_ == body_.size(); }

 private:
  const SealedBody& body_;
  std::uint64_t at_ = 0;
};

// The seals of the body's blocks, worked out on every core.
std::string block_seals(const HostKey& key, std::string_view body) {
  // Rounds up: a body of 100000 bytes has (100000 + 65535) / 65536 = 2 blocks, the second holding
  // 34464 bytes. An empty body has none.
  const std::size_t blocks = (body.size() + kSealBlock - 1) / kSealBlock;
  std::string seals(blocks * crypto::kBlake3Length, '\0');
  txq::platform::for_each_shared_every_core(blocks, [&](std::size_t b) {
    char index[8];
    bin::store_le64(index, b);
    // The block's number is sealed in front of its bytes, so a block moved to another place in the
    // body no longer matches. SealedBody::check must build the same input.
    const crypto::Blake3Digest d = key.seal(kBlockPurpose, std::string_view(index, 8),
                                            body.substr(b * kSealBlock, kSealBlock));
    // Each block writes its own 32 bytes of a string sized beforehand, so the threads need no
    // lock.
    std::memcpy(seals.data() + b * crypto::kBlake3Length, d.data(), d.size());
  });
  return seals;
}

// What seals the whole: the body's length and its blocks' seals.
crypto::Blake3Digest whole_seal(const HostKey& key, std::uint64_t body_len,
                                std::string_view seals) {
  std::string text(8, '\0');
  bin::store_le64(text.data(), body_len);
  text.append(seals);
  return key.seal(kWholePurpose, text);
}

// The body of the file and its blocks' seals, or none when the file's whole seal (over the body's
// length and the blocks' seals) is not this host's.
std::optional<std::pair<std::string_view, std::string_view>> sealed_parts(const HostKey& key,
                                                                          std::string_view file) {
  // The file is body, block seals, block count, whole seal. With a body of 100000 bytes that is
  // 100000 + 64 + 8 + 32 = 100104 bytes, and the body's length is found by taking the other parts
  // off the end. The views returned point into `file`, which must outlive them.
  if (file.size() < kTrailer) return std::nullopt;
  const std::uint64_t blocks = bin::load_le64(file.data() + file.size() - kTrailer);
  // Bounds the count before it is multiplied, since it has not been verified yet.
  if (blocks > file.size() / crypto::kBlake3Length) return std::nullopt;
  const std::uint64_t seals_len = blocks * crypto::kBlake3Length;
  if (file.size() - kTrailer < seals_len) return std::nullopt;
  const std::uint64_t body_len = file.size() - kTrailer - seals_len;
  // The count must be exactly what the body's length calls for. SealedBody::check relies on this:
  // each byte of the body then has a seal and a state entry at its block's number.
  if (blocks != (body_len + kSealBlock - 1) / kSealBlock) return std::nullopt;
  const std::string_view seals = file.substr(body_len, seals_len);
  if (digest_view(whole_seal(key, body_len, seals)) != file.substr(file.size() - 32)) {
    return std::nullopt;
  }
  return std::pair(file.substr(0, body_len), seals);
}

// The contents in ascending id order, a later line's place over an earlier one's.
std::vector<std::pair<std::string_view, LineSpan>> sorted_contents(const ContentIndex& index) {
  std::vector<std::pair<std::string_view, LineSpan>> out;
  out.reserve(index.size());
  index.for_each([&](std::string_view id, LineSpan span) { out.emplace_back(id, span); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

// The change indexes ordered by id, one per id: the later of an id given twice.
std::vector<std::uint32_t> sorted_positions(const PublicRealm& realm) {
  std::vector<std::uint32_t> order(realm.changes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  auto id = [&](std::uint32_t i) -> std::string_view { return realm.changes[i].id; };
  // The sort is stable, so equal ids stay in index order and the loop below can let the later one
  // win. Ids b, a, b at 0, 1, 2 sort to 1, 0, 2 and come out as 1, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return id(a) < id(b); });
  std::vector<std::uint32_t> out;
  out.reserve(order.size());
  for (std::uint32_t i : order) {
    if (!out.empty() && id(out.back()) == id(i)) {
      out.back() = i;
    } else {
      out.push_back(i);
    }
  }
  return out;
}

// The kept form of change `i`: copied as it stands when it was kept already.
Result<std::string> change_text(const PublicRealm& realm, std::size_t i) {
  // Copying the kept text saves parsing the change and writing it out again; only changes past the
  // kept ones are serialized.
  if (const KeptTables* kept = realm.changes.kept(); kept && i < kept->change_count()) {
    return std::string(kept->change_text(i));
  }
  const RealmChange& c = realm.changes[i];
  return json::to_compact(KeptChange{c.id, c.author, c.plaintext});
}

Result<std::string> tip_text(const PublicRealm& realm) {
  KeptTip tip;
  tip.heads = realm.heads;
  tip.files.reserve(realm.files.size());
  for (const auto& [path, f] : realm.files) {
    tip.files.push_back(
        KeptFile{path, f.content_id, f.plaintext_blake3, f.byte_len, f.executable, f.change_id});
  }
  return json::to_compact(tip);
}

// The order of the fields here is the file's format: read_made_from takes them up to the tip, and
// load_kept_realm the tables after it. A change to one side needs the same change to the other,
// and a new magic so that files in the old layout are turned away.
Result<std::string> kept_body(const PublicRealm& realm, const crypto::Blake3Digest& identity) {
  const PublicRealm::BuiltFrom& from = realm.built_from;
  KeptWriter w;
  w.out().append(kKeptMagic);
  // The hasher's state is stored further down, so a build whose blake3_hasher has another size
  // must not take this file.
  w.u64(sizeof(blake3_hasher));
  w.out().append(digest_view(identity));
  w.u64(from.hashed_to);
  w.out().append(digest_view(from.lines_hash.digest()));
  const SegmentStamp& s = from.stamp;
  w.u64(static_cast<std::uint64_t>(s.dev));
  w.u64(static_cast<std::uint64_t>(s.ino));
  w.u64(s.len);
  w.u128(s.mtime_nanos);
  w.u128(s.ctime_nanos);
  w.u64(s.settled ? 1 : 0);
  w.u64(realm.appendable ? 1 : 0);
  w.bytes(from.lines_hash.state());
  w.bytes(from.tail);
  w.bytes(TRY(tip_text(realm)));
  // Written on every core: at the first open of a large realm, this is the host's work after the
  // signature checks.
  std::vector<std::string> texts(realm.changes.size());
  // One char for each change rather than vector<bool>, whose packed bits would make threads that
  // set neighbouring entries race.
  std::vector<char> failed(texts.size(), 0);
  txq::platform::for_each_shared_every_core(texts.size(), [&](std::size_t i) {
    auto text = change_text(realm, i);
    if (text.ok()) {
      texts[i] = std::move(*text);
    } else {
      failed[i] = 1;
    }
  });
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
    return Error("a change could not be written to " + std::string(kKeptRealmFile));
  }
  // Ids and texts go out in the same order, so one index names a change in both tables and in the
  // positions that follow. The explicit return type hands out a view where the lambda would
  // otherwise copy the string.
  w.strings(texts.size(), [&](std::size_t i) -> std::string_view { return realm.changes[i].id; });
  w.strings(texts.size(), [&](std::size_t i) -> std::string_view { return texts[i]; });
  w.u32s(sorted_positions(realm));
  const auto contents = sorted_contents(realm.content_index);
  w.strings(contents.size(), [&](std::size_t i) { return contents[i].first; });
  // One pair of 8-byte numbers for each id, in the order of the id table just written, so that
  // content_span finds pair i at i * 16.
  for (const auto& [id, span] : contents) {
    w.u64(span.offset);
    w.u64(span.len);
  }
  // Only the envelopes are kept. The plaintexts are opened again with the realm's keys in
  // open_reviews.
  std::vector<std::string> reviews(realm.reviews.size());
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    reviews[i] = TRY(json::to_compact(realm.reviews[i].envelope));
  }
  w.strings(reviews.size(), [&](std::size_t i) -> std::string_view { return reviews[i]; });
  return std::move(w.out());
}

// Whether the record file open as `fd` begins with `len` bytes that hash to `digest`; the hasher
// that took them when they do.
std::optional<LinesHasher> prefix_hash(int fd, std::uint64_t len,
                                       const crypto::Blake3Digest& digest) {
  LinesHasher hasher;
  std::string buf(std::size_t{4} << 20, '\0');
  for (std::uint64_t at = 0; at < len;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - at));
    // pread leaves the descriptor's own position alone. A read may return less than asked for, so
    // `at` moves on by what came; zero means the file ends before `len`, and the prefix cannot
    // match.
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  // The hasher itself is returned, not just a yes, so that hashing can go on from byte `len`
  // without reading the prefix again.
  if (hasher.digest() != digest) return std::nullopt;
  return hasher;
}

// What the body says the realm was made from.
struct MadeFrom {
  std::uint64_t covered = 0;
  crypto::Blake3Digest digest{};
  SegmentStamp stamp;
  bool appendable = false;
  std::string_view hasher_state;
  std::string_view tail;
  std::string_view tip;
};

// Takes the fields in the order kept_body writes them and stops at the first that is damaged or
// does not fit. The hasher state, tail and tip stay views into the body, so `m` must not outlive
// it.
bool read_made_from(KeptReader& r, const crypto::Blake3Digest& identity, MadeFrom& m) {
  std::string_view magic, ident, digest;
  std::uint64_t hasher_size = 0, dev = 0, ino = 0, settled = 0, appendable = 0;
  if (!r.raw(kKeptMagic.size(), magic) || magic != kKeptMagic || !r.u64(hasher_size) ||
      hasher_size != sizeof(blake3_hasher) || !r.raw(crypto::kBlake3Length, ident) ||
      ident != digest_view(identity) || !r.u64(m.covered) ||
      !r.raw(crypto::kBlake3Length, digest) || !r.u64(dev) || !r.u64(ino) || !r.u64(m.stamp.len) ||
      !r.u128(m.stamp.mtime_nanos) || !r.u128(m.stamp.ctime_nanos) || !r.u64(settled) ||
      !r.u64(appendable) || !r.bytes(m.hasher_state) || !r.bytes(m.tail) || !r.bytes(m.tip)) {
    return false;
  }
  std::memcpy(m.digest.data(), digest.data(), m.digest.size());
  m.stamp.dev = static_cast<dev_t>(dev);
  m.stamp.ino = static_cast<ino_t>(ino);
  m.stamp.settled = settled == 1;
  m.appendable = appendable == 1;
  return true;
}

// Whether the record file is untouched since it was hashed as `then` says (see the header).
bool untouched(const SegmentStamp& then, const SegmentStamp& now) {
  // A stamp that was not settled never matches, even when every other field is equal; the caller
  // then hashes the prefix instead.
  return then.settled && then.dev == now.dev && then.ino == now.ino && then.len == now.len &&
         then.mtime_nanos == now.mtime_nanos && then.ctime_nanos == now.ctime_nanos;
}

// The review records as kept, opened again.
std::optional<std::vector<authority::OpenedReview>> open_reviews(const KeptTables::Strings& kept,
                                                                 const model::RealmKeys& keys) {
  std::vector<authority::OpenedReview> out;
  out.reserve(static_cast<std::size_t>(kept.count));
  for (std::uint64_t i = 0; i < kept.count; ++i) {
    // A damaged entry reads as an empty string, which is not valid JSON, so it ends the load here.
    auto envelope = json::from_str<model::ReviewEnvelope>(kept.at(i));
    if (!envelope.ok()) return std::nullopt;
    auto opened = read::open_review(*envelope, keys);
    // A review that does not open with these keys is kept without its plaintext; it does not fail
    // the load.
    std::optional<model::ReviewPlaintext> plaintext;
    if (opened.ok()) plaintext = std::move(*opened);
    out.push_back(authority::OpenedReview{std::move(*envelope), std::move(plaintext)});
  }
  return out;
}

// The realm is changed only once the whole text has parsed. Of two entries with the same path, the
// later stands.
bool take_tip(std::string_view text, PublicRealm& realm) {
  auto tip = json::from_str<KeptTip>(text);
  if (!tip.ok()) return false;
  realm.heads = std::move(tip->heads);
  for (KeptFile& f : tip->files) {
    realm.files.insert_or_assign(
        std::move(f.path), read::FoldedFile{std::move(f.content_id), std::move(f.plaintext_blake3),
                                            f.byte_len, f.executable, std::move(f.change_id)});
  }
  return true;
}

}  // namespace

SealedBody::SealedBody(std::shared_ptr<const FileView> view, std::string_view body,
                       std::string_view seals, const HostKey& key)
    : view_(std::move(view)),
      body_(body),
      seals_(seals),
      key_(key),
      state_(new std::atomic<std::uint8_t>[seals.size() / crypto::kBlake3Length]()) {}

// A block's state is 0 until it is checked, then 1 when its seal matches or 2 when it does not.
// Readers may race to check the same block, which costs only repeated work, as both reach the same
// answer. A failure also sets damaged_ for the whole body, which is how callers that get only an
// empty string or a zero learn of it.
bool SealedBody::check(std::uint64_t at, std::uint64_t n) const {
  if (at > body_.size() || body_.size() - at < n) {
    damaged_.store(true, std::memory_order_relaxed);
    return false;
  }
  // Without this, at + n - 1 below would wrap for an empty range at 0.
  if (n == 0) return true;
  // Covers both ends of the range: 10 bytes at 65530 end at 65539 and so need blocks 0 and 1.
  for (std::uint64_t b = at / kSealBlock; b <= (at + n - 1) / kSealBlock; ++b) {
    std::uint8_t known = state_[b].load(std::memory_order_acquire);
    if (known == 0) {
      char index[8];
      bin::store_le64(index, b);
      const crypto::Blake3Digest d =
          key_.seal(kBlockPurpose, std::string_view(index, 8),
                    body_.substr(static_cast<std::size_t>(b * kSealBlock), kSealBlock));
      known =
          digest_view(d) == seals_.substr(b * crypto::kBlake3Length, crypto::kBlake3Length) ? 1 : 2;
      state_[b].store(known, std::memory_order_release);
    }
    if (known != 1) {
      damaged_.store(true, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

std::string_view KeptTables::Strings::at(std::uint64_t i) const {
  // The 16 bytes are this string's offset and the next one's, which the extra last offset provides
  // even for i = count - 1. The offsets are then held to the blob before any of its bytes are
  // read.
  if (i >= count || !body->check(offsets + i * 8, 16)) return {};
  const std::uint64_t from = bin::load_le64(body->data() + offsets + i * 8);
  const std::uint64_t to = bin::load_le64(body->data() + offsets + (i + 1) * 8);
  if (from > to || to > blob_len || !body->check(blob + from, to - from)) return {};
  return {body->data() + blob + from, static_cast<std::size_t>(to - from)};
}

// The Strings carry plain pointers to the body, so body_ has to share ownership of that same body
// for as long as the tables live. The slots for opened changes come in chunks, of which only the
// array of pointers is made here, all null; the + 1 covers a last chunk that is not full.
KeptTables::KeptTables(std::shared_ptr<const SealedBody> body, Strings change_ids, Strings changes,
                       std::uint64_t positions, std::uint64_t position_count, Strings content_ids,
                       std::uint64_t spans)
    : body_(std::move(body)),
      change_ids_(change_ids),
      changes_(changes),
      positions_(positions),
      position_count_(position_count),
      content_ids_(content_ids),
      spans_(spans),
      opened_(std::make_unique<std::atomic<std::atomic<RealmChange*>*>[]>(
          static_cast<std::size_t>(changes.count / kOpenedChunk) + 1)) {}

// Frees the opened changes, so references given out by change() end with the tables.
KeptTables::~KeptTables() {
  for (std::uint64_t c = 0; c <= changes_.count / kOpenedChunk; ++c) {
    std::atomic<RealmChange*>* chunk = opened_[c].load();
    if (chunk == nullptr) continue;
    for (std::size_t i = 0; i < kOpenedChunk; ++i) delete chunk[i].load();
    delete[] chunk;
  }
}

// Makes the chunk on first use without a lock. `i` must be below the number of changes, as it is
// not checked against the array.
std::atomic<RealmChange*>& KeptTables::opened_slot(std::size_t i) const {
  std::atomic<std::atomic<RealmChange*>*>& at = opened_[i / kOpenedChunk];
  std::atomic<RealmChange*>* chunk = at.load(std::memory_order_acquire);
  if (chunk == nullptr) {
    auto* made = new std::atomic<RealmChange*>[kOpenedChunk]();
    if (at.compare_exchange_strong(chunk, made, std::memory_order_acq_rel)) {
      chunk = made;
    } else {
      delete[] made;  // another reader made it first: `chunk` holds theirs
    }
  }
  return chunk[i % kOpenedChunk];
}

// A failed check gives 0, which is also a valid value, so callers must look at damaged() before
// they trust the result.
std::uint64_t KeptTables::load(std::uint64_t at, std::size_t width) const {
  if (!body_->check(at, width)) return 0;
  return width == 4 ? bin::load_le32(body_->data() + at) : bin::load_le64(body_->data() + at);
}

// Parses the change once and keeps it. A filled slot is never replaced, so the reference stays
// good for the life of the tables and may be read from several threads.
const RealmChange& KeptTables::change(std::size_t i) const {
  std::atomic<RealmChange*>& slot = opened_slot(i);
  if (RealmChange* done = slot.load(std::memory_order_acquire)) return *done;
  auto kept = json::from_str<KeptChange>(changes_.at(i));
  auto* made = new RealmChange;
  if (kept.ok()) {
    *made = RealmChange{std::move(kept->id), std::move(kept->author), std::move(kept->plaintext)};
  } else {
    // The file was sealed by this host, so only a fault of this build gets here: the change is
    // shown as unreadable rather than taking the host down.
    std::fprintf(stderr, "txq-web: a kept change of %s does not read back: %s\n",
                 std::string(change_ids_.at(i)).c_str(), kept.error().message().c_str());
    made->id = std::string(change_ids_.at(i));
    made->plaintext.message = "(this change could not be read back)";
  }
  RealmChange* expected = nullptr;
  // Two readers may parse the same change at once. The first to fill the slot wins; the other
  // deletes its copy and returns the winner's, which the failed exchange left in `expected`.
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    delete made;
    return *expected;
  }
  return *made;
}

// Binary search through the positions, which are ordered by id while the changes keep their own
// order. With ids c, a, b the positions are 1, 2, 0; looking for "b" probes the middle entry,
// reads index 2 and finds it there.
std::optional<std::size_t> KeptTables::position(std::string_view id) const {
  std::uint64_t lo = 0, hi = position_count_;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const std::uint64_t index = load(positions_ + mid * 4, 4);
    // The index comes from the file, so it is held to the table before use. The damage check is
    // needed as well, because a failed load gives 0, which would pass for the first change.
    if (index >= change_ids_.count || body_->damaged()) return std::nullopt;
    const std::string_view at = change_ids_.at(index);
    if (at == id) return static_cast<std::size_t>(index);
    if (at < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

LineSpan KeptTables::content_span(std::size_t i) const {
  // Content 3, for example, has its offset at spans_ + 48 and its length at spans_ + 56.
  return LineSpan{load(spans_ + i * 16, 8), load(spans_ + i * 16 + 8, 8)};
}

std::optional<LineSpan> KeptTables::content(std::string_view id) const {
  std::uint64_t lo = 0, hi = content_ids_.count;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    const std::string_view at = content_ids_.at(mid);
    // Damage gives an empty id, which would sort before the one sought and steer the search
    // wrongly, so the search stops first.
    if (body_->damaged()) return std::nullopt;
    if (at == id) return content_span(static_cast<std::size_t>(mid));
    if (at < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

bool store_kept_realm(const RootFiles& files, const fs::path& realm_dir, const HostKey& key,
                      const crypto::Blake3Digest& identity, const PublicRealm& realm) {
  auto body = kept_body(realm, identity);
  if (!body.ok()) return false;
  std::string bytes = std::move(*body);
  const std::string seals = block_seals(key, bytes);
  // The body's length is taken before the seals are appended, since the whole seal covers the
  // body's length and not the file's.
  const std::uint64_t body_len = bytes.size();
  bytes.append(seals);
  std::string blocks(8, '\0');
  bin::store_le64(blocks.data(), seals.size() / crypto::kBlake3Length);
  bytes.append(blocks);
  bytes.append(digest_view(whole_seal(key, body_len, seals)));
  const fs::path path = realm_dir / kKeptRealmFile;
  auto tmp = txq::platform::temp_sibling(path);
  if (!tmp.ok()) return false;
  // The file is written under a temporary name and then renamed, so a reader opens either the
  // former file or the complete new one. A failure of either step removes the temporary file.
  if (!files.write(*tmp, bytes, WriteOptions{0600, true, false, true}).ok() ||
      !files.rename(*tmp, path).ok()) {
    (void)files.remove(*tmp);
    return false;
  }
  // False from here means that the directory could not be flushed; the new file already stands
  // under its name.
  return files.sync_dir(realm_dir).ok();
}

// A null result means that the kept file cannot be used and the realm has to be built from its
// records. `rehashed` is set when the prefix had to be read again, whether or not it matched.
std::shared_ptr<PublicRealm> load_kept_realm(const RootFiles& files, const fs::path& realm_dir,
                                             const HostKey& key,
                                             const crypto::Blake3Digest& identity,
                                             model::RealmKeys keys, int fd, const SegmentStamp& now,
                                             bool* rehashed) {
  auto view = files.view(realm_dir / kKeptRealmFile, 0);
  if (!view.ok() || !*view) return nullptr;
  auto parts = sealed_parts(key, (*view)->bytes());
  if (!parts) return nullptr;
  auto body = std::make_shared<const SealedBody>(*view, parts->first, parts->second, key);
  KeptReader r(*body);
  MadeFrom made;
  // A record file shorter than what the body covers cannot begin with those bytes, so it is turned
  // away before any hashing.
  if (!read_made_from(r, identity, made) || made.covered > now.len) return nullptr;
  KeptTables::Strings ids, changes, contents, reviews;
  std::uint64_t positions = 0, position_count = 0, spans = 0;
  // These reads must follow the order in kept_body. Positions may be fewer than ids, since an id
  // given twice has one position, but never more; at_end refuses a body with anything left over.
  if (!r.strings(ids) || !r.strings(changes) || ids.count != changes.count ||
      !r.u32s(positions, position_count) || position_count > ids.count || !r.strings(contents) ||
      !r.skip(contents.count * 16, spans) || !r.strings(reviews) || !r.at_end()) {
    return nullptr;
  }
  std::optional<LinesHasher> hasher;
  // With the stamp unchanged, the stored hasher state is taken up and no record bytes are read.
  // Its digest must still equal the stored one. Otherwise the covered prefix is hashed from the
  // file.
  if (untouched(made.stamp, now)) {
    hasher = LinesHasher::from_state(made.hasher_state);
    if (hasher && hasher->digest() != made.digest) hasher.reset();
  } else {
    hasher = prefix_hash(fd, made.covered, made.digest);
    if (rehashed) *rehashed = true;
  }
  if (!hasher) return nullptr;
  auto realm = std::make_shared<PublicRealm>(std::move(keys));
  // The keys were moved into the realm just above, so they are read from there.
  auto opened_reviews = open_reviews(reviews, realm->keys);
  if (!opened_reviews || !take_tip(made.tip, *realm)) return nullptr;
  realm->reviews = std::move(*opened_reviews);
  // The tables take over the body here. `made` still holds views into it, which stay good because
  // `tables` lives to the end of the function; the tail is copied below for the same reason.
  auto tables = std::make_shared<const KeptTables>(std::move(body), ids, changes, positions,
                                                   position_count, contents, spans);
  realm->changes.set_kept(tables);
  realm->positions.set_kept(tables);
  realm->content_index.set_kept(tables);
  realm->appendable = made.appendable;
  PublicRealm::BuiltFrom& from = realm->built_from;
  // The realm takes the stamp of the file as it is now, while read_to and hashed_to stay at the
  // length the kept file covers. Had the file grown from 1000 to 1200 bytes, both would stand at
  // 1000, matching the hasher, with the last 200 bytes not yet taken in.
  from.stamp = now;
  from.read_to = made.covered;
  from.tail = std::string(made.tail);
  from.lines_hash = std::move(*hasher);
  from.hashed_to = made.covered;
  from.kept_changes = changes.count;
  return realm;
}

}  // namespace tessal_server::web
