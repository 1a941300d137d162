// The one driver of the independent record peer (tests/peers/record_peer.py, run by Debian's
// Python): `verify-log` opens every record of a store's log with the realm keys given and prints
// one JSON verdict per record.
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

}  // namespace txq::platform::testing
