// What a realm's readers can read, as the independent record peer (tests/peers/record_peer.py)
// opens it: the tests of side roads out of a realm judge what leaked by this reading alone.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/json/json.h"
#include "core/model/keychain.h"
#include "e2e.h"
#include "platform/testing/test_util.h"

namespace txq::e2e {

// The realm keys of a clone's plaintext keychain by realm id, and the realm ids by name.
struct CloneRealms {
  std::map<std::string, std::string> keys;
  std::map<std::string, std::string> ids;
  std::map<std::string, std::string> kinds;  // by id: "public", "private" or "local"
};

inline CloneRealms realm_keys_of(const fs::path& root) {
  CloneRealms out;
  auto keychain = tessal_core::json::from_str<tessal_core::model::Keychain>(
      read_file(root / ".txq/keychain.json"));
  EXPECT_TRUE(keychain.ok());
  if (keychain.ok()) {
    for (const auto& [id, entry] : keychain->realms) out.keys.emplace(id, entry.key);
  }
  for (const auto& e : fs::directory_iterator(root / ".txq/realms")) {
    auto doc = tessal_core::json::parse(read_file(e.path()));
    if (!doc.ok() || doc->find("name") == nullptr) continue;
    const std::string id = doc->find("id")->as_string();
    out.ids[doc->find("name")->as_string()] = id;
    if (const auto* kind = doc->find("kind"); kind != nullptr && kind->is_string()) {
      out.kinds[id] = kind->as_string();
    }
  }
  return out;
}

// One record line as the peer opened it.
struct PeerRecord {
  std::string realm_id;
  std::string id;
  std::string record_type;
  // Content kinds: the file version's bytes. Changes and reviews: the peer's verdict line, which
  // holds the opened plaintext (message, paths, titles, the ids it names).
  std::string text;
};

struct PeerPlaintexts {
  std::vector<PeerRecord> records;    // in file order
  std::vector<std::string> contents;  // the content records' bytes, in file order
};

inline bool have_record_peer_program() {
  return platform::testing::have_program("python3") &&
         run("/", {"/usr/bin/python3", "-c", "import cryptography"}).status == 0;
}

// Opens every record of a record file (a clone's log or a server realm's segment) with the keys
// given; every record must open.
inline PeerPlaintexts open_with_peer(const fs::path& log,
                                     const std::map<std::string, std::string>& keys) {
  PeerPlaintexts out;
  if (!fs::exists(log)) return out;
  std::vector<std::string> argv{"/usr/bin/python3", TXQ_SOURCE_DIR "/tests/peers/record_peer.py",
                                "verify-log", log.string(), "--bytes"};
  for (const auto& [realm_id, key] : keys) {
    argv.push_back("--key");
    argv.push_back(realm_id + "=" + key);
  }
  const platform::Output peer = platform::testing::run_captured(std::move(argv));
  EXPECT_EQ(peer.status.code, 0) << peer.err;
  std::vector<std::string> lines;
  const std::string text = read_file(log);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::size_t n = 0;
  for (std::size_t at = 0; at < peer.out.size(); ++n) {
    std::size_t end = peer.out.find('\n', at);
    if (end == std::string::npos) end = peer.out.size();
    const std::string line = peer.out.substr(at, end - at);
    at = end + 1;
    auto verdict = tessal_core::json::parse(line);
    EXPECT_TRUE(verdict.ok()) << line;
    if (!verdict.ok() || n >= lines.size()) continue;
    EXPECT_EQ(verdict->find("verdict")->as_string(), "ok") << line;
    auto record = tessal_core::json::parse(lines[n]);
    const tessal_core::json::Value* realm = record.ok() ? record->find("realm_id") : nullptr;
    PeerRecord opened;
    opened.realm_id = realm != nullptr && realm->is_string() ? realm->as_string() : "";
    if (const auto* id = verdict->find("id")) opened.id = id->as_string();
    if (const auto* type = verdict->find("record_type")) opened.record_type = type->as_string();
    if (const auto* bytes = verdict->find("bytes")) {
      auto decoded = tessal_core::crypto::decode(bytes->as_string());
      EXPECT_TRUE(decoded.ok()) << line;
      if (decoded.ok()) opened.text.assign(decoded->begin(), decoded->end());
      out.contents.push_back(opened.text);
    } else {
      opened.text = line;
    }
    out.records.push_back(std::move(opened));
  }
  EXPECT_EQ(n, lines.size());
  return out;
}

}  // namespace txq::e2e
