// Keychain backups: the file as Debian `age` reads it, the counts, and import's merge, refusals
// and identity replacement into a second store.
#include "repo/realms/keychain_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "crypto/age_recipients.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "testing/history_test_util.h"

namespace txq::repo {
namespace {

using testing::error_text;
using testing::expect_error;
using ::testing::HasSubstr;
using testing::have_program;
using testing::run_captured;
using testing::ScopedEnv;
using testing::slurp;
using ::testing::StartsWith;
using testing::value_of;

// Gives each test a store with three realms, public, local and team, of which only team has
// retired generations. The expected counts in the tests follow from this: 3 realms and 1 + 1 + 3 =
// 5 generations.
class Backup : public testing::HistoryStore {
 protected:
  void SetUp() override {
    HistoryStore::SetUp();
    team_ = value_of(create_realm_with_kind(repo_, "team", RealmKind::Private));
    // Two rotations: generation 2 with generations 0 and 1 kept.
    Keychain keys = value_of(keychain(repo_));
    // A reference into `keys`, so the rotations below change the map that is then written back.
    RealmKeyEntry& entry = keys.realms.at(team_.id);
    // Each pass retires the current key before replacing it. At g = 1 generation 0 is pushed, at g
    // = 2 generation 1 is, so `previous` runs oldest first and previous[1] is generation 1. The
    // last test depends on that order.
    for (std::uint32_t g = 1; g <= 2; ++g) {
      entry.previous.push_back(RealmKeyGeneration{entry.generation, entry.key, entry.added_at});
      entry.generation = g;
      entry.key = crypto::encode(crypto::random_key().span());
    }
    // The lock is a temporary that lives only for this statement, so the imports in the tests can
    // take a store lock of their own.
    ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), keys).ok());
    file_ = dir_ / "backup.json";
  }

  fs::path keychain_path(const Repository& repo) const { return repo.store() / kKeychainFileName; }

  // A second store, as a lost clone's replacement would be before the import.
  Repository second() { return testing::init_store(dir_ / "second"); }

  // The work factor is the base-two logarithm of scrypt's cost, so 4 means 16, which keeps the
  // many encryptions here quick. The override lasts as long as the fixture object.
  txq::crypto::ScopedScryptWorkFactorForTesting fast_{4};
  // Member initialisers run before SetUp, so dir_ is read here as the base class constructor left
  // it. The keyring file lies inside the test's own directory.
  ScopedEnv keyring_{"TXQ_KEYRING_FILE", (dir_ / "keyring.json").string()};
  ScopedEnv autoenroll_{"TXQ_DEVICE_AUTOENROLL", "0"};
  RealmManifest team_;
  fs::path file_;
};

// Checks the export from outside: the summary and file mode first, then the envelope's exact text,
// and last the payload as the separate `age` program decrypts it, so that the format does not rest
// on this code's own decryption alone.
TEST_F(Backup, ExportWritesAnEnvelopeThatAgeOpensWithThePassphrase) {
  expect_error(export_keychain_backup(repo_, file_, ""), "backup passphrase cannot be empty",
               ErrorCode::Usage);
  EXPECT_FALSE(fs::exists(file_));

  // Only the empty string is refused. A single blank goes through untrimmed, and the same blank
  // has to open the file further down.
  auto exported = export_keychain_backup(repo_, file_, " ");
  ASSERT_TRUE(exported.ok()) << error_text(exported.error()) << " (one blank is a passphrase)";
  EXPECT_EQ(exported->path, file_.string());
  EXPECT_EQ(exported->realms, 3u);
  EXPECT_EQ(exported->generations, 5u) << "public 1 + local 1 + team 3";
  EXPECT_TRUE(exported->identity_included);
  EXPECT_THAT(exported->note, StartsWith("the backup holds every realm key"));
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = slurp(file_);
  // The file ends with the JSON itself, without a final newline.
  EXPECT_NE(text.back(), '\n');
  const KeychainBackupEnvelope envelope =
      value_of(tessal_core::json::from_str<KeychainBackupEnvelope>(text));
  // Parsing and printing again must give the same bytes, which pins both the order of the keys and
  // the layout.
  EXPECT_EQ(value_of(tessal_core::json::to_pretty(envelope)), text) << "the keys in order, pretty";
  EXPECT_EQ(envelope.kind, "txq-keychain-backup");
  EXPECT_EQ(envelope.cipher, "age-scrypt-v1");
  EXPECT_EQ(envelope.format, 1u);

  // A missing program fails the test instead of skipping it, so the check against `age` cannot
  // drop out unnoticed.
  if (!have_program("age")) GTEST_FAIL() << "age is missing";
  // Debian age reads passphrases from a terminal only: tests/peers/age_tty.py gives it one.
  const fs::path age_file = dir_ / "payload.age";
  const fs::path b64 = dir_ / "payload.b64";
  std::ofstream(b64) << envelope.ciphertext;
  // The ciphertext is base64 without padding, which Python's decoder needs back. The expression
  // adds -len % 4 equals signs: a text of 10 characters gets 2, one of 12 gets none.
  auto decoded =
      run_captured({"python3", "-c",
                    "import base64,sys; d=open(sys.argv[1]).read(); "
                    "open(sys.argv[2],'wb').write(base64.b64decode(d + '=' * (-len(d) % 4)))",
                    b64.string(), age_file.string()});
  ASSERT_TRUE(decoded.status.success()) << decoded.err;
  const fs::path out = dir_ / "payload.json";
  auto opened = run_captured({"python3", std::string(TXQ_SOURCE_DIR) + "/tests/peers/age_tty.py",
                              " ", "age", "-d", "-o", out.string(), age_file.string()});
  ASSERT_TRUE(opened.status.success()) << opened.err;
  const KeychainBackupPayload payload =
      value_of(tessal_core::json::from_str<KeychainBackupPayload>(slurp(out)));
  EXPECT_EQ(payload.format, 1u);
  // Holds because export reads the clock once for both fields.
  EXPECT_EQ(payload.exported_at, envelope.created_at);
  EXPECT_EQ(payload.identity, value_of(repo_.identity()));
  EXPECT_EQ(payload.keychain.realms, value_of(keychain(repo_)).realms);
  // Looks for the bare word in the decrypted JSON, so even an empty membership object would fail
  // here.
  EXPECT_THAT(slurp(out), ::testing::Not(HasSubstr("membership")));
}

// All cases run against one target store, and its keychain file is compared with the same first
// snapshot after each, so a write by any case shows up there.
TEST_F(Backup, ImportRefusesWhatIsNotItsBackupAndWritesNothing) {
  ASSERT_TRUE(export_keychain_backup(repo_, file_, "right").ok());
  KeychainBackupEnvelope good =
      value_of(tessal_core::json::from_str<KeychainBackupEnvelope>(slurp(file_)));
  Repository target = second();
  const std::string before = slurp(keychain_path(target));

  // Starts from a copy of the valid envelope and changes it through the callback, so each file
  // differs from a good backup in one field and the refusal can be put down to that field.
  auto variant = [&](const std::string& name, auto change) {
    KeychainBackupEnvelope e = good;
    change(e);
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::trunc) << value_of(tessal_core::json::to_pretty(e));
    return path;
  };
  struct Case {
    std::string name;
    fs::path path;
    std::string passphrase;
    std::string message;
    ErrorCode code;
  };
  // Valid JSON, but `kind` is a number and the other required fields are absent, so it fails while
  // being parsed and never gets to the kind check.
  const fs::path garbage = dir_ / "garbage.json";
  std::ofstream(garbage) << "{\"kind\": 1}";
  const std::vector<Case> cases = {
      {"wrong passphrase", file_, "wrong", "backup did not decrypt with this passphrase",
       ErrorCode::Locked},
      {"another kind", variant("kind.json", [](auto& e) { e.kind = "txq-bundle"; }), "right",
       (dir_ / "kind.json").string() + " is not a txq keychain backup", ErrorCode::Corrupt},
      {"a newer format", variant("format.json", [](auto& e) { e.format = 2; }), "right", "",
       ErrorCode::Unsupported},
      {"any cipher text goes on to decryption",
       variant("cipher.json", [](auto& e) { e.cipher = "other"; }), "wrong",
       "backup did not decrypt with this passphrase", ErrorCode::Locked},
      {"not an envelope", garbage, "right", "failed to parse " + garbage.string(),
       ErrorCode::Error},
      {"missing file", dir_ / "none.json", "right",
       "failed to read " + (dir_ / "none.json").string(), ErrorCode::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto imported = import_keychain_backup(target, c.path, c.passphrase, true);
    ASSERT_FALSE(imported.ok());
    // An empty expected message means that only the error code is checked, as for the newer
    // format.
    if (!c.message.empty()) {
      EXPECT_EQ(imported.error().message(), c.message);
    }
    EXPECT_EQ(error_code(imported.error()), c.code) << error_text(imported.error());
    EXPECT_EQ(slurp(keychain_path(target)), before);
  }
}

// Imports the same backup twice. The first run adds keys and must leave the identity alone; the
// second finds the keys present, so it counts merges, and replaces the identity because it was
// asked to.
TEST_F(Backup, ImportMergesByGenerationAndReplacesTheIdentityOnlyOnRequest) {
  ASSERT_TRUE(export_keychain_backup(repo_, file_, "pass").ok());
  Repository target = second();
  const std::string identity_before = slurp(target.store() / kIdentityFileName);

  auto first = import_keychain_backup(target, file_, "pass", false);
  ASSERT_TRUE(first.ok()) << error_text(first.error());
  // The second store's own realms have other ids; the source's local realm stays behind, as
  // this store has a local realm of its own.
  EXPECT_EQ(first->realms_added, 2u);
  EXPECT_EQ(first->realms_merged, 0u);
  EXPECT_FALSE(first->identity_replaced);
  EXPECT_THAT(first->note, HasSubstr("identity is unchanged"));
  EXPECT_EQ(slurp(target.store() / kIdentityFileName), identity_before) << "byte for byte";
  const Keychain merged = value_of(keychain(target));
  EXPECT_EQ(merged.realms.at(team_.id), value_of(keychain(repo_)).realms.at(team_.id));
  // The one entry counted is the target's own local realm; a second would mean that the source's
  // had come across.
  EXPECT_EQ(std::count_if(merged.realms.begin(), merged.realms.end(),
                          [](const auto& e) { return e.second.realm_name == "local"; }),
            1);

  // Both realms are held now, so they move from the added count to the merged one. The source's
  // local realm was never added, so it is skipped again and counted in neither.
  auto again = import_keychain_backup(target, file_, "pass", true);
  ASSERT_TRUE(again.ok()) << error_text(again.error());
  EXPECT_EQ(again->realms_added, 0u);
  EXPECT_EQ(again->realms_merged, 2u);
  EXPECT_TRUE(again->identity_replaced);
  // Merging generations that are already there must neither duplicate nor reorder them.
  EXPECT_EQ(value_of(keychain(target)).realms, merged.realms) << "the keys are as they were";
  EXPECT_EQ(value_of(target.identity()), value_of(repo_.identity()));
  struct stat st;
  // The replaced identity file must be readable and writable by its owner only, like the backup
  // itself.
  ASSERT_EQ(::stat((target.store() / kIdentityFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Fault: realms were left out by name, so a private realm named like a local realm of the target
// was dropped without a word and counted nowhere. They are matched by id, left out by kind, and
// what is left out is named.
TEST_F(Backup, ImportLeavesOutLocalRealmsByKindAndNamesThem) {
  // Private here and local in the target below, under the same name but another id, so a match by
  // name alone would wrongly drop it.
  const RealmManifest shared =
      value_of(create_realm_with_kind(repo_, "scratch", RealmKind::Private));
  ASSERT_TRUE(export_keychain_backup(repo_, file_, "pass").ok());
  Repository target = second();
  ASSERT_TRUE(create_realm_with_kind(target, "scratch", RealmKind::Local).ok());
  auto imported = import_keychain_backup(target, file_, "pass", false);
  ASSERT_TRUE(imported.ok()) << error_text(imported.error());
  EXPECT_EQ(imported->realms_added, 3u) << "public, team and the private scratch";
  EXPECT_TRUE(value_of(keychain(target)).realms.contains(shared.id));
  ASSERT_EQ(imported->skipped.size(), 1u);
  // The entry left out is the source's realm called "local", not "scratch"; each skip message
  // begins with the realm's name and its id in brackets.
  EXPECT_THAT(imported->skipped[0], StartsWith("local ("));
  EXPECT_THAT(imported->skipped[0], HasSubstr("a local realm of the backed-up clone"));
}

// Covers both outcomes for a realm already held: an older copy with matching keys moves forward,
// and a copy that disagrees on one generation stops the import.
TEST_F(Backup, ImportMovesARealmForwardAndRefusesADifferentKeyForAGeneration) {
  // The target holds team at generation 1 with the same keys as the backup's first two.
  const RealmKeyEntry full = value_of(keychain(repo_)).realms.at(team_.id);
  ASSERT_TRUE(export_keychain_backup(repo_, file_, "pass").ok());
  Repository target = second();
  Keychain held = value_of(keychain(target));
  // Turns the full entry back into its state after one rotation: generation 1 becomes current with
  // its own key and time, and cutting `previous` to one element leaves generation 0 alone.
  RealmKeyEntry older = full;
  older.generation = 1;
  older.key = full.previous[1].key;
  older.added_at = full.previous[1].added_at;
  older.previous.resize(1);
  held.realms[team_.id] = older;
  ASSERT_TRUE(write_keychain(target, testing::take_lock(target), held).ok());

  auto moved = import_keychain_backup(target, file_, "pass", false);
  ASSERT_TRUE(moved.ok()) << error_text(moved.error());
  EXPECT_EQ(moved->realms_merged, 1u);
  // The backup's generation 2 became the current one, since generations 0 and 1 had the same keys
  // on both sides.
  EXPECT_EQ(value_of(keychain(target)).realms.at(team_.id).generation, 2u);

  // Generation 1 with another key: a conflict, and nothing written.
  older.key = full.key;
  // `held` was read before the first import, so writing it back undoes that import as well. Team
  // is at generation 1 again, now with the key that the backup gives to generation 2.
  held.realms[team_.id] = older;
  ASSERT_TRUE(write_keychain(target, testing::take_lock(target), held).ok());
  const std::string before = slurp(keychain_path(target));
  // The identity is asked for too, but the conflict arises during the merge, before either write.
  expect_error(import_keychain_backup(target, file_, "pass", true),
               "realm " + team_.id +
                   " generation 1 arrives with a different key than the "
                   "keychain holds",
               ErrorCode::Verification);
  EXPECT_EQ(slurp(keychain_path(target)), before);
}

}  // namespace
}  // namespace txq::repo
