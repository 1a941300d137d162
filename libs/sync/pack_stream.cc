#include "sync/pack_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessal_sync {

namespace {

// Token tags: literal bytes, bytes spelt as base64 (three to four characters), bytes spelt as
// lower-case hex (one to two characters).
constexpr unsigned char kLiteral = 0;
constexpr unsigned char kBase64 = 1;
constexpr unsigned char kHex = 2;
// Shorter runs stay literal: their token would save little, and the compressor takes them.
constexpr std::size_t kShortestRun = 16;
// A sender hands a chunk on once it holds this much.
constexpr std::size_t kChunkTarget = 256 << 10;
// zlib's level 6 compresses the JSON of a record to a sixth and passes the sealed bytes through
// near their size; level 1 left a fifth more of the JSON.
constexpr int kLevel = 6;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

struct Tables {
  signed char base64[256];
  signed char hex[256];
  Tables() {
    std::fill(std::begin(base64), std::end(base64), static_cast<signed char>(-1));
    std::fill(std::begin(hex), std::end(hex), static_cast<signed char>(-1));
    for (int i = 0; i < 64; ++i) base64[static_cast<unsigned char>(kAlphabet[i])] = i;
    for (int i = 0; i < 16; ++i) hex[static_cast<unsigned char>(kHexDigits[i])] = i;
  }
};
const Tables& tables() {
  static const Tables t;
  return t;
}

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A varint at `pos`, moved past it; none when the bytes end inside it or it is over ten bytes.
bool get_varint(std::string_view in, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    const auto b = static_cast<unsigned char>(in[pos++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

void put_literal(std::string& out, std::string_view text) {
  if (text.empty()) return;
  out.push_back(static_cast<char>(kLiteral));
  put_varint(out, text.size());
  out.append(text);
}

Error damaged(std::string_view what) {
  return Error(ErrorCode::Verification,
               "the remote's pack stream is damaged: " + std::string(what));
}

}  // namespace

std::string encode_line_tokens(std::string_view line) {
  const Tables& t = tables();
  std::string out;
  out.reserve(line.size());
  std::size_t literal_from = 0, i = 0;
  while (i < line.size()) {
    if (t.base64[static_cast<unsigned char>(line[i])] < 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool all_hex = true;
    while (end < line.size() && t.base64[static_cast<unsigned char>(line[end])] >= 0) {
      all_hex = all_hex && t.hex[static_cast<unsigned char>(line[end])] >= 0;
      ++end;
    }
    // Whole groups only: four base64 characters are always three bytes that spell them again,
    // two hex digits one byte; a last part group stays literal.
    const std::size_t run = end - i;
    const std::size_t take = all_hex ? run - run % 2 : run - run % 4;
    if (run < kShortestRun) {
      i = end;
      continue;
    }
    put_literal(out, line.substr(literal_from, i - literal_from));
    if (all_hex) {
      out.push_back(static_cast<char>(kHex));
      put_varint(out, take / 2);
      for (std::size_t k = i; k < i + take; k += 2) {
        out.push_back(static_cast<char>(t.hex[static_cast<unsigned char>(line[k])] << 4 |
                                        t.hex[static_cast<unsigned char>(line[k + 1])]));
      }
    } else {
      out.push_back(static_cast<char>(kBase64));
      put_varint(out, take / 4);
      for (std::size_t k = i; k < i + take; k += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
          v = v << 6 |
              static_cast<std::uint32_t>(t.base64[static_cast<unsigned char>(line[k + j])]);
        }
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v));
      }
    }
    literal_from = i + take;
    i = end;
  }
  put_literal(out, line.substr(literal_from));
  return out;
}

Result<std::string> decode_line_tokens(std::string_view tokens, std::uint64_t limit) {
  std::string out;
  std::size_t pos = 0;
  while (pos < tokens.size()) {
    const auto tag = static_cast<unsigned char>(tokens[pos++]);
    std::uint64_t n = 0;
    if (!get_varint(tokens, pos, n)) return damaged("a token's length is cut short");
    // The bytes the token takes from the stream and the characters it spells.
    std::uint64_t takes = 0, spells = 0;
    switch (tag) {
      case kLiteral:
        takes = spells = n;
        break;
      case kBase64:
        if (n > tokens.size()) return damaged("a token runs past its line");
        takes = 3 * n;
        spells = 4 * n;
        break;
      case kHex:
        takes = n;
        spells = 2 * n;
        break;
      default:
        return damaged("a token of an unknown kind");
    }
    if (takes > tokens.size() - pos) return damaged("a token runs past its line");
    if (spells > limit - std::min<std::uint64_t>(limit, out.size())) {
      return damaged("a record line over " + std::to_string(limit) + " bytes");
    }
    const std::string_view bytes = tokens.substr(pos, takes);
    pos += takes;
    if (tag == kLiteral) {
      out.append(bytes);
    } else if (tag == kHex) {
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 15]);
      }
    } else {
      for (std::size_t k = 0; k < bytes.size(); k += 3) {
        const std::uint32_t v =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k + 1])) << 8 |
            static_cast<unsigned char>(bytes[k + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
      }
    }
  }
  return out;
}

// ---- Writer -------------------------------------------------------------------------------------

struct PackStreamWriter::State {
  z_stream zs{};
  std::string held;  // compressed bytes not yet handed on
  bool done = false;
  State() {
    if (deflateInit2(&zs, kLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  }
  ~State() { deflateEnd(&zs); }

  // Compresses `in` (all of it) with `flush`, appending the output to `held`.
  void run(std::string_view in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      const std::size_t at = held.size();
      held.resize(at + 64 * 1024);
      zs.next_out = reinterpret_cast<Bytef*>(held.data() + at);
      zs.avail_out = 64 * 1024;
      const int rc = deflate(&zs, flush);
      held.resize(held.size() - zs.avail_out);
      if (rc == Z_STREAM_ERROR) std::abort();  // a misuse of the stream, never an input
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs.avail_in == 0 && zs.avail_out != 0) return;
    }
  }

  Status hand_on(const PackChunkSink& sink, bool all) {
    while (held.size() >= kChunkTarget || (all && !held.empty())) {
      const std::size_t n = std::min(held.size(), kChunkTarget);
      TRY(sink(std::string_view(held).substr(0, n)));
      held.erase(0, n);
    }
    return {};
  }
};

PackStreamWriter::PackStreamWriter() : state_(std::make_unique<State>()) {}
PackStreamWriter::~PackStreamWriter() = default;

Status PackStreamWriter::add(std::string_view line, const PackChunkSink& sink) {
  std::string record;
  const std::string tokens = encode_line_tokens(line);
  put_varint(record, tokens.size());
  record += tokens;
  state_->run(record, Z_NO_FLUSH);
  return state_->hand_on(sink, false);
}

Status PackStreamWriter::finish(const PackChunkSink& sink) {
  if (state_->done) return {};
  state_->done = true;
  state_->run({}, Z_FINISH);
  return state_->hand_on(sink, true);
}

// ---- Reader -------------------------------------------------------------------------------------

struct PackStreamReader::State {
  z_stream zs{};
  std::uint64_t declared = 0;
  std::uint64_t lines = 0;       // record lines read so far
  std::uint64_t line_bytes = 0;  // their lengths together
  std::string pending;           // inflated bytes not yet read as a record
  std::size_t pending_at = 0;
  bool ended = false;
  bool broken = false;
  explicit State(std::uint64_t records) : declared(records) {
    if (inflateInit2(&zs, 15) != Z_OK) std::abort();  // allocation failure only
  }
  ~State() { inflateEnd(&zs); }

  // Reads the whole records that `pending` holds.
  Status read_records(std::vector<std::string>& out) {
    for (;;) {
      std::size_t pos = pending_at;
      std::uint64_t n = 0;
      const std::string_view view(pending);
      if (pos == view.size()) break;
      if (!get_varint(view, pos, n)) {
        if (view.size() - pending_at >= 10) return damaged("a record's length is unreadable");
        break;  // the rest of the length comes with the next bytes
      }
      // A line's tokens are never more than a few bytes longer than the line, per token.
      if (n > kMaxLineBytes + kMaxLineBytes / 4 + 16) {
        return damaged("a record line over " + std::to_string(kMaxLineBytes) + " bytes");
      }
      if (view.size() - pos < n) break;
      if (lines == declared) {
        return damaged("more records than the header's " + std::to_string(declared));
      }
      std::string line = TRY(decode_line_tokens(view.substr(pos, n), kMaxLineBytes));
      line_bytes += line.size();
      if (line_bytes > kMaxPackBytes) {
        return damaged("record lines over " + std::to_string(kMaxPackBytes) + " bytes");
      }
      ++lines;
      out.push_back(std::move(line));
      pending_at = pos + n;
    }
    pending.erase(0, pending_at);
    pending_at = 0;
    return {};
  }

  Status take(std::string_view chunk, std::vector<std::string>& out) {
    if (ended) {
      if (!chunk.empty()) return damaged("bytes after the end of its stream");
      return {};
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = static_cast<uInt>(chunk.size());
    // Inflated a piece at a time, the records read out of each: what is held stays within one
    // line and a piece, however much the bytes inflate to.
    constexpr std::size_t kPiece = 64 * 1024;
    while (zs.avail_in > 0 || !ended) {
      const std::size_t at = pending.size();
      pending.resize(at + kPiece);
      zs.next_out = reinterpret_cast<Bytef*>(pending.data() + at);
      zs.avail_out = kPiece;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      pending.resize(pending.size() - zs.avail_out);
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
        break;  // all of this chunk taken in, the stream goes on in the next
      } else if (rc != Z_OK) {
        return damaged(zs.msg != nullptr ? zs.msg : "it does not inflate");
      }
      TRY(read_records(out));
      if (ended && zs.avail_in > 0) return damaged("bytes after the end of its stream");
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
    return {};
  }
};

PackStreamReader::PackStreamReader(std::uint64_t records)
    : state_(std::make_unique<State>(records)) {}
PackStreamReader::~PackStreamReader() = default;

Status PackStreamReader::take(std::string_view chunk, std::vector<std::string>& lines) {
  if (state_->broken) return damaged("it was refused before");
  if (chunk.size() > kMaxPackChunk) {
    state_->broken = true;
    return damaged("a chunk over " + std::to_string(kMaxPackChunk) + " bytes");
  }
  Status taken = state_->take(chunk, lines);
  if (!taken.ok()) state_->broken = true;
  return taken;
}

bool PackStreamReader::ended() const { return state_->ended; }

Status PackStreamReader::finish() const {
  if (state_->broken) return damaged("it was refused before");
  if (!state_->ended) return damaged("it stops before its end");
  if (!state_->pending.empty()) return damaged("it ends inside a record");
  if (state_->lines != state_->declared) {
    return damaged("it holds " + std::to_string(state_->lines) + " records, not the header's " +
                   std::to_string(state_->declared));
  }
  return {};
}

}  // namespace tessal_sync
