// A thread that keeps swapping a directory of a tree for a symbolic link pointing outside it, for
// the tests that race a command writing the tree against such a swap.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace txq::repo::testing {

// Flips `dir` between a real directory and a symbolic link to `outside` as fast as it can, from
// start() to stop(). The real directory always stays inside the tree, at `dir` or at `aside` (a
// sibling of `dir`), so whatever is written into it lands inside the tree; only a write that
// follows the link lands in `outside`. The two entries are exchanged atomically where the file
// system allows it, and renamed one after the other elsewhere.
class LinkFlipper {
 public:
  LinkFlipper(std::filesystem::path dir, std::filesystem::path outside)
      : dir_(std::move(dir)), aside_(dir_.string() + ".aside"), outside_(std::move(outside)) {}
  ~LinkFlipper() { stop(); }

  void start() {
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(outside_);
    ASSERT_EQ(::symlink(outside_.c_str(), aside_.c_str()), 0) << aside_;
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) flip();
    });
  }

  // Stops flipping and leaves `dir` the real directory again, `aside` gone.
  void stop() {
    if (!thread_.joinable()) return;
    running_ = false;
    thread_.join();
    struct stat st;
    if (::lstat(dir_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) flip();
    ::unlink(aside_.c_str());
  }

  std::size_t flips() const { return flips_; }

  // How many entries the outside directory holds: 0 when nothing was written there.
  std::size_t outside_entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(outside_)) ++n;
    return n;
  }

 private:
  void flip() {
    if (::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, aside_.c_str(), RENAME_EXCHANGE) == 0) {
      ++flips_;
      return;
    }
    if (errno != EINVAL) return;
    // No exchange here: a moment with nothing at `dir` is tolerable, the swap is what matters.
    const std::string held = aside_.string() + ".held";
    struct stat st;
    if (::lstat(dir_.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(dir_.c_str()) == 0) ::rename(held.c_str(), dir_.c_str());
    } else if (::rename(dir_.c_str(), held.c_str()) == 0) {
      (void)::symlink(outside_.c_str(), dir_.c_str());
    }
    ++flips_;
  }

  std::filesystem::path dir_;
  std::filesystem::path aside_;
  std::filesystem::path outside_;
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> flips_{0};
  std::thread thread_;
};

// Runs `run` `trials` times while `dir` is flipped between a real directory and a link to
// `outside`, then expects that the flips happened and that nothing landed outside.
template <typename Run>
void race_against_link_swaps(const std::filesystem::path& dir, const std::filesystem::path& outside,
                             int trials, Run run) {
  LinkFlipper flipper(dir, outside);
  flipper.start();
  for (int trial = 0; trial < trials; ++trial) run(trial);
  flipper.stop();
  EXPECT_GT(flipper.flips(), 0u);
  EXPECT_EQ(flipper.outside_entries(), 0u);
}

}  // namespace txq::repo::testing
