// Content compression: raw DEFLATE (no zlib or gzip wrapper) and inflation under an output cap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/errors.h"

namespace tessal_core::encoding {

// The most that inflating content or applying a delta produces unless a caller passes its own
// cap: 1 GiB.
inline constexpr std::uint64_t kContentSizeCap = 1073741824;

// Raw DEFLATE at compression level 6 over the whole input. Never fails.
std::vector<std::uint8_t> compress_content(std::span<const std::uint8_t> data);

// The same raw DEFLATE over input handed in pieces, for inputs too large to hold: the caller
// alternates giving input (`give`, the last piece marked) and taking output (`take`) until
// `finished`. The same input in the same pieces always gives the same output.
class ContentDeflater {
 public:
  ContentDeflater();
  ~ContentDeflater();
  ContentDeflater(const ContentDeflater&) = delete;
  ContentDeflater& operator=(const ContentDeflater&) = delete;

  // Whether the last piece given is used up (and more may be given).
  bool wants_input() const;
  // The next piece of input, which must stay in place until wants_input; `last` when the input
  // ends with it.
  void give(std::span<const std::uint8_t> piece, bool last);
  // Fills the front of `out` with output; returns how many bytes it wrote.
  std::size_t take(std::span<std::uint8_t> out);
  // Whether the whole output has been taken.
  bool finished() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Raw inflate of input handed in pieces, for contents too large to hold: the output of each piece
// reaches `sink` in pieces as it is made, and is never more than `limit` bytes in all. Failures
// read as decompress_content_with_limit's; input after the end of the stream is ignored.
class ContentInflater {
 public:
  explicit ContentInflater(std::uint64_t limit);
  ~ContentInflater();
  ContentInflater(const ContentInflater&) = delete;
  ContentInflater& operator=(const ContentInflater&) = delete;

  using Sink = std::function<Status(std::span<const std::uint8_t>)>;
  // Inflates the next piece of input; the sink's failure ends it with that failure.
  Status give(std::span<const std::uint8_t> piece, const Sink& sink);
  // Whether the stream has ended; "Truncated input stream" when the input ran out before it did.
  Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Raw inflate under the 1 GiB content size cap.
Result<std::vector<std::uint8_t>> decompress_content(std::span<const std::uint8_t> data);

// Raw inflate whose output may not exceed `limit` bytes (exactly `limit` bytes succeed). Failures
// read "content record does not inflate: " followed by "Truncated input stream", "Invalid input
// data" or "Output size exceeded the specified limit". Bytes after the end of the stream are
// ignored.
Result<std::vector<std::uint8_t>> decompress_content_with_limit(std::span<const std::uint8_t> data,
                                                                std::uint64_t limit);

}  // namespace tessal_core::encoding
