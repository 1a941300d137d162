// The OpenSSH private-key reader on damaged and unusual containers (ssh-keygen's own files are
// read in age_peer_test.cc), and public-key lines.
#include "crypto/ssh_keys.h"

#include <gtest/gtest.h>

#include "core/crypto/base64.h"
#include "core/crypto/primitives.h"

namespace txq::crypto {
namespace {

namespace cc = tessal_core::crypto;

void put_u32(cc::Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_string(cc::Bytes& out, cc::ByteView s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The parts of an openssh-key-v1 container, valid for an unencrypted Ed25519 key by default.
struct Container {
  std::string cipher = "none";
  std::string kdf = "none";
  cc::Bytes kdf_options;
  std::uint32_t keys = 1;
  std::uint32_t check1 = 0x01020304, check2 = 0x01020304;
  std::array<std::uint8_t, 32> seed{7};
  bool wrong_public = false;
  int padding_fault = 0;  // 0: 1, 2, 3...; otherwise the first padding byte
  cc::Bytes trailing;

  std::string text() const {
    cc::SecretArray<32> secret(seed);
    auto pub = cc::ed25519_public_from_seed(secret);
    cc::Bytes pub_wire;
    put_string(pub_wire, "ssh-ed25519");
    auto outer = pub;
    if (wrong_public) outer[0] ^= 1;
    put_string(pub_wire, cc::ByteView(outer.data(), 32));
    cc::Bytes section;
    put_u32(section, check1);
    put_u32(section, check2);
    put_string(section, "ssh-ed25519");
    put_string(section, cc::ByteView(pub.data(), 32));
    cc::Bytes sk(seed.begin(), seed.end());
    sk.insert(sk.end(), pub.begin(), pub.end());
    put_string(section, sk);
    put_string(section, "comment");
    for (std::uint8_t i = 1; section.size() % 8 != 0; ++i) {
      section.push_back(padding_fault != 0 && i == 1 ? static_cast<std::uint8_t>(padding_fault)
                                                     : i);
    }
    cc::Bytes blob{'o', 'p', 'e', 'n', 's', 's', 'h', '-', 'k', 'e', 'y', '-', 'v', '1', 0};
    put_string(blob, cipher);
    put_string(blob, kdf);
    put_string(blob, kdf_options);
    put_u32(blob, keys);
    put_string(blob, pub_wire);
    put_string(blob, section);
    blob.insert(blob.end(), trailing.begin(), trailing.end());
    std::string b64 = cc::encode(blob);
    while (b64.size() % 4 != 0) b64.push_back('=');
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    return out + "-----END OPENSSH PRIVATE KEY-----\n";
  }
};

TEST(SshKeyFile, DamagedContainersAreRefused) {
  cc::Bytes bcrypt_options;
  put_string(bcrypt_options, "0123456789abcdef");
  put_u32(bcrypt_options, 16);
  struct Case {
    const char* what;
    Container c;
    std::string error;  // a fragment of the message; empty: opens
  };
  std::vector<Case> cases = {
      {"valid", {}, ""},
      {"two keys", {}, "exactly one key"},
      {"unknown cipher", {}, "unsupported private-key cipher \"3des-cbc\""},
      {"unknown derivation", {}, "unsupported private-key derivation \"scrypt\""},
      {"derivation without cipher", {}, "names a key derivation"},
      {"check numbers differ", {}, "check numbers differ"},
      {"public key mismatch", {}, "does not match"},
      {"bad padding", {}, "padding is malformed"},
      {"trailing data", {}, "trailing data"},
      {"gcm tag missing", {}, "ends early"},
  };
  cases[1].c.keys = 2;
  cases[2].c.cipher = "3des-cbc";
  cases[2].c.kdf = "bcrypt";
  cases[3].c.cipher = "aes256-ctr";
  cases[3].c.kdf = "scrypt";
  cases[4].c.kdf = "bcrypt";
  cases[5].c.check2 = 0x01020305;
  cases[6].c.wrong_public = true;
  cases[7].c.padding_fault = 9;
  cases[8].c.trailing = {0};
  cases[9].c.cipher = "aes256-gcm@openssh.com";
  cases[9].c.kdf = "bcrypt";
  cases[9].c.kdf_options = bcrypt_options;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = SshKeyFile::parse(c.c.text());
    tessal_core::Result<SshPrivateKey> key =
        file.ok() ? file->open({}) : tessal_core::Result<SshPrivateKey>(file.error());
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(key->public_key.type, SshKeyType::kEd25519);
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_NE(key.error().message().find(c.error), std::string::npos) << key.error().message();
    }
  }
}

TEST(SshKeyFile, TextsThatAreNoKeyAtAll) {
  std::string valid = Container{}.text();
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "not an OpenSSH or PEM private key"},
      {"ssh-ed25519 AAAA comment\n", "not an OpenSSH or PEM private key"},
      {valid.substr(0, valid.find("-----END")), "no end line"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAA*\n-----END OPENSSH PRIVATE KEY-----\n",
       "base64 text is invalid"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n" + cc::encode("openssh-key-v2 and more!") +
           "\n-----END OPENSSH PRIVATE KEY-----\n",
       "not an openssh-key-v1"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = SshKeyFile::parse(c.text);
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().message().find(c.error), std::string::npos) << file.error().message();
  }
}

TEST(SshPublicKeyLine, OnlyWellFormedEd25519AndRsaLines) {
  std::array<std::uint8_t, 32> key{1, 2, 3};
  cc::Bytes ed_wire;
  put_string(ed_wire, "ssh-ed25519");
  put_string(ed_wire, cc::ByteView(key.data(), 32));
  std::string ed_b64 = cc::encode(ed_wire);
  while (ed_b64.size() % 4 != 0) ed_b64.push_back('=');
  cc::Bytes short_wire;
  put_string(short_wire, "ssh-ed25519");
  put_string(short_wire, cc::ByteView(key.data(), 31));
  std::string short_b64 = cc::encode(short_wire);
  while (short_b64.size() % 4 != 0) short_b64.push_back('=');
  struct Case {
    std::string line;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ssh-ed25519 " + ed_b64 + " me@host", ""},
      {"  ssh-ed25519 " + ed_b64 + "\n", ""},
      {"ssh-ed25519 " + short_b64.substr(0, short_b64.find('=')), "base64 text is invalid"},
      {"ssh-ed25519 " + ed_b64 + "=", "base64 text is invalid"},
      {"ssh-rsa " + ed_b64, "type does not match"},
      {"ecdsa-sha2-nistp256 " + ed_b64, "unsupported SSH key type"},
      {"ssh-ed25519", "no key after its type"},
      {"", "empty"},
      {"ssh-ed25519 " + short_b64, "not 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_ssh_public_key_line(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(parsed->ed25519, key);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
          << parsed.error().message();
    }
  }
}

}  // namespace
}  // namespace txq::crypto
