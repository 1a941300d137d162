// The record lines of one push between its pack and its commit. A push of a long history brings a
// gigabyte of lines: past kPushLinesInMemory they go to a scratch file of the server root, so that
// what the session holds is each line's place, not the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "platform/fd.h"
#include "server/root/root_files.h"

namespace tessal_server {

// How many bytes of lines a push holds in memory before it moves them to a scratch file.
inline constexpr std::size_t kPushLinesInMemory = std::size_t{16} << 20;

class PushLines {
 public:
  // Lines held in memory however many there are.
  PushLines() = default;
  // Lines moved to a scratch file in `dir` once they pass `in_memory` bytes.
  PushLines(const RootFiles& files, fs::path dir, std::size_t in_memory = kPushLinesInMemory)
      : files_(&files), dir_(std::move(dir)), in_memory_(in_memory) {}
  PushLines(PushLines&&) noexcept = default;
  PushLines& operator=(PushLines&&) noexcept = default;

  // One line, without its line feed.
  Status add(std::string line);
  // Writes out what add holds back; lines are read only after it.
  Status seal();

  std::size_t size() const { return spilled() ? ends_.size() : held_.size(); }
  bool empty() const { return size() == 0; }
  std::uint64_t length(std::size_t i) const;
  // Whether the lines went to a scratch file.
  bool spilled() const { return fd_.valid(); }

  // Hands the lines `which` names (ascending) to sink(i, line) in that order, lines near each
  // other read together; every line in order when `which` is null. A line is valid only during
  // its call.
  Status each(const std::vector<std::size_t>* which,
              const std::function<Status(std::size_t, std::string_view)>& sink) const;

 private:
  Status spill();
  Status write_out();
  std::uint64_t begin(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  const RootFiles* files_ = nullptr;
  fs::path dir_;
  std::size_t in_memory_ = 0;
  std::vector<std::string> held_;  // until spilled
  std::uint64_t held_bytes_ = 0;
  txq::platform::UniqueFd fd_;
  std::vector<std::uint64_t> ends_;  // once spilled: where each line's line feed ends, in the file
  std::string unwritten_;            // once spilled: lines not yet written to the file
  std::uint64_t written_ = 0;        // bytes of the file written
};

}  // namespace tessal_server
