// Shared pieces of the history tests: a store with its public realm, pending operations from
// text, and records written straight into the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "repo/history/realm_ops.h"
#include "repo/history/record_change.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "testing/repo_test_util.h"

namespace txq::repo::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline PendingOp put(std::string path, std::string_view text, bool executable = false) {
  PendingFile file;
  file.path = std::move(path);
  file.bytes = bytes_of(text);
  file.executable = executable;
  return file;
}

inline PendingOp put_bytes(std::string path, std::vector<std::uint8_t> bytes,
                           std::optional<DeltaBase> base = std::nullopt) {
  PendingFile file;
  file.path = std::move(path);
  file.bytes = std::move(bytes);
  file.delta_base = std::move(base);
  return file;
}

inline PendingOp remove(std::string path) { return PendingDelete{std::move(path)}; }

// The put operations of a change plaintext, by path.
inline std::map<std::string, tessal_core::model::PutFile> puts_of(
    const std::vector<tessal_core::model::ChangeOp>& ops) {
  std::map<std::string, tessal_core::model::PutFile> out;
  for (const auto& op : ops) {
    if (const auto* p = std::get_if<tessal_core::model::PutFile>(&op)) out[p->path] = *p;
  }
  return out;
}

// A fresh store and its realm "public".
class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = init_store(dir_ / "repo");
    auto realm = resolve_realm(repo_, "public");
    ASSERT_TRUE(realm.ok()) << error_text(realm.error());
    public_ = *realm;
  }

  // Records ops into realm on top of its heads; fails the test on an error.
  tessal_core::model::ChangeEnvelope record(
      std::vector<PendingOp> ops, const tessal_core::model::RealmManifest* realm = nullptr,
      std::string_view message = "change") {
    auto lock = repo_.lock_store();
    EXPECT_TRUE(lock.ok());
    auto env = record_pending_ops(repo_, take_lock(repo_), ops, realm ? *realm : public_, message);
    EXPECT_TRUE(env.ok()) << error_text(env.error());
    return env.ok() ? *env : tessal_core::model::ChangeEnvelope{};
  }

  // Records ops with explicit parents.
  tessal_core::model::ChangeEnvelope record_on(std::vector<std::string> parents,
                                               std::vector<PendingOp> ops,
                                               std::string_view message = "change") {
    auto env = record_pending_ops_with_parents(repo_, take_lock(repo_), ops, public_, message,
                                               std::move(parents));
    EXPECT_TRUE(env.ok()) << error_text(env.error());
    return env.ok() ? *env : tessal_core::model::ChangeEnvelope{};
  }

  tessal_core::model::RealmKeys keys(std::string_view realm_id) const {
    auto k = realm_keys(repo_, realm_id);
    EXPECT_TRUE(k.ok()) << error_text(k.error());
    return std::move(k).value();
  }

  // A copy of the realm's changes; fails the test on an error.
  static std::vector<CachedChangeOps> changes(const Repository& handle, std::string_view realm_id,
                                              RealmOpsStats* stats = nullptr) {
    auto ops = realm_ops(handle, realm_id, stats);
    EXPECT_TRUE(ops.ok()) << error_text(ops.error());
    return ops.ok() ? **ops : std::vector<CachedChangeOps>{};
  }
  std::vector<CachedChangeOps> changes(std::string_view realm_id) const {
    return changes(repo_, realm_id);
  }

  // Appends one change of `realm` with the given parents (none: the one before is the parent)
  // by the raw recorder, reading no summary or table; its id.
  std::string append_change(const tessal_core::model::RealmManifest& realm,
                            std::optional<std::vector<std::string>> parents,
                            std::vector<PendingOp> ops, std::int64_t at) {
    ChangeRequest request;
    request.realm = realm;
    request.message = "m";
    request.recorded_at = at;
    request.parents = std::move(parents);
    ContentMap map;
    auto env = record_change_raw(repo_, take_lock(repo_), ops, request, map);
    EXPECT_TRUE(env.ok()) << error_text(env.error());
    return env.ok() ? env->id : std::string();
  }

  // A handle on the same store with nothing in memory.
  Repository fresh() const {
    return Repository::with_paths(repo_.root(), repo_.store(), std::nullopt, std::nullopt);
  }

  std::string log_text() const { return slurp(repo_.log().segment_path()); }

  // Appends records as lines of the log.
  void append(const std::vector<tessal_core::model::StoreRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) lines.push_back(tessal_core::json::to_compact(r).value());
    ASSERT_TRUE(repo_.log().append_segment_lines(take_lock(repo_), lines).ok());
  }

  ScratchDir dir_;
  Repository repo_ = Repository::with_paths("/", "/", std::nullopt, std::nullopt);
  tessal_core::model::RealmManifest public_;
};

}  // namespace txq::repo::testing
