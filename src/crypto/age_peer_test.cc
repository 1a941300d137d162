// Both directions with independent peers: Debian's age and age-keygen make and open files, and
// ssh-keygen makes the SSH keys (Ed25519 and RSA, unencrypted and under each cipher), whose
// private-key files our reader must open. b3sum checks the recipient ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto/base64.h"
#include "core/crypto/random.h"
#include "crypto/age.h"
#include "crypto/age_wrappers.h"
#include "platform/testing/test_util.h"

namespace txq::crypto {
namespace {

namespace cc = tessal_core::crypto;
namespace fs = std::filesystem;
using platform::testing::run_captured;
using platform::testing::ScratchDir;

// One passphrase serves the protected SSH keys and the passphrase files alike. The texts "wrong"
// and "not it" in the tests below are the ones that must fail against it.
constexpr const char* kPassphrase = "correct horse battery";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncation matters because the tests reuse the same file names for payloads of different sizes:
// a shorter one must not keep the tail of a longer one.
void spill(const fs::path& path, cc::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

cc::Bytes random_payload(std::size_t size) {
  cc::Bytes out(size);
  cc::random_bytes(out);
  return out;
}

// Strips line ends but not spaces, since peers end their output with a newline while our parsers,
// ids and comparisons here work on the bare text.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// One key pair made by ssh-keygen: its type, its file format ("" for OpenSSH's own, "PEM" or
// "PKCS8") and its protection (none when empty, the passphrase under that cipher otherwise;
// "default" leaves the cipher to ssh-keygen).
struct SshKeyKind {
  std::string name;
  std::string type;
  std::string format;
  std::string cipher;
};

// The names double as file names in the scratch directory, with ssh-keygen writing the public half
// beside each as name.pub. The tests refer to "ed" and "rsa" directly, so those two must stay and
// stay unprotected.
const std::vector<SshKeyKind> kSshKeys = {
    {"ed", "ed25519", "", ""},
    {"ed_ctr", "ed25519", "", "aes256-ctr"},
    {"ed_cbc", "ed25519", "", "aes256-cbc"},
    {"ed_gcm", "ed25519", "", "aes256-gcm@openssh.com"},
    {"rsa", "rsa", "", ""},
    {"rsa_ctr", "rsa", "", "aes256-ctr"},
    {"rsa_cbc", "rsa", "", "aes256-cbc"},
    {"rsa_gcm", "rsa", "", "aes256-gcm@openssh.com"},
    {"rsa_pem", "rsa", "PEM", ""},
    {"rsa_pem_pass", "rsa", "PEM", "default"},
    {"rsa_pkcs8", "rsa", "PKCS8", ""},
};

class AgePeer : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one set of keys and one directory for their
  // work files. The directory is made before the first assertion, so the teardown has it to free
  // even when a key cannot be made.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    auto keygen = run_captured({"age-keygen", "-o", (*dir_ / "age.key").string()});
    ASSERT_TRUE(keygen.status.success()) << keygen.err;
    for (const auto& key : kSshKeys) {
      std::vector<std::string> argv = {"ssh-keygen", "-q",
                                       "-t",         key.type,
                                       "-C",         "peer " + key.name,
                                       "-f",         (*dir_ / key.name).string()};
      // The size is given for RSA alone, because Ed25519 keys have a fixed length.
      if (key.type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
      // Passing -N even when the passphrase is empty keeps ssh-keygen from asking for one on the
      // terminal.
      argv.insert(argv.end(), {"-N", key.cipher.empty() ? "" : kPassphrase});
      // The word "default" does not start with "aes", so it sets a passphrase but no -Z. For
      // example, rsa_pem_pass becomes -b 2048, -N with the passphrase and -m PEM.
      if (key.cipher.starts_with("aes")) argv.insert(argv.end(), {"-Z", key.cipher});
      if (!key.format.empty()) argv.insert(argv.end(), {"-m", key.format});
      auto made = run_captured(argv);
      ASSERT_TRUE(made.status.success()) << key.name << ": " << made.err;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path path(const std::string& name) { return *dir_ / name; }
  // The key file opens with comment lines, so the secret is cut out from its prefix onward.
  // Without that prefix, find gives npos and substr throws std::out_of_range.
  static std::string age_secret() {
    std::string text = slurp(path("age.key"));
    return trimmed(text.substr(text.find("AGE-SECRET-KEY-1")));
  }
  // The peer derives the public key from the secret file itself, which gives the tests a value
  // that our own code had no part in.
  static std::string age_public() {
    auto out = run_captured({"age-keygen", "-y", path("age.key").string()});
    return trimmed(out.out);
  }
  // Runs `age` with the arguments; the output file's bytes, or a test failure.
  static std::string run_age(std::vector<std::string> args, const std::string& passphrase = "") {
    std::vector<std::string> argv;
    // age asks for passphrases on the terminal and takes none as an argument. With one, the
    // command is python3, the helper script, the passphrase, and then age with its arguments;
    // without one, age runs directly.
    if (!passphrase.empty()) {
      argv = {"python3", std::string(TXQ_SOURCE_DIR) + "/tests/peers/age_tty.py", passphrase};
    }
    argv.push_back("age");
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_captured(argv);
    // A failed run is recorded with its error text but does not end the test. The value returned
    // is the captured output of the process, while the tests read their results from the file they
    // name with -o.
    EXPECT_TRUE(out.status.success()) << out.err;
    return out.out;
  }

  static ScratchDir* dir_;
};

ScratchDir* AgePeer::dir_ = nullptr;

// Sizes around the 65536-byte chunk of the age payload: empty, a single byte, one below a full
// chunk, exactly one, one byte into a second, and 196615 bytes, which make three full chunks and a
// fourth of 7 bytes.
const std::vector<std::size_t> kSizes = {0, 1, 65535, 65536, 65537, 3 * 65536 + 7};

TEST_F(AgePeer, AgeOpensWhatWeEncryptToX25519AndSshEd25519) {
  std::string ssh_line = trimmed(slurp(path("ed.pub")));
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    cc::Bytes payload = random_payload(size);
    auto text = age_encrypt_to_recipients({age_public(), ssh_line}, payload);
    ASSERT_TRUE(text.ok()) << text.error().message();
    // Our functions return the container as base64 text, whereas age is given the raw bytes.
    spill(path("ours.age"), *cc::decode(*text));
    // The file has two recipients, and each private key must open it alone.
    for (const char* identity : {"age.key", "ed"}) {
      SCOPED_TRACE(identity);
      // Removing the last output keeps a failed run from being compared with a result left by the
      // identity before it.
      std::filesystem::remove(path("out"));
      run_age({"-d", "-i", path(identity).string(), "-o", path("out").string(),
               path("ours.age").string()});
      EXPECT_EQ(slurp(path("out")), std::string(payload.begin(), payload.end()));
    }
  }
}

TEST_F(AgePeer, WeOpenWhatAgeEncryptsToEachKind) {
  auto device = X25519Identity::parse(age_secret());
  ASSERT_TRUE(device.ok()) << device.error().message();
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    cc::Bytes payload = random_payload(size);
    spill(path("plain"), payload);
    // One file for three recipients. RSA appears here because we decrypt with such keys but refuse
    // to encrypt to them.
    run_age({"-r", age_public(), "-R", path("ed.pub").string(), "-R", path("rsa.pub").string(),
             "-o", path("theirs.age").string(), path("plain").string()});
    std::string text = cc::encode(slurp(path("theirs.age")));
    struct Case {
      const char* what;
      std::vector<std::string> paths;
      const X25519Identity* device;
    };
    // Each case offers a single identity, so a success cannot come from another one. The keys are
    // unprotected, hence the null passphrase source.
    for (const Case& c : std::vector<Case>{{"device", {}, &*device},
                                           {"ssh-ed25519", {path("ed").string()}, nullptr},
                                           {"ssh-rsa", {path("rsa").string()}, nullptr}}) {
      SCOPED_TRACE(c.what);
      auto plain = age_decrypt_with_identities(text, c.paths, c.device, nullptr);
      ASSERT_TRUE(plain.ok()) << plain.error().message();
      EXPECT_EQ(std::string(plain->view().text()), std::string(payload.begin(), payload.end()));
    }
  }
}

TEST_F(AgePeer, EverySshKeyFileOpensWithItsPassphrase) {
  for (const auto& key : kSshKeys) {
    SCOPED_TRACE(key.name);
    cc::Bytes payload = random_payload(1000);
    spill(path("plain"), payload);
    run_age({"-R", path(key.name + ".pub").string(), "-o", path("k.age").string(),
             path("plain").string()});
    std::string text = cc::encode(slurp(path("k.age")));
    auto plain = age_decrypt_with_identity_passphrase(text, path(key.name).string(), kPassphrase);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(std::string(plain->view().text()), std::string(payload.begin(), payload.end()));

    auto wrong = age_decrypt_with_identity_passphrase(text, path(key.name).string(), "wrong");
    // A protected key must report the failure under this prefix. Just the prefix is compared,
    // leaving the cause after the colon free.
    if (!key.cipher.empty()) {
      ASSERT_FALSE(wrong.ok());
      EXPECT_TRUE(wrong.error().message().starts_with(
          "failed to decrypt with this identity and passphrase: "))
          << wrong.error().message();
    } else {
      EXPECT_TRUE(wrong.ok()) << "an unprotected key ignores the passphrase";
    }
  }
}

TEST_F(AgePeer, PassphraseFilesBothWays) {
  // 70000 bytes make two chunks, 65536 and 4464, so both directions cross a chunk border.
  cc::Bytes payload = random_payload(70000);
  {
    // Lowers the scrypt cost to 2^10 = 1024 for our own encryption. The block ends before age
    // makes its file, which carries the work factor age chose.
    ScopedScryptWorkFactorForTesting fast(10);
    auto text = age_encrypt_with_passphrase(kPassphrase, payload);
    ASSERT_TRUE(text.ok()) << text.error().message();
    spill(path("ours_p.age"), *cc::decode(*text));
    std::filesystem::remove(path("out"));
    run_age({"-d", "-o", path("out").string(), path("ours_p.age").string()}, kPassphrase);
    EXPECT_EQ(slurp(path("out")), std::string(payload.begin(), payload.end()));
  }
  spill(path("plain"), payload);
  run_age({"-p", "-o", path("theirs_p.age").string(), path("plain").string()}, kPassphrase);
  std::string text = cc::encode(slurp(path("theirs_p.age")));
  auto plain = age_decrypt_with_passphrase(kPassphrase, text);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(std::string(plain->view().text()), std::string(payload.begin(), payload.end()));
  auto wrong = age_decrypt_with_passphrase("not it", text);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(
      wrong.error().message().starts_with("failed to decrypt backup with this passphrase: "))
      << wrong.error().message();
}

TEST_F(AgePeer, AgeKeygenKeysMatchOurs) {
  auto identity = X25519Identity::parse(age_secret());
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(identity->recipient().text(), age_public());
  // The text is copied out at once, because the object returned by text() is a temporary that ends
  // with this statement.
  const std::string secret(identity->text().view());
  EXPECT_EQ(secret, age_secret());
}

TEST_F(AgePeer, RecipientIdsAreBlake3OfTheKeyText) {
  // The key line with and without its comment: two texts, two ids.
  std::string ssh_line = trimmed(slurp(path("ed.pub")));
  std::string bare_line = ssh_line.substr(0, ssh_line.rfind(' '));
  struct Case {
    std::string text;
    std::string id;
    std::string prefix;
  };
  for (const Case& c :
       std::vector<Case>{{ssh_line, ssh_recipient_id(ssh_line), "ssh-"},
                         {bare_line, ssh_recipient_id(bare_line), "ssh-"},
                         {age_public(), device_recipient_id(age_public()), "device-"}}) {
    SCOPED_TRACE(c.text);
    // Written without a newline, so that b3sum hashes exactly the bytes the id was made from.
    spill(path("idtext"), c.text);
    auto sum = run_captured({"b3sum", "--no-names", path("idtext").string()});
    ASSERT_TRUE(sum.status.success()) << sum.err;
    // The id keeps the first 16 hex digits, 8 bytes of the hash. Taking as many from the peer's
    // line also drops its newline.
    EXPECT_EQ(c.id, c.prefix + sum.out.substr(0, 16));
  }
  // Both texts hold the same key, yet their ids differ, because an id covers the text and not the
  // parsed key.
  EXPECT_NE(ssh_recipient_id(ssh_line), ssh_recipient_id(bare_line));
}

TEST_F(AgePeer, RsaKeysAreRefusedAsRecipients) {
  std::string rsa_line = trimmed(slurp(path("rsa.pub")));
  // The indented copy checks that leading blanks do not carry an RSA key past the refusal.
  for (const std::string& text : {rsa_line, "   " + rsa_line}) {
    auto r = age_encrypt_to_recipients(text, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kRsaRefusal);
  }
  auto line = read_ssh_recipient(path("rsa.pub").string());
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), kRsaRefusal);
}

}  // namespace
}  // namespace txq::crypto
