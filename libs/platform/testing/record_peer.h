// The one driver of the independent record peer (tests/peers/record_peer.py, run by Debian's
// Python): `verify-log` opens every record of a store's log with the realm keys given and prints
// one JSON verdict per record; `tree` folds a realm's files at given heads by its own reading of
// docs/tree.md.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/test_util.h"

namespace txq::platform::testing {

struct PeerVerdicts {
  Output run;                      // exit status and the peer's own output
  std::vector<std::string> lines;  // one verdict per record, in log order
};

// Runs `record_peer.py verify-log LOG --key ID=KEY ...` from the source tree.
inline PeerVerdicts verify_log_with_peer(const std::filesystem::path& log,
                                         const std::map<std::string, std::string>& keys) {
  std::vector<std::string> argv{"/usr/bin/python3", TXQ_SOURCE_DIR "/tests/peers/record_peer.py",
                                "verify-log", log.string()};
  for (const auto& [realm_id, key] : keys) {
    argv.push_back("--key");
    argv.push_back(realm_id + "=" + key);
  }
  PeerVerdicts verdicts{run_captured(std::move(argv)), {}};
  const std::string& out = verdicts.run.out;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    verdicts.lines.emplace_back(std::string_view(out).substr(at, end - at));
    at = end + 1;
  }
  return verdicts;
}

// Runs `record_peer.py tree LOG REALM_ID --key ID=KEY ... --head H ...`: the peer's own fold of the
// realm's files at the heads given (every head when none is), as one JSON object on `out`.
inline Output tree_with_peer(const std::filesystem::path& log, const std::string& realm_id,
                             const std::map<std::string, std::string>& keys,
                             const std::vector<std::string>& heads = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", TXQ_SOURCE_DIR "/tests/peers/record_peer.py",
                                "tree", log.string(), realm_id};
  for (const auto& [id, key] : keys) {
    argv.push_back("--key");
    argv.push_back(id + "=" + key);
  }
  for (const std::string& head : heads) {
    argv.push_back("--head");
    argv.push_back(head);
  }
  return run_captured(std::move(argv));
}

}  // namespace txq::platform::testing
