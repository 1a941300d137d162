// Shared pieces of the store tests: scratch stores, synthetic record lines, environment and
// working-directory guards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/model/records.h"
#include "platform/testing/test_util.h"
#include "repo/init.h"
#include "repo/store/repository.h"

namespace txq::repo::testing {

using platform::testing::have_program;
using platform::testing::run_captured;
using platform::testing::ScopedEnv;
using platform::testing::ScratchDir;
using platform::testing::slurp;

// A record id ("txq-" and 64 hex digits) made from a seed text.
inline std::string record_id(std::string_view seed) {
  return "txq-" + tessal_core::crypto::blake3_hex(seed);
}

// The canonical line of a content record (of the given kind) with the given id.
inline std::string content_line(
    const std::string& id, const std::string& realm_id = "realm-a",
    tessal_core::model::StoreRecord::Kind kind = tessal_core::model::StoreRecord::kContent) {
  tessal_core::model::ContentEnvelope envelope{id, realm_id, "bm9uY2Vub25jZW4w", "Y2lwaGVy", 7, 0};
  tessal_core::model::StoreRecord record;
  switch (kind) {
    case tessal_core::model::StoreRecord::kContentDeflate:
      record.emplace<1>(std::move(envelope));
      break;
    case tessal_core::model::StoreRecord::kContentDelta:
      record.emplace<2>(std::move(envelope));
      break;
    default:
      record.emplace<0>(std::move(envelope));
  }
  return tessal_core::json::to_compact(record).value();
}

// The canonical line of a change record with the given id.
inline std::string change_line(const std::string& id, const std::string& realm_id = "realm-a") {
  tessal_core::model::ChangeEnvelope envelope{
      id, realm_id, "bm9uY2Vub25jZW4w", "Y2lwaGVy", {"A", "a@example.invalid", "dmVyaWZ5"}, "c2ln",
      9,  0};
  tessal_core::model::StoreRecord record(std::in_place_index<3>, std::move(envelope));
  return tessal_core::json::to_compact(record).value();
}

// The message and every cause of an error, one per line.
inline std::string error_text(const tessal_core::Error& error);

// One level of the store lock, for tests that write what only a lock holder may; a test that
// cannot take it stops here.
inline StoreLock take_lock(const Repository& repo) {
  Result<StoreLock> lock = repo.lock_store();
  if (!lock.ok()) {
    ADD_FAILURE() << "store lock: " << error_text(lock.error());
    std::abort();
  }
  return std::move(lock).value();
}

inline std::string error_text(const tessal_core::Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) out += "\ncaused by: " + cause;
  return out;
}

// Expects a text result: the value `want` when it is not empty, else a failure with `message` and
// `code`.
inline void expect_text_outcome(const tessal_core::Result<std::string>& r, const std::string& want,
                                const std::string& message, tessal_core::ErrorCode code) {
  if (!want.empty()) {
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    EXPECT_EQ(*r, want);
  } else {
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(tessal_core::errors::error_code(r.error()), code);
  }
}

// The value of a result that must have succeeded (a failure is recorded and a default returned).
template <typename T>
T value_of(tessal_core::Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : error_text(r.error()));
  return r.ok() ? std::move(r).value() : T{};
}

// Expects a failure with this message and code.
template <typename T>
void expect_error(const tessal_core::Result<T>& r, std::string_view message,
                  tessal_core::ErrorCode code = tessal_core::ErrorCode::Error) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), message) << error_text(r.error());
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), code) << error_text(r.error());
}

// Changes the working directory for the life of the guard.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) {
    char* old = ::getcwd(nullptr, 0);
    if (old != nullptr) old_ = old;
    ::free(old);
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCwd() { (void)::chdir(old_.c_str()); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// A freshly initialised store at root (created if missing), with a fixed author.
inline Repository init_store(const std::filesystem::path& root, InitOptions options = {}) {
  if (!options.author_name) options.author_name = "Test Author";
  if (!options.author_email) options.author_email = "test@example.invalid";
  auto repo = repo::init(root, options);
  EXPECT_TRUE(repo.ok()) << (repo.ok() ? "" : error_text(repo.error()));
  return std::move(repo).value();
}

}  // namespace txq::repo::testing
