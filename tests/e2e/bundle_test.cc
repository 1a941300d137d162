// View bundles and compaction as a user runs them, checked by programs no one here wrote: the
// bundle's record hashes and its id are recomputed with Python's json module and b3sum, its
// keychain is opened with Debian's age and the recipient's ssh-keygen key, and the orphan record
// that compaction removes is sealed by the independent record peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/model/model.h"
#include "e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

bool have(const std::string& program) {
  return run(fs::current_path(), {"sh", "-c", "command -v " + program}).status == 0;
}

// Unpadded base64 of text, as the record peer takes it.
std::string b64(const std::string& text) {
  Result r = run(fs::current_path(),
                 {"python3", "-c",
                  "import base64,sys;"
                  "sys.stdout.write(base64.b64encode(sys.stdin.buffer.read()).rstrip(b\"=\")"
                  ".decode())"},
                 {}, text);
  return r.out;
}

// A repository "src" with a file in public and one in the private realm "team", and the view
// "both" over the two.
class BundleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(txq(dir_.path(), {"init", "src"}).status, 0);
    ok({"realm", "create", "team", "--private"});
    write_file(src() / "a.txt", "alpha\n");
    write_file(src() / "b.txt", "beta\n");
    ok({"record", "-m", "one", "a.txt"});
    ok({"record", "-m", "two", "--realm", "team", "b.txt"});
    for (const auto& entry : fs::directory_iterator(src() / ".txq/realms")) {
      auto realm = json::from_str<model::RealmManifest>(read_file(entry.path()));
      ASSERT_TRUE(realm.ok());
      ids_[realm->name] = realm->id;
    }
    model::ViewManifest view{"both", {ids_["public"], ids_["team"]}, 1};
    write_file(src() / ".txq/views/both.json", json::to_pretty(view).value());
  }

  fs::path src() const { return dir_ / "src"; }
  Result ok(const std::vector<std::string>& args, const fs::path& cwd = {}, const Env& env = {}) {
    Result r = txq(cwd.empty() ? src() : cwd, args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // An ed25519 key pair made by ssh-keygen at dir/name and dir/name.pub.
  fs::path keygen(const std::string& name) {
    const fs::path key = dir_ / name;
    Result r = run(dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "reader",
                                 "-f", key.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return key;
  }

  TempDir dir_;
  std::map<std::string, std::string> ids_;
};

// The manifest's record hashes and bundle id, recomputed from the bundle's files by Python's json
// module (compact, in the format's field order) and b3sum; prints "ok" or what differs.
constexpr const char* kManifestPeer = R"PY(
import json, subprocess, sys
store = sys.argv[1]
def b3(data):
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return out.stdout.decode().strip()
m = json.load(open(store + "/bundle.json", encoding="utf-8"))
lines = open(store + "/segments/000000.txqs", "rb").read().split(b"\n")
lines = [l for l in lines if l]
if len(lines) != len(m["records"]):
    sys.exit("record count %d vs %d" % (len(lines), len(m["records"])))
for line, entry in zip(lines, m["records"]):
    rec = json.loads(line)
    if b3(line) != entry["blake3"] or rec["id"] != entry["id"] or rec["realm_id"] != entry["realm_id"] or rec["record_type"] != entry["record_type"]:
        sys.exit("record entry differs: " + entry["id"])
km = m["key_mode"]
if km != "plaintext":
    recips = []
    for r in km["age_ssh"]["recipients"]:
        d = {"id": r["id"], "kind": r["kind"], "public_key": r["public_key"], "added_at": r["added_at"]}
        if "custody" in r:
            d["custody"] = r["custody"]
        recips.append(d)
    km = {"age_ssh": {"recipients": recips}}
obj = {"format": m["format"], "source_repo": m["source_repo"], "exported_view": m["exported_view"],
       "key_mode": km,
       "realms": [{"id": r["id"], "name": r["name"], "kind": r["kind"]} for r in m["realms"]],
       "records": [{"id": r["id"], "realm_id": r["realm_id"], "record_type": r["record_type"],
                    "blake3": r["blake3"]} for r in m["records"]]}
text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
if "bundle-" + b3(text) != m["bundle_id"]:
    sys.exit("bundle id differs")
print("ok")
)PY";

// The keychain's age file, decoded from its base64 text, written to argv[2].
constexpr const char* kAgeFile = R"PY(
import base64, json, sys
env = json.load(open(sys.argv[1]))
text = env["ciphertext"]
open(sys.argv[2], "wb").write(base64.b64decode(text + "=" * (-len(text) % 4)))
)PY";

TEST_F(BundleE2e, RoundTripForAnSshRecipient) {
  if (!have("age") || !have("b3sum")) GTEST_FAIL() << "age or b3sum is missing";
  const fs::path key = keygen("reader");
  Result exported = ok({"bundle", "export", "both", "../out", "--recipient", "../reader.pub"});
  EXPECT_EQ(exported.out, "exported both into ../out (2 realm(s), 4 record(s), 1 recipient(s))\n");
  const fs::path store = dir_ / "out/.txq";

  // Inspection from outside any repository, in both forms.
  Result inspected = ok({"bundle", "inspect", "out"}, dir_.path());
  const std::string manifest_text = read_file(store / "bundle.json");
  auto manifest = json::from_str<model::BundleManifest>(manifest_text);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(inspected.out, "bundle\t" + manifest->bundle_id +
                               "\nsource\tsrc\nview\tboth\nrealms\t2\nrecords\t4\n"
                               "key_mode\tage-ssh\nrecipients\t1\n");
  EXPECT_EQ(ok({"--json", "bundle", "inspect", "out"}, dir_.path()).out, manifest_text + "\n");

  // The private realm's name is sealed, the public one's is not.
  EXPECT_NE(read_file(store / "realms" / (ids_["team"] + ".json"))
                .find("\"name\": \"" + ids_["team"] + "\""),
            std::string::npos);
  EXPECT_NE(read_file(store / "sealed-names.json").find(ids_["team"]), std::string::npos);
  EXPECT_NE(read_file(store / "realms" / (ids_["public"] + ".json")).find("\"name\": \"public\""),
            std::string::npos);

  // The peers agree with the manifest.
  Result peer = run(dir_.path(), {"python3", "-c", kManifestPeer, store.string()});
  EXPECT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(peer.out, "ok\n");
  Result decoded = run(dir_.path(), {"python3", "-c", kAgeFile, (store / "keychain.json").string(),
                                     (dir_ / "keys.age").string()});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  Result opened = run(dir_.path(), {"age", "-d", "-i", key.string(), (dir_ / "keys.age").string()});
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto carried = json::from_str<model::Keychain>(opened.out);
  auto source = json::from_str<model::Keychain>(read_file(src() / ".txq/keychain.json"));
  ASSERT_TRUE(carried.ok()) << opened.out;
  ASSERT_TRUE(source.ok());
  std::map<std::string, model::RealmKeyEntry> expected = {
      {ids_["public"], source->realms.at(ids_["public"])},
      {ids_["team"], source->realms.at(ids_["team"])}};
  // The realm keys, never the key that signs the source's grants.
  for (auto& [id, entry] : expected) entry.grant_key.reset();
  EXPECT_EQ(carried->realms, expected);

  // Import into a fresh store, which then reads the files; the placeholder name is refreshed.
  ASSERT_EQ(txq(dir_.path(), {"init", "dst"}).status, 0);
  const Env identity = {{"TXQ_KEYCHAIN_IDENTITY", key.string()}};
  Result imported = ok({"bundle", "import", "../out"}, dir_ / "dst", identity);
  EXPECT_EQ(imported.out,
            "imported\t2 realm(s), 1 view(s), 0 replaced view(s), 4 record(s), 1 realm name(s) "
            "refreshed, 2 key generation(s)\n");
  EXPECT_NE(
      read_file(dir_ / "dst/.txq/realms" / (ids_["team"] + ".json")).find("\"name\": \"team\""),
      std::string::npos);
  EXPECT_EQ(ok({"cat", "--view", "both", "a.txt"}, dir_ / "dst").out, "alpha\n");
  EXPECT_EQ(ok({"cat", "--view", "both", "b.txt"}, dir_ / "dst").out, "beta\n");

  // A second import changes nothing, and says so the same way with --json.
  const std::string log = read_file(dir_ / "dst/.txq/segments/000000.txqs");
  Result again = ok({"--json", "bundle", "import", "../out"}, dir_ / "dst", identity);
  EXPECT_EQ(again.out, "imported\t0 realm(s), 0 view(s), 0 replaced view(s), 0 record(s)\n");
  EXPECT_EQ(read_file(dir_ / "dst/.txq/segments/000000.txqs"), log);

  // A key rotated after the reader imported is a new generation, counted though it comes with no
  // new realm (the records may have arrived by fetch already).
  ok({"keychain", "rotate", "--realm", "team"});
  ok({"bundle", "export", "both", "../rotated", "--recipient", "../reader.pub"});
  Result rotated = ok({"bundle", "import", "../rotated"}, dir_ / "dst", identity);
  EXPECT_EQ(
      rotated.out,
      "imported\t0 realm(s), 0 view(s), 0 replaced view(s), 0 record(s), 1 key generation(s)\n");
}

TEST_F(BundleE2e, PlaintextExportAndTheCommandsOutsideARepository) {
  write_file(src() / ".txq/views/pub.json",
             json::to_pretty(model::ViewManifest{"pub", {ids_["public"]}, 1}).value());
  Result refused = txq(src(), {"bundle", "export", "both", "../plain"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error[error]: view both includes private realms; export with at least one "
            "--recipient\n");
  EXPECT_FALSE(fs::exists(dir_ / "plain"));

  Result exported = ok({"--json", "bundle", "export", "pub", "../plain"});
  EXPECT_EQ(exported.out, "exported pub into ../plain (1 realm(s), 2 record(s), 0 recipient(s))\n");
  Result inspected = ok({"bundle", "inspect", (dir_.path() / "plain").string()}, dir_.path());
  EXPECT_NE(inspected.out.find("key_mode\tplaintext\n"), std::string::npos);
  EXPECT_EQ(inspected.out.find("recipients"), std::string::npos);
  Result peer = run(dir_.path(), {"python3", "-c", kManifestPeer, (dir_ / "plain/.txq").string()});
  EXPECT_EQ(peer.out, "ok\n") << peer.err;

  // Export and import need a repository. Import, which a reader runs in a fresh folder, names the
  // ones to make first and writes nothing; followed, the advice works.
  const Result outside_status = txq(dir_.path(), {"status"});
  Result exported_outside = txq(dir_.path(), {"bundle", "export", "pub", "again"});
  EXPECT_EQ(exported_outside.status, outside_status.status);
  EXPECT_EQ(exported_outside.err, outside_status.err);
  fs::create_directory(dir_ / "fresh");
  Result imported_outside = txq(dir_ / "fresh", {"bundle", "import", "../plain"});
  EXPECT_EQ(imported_outside.status, outside_status.status);
  EXPECT_EQ(imported_outside.err,
            "error[error]: bundle import merges a bundle into a repository, and there is none "
            "here. Make one first: txq clone URL (the remote the bundle's repository pushes to), "
            "or txq init for a repository of your own; then run txq bundle import ../plain in "
            "it\ncaused by: " +
                outside_status.err.substr(outside_status.err.find(": ") + 2));
  EXPECT_EQ(imported_outside.out, "");
  EXPECT_TRUE(fs::is_empty(dir_ / "fresh"));
  ok({"init", "."}, dir_ / "fresh");
  ok({"bundle", "import", "../plain"}, dir_ / "fresh");
  EXPECT_EQ(ok({"cat", "--view", "pub", "a.txt"}, dir_ / "fresh").out, "alpha\n");
  write_file(dir_ / "plain/.txq/segments/000000.txqs", "");
  Result damaged = txq(dir_.path(), {"bundle", "inspect", "plain"});
  EXPECT_EQ(damaged.status, 8);
  EXPECT_EQ(damaged.err,
            "error[corrupt]: bundle manifest record list does not match segment contents\n");
}

class CompactE2e : public BundleE2e {};

TEST_F(CompactE2e, RemovesOnlyUnreferencedContentAndRefusesRealmsOutOfReach) {
  write_file(src() / "a.txt", "alpha two\n");
  ok({"record", "-m", "three", "a.txt"});
  const fs::path log = src() / ".txq/segments/000000.txqs";
  const std::string before = read_file(log);
  const auto stamp = fs::last_write_time(log);

  // Nothing to remove: the log is not touched.
  EXPECT_EQ(ok({"compact"}).out,
            "compacted\t3 realm(s), 0 skipped\nreclaimed\t0 content record(s), 0 byte(s)\n");
  EXPECT_EQ(read_file(log), before);
  EXPECT_EQ(fs::last_write_time(log), stamp);

  // A content record that no change refers to, sealed by the independent peer.
  auto keychain = json::from_str<model::Keychain>(read_file(src() / ".txq/keychain.json"));
  ASSERT_TRUE(keychain.ok());
  const std::string request = "{\"record_type\":\"content\",\"realm_id\":\"" + ids_["public"] +
                              "\",\"key\":\"" +
                              std::string(keychain->realms.at(ids_["public"]).key.view()) +
                              "\",\"created_at\":5,\"plaintext\":\"" + b64("orphan\n") + "\"}\n";
  Result sealed =
      run(src(), {"python3", TXQ_SOURCE_DIR "/tests/peers/record_peer.py", "seal"}, {}, request);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  auto orphan = json::from_str<model::StoreRecord>(sealed.out);
  ASSERT_TRUE(orphan.ok()) << sealed.out;
  const auto& content = std::get<model::StoreRecord::kContent>(*orphan);
  write_file(log, before + sealed.out);

  Result compacted = ok({"--json", "compact", "--realm", "public"});
  EXPECT_EQ(compacted.out, "{\n  \"records_removed\": 1,\n  \"bytes_reclaimed\": " +
                               std::to_string(content.ciphertext.size()) +
                               ",\n  \"realms_compacted\": 1,\n  \"realms_skipped\": 1,\n"
                               "  \"removed_ids\": [\n    \"" +
                               content.id + "\"\n  ]\n}\n");
  EXPECT_EQ(read_file(log), before);

  // The store is sound and every version of every file still reads back.
  Result verified = ok({"verify"});
  EXPECT_TRUE(verified.out.ends_with("ok\n")) << verified.out;
  EXPECT_EQ(ok({"cat", "a.txt"}).out, "alpha two\n");
  EXPECT_EQ(ok({"cat", "b.txt"}).out, "beta\n");
  Result log_out = ok({"--json", "log"});
  std::vector<std::string> changes;
  for (std::size_t at = log_out.out.find("\"id\": \"txq-"); at != std::string::npos;
       at = log_out.out.find("\"id\": \"txq-", at + 1)) {
    changes.push_back(log_out.out.substr(at + 7, 68));
  }
  ASSERT_EQ(changes.size(), 3u) << log_out.out;
  EXPECT_EQ(ok({"cat", "--change", changes[0], "a.txt"}).out, "alpha\n");
  EXPECT_EQ(ok({"cat", "--change", changes[1], "b.txt"}).out, "beta\n");
  EXPECT_EQ(ok({"cat", "--change", changes[2], "a.txt"}).out, "alpha two\n");

  // A realm whose key this clone does not hold cannot be judged.
  keychain->realms.erase(ids_["team"]);
  write_file(src() / ".txq/keychain.json", json::to_pretty(*keychain).value());
  Result refused = txq(src(), {"compact", "--realm", "team"});
  EXPECT_EQ(refused.status, 6);
  EXPECT_EQ(refused.err,
            "error[locked]: realm team is not in the reach; its key must be held to compact it\n");
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace txq::e2e
