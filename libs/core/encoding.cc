#include "core/encoding.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace tessal_core::encoding {

namespace {

// Raw DEFLATE: negative window bits drop the zlib header and trailer.
constexpr int kRawWindowBits = -15;
constexpr int kCompressionLevel = 6;
constexpr int kMemLevel = 8;
// zlib counts its buffers in `uInt`; larger spans are fed in pieces of at most this size.
constexpr std::size_t kMaxChunk = UINT_MAX;
constexpr std::size_t kMinInflateBuffer = 4096;

// Hands zlib the next piece of `data` once it has used up the previous one.
void feed_input(z_stream& zs, std::span<const std::uint8_t> data, std::size_t& fed) {
  if (zs.avail_in != 0 || fed == data.size()) return;
  std::size_t n = std::min(data.size() - fed, kMaxChunk);
  // zlib's input pointer is not const-qualified but inflate and deflate never write through it.
  zs.next_in = const_cast<Bytef*>(data.data() + fed);
  zs.avail_in = static_cast<uInt>(n);
  fed += n;
}

Error inflate_error(const char* description) {
  return Error(std::string("content record does not inflate: ") + description);
}

}  // namespace

// Outside the anonymous namespace: ContentInflater's and ContentDeflater's states, which have
// linkage, hold one.
struct InflateStream {
  z_stream zs{};
  ~InflateStream() { inflateEnd(&zs); }
};

struct DeflateStream {
  z_stream zs{};
  ~DeflateStream() { deflateEnd(&zs); }
};

std::vector<std::uint8_t> compress_content(std::span<const std::uint8_t> data) {
  DeflateStream s;
  // Only an allocation failure makes initialisation fail; like any other allocation failure in
  // this library, that ends the process.
  if (deflateInit2(&s.zs, kCompressionLevel, Z_DEFLATED, kRawWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::vector<std::uint8_t> out(deflateBound(&s.zs, data.size()));
  std::size_t fed = 0;
  std::size_t out_len = 0;
  for (;;) {
    feed_input(s.zs, data, fed);
    if (out_len == out.size()) out.resize(out.size() * 2 + 64);
    std::size_t room = std::min(out.size() - out_len, kMaxChunk);
    s.zs.next_out = out.data() + out_len;
    s.zs.avail_out = static_cast<uInt>(room);
    int flush = (fed == data.size()) ? Z_FINISH : Z_NO_FLUSH;
    int ret = deflate(&s.zs, flush);
    out_len += room - s.zs.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) std::abort();  // a misuse of zlib, never data
  }
  out.resize(out_len);
  return out;
}

struct ContentDeflater::State {
  DeflateStream stream;
  bool last = false;
  bool finished = false;
};

ContentDeflater::ContentDeflater() : state_(std::make_unique<State>()) {
  if (deflateInit2(&state_->stream.zs, kCompressionLevel, Z_DEFLATED, kRawWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();  // an allocation failure, as in compress_content
  }
}

ContentDeflater::~ContentDeflater() = default;

bool ContentDeflater::wants_input() const {
  return !state_->last && state_->stream.zs.avail_in == 0;
}

void ContentDeflater::give(std::span<const std::uint8_t> piece, bool last) {
  if (piece.size() > kMaxChunk) std::abort();  // callers hand pieces far below 4 GiB
  z_stream& zs = state_->stream.zs;
  zs.next_in = const_cast<Bytef*>(piece.data());
  zs.avail_in = static_cast<uInt>(piece.size());
  state_->last = last;
}

std::size_t ContentDeflater::take(std::span<std::uint8_t> out) {
  z_stream& zs = state_->stream.zs;
  if (state_->finished || out.empty()) return 0;
  const std::size_t room = std::min(out.size(), kMaxChunk);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(room);
  const int ret = deflate(&zs, state_->last ? Z_FINISH : Z_NO_FLUSH);
  if (ret == Z_STREAM_END) state_->finished = true;
  if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END) std::abort();  // zlib misused
  return room - zs.avail_out;
}

bool ContentDeflater::finished() const { return state_->finished; }

Result<std::vector<std::uint8_t>> decompress_content(std::span<const std::uint8_t> data) {
  return decompress_content_with_limit(data, kContentSizeCap);
}

struct ContentInflater::State {
  InflateStream stream;
  std::uint64_t limit = 0;
  std::uint64_t produced = 0;
  bool ended = false;
  std::vector<std::uint8_t> out;  // the output of one inflate call, made at the first
};

ContentInflater::ContentInflater(std::uint64_t limit) : state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->stream.zs, kRawWindowBits) != Z_OK) std::abort();  // allocation only
  state_->limit = limit;
}

ContentInflater::~ContentInflater() = default;

Status ContentInflater::give(std::span<const std::uint8_t> piece, const Sink& sink) {
  State& s = *state_;
  z_stream& zs = s.stream.zs;
  constexpr std::size_t kOutPiece = 1 << 20;
  std::vector<std::uint8_t>& out = s.out;
  if (out.empty()) out.resize(kOutPiece);
  std::size_t fed = 0;
  while (!s.ended) {
    feed_input(zs, piece, fed);
    // One byte past the limit is room enough to tell a stream that goes on from one that ends.
    const std::uint64_t left = s.limit - s.produced;
    const std::size_t room = static_cast<std::size_t>(
        std::min<std::uint64_t>(out.size(), left == UINT64_MAX ? left : left + 1));
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const std::size_t made = room - zs.avail_out;
    if (made > left) return inflate_error("Output size exceeded the specified limit");
    s.produced += made;
    if (made != 0) TRY(sink(std::span<const std::uint8_t>(out.data(), made)));
    switch (ret) {
      case Z_STREAM_END:
        s.ended = true;
        break;
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // No progress: this piece is used up, and more input may follow.
        if (zs.avail_in == 0 && fed == piece.size()) return {};
        break;
      case Z_MEM_ERROR:
        std::abort();
      default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        return inflate_error("Invalid input data");
    }
    if (zs.avail_in == 0 && fed == piece.size() && zs.avail_out != 0) return {};
  }
  return {};
}

Status ContentInflater::finish() const {
  if (!state_->ended) return inflate_error("Truncated input stream");
  return {};
}

Result<std::vector<std::uint8_t>> decompress_content_with_limit(std::span<const std::uint8_t> data,
                                                                std::uint64_t limit) {
  InflateStream s;
  if (inflateInit2(&s.zs, kRawWindowBits) != Z_OK) std::abort();  // allocation failure only

  // The buffer grows by doubling but never past the limit. Once it holds exactly `limit` bytes,
  // zlib gets one spare byte: the stream must then end without writing into it.
  const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX / 2));
  const std::size_t guess = std::min<std::size_t>(data.size(), SIZE_MAX / 8) * 4;
  std::vector<std::uint8_t> out(std::min(cap, std::max(kMinInflateBuffer, guess)));
  std::size_t out_len = 0;
  std::size_t fed = 0;
  std::uint8_t spare = 0;
  for (;;) {
    feed_input(s.zs, data, fed);
    if (out_len == out.size() && out.size() < cap) {
      out.resize(std::min(cap, std::max(kMinInflateBuffer, out.size() * 2)));
    }
    const bool probing = out_len == out.size();
    std::size_t room = probing ? 1 : std::min(out.size() - out_len, kMaxChunk);
    s.zs.next_out = probing ? &spare : out.data() + out_len;
    s.zs.avail_out = static_cast<uInt>(room);
    int ret = inflate(&s.zs, Z_NO_FLUSH);
    std::size_t produced = room - s.zs.avail_out;
    if (probing && produced != 0) return inflate_error("Output size exceeded the specified limit");
    out_len += produced;
    switch (ret) {
      case Z_STREAM_END:
        out.resize(out_len);
        return out;
      case Z_OK:
        break;
      case Z_BUF_ERROR:
        // No progress was possible: with room to write, that means the input ran out.
        if (s.zs.avail_in == 0 && fed == data.size()) {
          return inflate_error("Truncated input stream");
        }
        break;
      case Z_MEM_ERROR:
        std::abort();
      default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        return inflate_error("Invalid input data");
    }
  }
}

}  // namespace tessal_core::encoding
