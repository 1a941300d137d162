// What the benchmark programs share: failing loudly while building a fixture, scratch
// directories, a repository with a fixed author, and a working tree of small recorded files.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "platform/files.h"
#include "repo/history/record_change.h"
#include "repo/init.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"

namespace txq::bench {

namespace fs = std::filesystem;

// A fixture that cannot be built makes every figure meaningless: stop the program, naming what
// failed.
inline void check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %.*s failed\n", program_invocation_short_name,
                 static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

template <typename T>
T must(tessal_core::Result<T> r, std::string_view what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, r.error().message().c_str());
  }
  check(r.ok(), what);
  return std::move(r).value();
}

// A fresh directory under TMPDIR (default /tmp) whose name starts with `name`.
inline fs::path scratch_dir(std::string_view name) {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                        std::string(name) + "-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  return pattern;
}

// A new repository at root whose author is fixed, so that nothing depends on the environment.
inline repo::Repository init_repo(const fs::path& root) {
  repo::InitOptions options;
  options.author_name = "Bench";
  options.author_email = "bench@example.invalid";
  return must(repo::init(root, options), "init");
}

// The stored path of small file i: 100 files per directory, 10 directories per parent.
inline std::string tree_path(int i) {
  return "src/d" + std::to_string(i / 1000) + "/m" + std::to_string(i / 100) + "/file" +
         std::to_string(i) + ".txt";
}

// Writes `files` small files below dir (at tree_path) and records them, with the tree's
// `.txqignore` when it has one, in one change of the realm "public" of repo.
inline void record_small_files(const repo::Repository& repo, const fs::path& dir, int files) {
  std::vector<repo::PendingOp> ops;
  ops.reserve(static_cast<std::size_t>(files) + 1);
  for (int i = 0; i < files; ++i) {
    const std::string path = tree_path(i);
    const std::string text = "content of file " + std::to_string(i) + "\n";
    fs::create_directories((dir / path).parent_path());
    check(platform::write_atomic(dir / path, text, {0644, false}).ok(), "write");
    repo::PendingFile put;
    put.path = path;
    put.bytes.assign(text.begin(), text.end());
    ops.emplace_back(std::move(put));
  }
  if (fs::exists(dir / ".txqignore")) {
    repo::PendingFile ignore_file;
    ignore_file.path = ".txqignore";
    const std::string text = must(platform::read_file(dir / ".txqignore"), "read .txqignore");
    ignore_file.bytes.assign(text.begin(), text.end());
    ops.emplace_back(std::move(ignore_file));
  }
  const auto realm = must(resolve_realm(repo, "public"), "public realm");
  auto lock = must(repo.lock_store(), "lock");
  must(record_pending_ops(repo, lock, ops, realm, "bench"), "record");
}

// Makes every regular file below dir an hour old, so that no tool distrusts a racily clean stamp.
inline void make_files_an_hour_old(const fs::path& dir) {
  struct timespec old[2];
  ::clock_gettime(CLOCK_REALTIME, &old[0]);
  old[0].tv_sec -= 3600;
  old[1] = old[0];
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), old, 0);
  }
}

}  // namespace txq::bench
