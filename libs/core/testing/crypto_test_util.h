// Helpers shared by the crypto tests: hex fixtures, error chains, temporary files and running
// peer programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/crypto/hex.h"
#include "core/errors.h"

namespace tessal_core::crypto::testing {

inline Bytes unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes.ok()) ADD_FAILURE() << "bad hex fixture: " << text;
  return bytes.ok() ? *bytes : Bytes{};
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  Bytes bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  if (bytes.size() != N) {
    ADD_FAILURE() << "fixture of " << bytes.size() << " bytes, want " << N << ": " << text;
    return out;
  }
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The eight points of small order on the Ed25519 curve, in their canonical encodings.
inline const std::vector<std::string> kSmallOrderPoints = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

inline std::string as_text(ByteView bytes) { return std::string(bytes.text()); }

// The messages of an error, outermost first.
inline std::vector<std::string> chain(const Error& error) {
  std::vector<std::string> out;
  for (const auto& layer : error.layers()) out.push_back(layer.message);
  return out;
}

template <typename T>
std::vector<std::string> chain(const Result<T>& result) {
  if (result.ok()) return {};
  return chain(result.error());
}

// A file in the temporary directory, removed when the object goes.
class TempFile {
 public:
  explicit TempFile(ByteView contents = {}) {
    std::string tmpl = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    tmpl += "/txq-crypto-test-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed";
      return;
    }
    close(fd);
    path_ = tmpl;
    write(contents);
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(ByteView contents) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()),
              static_cast<std::streamsize>(contents.size()));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct CommandOutput {
  int status = -1;  // the exit status, or -1 when the command could not run
  std::string out;
};

// Runs a shell command line and captures its standard output.
inline CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool program_exists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace tessal_core::crypto::testing
