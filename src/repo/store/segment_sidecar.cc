#include "repo/store/segment_sidecar.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/binary_fields.h"
#include "core/table/builder.h"
#include "core/table/format.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/huge_pages.h"
#include "repo/store/helper_thread.h"
#include "repo/store/table_checks.h"

namespace txq::repo::segment_sidecar {

using tessal_core::binary::load_le32;
using tessal_core::binary::load_le64;
using tessal_core::binary::store_le32;
using tessal_core::binary::store_le64;

namespace {

// Header fields, by byte position.
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kEntrySizeAt = 12;
constexpr std::size_t kCoveredAt = 16;
constexpr std::size_t kTailAt = 24;
constexpr std::size_t kCountAt = 88;
constexpr std::size_t kBlobLenAt = 96;
constexpr std::size_t kPairCountAt = 104;
// Bytes 112 to 143 of the header are reserved and zero.
constexpr std::size_t kChecksumAt = 144;
constexpr std::size_t kBlockSizeAt = 152;
constexpr std::size_t kApartCountAt = 160;
constexpr std::size_t kChangeCountAt = 168;
constexpr std::size_t kStoreIdAt = 176;
static_assert(kStoreIdAt + kStoreIdSize == kHeaderSize);
constexpr std::string_view kMagic("txqsidx\0", 8);

// Entry fields, by byte position within the entry: its line, its id in the blob, and which of the
// few (realm, kind) pairs it has.
constexpr std::size_t kOffsetAt = 0;
constexpr std::size_t kLenAt = 8;
constexpr std::size_t kIdAt = 16;
constexpr std::size_t kIdLenAt = 24;
constexpr std::size_t kPairAt = 28;
static_assert(kPairAt + 4 == kEntrySize);

// Pair fields, by byte position within the pair: the realm's and the kind's texts in the blob.
constexpr std::size_t kPairSize = 24;
constexpr std::size_t kRealmAt = 0;
constexpr std::size_t kKindAt = 8;
constexpr std::size_t kRealmLenAt = 16;
constexpr std::size_t kKindLenAt = 20;

using tessal_core::table::kBlockSize;

// The header checksum, over the header and the chunk sums of the checks of a body of body_len
// bytes.
std::uint32_t header_checksum(const char* header, const char* checks, std::uint64_t body_len) {
  return tessal_core::table::header_sum(std::string_view(header, kHeaderSize), kChecksumAt,
                                        tessal_core::table::chunk_sums(checks, body_len));
}

// A tail hash as files hold it: 64 lowercase hex digits.
bool is_tail_hash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

}  // namespace

Image::~Image() {
  if (map_ != nullptr) ::munmap(map_, len_);
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// An id's first kIdKeySize bytes, padded with zero bytes: keys compare (bytewise) in the order of
// the ids wherever they differ, and an id that is a prefix of another never gets the larger key.
void store_id_key(char* out, std::string_view id) {
  std::memset(out, 0, kIdKeySize);
  std::memcpy(out, id.data(), std::min(id.size(), kIdKeySize));
}

}  // namespace

namespace {

// Where an image's parts go, planned from the entries before any of it is written. The blob holds
// every id in log order, then each distinct realm and kind text once (they repeat); the pairs name
// each distinct (realm, kind) of an entry once.
struct Layout {
  // Per entry the blob offset of its id, and its pair.
  std::vector<std::uint64_t> id_at;
  std::vector<std::uint32_t> pair_of;
  std::uint64_t id_bytes = 0;
  std::string names;  // the distinct realm and kind texts, after the ids
  struct Pair {
    std::uint64_t realm_at, kind_at;
    std::uint32_t realm_len, kind_len;
  };
  std::vector<Pair> pairs;
  // The entries sorted by id: each one's key and position.
  struct Keyed {
    std::array<char, kIdKeySize> key;
    std::uint64_t position;
  };
  std::vector<Keyed> sorted;
  std::vector<std::uint64_t> apart;  // positions of the entries listed apart
  std::uint64_t changes = 0;         // how many entries are changes
  std::uint64_t blob_len = 0;
  std::uint64_t body_len = 0;
};

Layout plan_layout(std::span<const SegmentIndexEntry> entries) {
  const std::size_t n = entries.size();
  Layout out;
  platform::reserve_huge(out.id_at, n);
  out.id_at.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.id_at[i] = out.id_bytes;
    out.id_bytes += entries[i].id.size();
  }
  std::unordered_map<std::string_view, std::uint64_t> interned;
  auto intern = [&](std::string_view text) {
    auto [it, fresh] = interned.try_emplace(text, out.id_bytes + out.names.size());
    if (fresh) out.names.append(text);
    return it->second;
  };
  // Entries of one realm and kind follow each other: the last pair is tried before the map.
  std::map<std::pair<std::string_view, std::string_view>, std::uint32_t> pair_numbers;
  std::optional<std::pair<std::pair<std::string_view, std::string_view>, std::uint32_t>> last;
  platform::reserve_huge(out.pair_of, n);
  out.pair_of.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::pair<std::string_view, std::string_view> key(entries[i].realm_id, entries[i].kind);
    if (!last || last->first != key) {
      auto [it, fresh] =
          pair_numbers.try_emplace(key, static_cast<std::uint32_t>(out.pairs.size()));
      if (fresh) {
        out.pairs.push_back(Layout::Pair{intern(key.first), intern(key.second),
                                         static_cast<std::uint32_t>(key.first.size()),
                                         static_cast<std::uint32_t>(key.second.size())});
      }
      last.emplace(key, it->second);
    }
    out.pair_of[i] = last->second;
  }
  out.blob_len = out.id_bytes + out.names.size();
  // Sorted by key first, the ids themselves compared only where keys tie: a sort of a whole log
  // then moves small fixed-width rows instead of chasing every id through memory. Equal ids keep
  // their log order.
  platform::reserve_huge(out.sorted, n);
  out.sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    store_id_key(out.sorted[i].key.data(), entries[i].id);
    out.sorted[i].position = i;
    if (listed_apart(entries[i].kind)) out.apart.push_back(i);
    if (entries[i].kind == "change") ++out.changes;
  }
  std::sort(
      out.sorted.begin(), out.sorted.end(), [&](const Layout::Keyed& a, const Layout::Keyed& b) {
        if (const int order = std::memcmp(a.key.data(), b.key.data(), kIdKeySize); order != 0) {
          return order < 0;
        }
        const std::string_view x = entries[a.position].id, y = entries[b.position].id;
        return x != y ? x < y : a.position < b.position;
      });
  out.body_len = n * kEntrySize + n * kSortedSize + out.apart.size() * 8 +
                 out.pairs.size() * kPairSize + out.blob_len;
  return out;
}

void write_header(char* p, const Layout& layout, std::size_t n, std::uint64_t covered_len,
                  std::string_view tail_blake3) {
  std::memset(p, 0, kHeaderSize);
  std::memcpy(p + kMagicAt, kMagic.data(), kMagic.size());
  store_le32(p + kVersionAt, kVersion);
  store_le32(p + kEntrySizeAt, kEntrySize);
  store_le64(p + kCoveredAt, covered_len);
  std::memset(p + kTailAt, '0', 64);
  std::memcpy(p + kTailAt, tail_blake3.data(), std::min<std::size_t>(tail_blake3.size(), 64));
  store_le64(p + kCountAt, n);
  store_le64(p + kBlobLenAt, layout.blob_len);
  store_le64(p + kPairCountAt, layout.pairs.size());
  store_le32(p + kBlockSizeAt, kBlockSize);
  store_le64(p + kApartCountAt, layout.apart.size());
  store_le64(p + kChangeCountAt, layout.changes);
}

// Where the body's tables start, by byte position within the body.
struct Sections {
  std::uint64_t sorted, apart, pairs, blob;
};

Sections sections_of(const Layout& layout, std::size_t n) {
  Sections out{};
  out.sorted = std::uint64_t{n} * kEntrySize;
  out.apart = out.sorted + std::uint64_t{n} * kSortedSize;
  out.pairs = out.apart + layout.apart.size() * 8;
  out.blob = out.pairs + layout.pairs.size() * kPairSize;
  return out;
}

// Copies the bytes that lie in the body's window [from, to) of `bytes`, which stand at body
// position `at`, to the window's place in out.
void copy_clipped(char* out, std::uint64_t from, std::uint64_t to, std::uint64_t at,
                  std::string_view bytes) {
  const std::uint64_t begin = std::max(from, at);
  const std::uint64_t end = std::min(to, at + bytes.size());
  if (begin < end) std::memcpy(out + (begin - from), bytes.data() + (begin - at), end - begin);
}

// Writes the rows of a table of `count` rows of `width` bytes at body position `at` that lie in
// the window [from, to), each made by row(k, bytes).
template <typename Row>
void put_rows(char* out, std::uint64_t from, std::uint64_t to, std::uint64_t at, std::size_t width,
              std::size_t count, const Row& row) {
  const std::uint64_t table_end = at + std::uint64_t{count} * width;
  if (to <= at || from >= table_end) return;
  const std::uint64_t first = from > at ? (from - at) / width : 0;
  const std::uint64_t last = std::min<std::uint64_t>(count, (to - at + width - 1) / width);
  char row_bytes[kEntrySize];
  static_assert(kEntrySize >= kSortedSize && kEntrySize >= kPairSize);
  for (std::uint64_t k = first; k < last; ++k) {
    const std::uint64_t row_at = at + k * width;
    if (row_at >= from && row_at + width <= to) {
      row(k, out + (row_at - from));
    } else {
      row(k, row_bytes);
      copy_clipped(out, from, to, row_at, std::string_view(row_bytes, width));
    }
  }
}

// Fills the body's window [from, to) at out. Any window can be made on its own: the image is made
// whole in memory or a window at a time as it is written, with the same bytes.
void fill_window(char* out, std::uint64_t from, std::uint64_t to, const Layout& layout,
                 std::span<const SegmentIndexEntry> entries) {
  const std::size_t n = entries.size();
  const Sections at = sections_of(layout, n);
  put_rows(out, from, to, 0, kEntrySize, n, [&](std::uint64_t i, char* e) {
    store_le64(e + kOffsetAt, entries[i].offset);
    store_le64(e + kLenAt, entries[i].len);
    store_le64(e + kIdAt, layout.id_at[i]);
    store_le32(e + kIdLenAt, static_cast<std::uint32_t>(entries[i].id.size()));
    store_le32(e + kPairAt, layout.pair_of[i]);
  });
  put_rows(out, from, to, at.sorted, kSortedSize, n, [&](std::uint64_t i, char* row) {
    store_le64(row, layout.sorted[i].position);
    std::memcpy(row + 8, layout.sorted[i].key.data(), kIdKeySize);
  });
  put_rows(out, from, to, at.apart, 8, layout.apart.size(),
           [&](std::uint64_t k, char* row) { store_le64(row, layout.apart[k]); });
  put_rows(out, from, to, at.pairs, kPairSize, layout.pairs.size(), [&](std::uint64_t k, char* q) {
    store_le64(q + kRealmAt, layout.pairs[k].realm_at);
    store_le64(q + kKindAt, layout.pairs[k].kind_at);
    store_le32(q + kRealmLenAt, layout.pairs[k].realm_len);
    store_le32(q + kKindLenAt, layout.pairs[k].kind_len);
  });
  // The ids follow each other in log order: the window's first is the last that starts at or
  // before the window does.
  const std::uint64_t ids_from = std::max(from, at.blob);
  const std::uint64_t ids_to = std::min(to, at.blob + layout.id_bytes);
  if (ids_from < ids_to) {
    auto i = static_cast<std::size_t>(
        std::upper_bound(layout.id_at.begin(), layout.id_at.end(), ids_from - at.blob) -
        layout.id_at.begin() - 1);
    for (; i < n && at.blob + layout.id_at[i] < ids_to; ++i) {
      copy_clipped(out, from, to, at.blob + layout.id_at[i], entries[i].id);
    }
  }
  copy_clipped(out, from, to, at.blob + layout.id_bytes, layout.names);
}

// Fills the body's window [from, to) at out in parts side by side: a long log's image runs to
// tens of megabytes, every page of it written for the first time.
void fill_window_shared(char* out, std::uint64_t from, std::uint64_t to, const Layout& layout,
                        std::span<const SegmentIndexEntry> entries) {
  constexpr std::size_t kMinBlocks = 64;
  const std::vector<std::pair<std::size_t, std::size_t>> parts = shared_parts(
      static_cast<std::size_t>(tessal_core::table::block_count(to - from)), kMinBlocks);
  for_each_part(parts.size(), [&](std::size_t k) {
    const std::uint64_t part_from = from + std::uint64_t{parts[k].first} * kBlockSize;
    const std::uint64_t part_to = std::min(to, from + std::uint64_t{parts[k].second} * kBlockSize);
    fill_window(out + (part_from - from), part_from, part_to, layout, entries);
  });
}

}  // namespace

std::shared_ptr<const Image> Image::build(std::span<const SegmentIndexEntry> entries,
                                          std::uint64_t covered_len, std::string_view tail_blake3) {
  const Layout layout = plan_layout(entries);
  auto image = std::shared_ptr<Image>(new Image());
  const std::size_t total =
      kHeaderSize + layout.body_len + tessal_core::table::checks_len(layout.body_len);
  image->read_.reset(new char[total]);  // not zero-filled: every byte is written below
  char* p = image->read_.get();
  platform::prefer_huge_pages(p, total);
  write_header(p, layout, entries.size(), covered_len, tail_blake3);
  fill_window_shared(p + kHeaderSize, 0, layout.body_len, layout, entries);
  write_checks_shared(std::string_view(p + kHeaderSize, layout.body_len),
                      p + kHeaderSize + layout.body_len);
  store_le64(p + kChecksumAt,
             header_checksum(p, p + kHeaderSize + layout.body_len, layout.body_len));
  image->data_ = p;
  image->len_ = total;
  // The image was made from these entries: its checks hold by construction, and running them
  // reads the header fields. Its blocks need no checking.
  image->check(/*all_checked=*/true);
  return image;
}

std::shared_ptr<const Image> Image::from_bytes(std::string bytes) {
  auto image = std::shared_ptr<Image>(new Image());
  image->owned_ = std::move(bytes);
  image->data_ = image->owned_.data();
  image->len_ = image->owned_.size();
  if (!image->check() || !image->check_all()) return nullptr;
  return image;
}

std::shared_ptr<const Image> Image::map_file(const std::filesystem::path& path,
                                             std::size_t map_at_least) {
  // Neither the cache directory nor the file is followed where it is a link.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return nullptr;
  platform::UniqueFd fd(
      ::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (static_cast<std::uint64_t>(st.st_size) < kHeaderSize) return nullptr;
  const auto len = static_cast<std::size_t>(st.st_size);
  if (len < map_at_least) {
    auto image = std::shared_ptr<Image>(new Image());
    image->file_state_ = CacheFileState::of(st);
    image->read_.reset(new char[len]);  // not zero-filled: every byte is read into it
    std::size_t got = 0;
    while (got < len) {
      const ssize_t n = ::read(fd.get(), image->read_.get() + got, len - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return nullptr;
      got += static_cast<std::size_t>(n);
    }
    image->data_ = image->read_.get();
    image->len_ = len;
    if (!image->check()) return nullptr;
    return image;
  }
  // Not populated: only the pages a lookup reads are faulted in.
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return nullptr;
  auto image = std::shared_ptr<Image>(new Image());
  image->file_state_ = CacheFileState::of(st);
  image->map_ = map;
  image->data_ = static_cast<const char*>(map);
  image->len_ = len;
  image->fd_ = fd.release();
  if (!image->check()) return nullptr;
  return image;
}

bool Image::check(bool all_checked) {
  if (len_ < kHeaderSize) return false;
  const char* p = data_;
  if (std::string_view(p + kMagicAt, kMagic.size()) != kMagic) return false;
  if (load_le32(p + kVersionAt) != kVersion || load_le32(p + kEntrySizeAt) != kEntrySize ||
      load_le32(p + kBlockSizeAt) != kBlockSize) {
    return false;
  }
  const std::uint64_t count = load_le64(p + kCountAt);
  const std::uint64_t blob_len = load_le64(p + kBlobLenAt);
  const std::uint64_t apart = load_le64(p + kApartCountAt);
  const std::uint64_t changes = load_le64(p + kChangeCountAt);
  const std::uint64_t pairs = load_le64(p + kPairCountAt);
  std::uint64_t body = 0, total = 0, pair_bytes = 0;
  if (apart > count || changes > count - apart || pairs > len_ ||
      mul_overflows(count, kEntrySize + kSortedSize, body) ||
      add_overflows(body, apart * 8, body) || mul_overflows(pairs, kPairSize, pair_bytes) ||
      add_overflows(body, pair_bytes, body) || add_overflows(body, blob_len, body) || body > len_) {
    return false;
  }
  if (add_overflows(kHeaderSize, body, total) ||
      add_overflows(total, tessal_core::table::checks_len(body), total) || total > len_) {
    return false;
  }
  table_ = p + kHeaderSize + body;
  image_len_ = static_cast<std::size_t>(total);
  if (load_le64(p + kChecksumAt) != header_checksum(p, table_, body)) return false;
  if (!is_tail_hash(std::string_view(p + kTailAt, 64))) return false;

  count_ = static_cast<std::size_t>(count);
  covered_len_ = load_le64(p + kCoveredAt);
  entries_ = p + kHeaderSize;
  sorted_ = entries_ + count_ * kEntrySize;
  apart_ = sorted_ + count_ * kSortedSize;
  apart_count_ = static_cast<std::size_t>(apart);
  change_count_ = static_cast<std::size_t>(changes);
  pairs_ = apart_ + apart_count_ * 8;
  pair_count_ = static_cast<std::size_t>(pairs);
  blob_ = pairs_ + pair_count_ * kPairSize;
  blob_len_ = blob_len;
  body_len_ = body;
  checks_.reset(std::string_view(entries_, body_len_), table_, all_checked);
  return true;
}

bool Image::body_ok(std::uint64_t at, std::uint64_t n) const {
  if (!checks_.range_ok(at, n)) {
    mark_damaged();
    return false;
  }
  return true;
}

bool Image::check_all() const { return body_ok(0, body_len_) && !damaged(); }

std::optional<std::string_view> Image::text(std::uint64_t at, std::uint32_t n) const {
  if (at > blob_len_ || n > blob_len_ - at ||
      !body_ok(static_cast<std::uint64_t>(blob_ - entries_) + at, n)) {
    mark_damaged();
    return std::nullopt;
  }
  return std::string_view(blob_ + at, n);
}

const char* Image::pair_of(const char* entry) const {
  const std::uint32_t pair = load_le32(entry + kPairAt);
  const std::uint64_t pair_at = static_cast<std::uint64_t>(pairs_ - entries_) + pair * kPairSize;
  if (pair >= pair_count_ || !body_ok(pair_at, kPairSize)) {
    mark_damaged();
    return nullptr;
  }
  return pairs_ + pair * kPairSize;
}

std::string_view Image::kind_at(std::size_t position) const {
  if (position >= count_ || !body_ok(std::uint64_t{position} * kEntrySize, kEntrySize)) {
    mark_damaged();
    return {};
  }
  const char* q = pair_of(entries_ + position * kEntrySize);
  if (q == nullptr) return {};
  return text(load_le64(q + kKindAt), load_le32(q + kKindLenAt)).value_or(std::string_view());
}

SegmentIndexEntry Image::entry(std::size_t position) const {
  if (position >= count_ || !body_ok(std::uint64_t{position} * kEntrySize, kEntrySize)) {
    mark_damaged();
    return {};
  }
  const char* e = entries_ + position * kEntrySize;
  const std::optional<std::string_view> id = text(load_le64(e + kIdAt), load_le32(e + kIdLenAt));
  const char* q = pair_of(e);
  if (q == nullptr) return {};
  const std::optional<std::string_view> realm =
      text(load_le64(q + kRealmAt), load_le32(q + kRealmLenAt));
  const std::optional<std::string_view> kind =
      text(load_le64(q + kKindAt), load_le32(q + kKindLenAt));
  const std::uint64_t offset = load_le64(e + kOffsetAt);
  const std::uint64_t len = load_le64(e + kLenAt);
  std::uint64_t end = 0;
  if (!id || !realm || !kind || add_overflows(offset, len, end) || end >= covered_len_) {
    mark_damaged();
    return {};
  }
  return SegmentIndexEntry{*id, *realm, *kind, offset, len};
}

std::string_view Image::id_at(std::size_t position) const {
  if (position >= count_ || !body_ok(std::uint64_t{position} * kEntrySize, kEntrySize)) {
    mark_damaged();
    return {};
  }
  const char* e = entries_ + position * kEntrySize;
  return text(load_le64(e + kIdAt), load_le32(e + kIdLenAt)).value_or(std::string_view());
}

std::uint64_t Image::offset_at(std::size_t position) const {
  if (position >= count_ || !body_ok(std::uint64_t{position} * kEntrySize, kEntrySize)) {
    mark_damaged();
    return 0;
  }
  return load_le64(entries_ + position * kEntrySize + kOffsetAt);
}

std::size_t Image::position_in(const char* table, std::size_t stride, std::size_t n,
                               std::size_t k) const {
  const std::uint64_t at = static_cast<std::uint64_t>(table - entries_) + std::uint64_t{k} * stride;
  if (k >= n || !body_ok(at, stride)) {
    mark_damaged();
    return 0;
  }
  const std::uint64_t position = load_le64(table + k * stride);
  if (position >= count_) {
    mark_damaged();
    return 0;
  }
  return static_cast<std::size_t>(position);
}

std::size_t Image::sorted_position(std::size_t k) const {
  return position_in(sorted_, kSortedSize, count_, k);
}

std::size_t Image::apart_position(std::size_t k) const {
  return position_in(apart_, 8, apart_count_, k);
}

bool Image::probe_by_read(std::size_t k, const char* wanted, std::size_t& position,
                          int& order) const {
  if (fd_ < 0 || k >= count_) return false;
  const std::uint64_t at =
      static_cast<std::uint64_t>(sorted_ - entries_) + std::uint64_t{k} * kSortedSize;
  const std::uint64_t block = at / kBlockSize;
  const std::size_t within = static_cast<std::size_t>(at % kBlockSize);
  if (within + kSortedSize > kBlockSize) return false;
  const auto size =
      static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, body_len_ - block * kBlockSize));
  char copy[kBlockSize];
  const auto from =
      static_cast<off_t>(static_cast<std::uint64_t>(entries_ - data_) + block * kBlockSize);
  if (::pread(fd_, copy, size, from) != static_cast<ssize_t>(size)) return false;
  if (!checks_.copy_ok(static_cast<std::size_t>(block), std::string_view(copy, size))) {
    return false;  // the mapping's read finds the damage and marks it
  }
  const std::uint64_t p = load_le64(copy + within);
  if (p >= count_) {
    mark_damaged();
    position = 0;
  } else {
    position = static_cast<std::size_t>(p);
  }
  order = std::memcmp(copy + within + 8, wanted, kIdKeySize);
  return true;
}

std::size_t Image::lower_bound(std::string_view key) const {
  char wanted[kIdKeySize];
  store_id_key(wanted, key);
  // The first probes of a search lie far apart, each in a part of the file nothing else reads:
  // a first touch of a mapped page there also sets up its page tables, which on a large file
  // costs several times a read of its block through the descriptor. Those probes read their
  // block; once the range is narrow, its few blocks are read in place.
  constexpr std::size_t kNearBytes = std::size_t{256} << 10;
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::size_t position = 0;
    int order = 0;
    if ((hi - lo) * kSortedSize <= kNearBytes || !probe_by_read(mid, wanted, position, order)) {
      position = sorted_position(mid);  // checks the table entry's block
      order = std::memcmp(sorted_ + mid * kSortedSize + 8, wanted, kIdKeySize);
    }
    if (order < 0 || (order == 0 && id_at(position) < key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::string encode_frame(std::uint64_t from_len, std::string_view from_tail, std::uint64_t to_len,
                         std::string_view to_tail, std::span<const SegmentIndexEntry> entries) {
  using tessal_core::binary::put_str;
  using tessal_core::binary::put_u32;
  using tessal_core::binary::put_u64;
  std::string payload;
  put_u64(payload, from_len);
  put_str(payload, from_tail);
  put_u64(payload, to_len);
  put_str(payload, to_tail);
  put_u32(payload, static_cast<std::uint32_t>(entries.size()));
  for (const SegmentIndexEntry& e : entries) {
    put_u64(payload, e.offset);
    put_u64(payload, e.len);
    put_str(payload, e.id);
    put_str(payload, e.realm_id);
    put_str(payload, e.kind);
  }
  return tessal_core::table::frame(kFrameMagic, payload);
}

namespace {

// The entries of one frame's payload when it continues the log length and tail hash given,
// reaches further, and its lines lie in order within the stretch it covers; none otherwise.
bool take_frame(std::string_view payload, Appended& out) {
  tessal_core::binary::ByteReader in(payload);
  std::uint64_t from_len = 0, to_len = 0;
  std::string_view from_tail, to_tail;
  std::uint32_t n = 0;
  if (!in.u64(from_len) || !in.str(from_tail) || !in.u64(to_len) || !in.str(to_tail) ||
      from_len != out.covered_len || from_tail != out.tail_blake3 || to_len <= from_len ||
      !is_tail_hash(to_tail) || !in.count(n, 28)) {
    return false;
  }
  const std::size_t before = out.entries.size();
  std::uint64_t next = from_len;  // no line starts before the end of the one before it
  for (std::uint32_t i = 0; i < n; ++i) {
    SegmentIndexEntry e;
    std::uint64_t end = 0;
    if (!in.u64(e.offset) || !in.u64(e.len) || !in.str(e.id) || !in.str(e.realm_id) ||
        !in.str(e.kind) || e.offset < next || add_overflows(e.offset, e.len, end) ||
        end >= to_len) {
      out.entries.resize(before);
      return false;
    }
    next = end + 1;
    out.entries.push_back(e);
  }
  if (!in.done()) {
    out.entries.resize(before);
    return false;
  }
  out.covered_len = to_len;
  out.tail_blake3 = std::string(to_tail);
  return true;
}

}  // namespace

Appended Image::appended() const {
  Appended out;
  out.covered_len = covered_len_;
  out.tail_blake3 = std::string(tail_blake3());
  std::string_view rest(data_ + image_len_, len_ - image_len_);
  while (const std::optional<std::string_view> frame =
             tessal_core::table::next_frame(kFrameMagic, rest)) {
    if (!take_frame(tessal_core::table::frame_payload(*frame), out)) break;
    ++out.frames;
    rest.remove_prefix(frame->size());
  }
  out.to_end = rest.empty();
  return out;
}

std::string_view Image::store_id() const {
  const std::string_view field(data_ + kStoreIdAt, kStoreIdSize);
  return field.substr(0, std::min(field.size(), field.find('\0')));
}

std::string Image::header_naming(std::string_view store_id) const {
  // The header sum covers the header and the chunk sums, which are left as they are.
  std::string header(data_, kHeaderSize);
  std::memset(header.data() + kStoreIdAt, 0, kStoreIdSize);
  std::memcpy(header.data() + kStoreIdAt, store_id.data(), std::min(store_id.size(), kStoreIdSize));
  store_le64(header.data() + kChecksumAt, header_checksum(header.data(), table_, body_len_));
  return header;
}

namespace {

Status check_store_id(std::string_view store_id) {
  if (store_id.empty() || store_id.size() > kStoreIdSize) {
    return Error("a store id of " + std::to_string(store_id.size()) + " bytes does not fit");
  }
  return {};
}

}  // namespace

Status write_file(const std::filesystem::path& path, const Image& image,
                  std::string_view store_id) {
  TRY(check_store_id(store_id));
  const std::string header = image.header_naming(store_id);
  const std::string_view pieces[] = {header, image.bytes().substr(kHeaderSize)};
  return platform::write_atomic_cache(path, std::span<const std::string_view>(pieces));
}

Result<std::uint64_t> write_built(const std::filesystem::path& path,
                                  std::span<const SegmentIndexEntry> entries,
                                  std::uint64_t covered_len, std::string_view tail_blake3,
                                  std::string_view store_id, std::size_t window) {
  TRY(check_store_id(store_id));
  const Layout layout = plan_layout(entries);
  window = std::max<std::size_t>(kBlockSize, window / kBlockSize * kBlockSize);
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(window, layout.body_len));
  std::unique_ptr<char[]> buffer(new char[std::max<std::size_t>(room, 1)]);
  // The header's checksum covers the chunk sums of the check table, and the header comes first:
  // the body is made once to be summed and once more as it is written, never held whole.
  std::string checks(tessal_core::table::checks_len(layout.body_len), '\0');
  for (std::uint64_t at = 0; at < layout.body_len; at += window) {
    const std::uint64_t end = std::min<std::uint64_t>(layout.body_len, at + window);
    fill_window_shared(buffer.get(), at, end, layout, entries);
    const std::string_view made(buffer.get(), static_cast<std::size_t>(end - at));
    const std::size_t first = static_cast<std::size_t>(at / kBlockSize);
    const std::vector<std::pair<std::size_t, std::size_t>> parts =
        shared_parts(static_cast<std::size_t>(tessal_core::table::block_count(end - at)), 64);
    for_each_part(parts.size(), [&](std::size_t k) {
      for (std::size_t b = parts[k].first; b < parts[k].second; ++b) {
        store_le32(
            checks.data() + tessal_core::table::kSumSize * (first + b),
            tessal_core::table::block_sum(first + b, made.substr(b * kBlockSize, kBlockSize)));
      }
    });
  }
  tessal_core::table::write_chunk_sums(checks.data(), layout.body_len);
  char header[kHeaderSize];
  write_header(header, layout, entries.size(), covered_len, tail_blake3);
  std::memcpy(header + kStoreIdAt, store_id.data(), store_id.size());
  store_le64(header + kChecksumAt, header_checksum(header, checks.data(), layout.body_len));
  TRY(platform::write_atomic_cache(path, [&](const platform::AtomicSink& sink) -> Status {
    TRY(sink(std::string_view(header, kHeaderSize)));
    for (std::uint64_t at = 0; at < layout.body_len; at += window) {
      const std::uint64_t end = std::min<std::uint64_t>(layout.body_len, at + window);
      fill_window_shared(buffer.get(), at, end, layout, entries);
      TRY(sink(std::string_view(buffer.get(), static_cast<std::size_t>(end - at))));
    }
    return sink(checks);
  }));
  return kHeaderSize + layout.body_len + checks.size();
}

}  // namespace txq::repo::segment_sidecar
