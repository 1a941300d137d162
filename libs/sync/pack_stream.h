// The streamed pack form "txq-pack/2", which a fetch answer takes when the client announces
// kPackStreamCap (docs/wire-floor.md measures both forms). The header and end lines are those of
// "txq-pack/1"; between them, in place of one JSON frame per record, come chunks: a line
// {"chunk":N} and then N bytes of one zlib stream that runs over the whole pack. Inside the stream
// each record line is a varint length and its tokens: literal bytes, or a run of base64 or of
// lower-case hex given as the bytes it spells, so that ciphertexts, signatures and ids travel as
// their bytes and the JSON around them is compressed. The tokens spell the line exactly: the
// receiver gets the same bytes the sender stored, and checks them as it checks a frame's.
//
// Nothing the frame form adds travels: the id, realm and kind are read from the line itself, and
// the line's hash is not needed where its id and signature are derived again from its bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json/schema.h"
#include "sync/pack.h"

namespace tessal_sync {

inline constexpr std::string_view kStreamPackFormat = "txq-pack/2";
// A client that announces this reads fetch answers in the streamed form.
inline constexpr std::string_view kPackStreamCap = "pack-stream-v1";
// The most bytes one chunk may carry; a sender cuts its chunks well below.
inline constexpr std::uint64_t kMaxPackChunk = 1 << 20;

// The line ahead of each chunk's bytes.
struct PackChunk {
  std::uint64_t chunk = 0;  // how many bytes of the stream follow the line

  friend bool operator==(const PackChunk&, const PackChunk&) = default;
};
TXQ_JSON_STRUCT(PackChunk, "PackChunk", TXQ_REQ(chunk));

// Where a writer's chunks go: each is the bytes of one chunk, to be sent after its line.
using PackChunkSink = std::function<Status(std::string_view chunk)>;

// Turns the record lines of one pack into its chunks.
class PackStreamWriter {
 public:
  PackStreamWriter();
  ~PackStreamWriter();
  PackStreamWriter(const PackStreamWriter&) = delete;
  PackStreamWriter& operator=(const PackStreamWriter&) = delete;

  // One record line (without its line feed); a chunk goes to `sink` whenever enough is held.
  Status add(std::string_view line, const PackChunkSink& sink);
  // Ends the stream and hands on what is left; the writer takes nothing after it.
  Status finish(const PackChunkSink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the chunks of one pack that declared `records` records back into record lines. Every
// limit of a frame pack holds: no line over kMaxLineBytes, no more than `records` lines, no more
// than kMaxPackBytes of lines in all; a stream that breaks one, that does not inflate or that
// spells a line with a token that runs past it is refused, and the reader takes nothing after.
class PackStreamReader {
 public:
  explicit PackStreamReader(std::uint64_t records);
  ~PackStreamReader();
  PackStreamReader(const PackStreamReader&) = delete;
  PackStreamReader& operator=(const PackStreamReader&) = delete;

  // The bytes of one chunk; the lines it completes are appended to `lines`.
  Status take(std::string_view chunk, std::vector<std::string>& lines);
  // Whether the stream has ended (its last chunk was taken).
  bool ended() const;
  // Checks, once the sender said the pack ended, that the stream ended with every declared
  // record and nothing after.
  Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The token form of one line and back (the stream's content before compression).
std::string encode_line_tokens(std::string_view line);
Result<std::string> decode_line_tokens(std::string_view tokens, std::uint64_t limit);

}  // namespace tessal_sync
