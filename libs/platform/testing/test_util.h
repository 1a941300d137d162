// Shared pieces of the platform tests: a scratch directory and running programs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace txq::platform::testing {

// A fresh directory under TMPDIR, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/txq-platform-test-XXXXXX";
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // The names of the entries in the directory.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& path) {
  auto r = read_file(path);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::string();
}

// Runs argv with stdout and stderr captured; fails the test if it cannot start.
inline Output run_captured(std::vector<std::string> argv, std::string_view input = {}) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = input.empty() ? Stdio::kNull : Stdio::kPipe;
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  auto r = run(o, input);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : Output{};
}

// Sets (or unsets) an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Whether a program can be found in PATH.
inline bool have_program(const std::string& name) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "command -v \"$0\" >/dev/null", name};
  auto r = run(o);
  return r.ok() && r->status.success();
}

// The start of a command line that runs a program under strace ("-f" included). The leak checker
// of a sanitized build cannot work under ptrace, so it is switched off for the traced program.
inline std::vector<std::string> strace_command() {
  return {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f"};
}

}  // namespace txq::platform::testing
