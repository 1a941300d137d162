/*
 * Exercises the secret store through its public functions, mostly against the JSON file and once
 * against a real Secret Service. The fixture's tests point TXQ_KEYRING_FILE into a scratch
 * directory, then check both what the calls return and the bytes or mode left on disk. The plain
 * tests cover the choice of store and how keys are built. The last test runs a shell script in a
 * private D-Bus session, where the helper program and secret-tool each read entries the other
 * wrote.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <string_view>

#include "platform/testing/test_util.h"

namespace txq::passphrase {
namespace {

using platform::Result;
using platform::Status;
using platform::testing::ScopedEnv;
using platform::testing::ScratchDir;
using platform::testing::slurp;

constexpr char kHelper[] = TXQ_PLATFORM_TEST_HELPER;

// The mask drops the file type but keeps the set-id and sticky bits, so comparing with 0600
// rejects those too. If stat fails, the zeroed struct gives 0 and the expectation records the
// failure.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Members initialize in declaration order: file_ is built from dir_ and env_ from file_, so they
// must not be reordered. Inside this unnamed namespace the class name hides the header's FileStore
// map.
class FileStore : public ::testing::Test {
 protected:
  ScratchDir dir_;
  fs::path file_ = dir_ / "keyring.json";
  ScopedEnv env_{"TXQ_KEYRING_FILE", file_.string()};
};

TEST_F(FileStore, BytesAreTheSortedPrettyObjectWithoutFinalNewline) {
  ASSERT_TRUE(secret_store(kDeviceKeyService, "/w/.txq", "d2s=").ok());
  ASSERT_TRUE(secret_store(kSshPassphraseService, "/h/.ssh/id_ed25519", "pass \"1\"").ok());
  ASSERT_TRUE(secret_store("other", "acct", "x").ok());
  // The entries were stored in another order; the file sorts by member name, and "/" comes before
  // "o", which comes before "t". The SSH entry appears under its bare account, the other two with
  // their service in front.
  EXPECT_EQ(slurp(file_),
            "{\n"
            "  \"/h/.ssh/id_ed25519\": \"pass \\\"1\\\"\",\n"
            "  \"other:acct\": \"x\",\n"
            "  \"tessal-device-key:/w/.txq\": \"d2s=\"\n"
            "}");
  EXPECT_EQ(secret_lookup(kSshPassphraseService, "/h/.ssh/id_ed25519"), "pass \"1\"");
  EXPECT_EQ(secret_lookup(kDeviceKeyService, "/w/.txq"), "d2s=");
  // This looks for the member "tessal-device-key:/h/.ssh/id_ed25519", while the SSH passphrase
  // sits under the bare path.
  EXPECT_EQ(secret_lookup(kDeviceKeyService, "/h/.ssh/id_ed25519"), std::nullopt)
      << "the service is part of the key";
  ASSERT_TRUE(secret_store(kDeviceKeyService, "/w/.txq", "new").ok());
  EXPECT_EQ(secret_lookup(kDeviceKeyService, "/w/.txq"), "new") << "storing again replaces";
}

TEST_F(FileStore, IsOwnerOnlyFromItsCreationWhateverTheUmask) {
  // A store first written and then narrowed would be readable by others in between; replacing
  // a wide file must not keep its bits either.
  const mode_t old_mask = ::umask(0);
  // With a zero umask the kernel takes no bits away, so 0600 can only come from the store itself.
  // The status is checked after the mask is put back, because a failing ASSERT returns at once and
  // would leave the process with the zero mask.
  Status stored = secret_store(kDeviceKeyService, "/w/.txq", "k");
  ::umask(old_mask);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(mode_of(file_), 0600u);

  // Rewriting an existing file keeps its mode, so the chmod is what makes it wide before the next
  // store.
  std::ofstream(file_) << "{}";
  ::chmod(file_.c_str(), 0644);
  ASSERT_TRUE(secret_store(kDeviceKeyService, "/w/.txq", "k").ok());
  EXPECT_EQ(mode_of(file_), 0600u);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path(), file_) << "no temporary file is left behind";
  }
}

TEST_F(FileStore, AnUnreadableStoreCountsAsEmptyAndTheNextStoreReplacesIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "{\"a\": "},
      {"an array", "[\"a\"]"},
      {"a member that is not text", "{\"a\": 1}"},
      {"trailing garbage", "{\"a\": \"b\"} x"},
      {"not UTF-8", "{\"a\": \"\xff\"}"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    std::ofstream(file_, std::ios::trunc) << text;
    EXPECT_TRUE(read_file_store(file_).empty());
    // SSH accounts are bare member names, so this asks for the very "a" that the texts contain.
    // Even where "a" itself is well formed, as before the trailing garbage, the file is rejected
    // as a whole.
    EXPECT_EQ(secret_lookup(kSshPassphraseService, "a"), std::nullopt);
    ASSERT_TRUE(secret_store(kSshPassphraseService, "k", "v").ok());
    EXPECT_EQ(slurp(file_), "{\n  \"k\": \"v\"\n}");
  }
  fs::remove(file_);
  EXPECT_TRUE(read_file_store(file_).empty()) << "a missing file is an empty store";
}

TEST_F(FileStore, ForgetRemovesOnlyThatEntryAndDoesNotWriteWhenAbsent) {
  ASSERT_TRUE(secret_store(kDeviceKeyService, "a", "1").ok());
  ASSERT_TRUE(secret_store(kDeviceKeyService, "b", "2").ok());
  Result<bool> removed = secret_forget(kDeviceKeyService, "a");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(slurp(file_), "{\n  \"tessal-device-key:b\": \"2\"\n}");

  removed = secret_forget(kDeviceKeyService, "a");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);

  // With the file gone, any write by the next forget would show up as a new file.
  fs::remove(file_);
  removed = secret_forget(kDeviceKeyService, "b");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(file_)) << "forgetting from an empty store writes nothing";
}

TEST_F(FileStore, AWriteFailureNamesTheFile) {
  const fs::path nowhere = dir_ / "missing-dir" / "keyring.json";
  // Overrides the fixture's variable for this test only. The parent directory does not exist, so
  // the write has nowhere to create its file.
  ScopedEnv env("TXQ_KEYRING_FILE", nowhere.string());
  Status stored = secret_store(kDeviceKeyService, "a", "1");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "failed to write " + nowhere.string());
}

TEST(SecretStore, KindFollowsTheVariableAtEachCall) {
  {
    // The inner block ends this override before the next one starts. Set but empty and not set at
    // all are different cases, so the test needs both.
    ScopedEnv env("TXQ_KEYRING_FILE", "");
    EXPECT_EQ(store_kind(), "file (insecure test store)") << "an empty value still selects it";
  }
  ScopedEnv env("TXQ_KEYRING_FILE", std::nullopt);
  EXPECT_EQ(store_kind(), "os-keyring");
}

TEST(SecretStore, StoreKeyIsCanonicalWhenThePathExists) {
  ScratchDir dir;
  const fs::path real = dir / "id_ed25519";
  std::ofstream(real) << "key";
  fs::create_symlink(real, dir / "link");
  // The expected value is canonicalized too, since the scratch directory may itself be reached
  // through a link.
  const std::string canonical = fs::canonical(real).string();
  EXPECT_EQ(store_key(dir / "link"), canonical);
  EXPECT_EQ(store_key(dir.path() / "." / "id_ed25519"), canonical);
  EXPECT_EQ(store_key("relative/missing"), "relative/missing") << "kept as given";
  EXPECT_EQ(file_store_key(kSshPassphraseService, "/p"), "/p");
  EXPECT_EQ(file_store_key(kDeviceKeyService, "/s"), "tessal-device-key:/s");
}

// The operating system's store, for real: a private D-Bus session with gnome-keyring-daemon
// unlocked for the test, and secret-tool (libsecret-tools) as the independent reader and writer.
TEST(OsStore, SetGetDeleteAgainstTheSecretService) {
  // A missing program fails the test instead of skipping it, so a machine without the tools cannot
  // pass unnoticed.
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!platform::testing::have_program(program)) {
      GTEST_FAIL() << program << " is missing (scripts/setup.sh installs it)";
    }
  }
  ScratchDir dir;
  // $1 is the scratch directory and $2 the helper. HOME and the XDG directories move under $1 to
  // keep the user's own keyrings out of the test. There is no "set -e": some commands are expected
  // to fail, and the script prints their exit status.
  const std::string script = R"SH(set -u
unset TXQ_KEYRING_FILE
export XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1/run" HOME="$1"
mkdir -p "$XDG_DATA_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'test-login' | gnome-keyring-daemon --unlock --components=secrets)"
h="$2"
acct="/repo/with space/.txq"
"$h" secret get tessal-device-key "$acct"; echo "get-missing $?"
"$h" secret set tessal-device-key "$acct" 'wrap+key/=' && echo set-ok
echo "tool-sees [$(secret-tool lookup service tessal-device-key account "$acct")]"
"$h" secret get tessal-ssh-passphrase "$acct"; echo "other-service $?"
printf 'from-tool' | secret-tool store --label=t service tessal-ssh-passphrase account /k
echo "we-see [$("$h" secret get tessal-ssh-passphrase /k)]"
"$h" secret set tessal-device-key "$acct" 'replaced' && echo set-again-ok
echo "tool-sees [$(secret-tool lookup service tessal-device-key account "$acct")]"
echo "forget $("$h" secret forget tessal-device-key "$acct")"
secret-tool lookup service tessal-device-key account "$acct"; echo "tool-after-forget $?"
echo "forget-again $("$h" secret forget tessal-device-key "$acct")"
echo "kind-untouched [$(secret-tool lookup service tessal-ssh-passphrase account /k)]"
)SH";
  const fs::path script_path = dir / "os-store.sh";
  std::ofstream(script_path) << script;
  // The timeout turns a hung daemon or bus into a failure after 120 seconds.
  platform::Output out =
      platform::testing::run_captured({"timeout", "120", "dbus-run-session", "--", "bash",
                                       script_path.string(), dir.path().string(), kHelper});
  ASSERT_TRUE(out.status.success()) << out.status.describe() << "\n" << out.err;
  // A keyring daemon that finds another secret service on the bus prints its environment lines
  // to the standard output it inherited rather than to the capture the script evaluates: they
  // are the daemon's, not the store's, and are left out.
  std::string ours;
  // Each line keeps its newline, so joining the kept ones reproduces the output exactly. For
  // "a\nb" the ends are 2 and then 3, the text's size, as the last line has no newline.
  for (std::size_t at = 0; at < out.out.size();) {
    std::size_t end = out.out.find('\n', at);
    end = end == std::string::npos ? out.out.size() : end + 1;
    const std::string_view line = std::string_view(out.out).substr(at, end - at);
    if (!line.starts_with("GNOME_KEYRING_") && !line.starts_with("SSH_AUTH_SOCK=")) ours += line;
    at = end;
  }
  // A missing entry makes the helper exit with 3 and secret-tool with 1.
  EXPECT_EQ(ours,
            "get-missing 3\n"
            "set-ok\n"
            "tool-sees [wrap+key/=]\n"
            "other-service 3\n"
            "we-see [from-tool]\n"
            "set-again-ok\n"
            "tool-sees [replaced]\n"
            "forget true\n"
            "tool-after-forget 1\n"
            "forget-again false\n"
            "kind-untouched [from-tool]\n")
      << out.err;
}

}  // namespace
}  // namespace txq::passphrase
