/*
 * Runs the device identity functions against real files in a scratch directory, with a keyring
 * file standing in for the credential store of the operating system. The fixture gives each test a
 * store directory without an identity and unsets the variables that would redirect or disable
 * enrolment; tests that need them set them again locally. Most tests create an identity, change
 * one of its two halves (`device.json` or the wrapping key) or the environment, and then check
 * what load, remove and recipient_id_on_disk make of it. The later tests do the same for
 * standalone identity files written by keygen or by hand.
 */
#include "repo/realms/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/custody.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "platform/secret_store.h"
#include "testing/repo_test_util.h"

namespace txq::repo::device {
namespace {

using tessal_core::model::CustodyClass;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::slurp;

// Joins the outer message and its causes in order, so a message "a" with causes "b" and "c" reads
// "a: b: c". One prefix check can then cover the context and the error beneath it.
std::string all_messages(const Error& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  return text;
}

class Device : public ::testing::Test {
 public:
  // create locks the store directory and does not make it, so it has to be there first.
  void SetUp() override { fs::create_directories(store_); }

  // Uses the same service and account as load, so an empty answer means that load would not find
  // the key either.
  std::optional<passphrase::SecretString> wrapping_key() {
    return passphrase::secret_lookup(passphrase::kDeviceKeyService, keyring_key(store_));
  }

  // Parses, edits and writes the file back, so it stays well-formed and a later refusal by load
  // comes from the edited field alone. A failed assertion in here leaves only this helper; the
  // calling test goes on.
  void edit_device_file(const std::function<void(DeviceFile&)>& edit) {
    auto file = tessal_core::json::from_str<DeviceFile>(slurp(store_ / kDeviceFileName));
    ASSERT_TRUE(file.ok());
    edit(*file);
    std::ofstream(store_ / kDeviceFileName, std::ios::trunc)
        << *tessal_core::json::to_pretty(*file);
  }

  ScratchDir dir_;
  // Members are initialised in the order they are declared: dir_ has to stay above this path and
  // the keyring variable, which are both built from it.
  fs::path store_ = dir_ / "repo" / ".txq";
  ScopedEnv keyring_{"TXQ_KEYRING_FILE", (dir_ / "keyring.json").string()};
  // No value means unset, so a variable in the developer's own environment cannot redirect the
  // tests to another identity.
  ScopedEnv identity_file_{"TXQ_DEVICE_IDENTITY_FILE", std::nullopt};
  ScopedEnv autoenroll_{"TXQ_DEVICE_AUTOENROLL", std::nullopt};
};

TEST_F(Device, CreateSealsTheIdentityAndLoadOpensIt) {
  // The qualification is needed: with a path argument, a bare `exists` would also find the
  // std::filesystem function of that name and be ambiguous. The same goes for `remove` further
  // down.
  EXPECT_FALSE(device::exists(store_));
  auto none = load(store_);
  ASSERT_TRUE(none.ok());
  // The call succeeded but holds no identity, which is not the same as a failed load.
  EXPECT_FALSE(*none);

  auto created = create(store_);
  ASSERT_TRUE(created.ok()) << all_messages(created.error());
  EXPECT_TRUE(device::exists(store_));
  EXPECT_THAT(created->public_key, ::testing::StartsWith("age1"));
  EXPECT_EQ(created->recipient_id, txq::crypto::device_recipient_id(created->public_key));
  EXPECT_EQ(created->custody_class, CustodyClass::LocalDevice);
  EXPECT_EQ(created->custody, kSplitCustody);

  struct stat st {};
  ASSERT_EQ(::stat((store_ / kDeviceFileName).c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp(store_ / kDeviceFileName);
  // Pins the field order and the two-space indent of the written file; the next check pins that it
  // ends without a newline.
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"format\": 1,\n  \"public_key\": \"age1"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, ::testing::Not(HasSubstr("AGE-SECRET-KEY"))) << "the secret is sealed";
  // The entry name contains the canonical store path. If that naming changed, load would no longer
  // find keys stored under the old name.
  EXPECT_THAT(slurp(dir_ / "keyring.json"),
              HasSubstr("\"tessal-device-key:" + fs::canonical(store_).string() + "\""));

  auto loaded = load(store_);
  ASSERT_TRUE(loaded.ok()) << all_messages(loaded.error());
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->public_key, created->public_key);
  EXPECT_EQ((*loaded)->created_at, created->created_at);
  // Read from the file alone, yet it has to agree with the id that came from the generated key.
  EXPECT_EQ(recipient_id_on_disk(store_), created->recipient_id);

  // What the identity decrypts is what was encrypted to its public key.
  auto sealed = txq::crypto::age_encrypt_to_recipients(created->public_key, "hello");
  ASSERT_TRUE(sealed.ok());
  auto opened =
      txq::crypto::age_decrypt_with_identities(*sealed, {}, (*loaded)->identity.get(), nullptr);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");

  // Refused at the existence check, before a new wrapping key is stored, so the first identity
  // keeps the key it needs.
  auto again = create(store_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(error_code(again.error()), ErrorCode::Conflict);
  EXPECT_EQ(again.error().message(),
            "a device identity already exists; `txq device remove` first if you mean to replace "
            "it");
}

// Every way a stored identity can be unusable, in the order load checks them.
TEST_F(Device, LoadRefusesEachDamageWithItsOwnError) {
  // One way to break a freshly created identity, with the error load must give for it. Messages
  // that end in ": " stop where the underlying cause begins.
  struct Case {
    std::string name;
    std::function<void(Device&)> damage;
    ErrorCode code;
    std::string message;  // all messages of the chain joined by ": "; a prefix is enough
  };
  const std::string path = (store_ / kDeviceFileName).string();
  const std::vector<Case> cases = {
      {"not JSON", [&](Device&) { std::ofstream(path, std::ios::trunc) << "{"; }, ErrorCode::Error,
       path + " is not a device identity file: "},
      {"a field missing",
       [&](Device&) { std::ofstream(path, std::ios::trunc) << R"({"format":1})"; },
       ErrorCode::Error, path + " is not a device identity file: "},
      {"format 2", [](Device& t) { t.edit_device_file([](DeviceFile& f) { f.format = 2; }); },
       ErrorCode::Unsupported, "device identity format 2 is newer than this binary understands"},
      {"format 0", [](Device& t) { t.edit_device_file([](DeviceFile& f) { f.format = 0; }); },
       ErrorCode::Unsupported, "device identity format 0 is newer than this binary understands"},
      {"wrapping key gone",
       [](Device& t) {
         ASSERT_TRUE(
             passphrase::secret_forget(passphrase::kDeviceKeyService, keyring_key(t.store_)).ok());
       },
       ErrorCode::Locked,
       "the device identity file exists but its wrapping key is missing from the file (insecure "
       "test store) credential store; remove and re-enroll the device identity, or unlock with "
       "an SSH identity"},
      {"wrapping key not base64",
       [](Device& t) {
         // Not base64 at all, so decoding fails before the length is looked at.
         ASSERT_TRUE(
             passphrase::secret_store(passphrase::kDeviceKeyService, keyring_key(t.store_), "!!")
                 .ok());
       },
       ErrorCode::Error, "invalid base64 data"},
      {"wrapping key too short",
       [](Device& t) {
         // Valid base64, but four characters carry only 3 bytes, so it passes decoding and stops
         // at the length check.
         ASSERT_TRUE(
             passphrase::secret_store(passphrase::kDeviceKeyService, keyring_key(t.store_), "AAAA")
                 .ok());
       },
       ErrorCode::Error, "stored device wrapping key has the wrong length"},
      {"another wrapping key",
       [](Device& t) {
         // Decodes to the right length, so load gets past both earlier checks and fails only when
         // it tries to decrypt.
         ASSERT_TRUE(passphrase::secret_store(passphrase::kDeviceKeyService, keyring_key(t.store_),
                                              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
                         .ok());
       },
       ErrorCode::Error, "failed to unwrap the device identity with the stored wrapping key: "},
      {"nonce edited",
       [](Device& t) { t.edit_device_file([](DeviceFile& f) { f.nonce = "AAAAAAAAAAAAAAAA"; }); },
       ErrorCode::Error, "failed to unwrap the device identity with the stored wrapping key: "},
      {"ciphertext edited",
       [](Device& t) {
         // Choosing B when the character is already A guarantees a real change. The length and the
         // alphabet stay valid, so it is the decryption that refuses, not the decoding.
         t.edit_device_file(
             [](DeviceFile& f) { f.ciphertext[3] = f.ciphertext[3] == 'A' ? 'B' : 'A'; });
       },
       ErrorCode::Error, "failed to unwrap the device identity with the stored wrapping key: "},
      {"public key edited",
       [](Device& t) {
         // A well-formed key that belongs to another identity. Decryption still succeeds, because
         // the public key is not part of the sealed text, and only the final comparison in load
         // can notice.
         t.edit_device_file([](DeviceFile& f) {
           f.public_key = txq::crypto::X25519Identity::generate().recipient().text();
         });
       },
       ErrorCode::Error, "device identity file public key does not match the unwrapped identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a store without `device.json`, or create would answer with a conflict. The
    // wrapping key left by the case before is replaced by the new one under the same account.
    fs::remove_all(store_);
    fs::create_directories(store_);
    ASSERT_TRUE(create(store_).ok());
    c.damage(*this);
    auto loaded = load(store_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(error_code(loaded.error()), c.code);
    EXPECT_THAT(all_messages(loaded.error()), ::testing::StartsWith(c.message));
    // Damage does not make the identity absent: exists still says yes, while load_quiet hides the
    // reason and gives nothing.
    EXPECT_TRUE(device::exists(store_));
    EXPECT_FALSE(load_quiet(store_));
  }
}

TEST_F(Device, RecipientIdOnDiskNeedsNoWrappingKey) {
  auto created = create(store_);
  ASSERT_TRUE(created.ok());
  // Either this format or the missing wrapping key would stop load; the recipient id needs neither
  // to be in order.
  edit_device_file([](DeviceFile& f) { f.format = 2; });
  ASSERT_TRUE(passphrase::secret_forget(passphrase::kDeviceKeyService, keyring_key(store_)).ok());
  EXPECT_EQ(recipient_id_on_disk(store_), created->recipient_id);
  // Once the file no longer parses there is no public key to derive the id from, and the answer is
  // none instead of an error.
  std::ofstream(store_ / kDeviceFileName, std::ios::trunc) << "garbage";
  EXPECT_EQ(recipient_id_on_disk(store_), std::nullopt);
}

TEST_F(Device, TwoClonesGetTwoWrappingKeys) {
  const fs::path other = dir_ / "other" / ".txq";
  fs::create_directories(other);
  ASSERT_TRUE(create(store_).ok());
  ASSERT_TRUE(create(other).ok());
  // The account is derived from the store path, which is what lets two clones share one keyring.
  // Loading both at the end shows that the second creation did not replace the first one's key.
  EXPECT_NE(keyring_key(store_), keyring_key(other));
  auto a = passphrase::secret_lookup(passphrase::kDeviceKeyService, keyring_key(store_));
  auto b = passphrase::secret_lookup(passphrase::kDeviceKeyService, keyring_key(other));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(load(store_).ok());
  EXPECT_TRUE(load(other).ok());
}

// Many processes creating at once: exactly one wins, and the identity on disk opens with the
// wrapping key that was kept.
TEST_F(Device, ConcurrentCreationKeepsOneUsableIdentity) {
  constexpr int kProcesses = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code: 0 for created, 3 for a conflict, 4 for any other
    // error. It leaves with _exit, which skips destructors and exit handlers that belong to the
    // parent.
    if (pid == 0) {
      auto created = create(store_);
      ::_exit(created.ok() ? 0 : error_code(created.error()) == ErrorCode::Conflict ? 3 : 4);
    }
    children.push_back(pid);
  }
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Fails for a child that was killed by a signal, whose exit code would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 3) << "exit " << code;
    if (code == 0) ++winners;
  }
  // With eight processes this leaves seven that must have exited with 3, since a 4 already failed
  // above.
  EXPECT_EQ(winners, 1);
  // The check that matters most: had a losing process stored its own key after the winner,
  // decryption would fail here.
  auto loaded = load(store_);
  ASSERT_TRUE(loaded.ok()) << all_messages(loaded.error());
  EXPECT_TRUE(*loaded);
}

TEST_F(Device, RemoveDeletesBothHalvesAndDisablesEnrolment) {
  // Removing from a store without an identity succeeds, reports that neither half was there, and
  // still writes the marker.
  auto removed = device::remove(store_);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->file_removed);
  EXPECT_FALSE(removed->wrapping_key_removed);
  EXPECT_TRUE(fs::exists(store_ / kDisabledMarkerName));
  EXPECT_TRUE(enrollment_disabled(store_));
  ASSERT_TRUE(clear_disabled(store_).ok());
  EXPECT_FALSE(enrollment_disabled(store_));
  ASSERT_TRUE(clear_disabled(store_).ok()) << "clearing twice is fine";

  ASSERT_TRUE(create(store_).ok());
  removed = device::remove(store_);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->file_removed);
  EXPECT_TRUE(removed->wrapping_key_removed);
  EXPECT_FALSE(device::exists(store_));
  // The key has to be gone from the keyring as well; a missing file alone would not show that.
  EXPECT_FALSE(wrapping_key());
  EXPECT_TRUE(enrollment_disabled(store_));
}

TEST_F(Device, AutoEnrolVariableCountsOnlyASingleZero) {
  // The value is compared as text, not read as a number, so "00" and " 0" do not count. With no
  // marker in the store, the variable alone decides each case.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"0", true}, {"00", false}, {" 0", false}, {"no", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [value, disabled] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv env("TXQ_DEVICE_AUTOENROLL", value);
    EXPECT_EQ(enrollment_disabled(store_), disabled);
  }
}

// ---- Identity files ----------------------------------------------------------------------------

TEST_F(Device, KeygenWritesAnOwnerOnlyFourLineFileAndRefusesExistingPaths) {
  const fs::path file = dir_ / "ci.identity";
  auto public_key = keygen(file, CustodyClass::BrowserDevice);
  ASSERT_TRUE(public_key.ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = slurp(file);
  std::vector<std::string> lines;
  // Collects only lines that end in a newline: four complete lines give 4, while a missing final
  // newline would give 3. Text after the last newline would not be counted, hence the separate
  // check of the final character.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "# txq device identity (TXQ_DEVICE_IDENTITY_FILE)");
  EXPECT_EQ(lines[1], "# public key: " + *public_key);
  EXPECT_EQ(lines[2], "# custody: browser-device");
  EXPECT_THAT(lines[3], ::testing::StartsWith("AGE-SECRET-KEY-1"));

  auto parsed = parse_identity_file(file);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->custody_class, CustodyClass::BrowserDevice);
  EXPECT_EQ(parsed->identity.recipient().text(), *public_key);

  fs::create_directory(dir_ / "a-dir");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // A file, a directory and a dangling symlink. The last is the telling one: a check that follows
  // links would find nothing there and take the path for free.
  for (const fs::path& taken : {file, dir_ / "a-dir", dir_ / "dangling"}) {
    SCOPED_TRACE(taken);
    auto refused = keygen(taken, CustodyClass::ServerCustody);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_code(refused.error()), ErrorCode::Conflict);
    EXPECT_EQ(refused.error().message(),
              taken.string() + " already exists; refusing to overwrite an identity");
  }
  EXPECT_EQ(slurp(file), text) << "the refused file is untouched";
}

TEST_F(Device, IdentityFilesAreReadLeniently) {
  const std::string key(txq::crypto::X25519Identity::generate().text().view());
  // Accepted cases give the class to expect and leave the error empty; refused ones give a
  // fragment of the message.
  struct Case {
    std::string name;
    std::string text;
    std::optional<CustodyClass> custody;  // none: refused
    std::string error;
  };
  // The second case mixes a CRLF ending, an indented comment and padding around the name: its
  // second line trims to `unknown` and overrides `local-device`. The third shows that a custody
  // line below the key counts, the fourth that other text there is ignored.
  const std::vector<Case> cases = {
      {"no custody line", key + "\n", CustodyClass::ServerCustody, ""},
      {"last custody line counts",
       "# custody: local-device\r\n  # custody:   unknown  \n\n" + key + "\n",
       CustodyClass::Unknown, ""},
      {"key before the custody line", key + "\n# custody: local-device\n",
       CustodyClass::LocalDevice, ""},
      {"lines after the key are ignored", "  " + key + "  \nnot a key\n",
       CustodyClass::ServerCustody, ""},
      {"custody name in another case", "# custody: Local-Device\n" + key + "\n", std::nullopt,
       "declares unknown custody class \"Local-Device\""},
      {"only comments", "# custody: unknown\n# nothing\n\n", std::nullopt, "is empty"},
      {"a bad key", "AGE-SECRET-KEY-1NOTAKEY\n", std::nullopt, "invalid device identity in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "id";
    std::ofstream(file, std::ios::trunc) << c.text;
    auto parsed = parse_identity_file(file);
    if (c.custody) {
      ASSERT_TRUE(parsed.ok()) << all_messages(parsed.error());
      EXPECT_EQ(parsed->custody_class, *c.custody);
      EXPECT_EQ(parsed->identity.text(), key);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_THAT(parsed.error().message(), HasSubstr(c.error));
      // Whatever the reason, the message has to name the file, since the path comes from an
      // environment variable.
      EXPECT_THAT(parsed.error().message(), HasSubstr(file.string()));
    }
  }
}

TEST_F(Device, AnIdentityFileReplacesTheStoredIdentity) {
  // A stored identity is in place first, so the checks below show that the named file takes
  // precedence over it and is not just a fallback.
  ASSERT_TRUE(create(store_).ok());
  const fs::path file = dir_ / "ci.identity";
  auto public_key = keygen(file, CustodyClass::ServerCustody);
  ASSERT_TRUE(public_key.ok());
  ScopedEnv env("TXQ_DEVICE_IDENTITY_FILE", file.string());
  auto loaded = load(store_);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ((*loaded)->public_key, *public_key);
  EXPECT_EQ((*loaded)->custody, kEnvFileCustody);
  // The identity file records no creation time, so none is made up for it.
  EXPECT_EQ((*loaded)->created_at, std::nullopt);
  EXPECT_EQ(recipient_id_on_disk(store_), (*loaded)->recipient_id);

  auto no_create = create(store_);
  ASSERT_FALSE(no_create.ok());
  EXPECT_EQ(error_code(no_create.error()), ErrorCode::Usage);
  auto no_remove = device::remove(store_);
  ASSERT_FALSE(no_remove.ok());
  EXPECT_EQ(error_code(no_remove.error()), ErrorCode::Usage);
  // The refusal comes before anything is deleted, so the stored identity is still there once the
  // variable is unset.
  EXPECT_TRUE(fs::exists(store_ / kDeviceFileName));

  // Points the variable at a path with no file behind it. exists does not look at the file, so the
  // trouble only shows in load, which must not fall back to the stored identity.
  ScopedEnv missing("TXQ_DEVICE_IDENTITY_FILE", (dir_ / "missing").string());
  EXPECT_TRUE(device::exists(store_)) << "set is enough, even to a missing file";
  auto failed = load(store_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "failed to read device identity file " + (dir_ / "missing").string());
}

}  // namespace
}  // namespace txq::repo::device
