#include "repo/store/segment_sidecar.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/fd.h"
#include "platform/files.h"
#include "repo/store/binary_fields.h"

namespace txq::repo::segment_sidecar {

namespace {

// Header fields, by byte position.
constexpr std::size_t kMagicAt = 0;
constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kEntrySizeAt = 12;
constexpr std::size_t kCoveredAt = 16;
constexpr std::size_t kTailAt = 24;
constexpr std::size_t kCountAt = 88;
constexpr std::size_t kBlobLenAt = 96;
constexpr std::size_t kJsonKnownAt = 104;
constexpr std::size_t kJsonLenAt = 112;
constexpr std::size_t kJsonMtimeLoAt = 120;
constexpr std::size_t kJsonMtimeHiAt = 128;
constexpr std::size_t kJsonCoveredAt = 136;
constexpr std::size_t kChecksumAt = 144;
constexpr std::string_view kMagic("txqsidx\0", 8);

// Entry fields, by byte position within the entry.
constexpr std::size_t kOffsetAt = 0;
constexpr std::size_t kLenAt = 8;
constexpr std::size_t kIdAt = 16;
constexpr std::size_t kRealmAt = 24;
constexpr std::size_t kKindAt = 32;
constexpr std::size_t kIdLenAt = 40;
constexpr std::size_t kRealmLenAt = 44;
constexpr std::size_t kKindLenAt = 48;

// A fast checksum over the whole file: it only has to notice damage (a cut, a flipped byte), not
// resist forgery, and it runs on every open, so it goes at memory speed. Four independent lanes
// of multiply-rotate over 8-byte words, folded with the length at the end.
class Checksum {
 public:
  // Bytes fed in pieces whose sizes are multiples of 8, except the last.
  void update(const char* p, std::size_t n) {
    total_ += n;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      for (int lane = 0; lane < 4; ++lane) mix(lane, load_le64(p + i + 8 * lane));
    }
    for (; i + 8 <= n; i += 8) mix(next_lane_++ & 3, load_le64(p + i));
    if (i < n) {
      char last[8] = {};
      std::memcpy(last, p + i, n - i);
      mix(next_lane_++ & 3, load_le64(last) ^ 0x80);
    }
  }
  std::uint64_t finish() const {
    std::uint64_t h = total_ * kPrime1;
    for (std::uint64_t lane : lanes_) h = (h ^ rotl(lane, 27)) * kPrime2 + kPrime3;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    return h;
  }

 private:
  static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
  static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
  static constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
  static std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
  void mix(int lane, std::uint64_t word) {
    lanes_[lane] = rotl(lanes_[lane] + word * kPrime2, 31) * kPrime1;
  }

  std::uint64_t lanes_[4] = {kPrime1, kPrime2, kPrime3, kPrime1 ^ kPrime2};
  std::uint64_t total_ = 0;
  int next_lane_ = 0;
};

// The checksum of an image's bytes, its own field counted as zero.
std::uint64_t checksum_of(std::string_view bytes) {
  char header[kHeaderSize];
  std::memcpy(header, bytes.data(), kHeaderSize);
  store_le64(header + kChecksumAt, 0);
  Checksum sum;
  sum.update(header, kHeaderSize);
  sum.update(bytes.data() + kHeaderSize, bytes.size() - kHeaderSize);
  return sum.finish();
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
}

std::shared_ptr<const Image> Image::build(std::span<const SegmentIndexEntry> entries,
                                          std::uint64_t covered_len, std::string_view tail_blake3,
                                          const SegmentIndexJsonState& json) {
  const std::size_t n = entries.size();
  // Realms and kinds repeat: each distinct text is stored once. Ids are stored as they come.
  std::unordered_map<std::string_view, std::uint64_t> interned;
  std::string blob;
  auto intern = [&](std::string_view text) {
    auto [it, fresh] = interned.try_emplace(text, blob.size());
    if (fresh) blob.append(text);
    return it->second;
  };
  std::vector<std::uint64_t> text_at(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    text_at[3 * i] = blob.size();
    blob.append(entries[i].id);
    text_at[3 * i + 1] = intern(entries[i].realm_id);
    text_at[3 * i + 2] = intern(entries[i].kind);
  }
  std::vector<std::uint64_t> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return entries[a].id < entries[b].id; });

  auto image = std::shared_ptr<Image>(new Image());
  std::string& out = image->owned_;
  out.resize(kHeaderSize + n * kEntrySize + n * 8 + blob.size());
  char* p = out.data();
  std::memcpy(p + kMagicAt, kMagic.data(), kMagic.size());
  store_le32(p + kVersionAt, kVersion);
  store_le32(p + kEntrySizeAt, kEntrySize);
  store_le64(p + kCoveredAt, covered_len);
  std::memset(p + kTailAt, '0', 64);
  std::memcpy(p + kTailAt, tail_blake3.data(), std::min<std::size_t>(tail_blake3.size(), 64));
  store_le64(p + kCountAt, n);
  store_le64(p + kBlobLenAt, blob.size());
  store_le64(p + kJsonKnownAt, json.stamp ? 1 : 0);
  if (json.stamp) {
    store_le64(p + kJsonLenAt, json.stamp->len);
    store_le64(p + kJsonMtimeLoAt, static_cast<std::uint64_t>(json.stamp->modified_ns));
    store_le64(p + kJsonMtimeHiAt, static_cast<std::uint64_t>(json.stamp->modified_ns >> 64));
  }
  store_le64(p + kJsonCoveredAt, json.covered_len);
  char* e = p + kHeaderSize;
  for (std::size_t i = 0; i < n; ++i, e += kEntrySize) {
    store_le64(e + kOffsetAt, entries[i].offset);
    store_le64(e + kLenAt, entries[i].len);
    store_le64(e + kIdAt, text_at[3 * i]);
    store_le64(e + kRealmAt, text_at[3 * i + 1]);
    store_le64(e + kKindAt, text_at[3 * i + 2]);
    store_le32(e + kIdLenAt, static_cast<std::uint32_t>(entries[i].id.size()));
    store_le32(e + kRealmLenAt, static_cast<std::uint32_t>(entries[i].realm_id.size()));
    store_le32(e + kKindLenAt, static_cast<std::uint32_t>(entries[i].kind.size()));
  }
  for (std::size_t k = 0; k < n; ++k, e += 8) store_le64(e, sorted[k]);
  std::memcpy(e, blob.data(), blob.size());
  store_le64(p + kChecksumAt, checksum_of(out));
  image->data_ = out.data();
  image->len_ = out.size();
  // The image was made from these entries: its checks hold by construction, and running them
  // reads the header fields.
  image->check();
  return image;
}

std::shared_ptr<const Image> Image::from_bytes(std::string bytes) {
  auto image = std::shared_ptr<Image>(new Image());
  image->owned_ = std::move(bytes);
  image->data_ = image->owned_.data();
  image->len_ = image->owned_.size();
  if (!image->check()) return nullptr;
  return image;
}

std::shared_ptr<const Image> Image::map_file(const std::filesystem::path& path,
                                             std::size_t map_at_least) {
  // Like the JSON cache, neither the cache directory nor the file is followed where it is a link.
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
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd.get(), 0);
  if (map == MAP_FAILED) return nullptr;
  auto image = std::shared_ptr<Image>(new Image());
  image->map_ = map;
  image->data_ = static_cast<const char*>(map);
  image->len_ = len;
  if (!image->check()) return nullptr;
  return image;
}

bool Image::check() {
  if (len_ < kHeaderSize) return false;
  const char* p = data_;
  if (std::string_view(p + kMagicAt, kMagic.size()) != kMagic) return false;
  if (load_le32(p + kVersionAt) != kVersion || load_le32(p + kEntrySizeAt) != kEntrySize)
    return false;
  const std::uint64_t count = load_le64(p + kCountAt);
  const std::uint64_t blob_len = load_le64(p + kBlobLenAt);
  std::uint64_t table = 0, total = 0;
  if (mul_overflows(count, kEntrySize + 8, table) || add_overflows(table, kHeaderSize, total) ||
      add_overflows(total, blob_len, total) || total != len_) {
    return false;
  }
  if (load_le64(p + kChecksumAt) != checksum_of(bytes())) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = p[kTailAt + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }

  count_ = static_cast<std::size_t>(count);
  covered_len_ = load_le64(p + kCoveredAt);
  entries_ = p + kHeaderSize;
  sorted_ = entries_ + count_ * kEntrySize;
  blob_ = sorted_ + count_ * 8;
  blob_len_ = blob_len;
  json_ = SegmentIndexJsonState{};
  if (load_le64(p + kJsonKnownAt) == 1) {
    platform::FileStamp stamp;
    stamp.len = load_le64(p + kJsonLenAt);
    stamp.modified_ns = (static_cast<unsigned __int128>(load_le64(p + kJsonMtimeHiAt)) << 64) |
                        load_le64(p + kJsonMtimeLoAt);
    json_.stamp = stamp;
  }
  json_.covered_len = load_le64(p + kJsonCoveredAt);

  // Every text inside the blob, every line inside the covered length and after the one before,
  // every sorted position naming an entry: whatever the bytes say, reading them stays in bounds
  // and the searches stay sound.
  auto text_fits = [&](std::uint64_t at, std::uint32_t n) {
    return at <= blob_len_ && n <= blob_len_ - at;
  };
  std::uint64_t line_floor = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const char* e = entries_ + i * kEntrySize;
    const std::uint64_t offset = load_le64(e + kOffsetAt);
    std::uint64_t end = 0;
    if (offset < line_floor || add_overflows(offset, load_le64(e + kLenAt), end) ||
        end >= covered_len_) {
      return false;
    }
    line_floor = end + 1;
    if (!text_fits(load_le64(e + kIdAt), load_le32(e + kIdLenAt)) ||
        !text_fits(load_le64(e + kRealmAt), load_le32(e + kRealmLenAt)) ||
        !text_fits(load_le64(e + kKindAt), load_le32(e + kKindLenAt))) {
      return false;
    }
  }
  for (std::size_t k = 0; k < count_; ++k) {
    if (load_le64(sorted_ + k * 8) >= count_) return false;
  }
  return true;
}

SegmentIndexEntry Image::entry(std::size_t position) const {
  const char* e = entries_ + position * kEntrySize;
  return SegmentIndexEntry{
      std::string_view(blob_ + load_le64(e + kIdAt), load_le32(e + kIdLenAt)),
      std::string_view(blob_ + load_le64(e + kRealmAt), load_le32(e + kRealmLenAt)),
      std::string_view(blob_ + load_le64(e + kKindAt), load_le32(e + kKindLenAt)),
      load_le64(e + kOffsetAt), load_le64(e + kLenAt)};
}

std::string_view Image::id_at(std::size_t position) const {
  const char* e = entries_ + position * kEntrySize;
  return std::string_view(blob_ + load_le64(e + kIdAt), load_le32(e + kIdLenAt));
}

std::uint64_t Image::offset_at(std::size_t position) const {
  return load_le64(entries_ + position * kEntrySize + kOffsetAt);
}

std::size_t Image::sorted_position(std::size_t k) const {
  return static_cast<std::size_t>(load_le64(sorted_ + k * 8));
}

std::size_t Image::lower_bound(std::string_view key) const {
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (id_at(sorted_position(mid)) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Status write_file(const std::filesystem::path& path, const Image& image) {
  return platform::write_atomic_cache(path, image.bytes());
}

}  // namespace txq::repo::segment_sidecar
