// Cutting a segment's text into record lines as it is read in pieces, for the realm store and the
// realm index, which both read segments whole or from an offset on without holding them in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/text.h"
#include "server/root/root_files.h"

namespace tessal_server {

// A record line starts with "{": only a line that starts with white space or a non-ASCII byte
// needs the full Unicode test.
inline bool is_blank(std::string_view line) {
  if (line.empty()) return true;
  auto first = static_cast<unsigned char>(line.front());
  if (first < 0x80 && first != ' ' && (first < '\t' || first > '\r')) return false;
  return tessal_core::json::trim_white_space(line).empty();
}

inline constexpr std::size_t kReadChunk = 1 << 20;

// Cuts a file's text into lines as it arrives in pieces: f(offset, line) for every line that is
// not blank, without its "\n" (a "\r" before it stays; a last line without "\n" counts too).
// Lines are checked as UTF-8 one by one, which checks the whole text: "\n" never occurs inside
// a multi-byte sequence.
template <typename F>
class LineCutter {
 public:
  LineCutter(const fs::path& path, F& f, std::uint64_t offset = 0)
      : path_(path), f_(f), offset_(offset) {}

  Status feed(std::string_view piece) {
    while (!piece.empty()) {
      std::size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(piece);
        return {};
      }
      if (carry_.empty()) {
        TRY(emit(piece.substr(0, nl), nl + 1));
      } else {
        carry_.append(piece.substr(0, nl));
        TRY(emit(carry_, carry_.size() + 1));
        carry_.clear();
      }
      piece.remove_prefix(nl + 1);
    }
    return {};
  }
  Status finish() {
    if (carry_.empty()) return {};
    open_end_ = true;
    TRY(emit(carry_, carry_.size()));
    carry_.clear();
    return {};
  }
  // Where the text fed so far ends, and whether it ends inside a line (no "\n" after its last
  // bytes).
  std::uint64_t end() const { return offset_ + carry_.size(); }
  // Where the last whole line fed so far ends (its "\n" included), before finish().
  std::uint64_t whole_end() const { return offset_; }
  bool open_end() const { return open_end_; }

 private:
  Status emit(std::string_view line, std::size_t consumed) {
    if (!tessal_core::json::is_valid_utf8(line)) {
      return Error(path_.native() + " is not valid UTF-8 text");
    }
    if (!is_blank(line)) TRY(f_(offset_, line));
    offset_ += consumed;
    return {};
  }

  const fs::path& path_;
  F& f_;
  std::string carry_;
  std::uint64_t offset_ = 0;
  bool open_end_ = false;
};

// Reads a segment piece by piece, so that a large one is never held whole in memory; a segment
// that cannot be examined has no lines.
template <typename F>
Status for_each_segment_line(const RootFiles& files, const fs::path& path, F&& f) {
  auto info = files.stat(path);
  if (!info.ok() || !info->has_value()) return {};
  LineCutter<F> cutter(path, f);
  TRY(files.read_chunks(path, kReadChunk,
                        [&](std::string_view piece) { return cutter.feed(piece); }));
  return cutter.finish();
}

}  // namespace tessal_server
