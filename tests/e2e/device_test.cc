// Encrypted keychains and device identities as a user meets them: an envelope made by Debian
// age, the passphrase prompt on a terminal (and none without one), and the device commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

// gtest builds a new fixture for each test, so each one starts in its own directory with a
// repository that holds one recorded file. Helpers run everything there, and state such as the
// keyring file lasts from one command to the next within a test but not beyond it.
class DeviceE2e : public ::testing::Test {
 protected:
  // GTEST_FAIL and ASSERT_* return from SetUp, and gtest then skips the test body, so a missing
  // program shows up as one clear message and not as a later, puzzling failure.
  void SetUp() override {
    for (const char* program : {"age", "ssh-keygen", "b3sum", "python3"}) {
      // `command -v` is a shell builtin, hence the `sh -c`; its status is nonzero when the program
      // is not on the PATH.
      Result which = run(dir_.path(), {"sh", "-c", std::string("command -v ") + program});
      if (which.status != 0)
        GTEST_FAIL() << program << " is missing (scripts/setup.sh installs it)";
    }
    ASSERT_EQ(txq_here({"init"}).status, 0);
    write_file(dir_ / "a.txt", "a\n");
    ASSERT_EQ(txq_here({"record", "-m", "first", "--all"}).status, 0);
  }

  // Entries in `extra` go after the defaults, so a name may occur twice, and the tests count on
  // the later one winning: passing TXQ_KEYCHAIN_IDENTITY replaces the "none" path set here. That
  // path is one no test creates, so a command gets an SSH key only when its test names one.
  Env env(Env extra = {}) const {
    Env e = {{"TXQ_KEYRING_FILE", (dir_ / "keyring.json").string()},
             {"TXQ_KEYCHAIN_IDENTITY", (dir_ / "none").string()},
             {"TXQ_KEYCHAIN_PASSPHRASE", std::nullopt},
             {"TXQ_DEVICE_IDENTITY_FILE", std::nullopt},
             {"TXQ_DEVICE_AUTOENROLL", std::nullopt}};
    for (auto& kv : extra) e.push_back(std::move(kv));
    return e;
  }

  Result txq_here(const std::vector<std::string>& args, Env extra = {}) {
    return txq(dir_.path(), args, env(std::move(extra)));
  }

  // Returns the private key's path; ssh-keygen puts the public half beside it with ".pub" added,
  // which is what callers hand to lock_with_age. An empty passphrase leaves the key unencrypted.
  // The check is an EXPECT because ASSERT_* cannot be used in a function that returns a value.
  fs::path ssh_key(const std::string& name, const std::string& passphrase = "") {
    const fs::path key = dir_ / name;
    Result r = run(dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", name,
                                 "-f", key.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return key;
  }

  // Runs the peer script on this repository's keychain file. The options choose who can open the
  // result: `--ssh` with a public key file, or `--device` with an age public key. A failed ASSERT
  // leaves only this helper, not the calling test.
  void lock_with_age(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {
        "python3", std::string(TXQ_SOURCE_DIR) + "/tests/peers/keychain_envelope.py",
        (dir_ / ".txq/keychain.json").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    Result r = run(dir_.path(), argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir dir_;
};

TEST_F(DeviceE2e, APassphraseIsAskedOnlyOnATerminal) {
  const fs::path key = ssh_key("id_protected", "typed secret");
  lock_with_age({"--ssh", key.string() + ".pub"});
  const Env id = {{"TXQ_KEYCHAIN_IDENTITY", key.string()}, {"TXQ_DEVICE_AUTOENROLL", "0"}};

  // Standard input is a pipe: no prompt, no wait, and the unlock fails as locked.
  Result quiet = run(dir_.path(), {"timeout", "60", TXQ_BIN, "status"}, env(id));
  EXPECT_NE(quiet.status, 0);
  // `timeout` exits with 124 when the limit runs out. That is nonzero too, so the check above
  // alone could not tell a hang from a refusal.
  EXPECT_NE(quiet.status, 124) << "it must not wait for an answer";
  EXPECT_THAT(quiet.err, HasSubstr("full keychain unlock failed"));
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("SSH key passphrase")));

  // On a terminal the passphrase is typed at the hidden prompt.
  Result typed =
      run(dir_.path(),
          {"timeout", "60", "python3", std::string(TXQ_SOURCE_DIR) + "/tests/peers/age_tty.py",
           "typed secret", TXQ_BIN, "status"},
          env(id));
  EXPECT_EQ(typed.status, 0) << typed.err;
  // Finding the prompt here also shows that terminal output reaches `err`; without that, the echo
  // check below would pass on an empty string.
  EXPECT_THAT(typed.err, HasSubstr("SSH key passphrase for " + key.string() + ": "));
  EXPECT_THAT(typed.err, ::testing::Not(HasSubstr("typed secret"))) << "input is not echoed";
}

// The steps build on each other: unlock by SSH key, unlock by device, remove the device, find the
// keychain locked, enroll again. Reordering them changes what each one proves.
TEST_F(DeviceE2e, AutomaticEnrolmentThenTheDeviceAloneUnlocks) {
  const fs::path key = ssh_key("id_plain");
  lock_with_age({"--ssh", key.string() + ".pub"});
  Result first = txq_here({"status"}, {{"TXQ_KEYCHAIN_IDENTITY", key.string()}});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err,
            "note: this clone's device identity now decrypts the keychain; future unlocks need no "
            "SSH key (txq device status)\n");

  // No SSH key is passed, so the identity path is back to "none" and only the device enrolled by
  // the first call can open the keychain.
  Result second = txq_here({"status"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "") << "the device opens it; no note twice";

  Result status = txq_here({"device", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  // The text in the brackets and the rest of the recipient name are left open, so the report is
  // matched by its start, one middle line and its exact end.
  EXPECT_THAT(status.out, ::testing::StartsWith("present\ttrue\nusable\ttrue\ncustody\tsplit ("));
  EXPECT_THAT(status.out, HasSubstr("\nrecipient\tdevice-"));
  EXPECT_THAT(status.out,
              ::testing::EndsWith("auto_enroll_disabled\tfalse\nkeychain_encrypted\ttrue\n"
                                  "enrolled_as_recipient\ttrue\ngranted_realms\t0\n"));
  Result json = txq_here({"--json", "device", "status"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr("\"custody_class\": \"local-device\""));
  EXPECT_THAT(json.out, HasSubstr("\"created_at\": "));

  Result removed = txq_here({"device", "remove"}, {{"TXQ_KEYCHAIN_IDENTITY", key.string()}});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "file_removed\ttrue\nwrapping_key_removed\ttrue\nenvelope_recipient_removed\ttrue\n"
            "grants_removed\t0\nnote\tauto-enrollment is disabled; txq device enroll re-creates "
            "an identity\n");
  Result locked = txq_here({"status"});
  EXPECT_NE(locked.status, 0) << "the device no longer opens the keychain";
  EXPECT_THAT(locked.err, HasSubstr("locked"));
  // The keychain is still locked here, yet the device report is printed in full.
  Result status_after = txq_here({"device", "status"});
  EXPECT_EQ(status_after.out,
            "present\tfalse\nusable\tfalse\nauto_enroll_disabled\ttrue\nkeychain_encrypted\ttrue\n"
            "enrolled_as_recipient\tfalse\ngranted_realms\t0\n")
      << "absent values leave their lines out";

  // Automatic enrollment is disabled by now, so this covers the explicit command, which works
  // regardless.
  Result enrolled =
      txq_here({"--json", "device", "enroll"}, {{"TXQ_KEYCHAIN_IDENTITY", key.string()}});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_THAT(enrolled.out, HasSubstr("\"created\": true"));
  EXPECT_THAT(enrolled.out, HasSubstr("\"enrolled_as_recipient\": true"));
}

TEST_F(DeviceE2e, KeygenWritesAnIdentityFileThatUnlocksAndRefusesToOverwrite) {
  const fs::path outside = dir_ / "elsewhere";
  fs::create_directories(outside);
  // Called through `txq` directly because txq_here always runs in the repository root; the
  // relative name must land in the working directory.
  Result made =
      txq(outside, {"device", "keygen", "ci.identity", "--custody", "server-custody"}, env());
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_THAT(made.out, ::testing::StartsWith("written\tci.identity\npublic_key\tage1"));
  EXPECT_THAT(made.out, ::testing::EndsWith("note\tthe file is the identity; whoever reads it can "
                                            "decrypt whatever gets granted to it\n"));
  const fs::path file = outside / "ci.identity";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result again = txq(outside, {"--json", "device", "keygen", "ci.identity"}, env());
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.out + again.err, HasSubstr("conflict"));

  Result json = txq(outside, {"--json", "device", "keygen", "second.identity"}, env());
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, ::testing::StartsWith("{\n  \"path\": \"second.identity\",\n  "
                                              "\"public_key\": \"age1"));

  // The file, named by TXQ_DEVICE_IDENTITY_FILE, opens an envelope made to its key.
  const std::string public_key = made.out.substr(made.out.find("age1"), 62);
  // The device key is the sole recipient passed, and no SSH key is supplied below, so a successful
  // status must come from the identity file.
  lock_with_age({"--device", public_key});
  Result opened = txq_here({"status"}, {{"TXQ_DEVICE_IDENTITY_FILE", file.string()}});
  EXPECT_EQ(opened.status, 0) << opened.err;
  Result refused = txq_here({"device", "remove"}, {{"TXQ_DEVICE_IDENTITY_FILE", file.string()}});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("TXQ_DEVICE_IDENTITY_FILE is set; unset it"));
}

// The OS credential store for real (a private D-Bus session with gnome-keyring-daemon): a
// wrapping key in a locked collection, or a store out of reach, is reported as such, never as a
// missing key, and device removal then removes nothing.
TEST_F(DeviceE2e, ALockedOrUnreachableSecretStoreIsNotAMissingKey) {
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "gdbus"}) {
    if (run(dir_.path(), {"sh", "-c", std::string("command -v ") + program}).status != 0) {
      GTEST_FAIL() << program << " is missing (scripts/setup.sh installs it)";
    }
  }
  // The script itself contains `)"`, which would end a plain raw string, hence the SH delimiter.
  // `$1` is the test directory and `$2` the binary. Without `set -e` it carries on after a failing
  // command, so the refused removal can be reported through `$?`.
  const std::string script = R"SH(set -u
export XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1/run"
mkdir -p "$XDG_DATA_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'test-login' | gnome-keyring-daemon --unlock --components=secrets)"
txq="$2"
"$txq" device enroll >/dev/null; echo "enroll $?"
"$txq" device status | grep -E '^(usable|problem)'
gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets   --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']"   >/dev/null
"$txq" device status | grep -E '^(usable|problem)'
"$txq" device remove >/dev/null 2>&1; echo "remove $?"
test -f .txq/device.json && echo "device file kept"
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent "$txq" device status | grep -E '^(usable|problem)'
)SH";
  write_file(dir_ / "locked-store.sh", script);
  // The nullopt takes away the fixture's keyring file, so that the OS store is used.
  // dbus-run-session gives the script a bus of its own, which ends with it.
  Result r = run(dir_.path(),
                 {"timeout", "120", "dbus-run-session", "--", "bash",
                  (dir_ / "locked-store.sh").string(), dir_.path().string(), TXQ_BIN},
                 env({{"TXQ_KEYRING_FILE", std::nullopt}}));
  // This is the status of the last grep, so it says that a report line was found, not that each
  // command succeeded.
  ASSERT_EQ(r.status, 0) << r.err;
  // The two `usable` lines are adjacent, so the report before the lock had no `problem` line.
  EXPECT_THAT(r.out, ::testing::StartsWith("enroll 0\nusable\ttrue\nusable\tfalse\n"));
  EXPECT_THAT(r.out, HasSubstr("problem\tthe device identity's wrapping key could not be read: "
                               "the os-keyring credential store did not answer"));
  EXPECT_THAT(r.out, HasSubstr("locked collection of the OS keyring"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("is missing from")));
  EXPECT_THAT(r.out, HasSubstr("remove 6\ndevice file kept\n"));
  // Out of reach, the store is named as the cause too.
  const std::string last = r.out.substr(r.out.rfind("usable\t"));
  EXPECT_THAT(last, ::testing::StartsWith("usable\tfalse\nproblem\tthe device identity's "
                                          "wrapping key could not be read: the os-keyring "
                                          "credential store did not answer"));
}

}  // namespace
}  // namespace txq::e2e
