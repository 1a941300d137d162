// The wrappers' contract: which recipient texts are accepted and how they fail, the SSH recipient
// file reader, and how decryption gathers identities, orders them and asks for passphrases. SSH
// keys come from ssh-keygen (few bcrypt rounds, so the tests stay quick).
#include "crypto/age_wrappers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto/base64.h"
#include "platform/testing/test_util.h"

namespace txq::crypto {
namespace {

namespace cc = tessal_core::crypto;
namespace fs = std::filesystem;
using platform::testing::run_captured;
using platform::testing::ScratchDir;

// Binary mode writes the bytes as given, so the "\r\n" and "\xff\xfe" cases reach the reader
// unchanged. The stream closes on return, so the file is complete before the next call reads it.
void spill(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, so a missing ".pub" file would show up as
// an empty recipient text rather than as an error here.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Trailing newlines go, so the text can be a recipient as it stands and compares equal to what
// read_ssh_recipient returns. The key's comment (its name, from -C) stays in the line.
std::string key_line(const fs::path& pub) {
  std::string s = slurp(pub);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A passphrase source for tests: answers every request with its passphrase and counts them.
class CountingSource : public PassphraseSource {
 public:
  explicit CountingSource(std::string passphrase) : passphrase_(std::move(passphrase)) {}
  std::optional<cc::SecretBytes> request() override {
    // Counted before the answer is chosen, so a request that gets none still counts;
    // AKeyWhoseSourceAnswersNoneIsPassedOver expects 1 for such a source.
    ++requests;
    if (passphrase_.empty()) return std::nullopt;
    return cc::SecretBytes(cc::ByteView(passphrase_));
  }
  int requests = 0;

 private:
  std::string passphrase_;
};

// One scratch directory and its three keys serve the whole suite, since running ssh-keygen for
// each test would be slow. Files that a test spills there stay for later tests, so their names
// must not clash with the keys or with the names used as missing files. The sources in made_
// belong to one test's object, so request counts start from zero in each test.
class AgeWrappers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // "a" and "b" are protected by different passphrases; "plain" has none.
    for (auto [name, pass] : {std::pair{"a", "pass-a"}, {"b", "pass-b"}, {"plain", ""}}) {
      // ssh-keygen writes the private key to the -f path and the public key beside it as ".pub",
      // which is where pub() looks. An empty -N leaves the key unprotected, so "plain" opens
      // without any passphrase source.
      auto made = run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-a", "2", "-N", pass, "-C",
                                name, "-f", (*dir_ / name).string()});
      ASSERT_TRUE(made.status.success()) << made.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static std::string pub(const std::string& name) { return key_line(path(name) + ".pub"); }

  // Sources by path, remembered so that tests can count their requests.
  PassphraseSourceFactory sources(std::map<std::string, std::string> passphrases) {
    // The lambda keeps its own copy of the map but writes to made_ through this, so the factory
    // must not outlive the test object. A path missing from the map gets an empty passphrase,
    // which makes its source answer none. A second source for the same path replaces the first,
    // and its count starts again.
    return [this, passphrases](const std::string& p) {
      auto it = passphrases.find(p);
      auto source = std::make_shared<CountingSource>(it == passphrases.end() ? "" : it->second);
      made_[p] = source;
      return source;
    };
  }
  // Zero covers both a source that was never made and one that was made but never asked.
  int requests(const std::string& p) { return made_.count(p) ? made_[p]->requests : 0; }

  static ScratchDir* dir_;
  std::map<std::string, std::shared_ptr<CountingSource>> made_;
};

ScratchDir* AgeWrappers::dir_ = nullptr;

// The "age1" test looks at the untrimmed, case-sensitive start of the text, and whatever fails it
// is treated as an SSH key line. That is why " age1..." and "AGE1..." report an invalid SSH
// recipient, while a damaged text that still starts with "age1" reports an invalid device
// recipient. SSH texts do tolerate leading blanks, and "ssh-rsa" gets its own refusal even with no
// key data after it.
TEST_F(AgeWrappers, RecipientTextsAreClassifiedByTheirFirstCharacters) {
  X25519Identity device = X25519Identity::generate();
  std::string age1 = device.recipient().text();
  std::string ssh = pub("plain");
  struct Case {
    std::vector<std::string> recipients;
    std::string error_prefix;  // empty: success
  };
  const std::vector<Case> cases = {
      {{age1}, ""},
      {{ssh}, ""},
      {{"  " + ssh}, ""},
      {{age1, ssh}, ""},
      {{" " + age1}, "invalid SSH recipient: "},  // no trimming before the "age1" test
      {{"age1qqqq"}, "invalid device recipient: "},
      // One checksum character changed (never to itself: that would still be valid).
      {{age1.substr(0, age1.size() - 1) + (age1.back() == 'q' ? "p" : "q")},
       "invalid device recipient: "},
      {{"AGE1" + age1.substr(4)}, "invalid SSH recipient: "},
      {{"age"}, "invalid SSH recipient: "},
      {{"ssh-dss AAAAB3NzaC1kc3M="}, "invalid SSH recipient: "},
      {{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA"}, "invalid SSH recipient: "},
      {{"ssh-rsa AAAA"}, std::string(kRsaRefusal)},
      {{"\t ssh-rsa"}, std::string(kRsaRefusal)},
      {{age1, "ssh-ed25519 garbage"}, "invalid SSH recipient: "},  // fails on the second text
      {{}, "at least one recipient is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipients.empty() ? "(none)" : c.recipients.back());
    auto r = age_encrypt_to_recipients(c.recipients, "payload");
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      // Only the start is compared: the detail after the colon is not part of what this test pins
      // down.
      EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
    }
  }
}

TEST_F(AgeWrappers, EitherRecipientOfAMixedListOpensTheFile) {
  X25519Identity device = X25519Identity::generate();
  auto text = age_encrypt_to_recipients({device.recipient().text(), pub("plain")}, "both");
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Each call gets a single identity, so each success shows that this recipient's own stanza
  // works. The null passphrase factory is enough because neither key is protected.
  auto by_device = age_decrypt_with_identities(*text, {}, &device, nullptr);
  auto by_ssh = age_decrypt_with_identities(*text, {path("plain")}, nullptr, nullptr);
  ASSERT_TRUE(by_device.ok()) << by_device.error().message();
  ASSERT_TRUE(by_ssh.ok()) << by_ssh.error().message();
  EXPECT_EQ(by_device->view().text(), "both");
  EXPECT_EQ(by_ssh->view().text(), "both");
}

TEST_F(AgeWrappers, ReadSshRecipientTakesTheFirstKeyLine) {
  std::string a = pub("a"), b = pub("b");
  struct Case {
    std::string contents;
    std::string line;   // expected result, or
    std::string error;  // expected message ("{}" is the path)
  };
  // In the second case the comment, the blank line, the surrounding spaces and the "\r" are all
  // dropped, and the key line of "b" after it is ignored. A file with only comments is reported as
  // empty, just like one of zero length.
  const std::vector<Case> cases = {
      {a + "\n", a, ""},
      {"# mine\n\n   " + a + "  \r\n" + b + "\n", a, ""},
      {"\n# only comments\n   \n", "", "SSH recipient {} is empty"},
      {"", "", "SSH recipient {} is empty"},
      {"ssh-rsa AAAAB3NzaC1yc2E= x\n", "", std::string(kRsaRefusal)},
      {"  ssh-rsa AAAAB3NzaC1yc2E= x\n", "", std::string(kRsaRefusal)},
      {"\xff\xfe not text\n", "", "failed to read SSH recipient {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    // Every case overwrites the same file, and truncation keeps a longer earlier case from leaving
    // its tail behind.
    spill(path("recipient.pub"), c.contents);
    auto r = read_ssh_recipient(path("recipient.pub"));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.line);
    } else {
      ASSERT_FALSE(r.ok());
      std::string want = c.error;
      // Puts the real path where the table has "{}". The RSA refusal has no placeholder and is
      // compared unchanged.
      if (auto at = want.find("{}"); at != std::string::npos) {
        want.replace(at, 2, path("recipient.pub"));
      }
      EXPECT_EQ(r.error().message(), want);
    }
  }
  auto missing = read_ssh_recipient(path("no-such.pub"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to read SSH recipient " + path("no-such.pub"));
  // The message matches the one for bytes that are not text, so the underlying reason for the
  // failure has to travel as a cause.
  EXPECT_FALSE(missing.error().causes().empty());
}

TEST_F(AgeWrappers, UnusableIdentityFilesAreNamedOnlyWhenNothingIsLeft) {
  auto text = age_encrypt_to_recipients(pub("plain"), "secret");
  ASSERT_TRUE(text.ok());
  spill(path("not-a-key"), "hello\n");
  std::string missing_a = path("missing-a"), missing_b = path("missing-b");
  struct Case {
    std::vector<std::string> paths;
    std::string message;  // empty: opens
  };
  // No paths at all and paths that all failed have different messages. In the second kind the
  // failures are joined by "; " in the order of the paths, and a file that opens but holds no key
  // says "parse" instead of "open". One usable key is enough for the missing file before it to be
  // passed over in silence.
  const std::vector<Case> cases = {
      {{}, "no device or SSH identities available for encrypted keychain"},
      {{missing_a, missing_b},
       "no usable device or SSH identities available for encrypted keychain: failed to open SSH "
       "identity " +
           missing_a + "; failed to open SSH identity " + missing_b},
      {{path("not-a-key")},
       "no usable device or SSH identities available for encrypted keychain: failed to parse SSH "
       "identity " +
           path("not-a-key")},
      {{missing_a, path("plain")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = age_decrypt_with_identities(*text, c.paths, nullptr, nullptr);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->view().text(), "secret");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // A readable key that cannot open the file: the unreadable path is not mentioned.
  auto other = age_decrypt_with_identities(*text, {missing_a, path("b")}, nullptr, nullptr);
  // "b" is protected, yet it counts as a usable identity without its passphrase, so the failure
  // takes the "available identities" wording and not the "no usable" one.
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(
      other.error().message().starts_with("failed to decrypt keychain with available identities: "))
      << other.error().message();
  EXPECT_EQ(other.error().message().find("missing-a"), std::string::npos);
}

TEST_F(AgeWrappers, MalformedCiphertextsFailWithTheirOwnTexts) {
  // age seals its payload in chunks of 64 KiB, so 70000 bytes make two: 65536 and 4464. Damage
  // near the end then leaves the header and the first chunk intact, and the failure comes while
  // the payload is being read.
  auto text = age_encrypt_to_recipients(pub("plain"), std::string(70000, 'x'));
  ASSERT_TRUE(text.ok());
  std::string damaged = *text;
  // Swapping 'A' and 'B' always changes the text and keeps it valid base64. The tenth character
  // from the end is used because the last one may carry unused bits.
  damaged[damaged.size() - 10] = damaged[damaged.size() - 10] == 'A' ? 'B' : 'A';
  std::string not_age = cc::encode("hello world, this is not an age file\n");
  struct Case {
    std::string ciphertext;
    std::string message;
  };
  // The cases follow the order of the stages: base64 decoding, the age header, then the payload.
  // Padding is refused because these texts are unpadded, and not_age decodes well but has no age
  // header.
  const std::vector<Case> cases = {
      {*text + "=", "invalid base64 data"},
      {not_age, "failed to parse encrypted keychain: "},
      {damaged, "failed to read decrypted keychain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = age_decrypt_with_identities(c.ciphertext, {path("plain")}, nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // The same text through the passphrase path has to speak of a backup, not of a keychain.
  auto backup = age_decrypt_with_passphrase("x", not_age);
  ASSERT_FALSE(backup.ok());
  EXPECT_TRUE(backup.error().message().starts_with("failed to parse encrypted backup: "));
}

TEST_F(AgeWrappers, TheDeviceIdentityIsTriedBeforeAnyPassphraseIsAsked) {
  X25519Identity device = X25519Identity::generate();
  auto text = age_encrypt_to_recipients({device.recipient().text(), pub("a")}, "keychain");
  ASSERT_TRUE(text.ok());
  auto r =
      age_decrypt_with_identities(*text, {path("a")}, &device, sources({{path("a"), "pass-a"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The source for "a" would have answered correctly, so success alone proves nothing about the
  // order; the count of zero does.
  EXPECT_EQ(requests(path("a")), 0);
}

TEST_F(AgeWrappers, KeysThatNoStanzaNamesAreNeverAskedForAPassphrase) {
  // Encrypted to "b" only; "a" comes first and its passphrase source would answer wrongly. If
  // "a" were asked, the wrong passphrase would end the whole decryption.
  auto text = age_encrypt_to_recipients(pub("b"), "for b");
  ASSERT_TRUE(text.ok());
  auto r = age_decrypt_with_identities(*text, {path("a"), path("b")}, nullptr,
                                       sources({{path("a"), "pass-b"}, {path("b"), "pass-b"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->view().text(), "for b");
  // An SSH stanza carries a short tag of its recipient's public key, and the identity file shows
  // its public key without the passphrase, so "a" can be ruled out unopened.
  EXPECT_EQ(requests(path("a")), 0);
  EXPECT_EQ(requests(path("b")), 1);
}

TEST_F(AgeWrappers, AWrongPassphraseEndsTheAttempt) {
  auto text = age_encrypt_to_recipients({pub("a"), pub("b")}, "for both");
  ASSERT_TRUE(text.ok());
  // "b" could open this file with the right passphrase, so the failure shows that the attempt
  // stopped at "a" and did not move on. The counts below confirm it: "a" was asked once and "b"
  // not at all.
  auto r = age_decrypt_with_identities(*text, {path("a"), path("b")}, nullptr,
                                       sources({{path("a"), "not-a"}, {path("b"), "pass-b"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(
      r.error().message().starts_with("failed to decrypt keychain with available identities: "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("incorrect passphrase"), std::string::npos);
  EXPECT_EQ(requests(path("a")), 1);
  EXPECT_EQ(requests(path("b")), 0);
}

TEST_F(AgeWrappers, AKeyWhoseSourceAnswersNoneIsPassedOver) {
  auto text = age_encrypt_to_recipients({pub("a"), pub("b")}, "for both");
  ASSERT_TRUE(text.ok());
  // "a" has no entry in the map, so its source answers none. Unlike a wrong passphrase, that only
  // skips the key, and "b" opens the file.
  auto r = age_decrypt_with_identities(*text, {path("a"), path("b")}, nullptr,
                                       sources({{path("b"), "pass-b"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(requests(path("a")), 1);
  // A null factory acts like a source without an answer: the protected key cannot be used, and
  // with no other identity left the whole decryption fails.
  auto none = age_decrypt_with_identities(*text, {path("a")}, nullptr, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(
      none.error().message().starts_with("failed to decrypt keychain with available identities: "));
}

TEST_F(AgeWrappers, OneIdentityAndPassphraseFindsItsOwnStanza) {
  // The first stanza belongs to another recipient: the key still finds its own stanza and is
  // asked for its passphrase there.
  X25519Identity device = X25519Identity::generate();
  auto text = age_encrypt_to_recipients({device.recipient().text(), pub("b")}, "grant");
  ASSERT_TRUE(text.ok());
  auto r = age_decrypt_with_identity_passphrase(*text, path("b"), "pass-b");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->view().text(), "grant");

  struct Case {
    std::string identity;
    std::string message;
  };
  // All three run with the passphrase "wrong", but only the first gets as far as using it. The
  // other two fail on the file itself: one is absent, the other holds a public key where a private
  // one is needed.
  const std::vector<Case> cases = {
      {path("b"), "failed to decrypt with this identity and passphrase: "},  // wrong passphrase
      {path("missing"), "failed to open SSH identity " + path("missing")},
      {path("b.pub"), "failed to parse SSH identity " + path("b.pub")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    auto bad = age_decrypt_with_identity_passphrase(*text, c.identity, "wrong");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message().starts_with(c.message)) << bad.error().message();
  }
}

TEST(FixedPassphraseCallbacks, AnswersOnceAcrossAllCopies) {
  FixedPassphraseCallbacks source("pw");
  FixedPassphraseCallbacks copy = source;
  // The copy is asked first, so the original's refusal below can only come from state that both
  // share.
  auto first = copy.request();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->view().text(), "pw");
  EXPECT_FALSE(source.request().has_value());
  EXPECT_FALSE(copy.request().has_value());
}

TEST(AgePassphrase, RoundTripAndRefusals) {
  // The work factor is a base-2 logarithm, so 4 means a scrypt cost of 2^4 = 16, which keeps the
  // test quick.
  ScopedScryptWorkFactorForTesting fast(4);
  auto text = age_encrypt_with_passphrase("pw", "backup");
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto plain = age_decrypt_with_passphrase("pw", *text);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->view().text(), "backup");
  // The work factor travels in the file: this one was written with 4.
  cc::Bytes file = *cc::decode(*text);
  EXPECT_NE(std::string(file.begin(), file.end()).find(" 4\n"), std::string::npos);
  auto wrong = age_decrypt_with_passphrase("not pw", *text);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(
      wrong.error().message().starts_with("failed to decrypt backup with this passphrase: "));
}

}  // namespace
}  // namespace txq::crypto
