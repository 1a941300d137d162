// The community test vectors of the age v1 format (tests/vectors/age): every file is decrypted
// with the identities or passphrases it names and must end as it says: success with the payload's
// SHA-256, or a header, HMAC, payload or no-match failure. The armoured vectors must be refused,
// since only binary files are read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/age/age.h"
#include "core/age/recipients.h"
#include "core/crypto/hex.h"
#include "core/crypto/primitives.h"

namespace tessal_core::age {
namespace {

namespace cc = tessal_core::crypto;

// One vector file taken apart: the "key: value" lines at its head and the age file after them.
// `expect` stays text because the test compares it with fault_name's wording, and an empty
// `payload_sha256` means the vector names no digest.
struct Vector {
  std::string name;
  std::string expect;
  std::string payload_sha256;
  std::vector<std::string> identities;
  std::vector<std::string> passphrases;
  bool armored = false;
  bool compressed = false;
  cc::Bytes file;
};

// Reads header lines up to the first empty one, then takes everything from that offset as the age
// file, so newlines inside the binary part are kept. Repeated identity and passphrase lines add up
// in order; a repeated other key overwrites, and unknown keys are skipped.
Vector read_vector(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Vector v;
  v.name = path.filename().string();
  std::size_t at = 0;
  while (true) {
    std::size_t nl = all.find('\n', at);
    std::string line = all.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) break;
    std::size_t colon = line.find(": ");
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload_sha256 = value;
    if (key == "identity") v.identities.push_back(value);
    if (key == "passphrase") v.passphrases.push_back(value);
    if (key == "armored") v.armored = value == "yes";
    if (key == "compressed") v.compressed = value == "zlib";
  }
  v.file.assign(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
  if (v.compressed) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    cc::Bytes out;
    unsigned char buf[1 << 16];
    z.next_in = v.file.data();
    z.avail_in = static_cast<uInt>(v.file.size());
    int rc;
    // Each pass refills the same 64 KiB buffer and keeps only what inflate wrote: 100000 bytes of
    // output arrive as 65536 and then 34464. Z_OK means there is more to do; a complete stream
    // ends with Z_STREAM_END.
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END) << v.name;
    inflateEnd(&z);
    // The compressed bytes are replaced only now because `z.next_in` pointed into them during the
    // loop.
    v.file = std::move(out);
  }
  return v;
}

// The wording must equal the vectors' "expect" values letter for letter, since the test compares
// the two as strings.
std::string fault_name(AgeFault f) {
  switch (f) {
    case AgeFault::kNone:
      return "success";
    case AgeFault::kHeader:
      return "header failure";
    case AgeFault::kNoMatch:
      return "no match";
    case AgeFault::kHmac:
      return "HMAC failure";
    case AgeFault::kPayload:
      return "payload failure";
  }
  return "?";
}

TEST(AgeVectors, EveryVectorEndsAsItSays) {
  const std::filesystem::path dir = std::filesystem::path(TXQ_SOURCE_DIR) / "tests/vectors/age";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find('.') == std::string::npos && name != "LICENSE") files.push_back(e.path());
  }
  // directory_iterator gives no fixed order; sorting makes each run visit the vectors alike.
  std::sort(files.begin(), files.end());
  // Without this check an empty directory would pass, as the loop below would test nothing.
  ASSERT_GT(files.size(), 100u) << "the vectors are missing from " << dir;

  for (const auto& path : files) {
    Vector v = read_vector(path);
    SCOPED_TRACE(v.name);
    // `ids` holds bare pointers into `owned`, so `owned` must live until age_decrypt has returned.
    std::vector<std::unique_ptr<AgeIdentity>> owned;
    for (const auto& text : v.identities) {
      auto id = X25519Identity::parse(text);
      ASSERT_TRUE(id.ok()) << id.error().message();
      owned.push_back(std::make_unique<X25519Identity>(std::move(*id)));
    }
    for (const auto& pass : v.passphrases) owned.push_back(std::make_unique<ScryptIdentity>(pass));
    std::vector<AgeIdentity*> ids;
    for (auto& id : owned) ids.push_back(id.get());

    AgeFault fault = AgeFault::kNone;
    cc::SecretBytes released;
    auto plain = age_decrypt(v.file, ids, &fault, &released);
    if (v.armored) {
      EXPECT_FALSE(plain.ok()) << "an armoured file was read";
      EXPECT_EQ(fault, AgeFault::kHeader);
      continue;
    }
    EXPECT_EQ(fault_name(fault), v.expect) << (plain.ok() ? "" : plain.error().message());
    if (v.expect == "success" && plain.ok()) {
      EXPECT_EQ(cc::hex_encode(cc::sha256(plain->view())), v.payload_sha256);
    }
    // Chunks that authenticated before the fault count too: here the digest covers the released
    // part, not a whole plaintext.
    if (v.expect == "payload failure" && !v.payload_sha256.empty()) {
      EXPECT_EQ(cc::hex_encode(cc::sha256(released.view())), v.payload_sha256)
          << "the plaintext released before the fault differs";
    }
  }
}

}  // namespace
}  // namespace tessal_core::age
