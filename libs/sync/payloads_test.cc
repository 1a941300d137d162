// Signed payloads and digests against their exact bytes, against an independent Ed25519 (the
// Python peer, in both directions), and against b3sum; the refusal texts of every check.
#include "sync/payloads.h"

#include <gtest/gtest.h>

#include "core/crypto/blake3.h"
#include "core/crypto/seal.h"
#include "core/sealing/envelopes.h"
#include "sync/manifest_buckets.h"
#include "sync/testing/sync_test_util.h"

namespace tessal_sync {
namespace {

using namespace std::string_literals;
using testing::ask_peer;
using testing::b3sum_of;
using testing::fixed_key;
using testing::key_text;
using testing::seed_text;
namespace json = tessal_core::json;
namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
// Flattens a status into its messages, outermost first. Success gives an empty list, so a table
// row can state success as an empty expectation.
std::vector<std::string> chain(const Status& s) {
  std::vector<std::string> out;
  if (s.ok()) return out;
  for (const auto& layer : s.error().layers()) out.push_back(layer.message);
  return out;
}

// Placeholder key and signature texts make this certificate fit for comparing bytes and JSON, not
// for verify_push_cert. The negative time makes the minus sign part of the output.
PushCert sample_cert() {
  return PushCert{"txq-push-cert/1", "repo-1", "realm-1", "b0", "a1", 3, -5, "K", "S"};
}

TEST(SyncPayloads, ExactBytes) {
  PushCert cert = sample_cert();
  // The largest 64-bit count: formatting it through a signed type would print -1.
  cert.records_added = 18446744073709551615u;
  // The `s` suffix keeps the NULs inside the literals; a plain char pointer would end at the first
  // one. Some literals are split right after a NUL because an octal escape takes up to three
  // digits: "\0" followed directly by "18" would be read as the byte 1 and then "8".
  const std::pair<std::string, std::string> cases[] = {
      {client_auth_payload("ch", "repo-1", "K"), "tessal-client-auth-v2\0ch\0repo-1\0K"s},
      {server_auth_payload("n", "repo-1", "K"), "tessal-server-auth-v1\0n\0repo-1\0K"s},
      {push_cert_payload(cert),
       "tessal-push-cert-v1\0repo-1\0realm-1\0b0\0a1\0"
       "18446744073709551615\0-5\0K"s},
      // Separated, not terminated; the index in decimal.
      {log_head_payload("r", "m", 0, "h"),
       "tessal-log-head-v1\0r\0m\0"
       "0\0h"s},
      {rotation_payload("A", "B"), "tessal-remote-rotation-v1\0A\0B"s},
      {web_link_payload("c", "acct"), "tessal-web-link-v2\0c\0acct"s},
      // Empty fields still take their separator.
      {client_auth_payload("", "", ""), "tessal-client-auth-v2\0\0\0"s},
  };
  // Compares whole strings, so a missing, doubled or trailing separator fails as well as a wrong
  // field.
  for (const auto& [built, want] : cases) EXPECT_EQ(built, want);
}

// Vector equality pins the order and the count, not just the presence of each name.
TEST(SyncPayloads, BaseCapabilities) {
  EXPECT_EQ(v1_caps(), (std::vector<std::string>{"idlist-v1", "push-cert-v1", "log-v1",
                                                 "content-deflate-v1", "content-delta-v1"}));
}

// Each failing check: the message and its causes, outermost first.
TEST(SyncPayloads, ChecksRefuseWithTheirOwnMessages) {
  // Key 7 makes the genuine server signatures, and key 8 serves as a readable key that did not
  // make them.
  auto server = fixed_key(7);
  std::string server_key = key_text(server);
  std::string other_key = key_text(fixed_key(8));
  // The causes expected when key and signature both have the right length but do not belong to the
  // payload. Problems with the length or the base64 text end in other, shorter chains, which the
  // rows spell out.
  const std::vector<std::string> bad_sig = {
      "change signature verification failed",
      "signature error: Verification equation was not satisfied",
      "Verification equation was not satisfied"};

  // The passing baseline for the server rows: nonce "n", repository "repo-1" and the server's own
  // key text. Asking about nonce "m" or "repo-2" rebuilds another payload, so the same signature
  // no longer fits.
  std::string auth = crypto::sign(server, server_auth_payload("n", "repo-1", server_key));
  PushCert cert = sign_push_cert(fixed_key(9), "repo-1", "realm-1", "b", "a", 2, 100);
  SignedLogHead head{"repo-1", "realm-1", 4, "e", {}};
  // Signed from literals equal to the head's fields; the row that sets the index to 5 then
  // rebuilds a payload with "5" where "4" was signed.
  head.signature = crypto::sign(server, log_head_payload("repo-1", "realm-1", 4, "e"));
  RotationStatement rotation{server_key, other_key,
                             crypto::sign(server, rotation_payload(server_key, other_key))};

  // Takes the value by copy and returns the changed copy, so the good certificate, head and
  // rotation stay intact for the other rows.
  auto with = [](auto value, auto change) {
    change(value);
    return value;
  };
  struct Case {
    const char* what;
    Status status;
    std::vector<std::string> want;  // empty: success
  };
  // Puts a check's own message ahead of the three signature causes, giving a chain of four.
  auto prefixed = [&](std::string first) {
    std::vector<std::string> out{std::move(first)};
    out.insert(out.end(), bad_sig.begin(), bad_sig.end());
    return out;
  };
  const std::string server_msg = "server did not prove possession of the key it presented";
  const std::string cert_msg = "push certificate failed signature verification";
  const std::string head_msg = "signed log head failed verification against the remote key";
  const std::string rotation_msg = "remote key rotation statement failed verification";
  // The checks run while this table is being filled; the loop below only compares. In the base64
  // errors the symbol is the character code: "*" is 42 at offset 1 of "K*", and "!" is 33 at
  // offset 0. "AAAA" is readable base64 but holds only three bytes, so it reaches the length
  // errors, 64 for a signature and 32 for a key.
  const Case cases[] = {
      {"server auth", verify_server_auth(server_key, "n", "repo-1", auth), {}},
      {"server auth, other nonce", verify_server_auth(server_key, "m", "repo-1", auth),
       prefixed(server_msg)},
      {"server auth, other repo", verify_server_auth(server_key, "n", "repo-2", auth),
       prefixed(server_msg)},
      {"server auth, other key", verify_server_auth(other_key, "n", "repo-1", auth),
       prefixed(server_msg)},
      {"server auth, short signature",
       verify_server_auth(server_key, "n", "repo-1", "AAAA"),
       {server_msg, "signature must be 64 bytes"}},
      // A key that cannot be read is the key reader's error, without the check's message.
      {"server auth, key not base64",
       verify_server_auth("K*", "n", "repo-1", auth),
       {"invalid base64 data", "Invalid symbol 42, offset 1."}},
      {"server auth, short key",
       verify_server_auth("AAAA", "n", "repo-1", auth),
       {"verify key must be 32 bytes"}},
      {"push cert", verify_push_cert(cert), {}},
      {"push cert, records_added",
       verify_push_cert(with(cert, [](PushCert& c) { c.records_added++; })), prefixed(cert_msg)},
      {"push cert, pushed_at",
       verify_push_cert(with(cert, [](PushCert& c) { c.pushed_at = -100; })), prefixed(cert_msg)},
      {"push cert, signature field is not signed",
       verify_push_cert(with(cert, [](PushCert& c) { c.realm_id = "realm-2"; })),
       prefixed(cert_msg)},
      // The format is compared before the key is read.
      {"push cert, format case",
       verify_push_cert(with(cert,
                             [](PushCert& c) {
                               // Differs from the known format only in letter case, so the
                               // comparison must be exact. The key set next to it is unreadable
                               // too: if it were read first, the row would show a base64 error
                               // instead.
                               c.cert = "TXQ-push-cert/1";
                               c.pusher_verify_key = "*";
                             })),
       {"unknown push certificate format \"TXQ-push-cert/1\""}},
      {"push cert, format with a quote and a line feed",
       verify_push_cert(with(cert, [](PushCert& c) { c.cert = "txq-push-cert/1\n\""; })),
       {"unknown push certificate format \"txq-push-cert/1\\n\\\"\""}},
      {"log head", verify_log_head(head, server_key), {}},
      {"log head, index",
       verify_log_head(with(head, [](SignedLogHead& h) { h.index = 5; }), server_key),
       prefixed(head_msg)},
      {"log head, other key", verify_log_head(head, other_key), prefixed(head_msg)},
      {"log head, signature not base64",
       verify_log_head(with(head, [](SignedLogHead& h) { h.signature = "!"; }), server_key),
       {head_msg, "invalid base64 data", "Invalid symbol 33, offset 0."}},
      {"rotation", verify_rotation(rotation), {}},
      {"rotation, other new key",
       verify_rotation(with(rotation, [&](RotationStatement& r) { r.new_key = server_key; })),
       prefixed(rotation_msg)},
      {"rotation, old key unreadable",
       verify_rotation(with(rotation, [](RotationStatement& r) { r.old_key = ""; })),
       {"verify key must be 32 bytes"}},
  };
  for (const Case& c : cases) EXPECT_EQ(chain(c.status), c.want) << c.what;
}

// The signatures we make are checked by an independent Ed25519 over payloads the peer builds
// itself from the message fields; certificates and rotations the peer signs pass our checks.
TEST(SyncPayloadsPeer, SignaturesAgreeBothWays) {
  // A missing peer fails the test with the reason and leaves it at once, so a setup without the
  // peer cannot pass unnoticed.
  if (auto why = testing::peer_missing(); !why.empty()) GTEST_FAIL() << why;
  auto client = fixed_key(1);
  auto server = fixed_key(2);
  std::string server_key = key_text(server);
  // These go into the payloads as the characters written here; nothing decodes them before
  // signing.
  std::string nonce = "bm9uY2U", challenge = "Y2hhbGxlbmdl";

  ClientAuth auth = sign_client_auth(client, challenge, "repo-1", server_key);
  // Digests of full length with the largest count and a negative time, so both sides must agree on
  // the decimal text at these edges.
  PushCert cert = sign_push_cert(client, "repo-1", "realm-1", std::string(64, 'b'),
                                 std::string(64, 'a'), 18446744073709551615u, -1);
  // The non-ASCII challenge makes the peer encode its text to the same bytes that are signed here.
  WebLinkProof proof = sign_web_link(client, "chäl", "acct-1");
  SignedLogHead head{"repo-1", "realm-1", 0, std::string(64, 'e'), {}};
  // Signed after the head is filled, since the payload reads the digest from it. Index 0 must
  // appear as the text "0", not as an empty field.
  head.signature =
      crypto::sign(server, log_head_payload("repo-1", "realm-1", 0, head.entry_blake3));
  std::string server_auth = crypto::sign(server, server_auth_payload(nonce, "repo-1", server_key));
  // The old key signs its own replacement: the server's key hands over to the client's.
  RotationStatement rotation{server_key, key_text(client),
                             crypto::sign(server, rotation_payload(server_key, key_text(client)))};

  // Turns a message into the JSON value the peer reads. It dereferences the result unchecked, so
  // it is only for messages known to convert.
  auto v = [](const auto& m) { return *message_value(m); };
  // Replies are matched by position, so the order matters: 0 to 5 must verify, 6 must be refused,
  // 7 returns a certificate signed by the peer and 8 a key. A request inserted in between shifts
  // the indexes used below.
  std::vector<json::Value> requests = {
      json::Object{{"op", "verify_client_auth"},
                   {"challenge", challenge},
                   {"repo", "repo-1"},
                   {"remote_key", server_key},
                   {"auth", v(auth)}},
      json::Object{{"op", "verify_server_auth"},
                   {"nonce", nonce},
                   {"repo", "repo-1"},
                   {"remote_key", server_key},
                   {"server_auth", server_auth}},
      json::Object{{"op", "verify_push_cert"}, {"cert", v(cert)}},
      json::Object{{"op", "verify_log_head"}, {"head", v(head)}, {"remote_key", server_key}},
      json::Object{{"op", "verify_rotation"}, {"statement", v(rotation)}},
      json::Object{{"op", "verify_web_link"},
                   {"challenge", "chäl"},
                   {"account_id", "acct-1"},
                   {"proof", v(proof)}},
      // A negative control: the peer does refuse a signature over other fields.
      json::Object{{"op", "verify_client_auth"},
                   {"challenge", challenge},
                   {"repo", "repo-2"},
                   {"remote_key", server_key},
                   {"auth", v(auth)}},
      json::Object{{"op", "sign_push_cert"},
                   {"seed", seed_text(3)},
                   {"repo_id", "repo-1"},
                   {"realm_id", "realm-é"},
                   {"before_manifest_blake3", "b"},
                   {"after_manifest_blake3", "a"},
                   {"records_added", 7},
                   {"pushed_at", -9}},
      json::Object{{"op", "key"}, {"seed", seed_text(4)}},
  };
  auto replies = ask_peer(requests);
  // Fatal on a mismatch, because the lines below index the replies up to 8.
  ASSERT_EQ(replies.size(), requests.size());
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(*json::to_compact(replies[i]), R"({"valid":true})") << "request " << i;
  }
  // Request 6 carries the valid client signature but names "repo-2"; a peer that answered valid to
  // everything would fail here.
  EXPECT_EQ(*json::to_compact(replies[6]), R"({"valid":false})");

  // The other direction: the peer signs with a non-ASCII realm id and a negative time, and our
  // reader and check have to accept the result.
  auto peer_cert = read_message_value<PushCert>(*replies[7].find("cert"));
  ASSERT_TRUE(peer_cert.ok()) << peer_cert.error().message();
  EXPECT_TRUE(verify_push_cert(*peer_cert).ok());
  // The certificate carries its own key, so passing the check does not yet show that seed 3 was
  // used; this comparison does.
  EXPECT_EQ(peer_cert->pusher_verify_key, key_text(fixed_key(3)));
  // The peer derives verify keys from seeds as we do.
  EXPECT_EQ(replies[8].find("verify_key")->as_string(), key_text(fixed_key(4)));
}

// The certificate inside the entry hash is written as Python writes compact JSON without ASCII
// escaping: short escapes where they exist, \u00xx in lower case otherwise, "/" and non-ASCII
// text as they are.
TEST(SyncPayloadsPeer, CompactCertificateEqualsPythonJson) {
  if (auto why = testing::peer_missing(); !why.empty()) GTEST_FAIL() << why;
  // The plain sample comes first as a baseline; each later certificate is a fresh sample with some
  // fields replaced.
  std::vector<PushCert> certs = {sample_cert()};
  certs.push_back(sample_cert());
  // The quote and the backslash need escapes, while the slash, the accented letter and the emoji
  // have to stay as their own bytes.
  certs.back().realm_id = "q\"b\\s/é😀";
  // Five characters with short escapes, then \x01 and \x1f, which need the long form, and \x7f,
  // which lies above the control range that JSON escapes and stays as it is.
  certs.back().before_manifest_blake3 = "\b\f\n\r\t\x01\x1f\x7f";
  certs.back().records_added = 18446744073709551615u;
  // The lowest value has no positive counterpart in 64 bits, so a writer that negated it before
  // printing would overflow.
  certs.back().pushed_at = std::numeric_limits<std::int64_t>::min();
  certs.push_back(sample_cert());
  // Some JSON writers escape these two characters; here they must pass through unchanged. The
  // format text may be anything, as this test only writes certificates and does not verify them.
  certs.back().cert = "\xe2\x80\xa8\xc2\x85";  // line separator, next line
  certs.back().pushed_at = 0;

  std::vector<json::Value> requests;
  for (const auto& c : certs) {
    requests.push_back(json::Object{{"op", "compact_cert"}, {"cert", *message_value(c)}});
  }
  auto replies = ask_peer(requests);
  ASSERT_EQ(replies.size(), certs.size());
  for (std::size_t i = 0; i < certs.size(); ++i) {
    // Compares the full text, so the order of the members and the spacing count as well.
    EXPECT_EQ(*write_message(certs[i]), replies[i].find("text")->as_string()) << i;
  }
}

// Checks the manifest digest against the external tool, which hashes bytes that printf produces
// from a separately written input.
TEST(SyncDigests, ManifestEqualsB3sum) {
  const std::string a = "txq-" + std::string(64, 'a'), b = "txq-" + std::string(64, 'b');
  struct Case {
    std::vector<std::string> ids;
    std::string printf_input;
  };
  // "\\000" reaches the shell as a backslash and three digits, which printf turns into one NUL. No
  // ids hash as empty input, while two empty ids hash as two NULs, so the number of ids counts
  // even when they hold no text.
  const Case cases[] = {
      {{}, ""},
      // One id is not its own hash: the NUL follows it.
      {{"x"}, "x\\000"},
      {{a, b}, a + "\\000" + b + "\\000"},
      {{"", ""}, "\\000\\000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_blake3(c.ids), b3sum_of("printf '" + c.printf_input + "'"))
        << c.printf_input;
  }
  // Ids are terminated, unlike the fields of a signed payload, which are only separated. Hashing
  // the bare "x" must therefore give another digest.
  EXPECT_NE(manifest_blake3(std::vector<std::string>{"x"}), crypto::blake3_hex("x"));
}

TEST(SyncDigests, LargeManifestEqualsB3sum) {
  // Enough ids to span several of the pieces the digest is fed in.
  std::vector<std::string> ids;
  std::string stream;
  // Each id is 64 hex digits plus a NUL, so the stream is 5000 * 65 = 325000 bytes. It is built
  // here by hand, apart from the code under test.
  for (int i = 0; i < 5000; ++i) {
    ids.push_back(crypto::blake3_hex(std::to_string(i)));
    stream += ids.back();
    stream.push_back('\0');
  }
  // The stream goes through a file, as a command line cannot carry NUL bytes. The object is a
  // named local so that it lasts until the command has run.
  testing::TempFile file(stream);
  EXPECT_EQ(manifest_blake3(ids), b3sum_of("cat " + file.path()));
}

TEST(SyncDigests, LogEntryHashEqualsB3sumOverPythonJson) {
  if (auto why = testing::peer_missing(); !why.empty()) GTEST_FAIL() << why;
  PushCert cert = sign_push_cert(fixed_key(5), "repo-1", "realm-1", "b", "a", 1, 1700000000);
  // Changed after signing, so the signature no longer fits; the entry hash does not verify it and
  // must still be computed.
  cert.realm_id = "realm-\"é\"";  // escapes inside the hashed text
  auto reply = ask_peer({json::Object{{"op", "compact_cert"}, {"cert", *message_value(cert)}}});
  ASSERT_EQ(reply.size(), 1u);
  // The JSON holds quotes, so it is handed over in a file and not inside the quoted printf text.
  testing::TempFile json_text(reply[0].find("text")->as_string());

  // Both ends of the index range: the first entry with the fixed genesis text, and the largest
  // index with a digest of full length.
  const std::pair<std::uint64_t, std::string> entries[] = {
      {0, std::string(kLogGenesis)},
      {18446744073709551615u, std::string(64, 'f')},
  };
  for (const auto& [index, prev] : entries) {
    // printf writes index, NUL, previous digest, NUL, and cat adds the JSON behind it, the same
    // order as log_entry_blake3.
    std::string printf_prefix = "printf '" + std::to_string(index) + "\\000" + prev + "\\000'";
    EXPECT_EQ(*log_entry_blake3(index, prev, cert),
              b3sum_of(printf_prefix + "; cat " + json_text.path()))
        << index;
  }
  // The byte 0xff cannot occur in UTF-8, so writing the certificate fails and that error comes
  // back in place of a digest.
  PushCert bad = cert;
  bad.repo_id = "\xff";
  EXPECT_FALSE(log_entry_blake3(0, kLogGenesis, bad).ok());
}

TEST(SyncPayloads, VerifiedCreatorOfASummary) {
  auto creator = fixed_key(6);
  std::string key = key_text(creator);
  // Covers the realm id, the kind as text and the creation time. The summary below repeats these
  // three values, which is what makes it verify.
  std::string sig = sealing::sign_realm_intro(creator, "realm-1", "private", 1700000000);
  RealmSummary good{
      "realm-1", RealmKind::Private, 0, "d", {}, {}, "m", 1700000000, key, sig, {}, {}, {}};
  // Changes a copy of `good`, so each row departs from the valid summary in one place only.
  auto with = [&](auto change) {
    RealmSummary s = good;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    RealmSummary summary;
    bool verified;
  };
  // A missing field, a changed signed value and an unreadable key all come out the same way, as no
  // creator. The last row uses a well-formed key that did not sign.
  const Case cases[] = {
      {"signed", good, true},
      {"no created_at", with([](RealmSummary& s) { s.created_at.reset(); }), false},
      {"no creator_sig", with([](RealmSummary& s) { s.creator_sig.reset(); }), false},
      {"no created_by", with([](RealmSummary& s) { s.created_by.reset(); }), false},
      {"kind is signed", with([](RealmSummary& s) { s.kind = RealmKind::Public; }), false},
      {"time is signed", with([](RealmSummary& s) { *s.created_at += 1; }), false},
      {"unreadable key", with([](RealmSummary& s) { s.created_by = "***"; }), false},
      {"other creator", with([](RealmSummary& s) { s.created_by = key_text(fixed_key(9)); }),
       false},
  };
  for (const Case& c : cases) {
    auto got = c.summary.verified_creator();
    EXPECT_EQ(got.has_value(), c.verified) << c.what;
    // Reads the value only when there is one, so a wrongly refused row is reported without
    // dereferencing an empty result.
    if (got) {
      EXPECT_EQ(*got, key) << c.what;
    }
  }
}

}  // namespace
}  // namespace tessal_sync
