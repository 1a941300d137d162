#include "repo/history/record_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/hex.h"
#include "core/crypto/keys.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"
#include "core/delta.h"
#include "core/json/schema.h"
#include "core/json/value.h"
#include "core/model/change.h"
#include "core/model/records.h"
#include "core/read/open.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "platform/testing/record_peer.h"
#include "repo/history/content.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "testing/history_test_util.h"

namespace txq::repo {
namespace {
using sealing::ContentKind;
using testing::bytes_of;
using testing::error_text;
using testing::HistoryStore;
using testing::put;
using testing::put_bytes;
using testing::puts_of;
using testing::remove;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  crypto::random_bytes(out);
  return out;
}

// `base` with a few bytes changed in the middle.
std::vector<std::uint8_t> edited(std::vector<std::uint8_t> base, std::uint8_t mark) {
  for (std::size_t i = 0; i < 8; ++i) base[base.size() / 2 + i] = mark;
  return base;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---- Encoding choice ---------------------------------------------------------------------------

TEST(EncodeContent, ShortestEncodingWinsAndPlainerWinsTies) {
  const std::vector<std::uint8_t> noise = random_bytes(4000);
  const DeltaBase base{"txq-base", noise, 0};
  const DeltaBase deep{"txq-deep", noise, 31};
  const DeltaBase too_deep{"txq-too-deep", noise, 32};
  const std::vector<std::uint8_t> repetitive(1000, 'a');

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const DeltaBase* base;
    std::uint64_t cap;
    ContentKind kind;
    std::uint32_t depth;
  };
  const std::uint64_t cap = tessal_core::encoding::kContentSizeCap;
  const std::vector<Case> cases = {
      {"empty file: its DEFLATE stream is longer than nothing",
       {},
       nullptr,
       cap,
       ContentKind::Content,
       0},
      {"short text", bytes_of("hello"), nullptr, cap, ContentKind::Content, 0},
      {"incompressible", random_bytes(1000), nullptr, cap, ContentKind::Content, 0},
      {"repetitive", repetitive, nullptr, cap, ContentKind::ContentDeflate, 0},
      {"small edit of a base", edited(noise, 'x'), &base, cap, ContentKind::ContentDelta, 1},
      {"base of depth 31", edited(noise, 'y'), &deep, cap, ContentKind::ContentDelta, 32},
      {"base of depth 32 is never used", edited(noise, 'z'), &too_deep, cap, ContentKind::Content,
       0},
      {"delta loses to a better deflate", repetitive, &base, cap, ContentKind::ContentDeflate, 0},
      {"longer than what readers inflate: plain", repetitive, nullptr, 999, ContentKind::Content,
       0},
      {"at the cap: deflated", repetitive, nullptr, 1000, ContentKind::ContentDeflate, 0},
      {"delta ops longer than what readers inflate", edited(noise, 'w'), &base, 1000,
       ContentKind::Content, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedContent encoded = encode_content(c.bytes, c.base, c.cap);
    EXPECT_EQ(encoded.kind, c.kind);
    EXPECT_EQ(encoded.depth, c.depth);
    switch (encoded.kind) {
      case ContentKind::Content:
        EXPECT_EQ(std::vector<std::uint8_t>(encoded.stored.begin(), encoded.stored.end()), c.bytes);
        break;
      case ContentKind::ContentDeflate:
        EXPECT_EQ(tessal_core::encoding::decompress_content(encoded.stored).value(), c.bytes);
        break;
      case ContentKind::ContentDelta: {
        const std::string stored(encoded.stored.begin(), encoded.stored.end());
        const std::size_t nl = stored.find('\n');
        ASSERT_NE(nl, std::string::npos);
        auto header = tessal_core::json::from_str<tessal_core::read::DeltaHeader>(
            std::string_view(stored).substr(0, nl));
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(header->base, c.base->content_id);
        EXPECT_EQ(header->depth, c.depth);
        EXPECT_EQ(header->target_len, c.bytes.size());
        const std::vector<std::uint8_t> ops =
            tessal_core::encoding::decompress_content(std::span(encoded.stored).subspan(nl + 1))
                .value();
        EXPECT_EQ(tessal_core::delta::apply(c.base->bytes, ops, c.bytes.size()).value(), c.bytes);
        break;
      }
    }
  }
}

// Long inputs are deflated whole only when a sample of their start, middle or end gains; a plain
// one is stored as the caller's bytes, not a copy of them.
TEST(EncodeContent, LongInputsAreDeflatedOnlyWhenASampleGains) {
  constexpr std::size_t kMiB = 1 << 20;
  // Random bytes with `zeros` bytes of zeros from `at`.
  auto noise_with_zeros = [](std::size_t len, std::size_t at, std::size_t zeros) {
    std::vector<std::uint8_t> bytes = random_bytes(len);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), zeros, 0);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ContentKind kind;
  };
  const std::vector<Case> cases = {
      {"noise", random_bytes(5 * kMiB), ContentKind::Content},
      {"noise with a compressible middle", noise_with_zeros(5 * kMiB, 2 * kMiB, kMiB),
       ContentKind::ContentDeflate},
      {"noise with a compressible tail", noise_with_zeros(5 * kMiB, 5 * kMiB - 4096, 4096),
       ContentKind::ContentDeflate},
      {"zeros no sample sees: plain", noise_with_zeros(5 * kMiB, kMiB + 8, kMiB / 2),
       ContentKind::Content},
      {"the same at the length still deflated whole",
       noise_with_zeros(kWholeDeflateLength, kMiB + 8, kMiB / 2), ContentKind::ContentDeflate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedContent encoded = encode_content(c.bytes, nullptr);
    EXPECT_EQ(encoded.kind, c.kind);
    if (c.kind == ContentKind::Content) {
      EXPECT_EQ(encoded.stored.data(), c.bytes.data());
      EXPECT_EQ(encoded.stored.size(), c.bytes.size());
      EXPECT_TRUE(encoded.encoded.empty());
    } else {
      EXPECT_EQ(tessal_core::encoding::decompress_content(encoded.stored).value(), c.bytes);
    }
  }
}

// ---- Recording ---------------------------------------------------------------------------------

// One line of the record peer's verify-log output.
struct PeerVerdict {
  std::uint64_t line = 0;
  std::string record_type;
  std::string id;
  std::string verdict;
  std::string error;
  std::optional<tessal_core::json::Value> plaintext;
  std::uint64_t byte_len = 0;
  std::string sha256;
  std::optional<tessal_core::read::DeltaHeader> delta;
};
TXQ_JSON_STRUCT(PeerVerdict, "PeerVerdict", TXQ_REQ(line), TXQ_DEF(record_type), TXQ_DEF(id),
                TXQ_REQ(verdict), TXQ_DEF(error), TXQ_OMIT(plaintext), TXQ_DEF(byte_len),
                TXQ_DEF(sha256), TXQ_OMIT(delta));

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  return crypto::hex_encode(crypto::sha256(bytes));
}

class Recording : public HistoryStore {
 protected:
  // The peer's verdicts on the store's whole log, read with the keys of the public realm.
  std::vector<PeerVerdict> peer_verdicts() {
    auto keychain = txq::repo::keychain(repo_);
    EXPECT_TRUE(keychain.ok());
    const platform::testing::PeerVerdicts peer = platform::testing::verify_log_with_peer(
        repo_.log().segment_path(),
        {{public_.id, std::string(keychain->realms.at(public_.id).key.view())}});
    EXPECT_EQ(peer.run.status.code, 0) << peer.run.out << peer.run.err;
    std::vector<PeerVerdict> verdicts;
    for (const std::string& line : peer.lines) {
      auto v = tessal_core::json::from_str<PeerVerdict>(line);
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok()) verdicts.push_back(std::move(*v));
    }
    return verdicts;
  }
};

TEST_F(Recording, PeerVerifiesDecryptsAndRehashesTheLog) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      testing::run_captured({"/usr/bin/python3", "-c", "import cryptography"}).status.code != 0) {
    GTEST_FAIL() << "the record peer needs python3 with python3-cryptography (scripts/setup.sh)";
  }
  const std::vector<std::uint8_t> noise = random_bytes(6000);
  const std::string repetitive(3000, 'r');
  auto first = record({put("a.txt", "hello"), put("big.txt", repetitive), put("empty", ""),
                       put("copy1", "same bytes"), put("dir/copy2", "same bytes", true)});

  auto noise_change = record({put_bytes("noise.bin", noise)});
  DeltaBaseSource source = delta_base_source(repo_, public_.id);
  std::optional<DeltaBase> base = delta_base_for(repo_, source, "noise.bin");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->depth, 0u);
  const std::vector<std::uint8_t> noise2 = edited(noise, 'q');
  auto second =
      record({put_bytes("noise.bin", noise2, base), put("moved.txt", "hello"), remove("empty")});

  std::vector<PeerVerdict> verdicts = peer_verdicts();
  // Contents of the first change: hello (plain), the repetitive text (deflated), the empty file
  // (plain), the shared bytes once; then its change. The noise: one plain record and a change.
  // The second change: a delta, no record for the reused "hello", then the change.
  std::vector<std::string> types;
  for (const PeerVerdict& v : verdicts) {
    EXPECT_EQ(v.verdict, "ok") << v.line << ": " << v.error;
    types.push_back(v.record_type);
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"content", "content_deflate", "content", "content", "change",
                                      "content", "change", "content_delta", "change"}));
  ASSERT_EQ(verdicts.size(), 9u);
  EXPECT_EQ(verdicts[0].sha256, sha256_hex(bytes_of("hello")));
  EXPECT_EQ(verdicts[1].byte_len, repetitive.size());
  EXPECT_EQ(verdicts[1].sha256, sha256_hex(bytes_of(repetitive)));
  EXPECT_EQ(verdicts[2].byte_len, 0u);
  EXPECT_EQ(verdicts[5].sha256, sha256_hex(noise));
  EXPECT_EQ(verdicts[7].sha256, sha256_hex(noise2));
  ASSERT_TRUE(verdicts[7].delta);
  EXPECT_EQ(verdicts[7].delta->base, verdicts[5].id);
  EXPECT_EQ(verdicts[7].delta->depth, 1u);
  EXPECT_EQ(verdicts[8].id, second.id);

  // The change plaintexts as the peer opened them.
  auto p1 = tessal_core::json::from_value<ChangePlaintext>(*verdicts[4].plaintext);
  ASSERT_TRUE(p1.ok()) << error_text(p1.error());
  EXPECT_EQ(p1->parents, std::vector<std::string>{});
  auto puts1 = puts_of(p1->ops);
  EXPECT_EQ(puts1.at("a.txt").content_id, verdicts[0].id);
  EXPECT_EQ(puts1.at("a.txt").plaintext_blake3, crypto::blake3_hex(std::string_view("hello")));
  EXPECT_EQ(puts1.at("copy1").content_id, verdicts[3].id);
  EXPECT_EQ(puts1.at("dir/copy2").content_id, verdicts[3].id);
  EXPECT_TRUE(puts1.at("dir/copy2").executable);
  EXPECT_EQ(puts1.at("big.txt").byte_len, repetitive.size());

  auto p3 = tessal_core::json::from_value<ChangePlaintext>(*verdicts[8].plaintext);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(p3->parents, std::vector<std::string>{noise_change.id});
  EXPECT_EQ(p3->message, "change");
  ASSERT_EQ(p3->ops.size(), 3u);
  EXPECT_EQ(std::get<tessal_core::model::PutFile>(p3->ops[1]).content_id, verdicts[0].id);
  EXPECT_EQ(std::get<tessal_core::model::DeleteFile>(p3->ops[2]).path, "empty");
  EXPECT_EQ(first.author.name, "Test Author");
}

// Contents long enough to be sealed in several pieces, plain and deflated, one long enough to be
// written to the log as it is sealed, in one change with a second put of the same bytes: the peer
// reads every record, its id and its bytes.
TEST_F(Recording, LongContentsArePeerReadable) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      testing::run_captured({"/usr/bin/python3", "-c", "import cryptography"}).status.code != 0) {
    GTEST_FAIL() << "the record peer needs python3 with python3-cryptography (scripts/setup.sh)";
  }
  const std::vector<std::uint8_t> noise = random_bytes(kWholeDeflateLength + 7);
  std::vector<std::uint8_t> mixed = random_bytes(kWholeDeflateLength + 1);
  std::fill_n(mixed.begin(), 1 << 20, 'm');
  const std::vector<std::uint8_t> streamed = random_bytes(kStreamedContentLength + 1);
  auto change = record({put_bytes("noise.bin", noise), put_bytes("mixed.bin", mixed),
                        put_bytes("again.bin", noise), put_bytes("streamed.bin", streamed)});

  std::vector<PeerVerdict> verdicts = peer_verdicts();
  ASSERT_EQ(verdicts.size(), 4u);
  for (const PeerVerdict& v : verdicts) EXPECT_EQ(v.verdict, "ok") << v.line << ": " << v.error;
  EXPECT_EQ(verdicts[0].record_type, "content");
  EXPECT_EQ(verdicts[0].sha256, sha256_hex(noise));
  EXPECT_EQ(verdicts[1].record_type, "content_deflate");
  EXPECT_EQ(verdicts[1].sha256, sha256_hex(mixed));
  EXPECT_EQ(verdicts[2].record_type, "content");
  EXPECT_EQ(verdicts[2].sha256, sha256_hex(streamed));
  EXPECT_EQ(verdicts[3].id, change.id);
  auto plaintext = tessal_core::json::from_value<ChangePlaintext>(*verdicts[3].plaintext);
  ASSERT_TRUE(plaintext.ok());
  auto puts = puts_of(plaintext->ops);
  EXPECT_EQ(puts.at("noise.bin").content_id, verdicts[0].id);
  EXPECT_EQ(puts.at("again.bin").content_id, verdicts[0].id);
  EXPECT_EQ(puts.at("mixed.bin").content_id, verdicts[1].id);
  EXPECT_EQ(puts.at("mixed.bin").byte_len, mixed.size());
  EXPECT_EQ(puts.at("streamed.bin").content_id, verdicts[2].id);
}

// More small contents than are sealed at a time, the first one put again at the end: they go to
// the log in several runs, in the order of their puts, each once, and the change names each.
TEST_F(Recording, ManySmallContentsArePeerReadableInOrder) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      testing::run_captured({"/usr/bin/python3", "-c", "import cryptography"}).status.code != 0) {
    GTEST_FAIL() << "the record peer needs python3 with python3-cryptography (scripts/setup.sh)";
  }
  constexpr std::size_t kFiles = 2 * 4096 + 100;
  const auto text = [](std::size_t i) { return "small file " + std::to_string(i) + "\n"; };
  std::vector<PendingOp> ops;
  for (std::size_t i = 0; i < kFiles; ++i) ops.push_back(put("f/" + std::to_string(i), text(i)));
  // Copies of a first and a last file, after both: each names the one record of its bytes,
  // whichever run of contents that was sealed in.
  ops.push_back(put("again", text(0)));
  ops.push_back(put("again-last", text(kFiles - 1)));
  ops.push_back(put("again-first", text(0)));
  const tessal_core::model::ChangeEnvelope change = record(std::move(ops));

  std::vector<PeerVerdict> verdicts = peer_verdicts();
  ASSERT_EQ(verdicts.size(), kFiles + 1);
  EXPECT_EQ(verdicts.back().id, change.id);
  auto plaintext = tessal_core::json::from_value<ChangePlaintext>(*verdicts.back().plaintext);
  ASSERT_TRUE(plaintext.ok());
  auto puts = puts_of(plaintext->ops);
  for (std::size_t i = 0; i < kFiles; ++i) {
    const PeerVerdict& v = verdicts[i];
    ASSERT_EQ(v.verdict, "ok") << v.line << ": " << v.error;
    ASSERT_EQ(v.sha256, sha256_hex(bytes_of(text(i)))) << "content " << i;
    ASSERT_EQ(puts.at("f/" + std::to_string(i)).content_id, v.id) << "put " << i;
  }
  EXPECT_EQ(puts.at("again").content_id, verdicts[0].id);
  EXPECT_EQ(puts.at("again-first").content_id, verdicts[0].id);
  EXPECT_EQ(puts.at("again-last").content_id, verdicts[kFiles - 1].id);
}

// A file written to disk and opened as recording opens one too large to hold.
std::shared_ptr<const FileSource> file_source_of(const fs::path& file,
                                                 const std::vector<std::uint8_t>& bytes,
                                                 std::size_t held_deflated) {
  EXPECT_TRUE(platform::write_atomic(file, std::string(bytes.begin(), bytes.end())).ok());
  struct stat st {};
  auto fd = platform::open_regular_file_no_follow(file, st);
  EXPECT_TRUE(fd.ok());
  auto source = read_file_source(std::move(fd).value(), file.filename().string(),
                                 static_cast<std::uint64_t>(st.st_size), held_deflated);
  EXPECT_TRUE(source.ok()) << error_text(source.error());
  return source.ok() ? *source : nullptr;
}

PendingOp put_source(std::string path, std::shared_ptr<const FileSource> source) {
  PendingFile file;
  file.path = std::move(path);
  file.source = std::move(source);
  return file;
}

// Half of each: a megabyte of repeated text, then noise.
std::vector<std::uint8_t> text_then_noise(std::size_t noise) {
  std::vector<std::uint8_t> out;
  for (int i = 0; out.size() < (1u << 20); ++i) {
    const std::string line = "line " + std::to_string(i % 977) + " of a file that repeats\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  const std::vector<std::uint8_t> tail = random_bytes(noise);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Files read from their descriptor while they are sealed, in each of their forms, beside a file
// held whole: the peer reads every record, its id and its bytes, and the change names them.
TEST_F(Recording, FilesReadFromTheirDescriptorArePeerReadable) {
  if (::access("/usr/bin/python3", X_OK) != 0 ||
      testing::run_captured({"/usr/bin/python3", "-c", "import cryptography"}).status.code != 0) {
    GTEST_FAIL() << "the record peer needs python3 with python3-cryptography (scripts/setup.sh)";
  }
  std::vector<std::uint8_t> middle = random_bytes(kWholeDeflateLength + 3);
  std::fill(middle.begin() + (1 << 20), middle.begin() + (3 << 20), 'm');
  struct Case {
    const char* path;
    std::vector<std::uint8_t> bytes;
    std::size_t held_deflated;
    ContentKind kind;
    bool kept;  // whether the deflated bytes come from the first reading
  };
  const std::vector<Case> cases = {
      {"noise.bin", random_bytes(kWholeDeflateLength + 5), kHeldDeflatedLength,
       ContentKind::Content, false},
      {"short-noise.bin", random_bytes(70000), kHeldDeflatedLength, ContentKind::Content, false},
      {"text.bin", text_then_noise(1000), kHeldDeflatedLength, ContentKind::ContentDeflate, true},
      {"deflated-again.bin", text_then_noise(3 << 19), 4096, ContentKind::ContentDeflate, false},
      {"middle.bin", middle, 4096, ContentKind::ContentDeflate, false},
      {"empty.bin", {}, kHeldDeflatedLength, ContentKind::Content, false},
  };
  std::vector<PendingOp> ops;
  for (const Case& c : cases) {
    auto source = file_source_of(dir_ / c.path, c.bytes, c.held_deflated);
    ASSERT_NE(source, nullptr) << c.path;
    EXPECT_EQ(source->kind(), c.kind) << c.path;
    EXPECT_EQ(!source->deflated.empty(), c.kept) << c.path;
    EXPECT_EQ(source->length, c.bytes.size()) << c.path;
    EXPECT_EQ(source->plaintext_blake3, crypto::blake3_hex(c.bytes)) << c.path;
    ops.push_back(put_source(c.path, std::move(source)));
  }
  ops.push_back(put("held.txt", "held whole"));
  const auto change = record(std::move(ops));

  const std::vector<PeerVerdict> verdicts = peer_verdicts();
  ASSERT_EQ(verdicts.size(), cases.size() + 2);
  auto plaintext = tessal_core::json::from_value<ChangePlaintext>(*verdicts.back().plaintext);
  ASSERT_TRUE(plaintext.ok());
  EXPECT_EQ(verdicts.back().id, change.id);
  auto puts = puts_of(plaintext->ops);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const PeerVerdict& v = verdicts[i];
    EXPECT_EQ(v.verdict, "ok") << c.path << ": " << v.error;
    EXPECT_EQ(v.record_type, sealing::content_kind_text(c.kind)) << c.path;
    EXPECT_EQ(v.sha256, sha256_hex(c.bytes)) << c.path;
    EXPECT_EQ(puts.at(c.path).content_id, v.id) << c.path;
    EXPECT_EQ(puts.at(c.path).byte_len, c.bytes.size()) << c.path;
    EXPECT_EQ(puts.at(c.path).plaintext_blake3, crypto::blake3_hex(c.bytes)) << c.path;
  }
  EXPECT_EQ(verdicts[cases.size()].sha256, sha256_hex(bytes_of("held whole")));
}

// A file that changes between its first reading and its sealing fails the recording, which
// leaves the log as it was: whether it changed within its length, grew or shrank, and whether it
// is sealed as it is read or deflated again.
TEST_F(Recording, AFileChangedWhileItIsRecordedRecordsNothing) {
  record({put("first.txt", "first")});
  const std::string before = log_text();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t held_deflated;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  const auto flip = [](std::vector<std::uint8_t>& b) { b[b.size() - 3] ^= 1; };
  const auto grow = [](std::vector<std::uint8_t>& b) { b.push_back('+'); };
  const auto shrink = [](std::vector<std::uint8_t>& b) { b.resize(b.size() / 2); };
  const std::vector<Case> cases = {
      {"plain, one byte flipped", random_bytes(90000), kHeldDeflatedLength, flip},
      {"plain, grown", random_bytes(90000), kHeldDeflatedLength, grow},
      {"plain, shrunk", random_bytes(90000), kHeldDeflatedLength, shrink},
      {"deflated again, one byte flipped", text_then_noise(1000), 1024, flip},
      {"deflated again, grown", text_then_noise(1000), 1024, grow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "changing.bin";
    auto source = file_source_of(file, c.bytes, c.held_deflated);
    ASSERT_NE(source, nullptr);
    std::vector<std::uint8_t> changed = c.bytes;
    c.change(changed);
    // Written in place: the descriptor recording holds sees the new bytes.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(changed.data()),
               static_cast<std::streamsize>(changed.size()));
    ChangeRequest request;
    request.realm = public_;
    request.message = "m";
    ContentMap map;
    const std::vector<PendingOp> ops{put("beside.txt", "beside"),
                                     put_source("changing.bin", source)};
    auto env = record_change_raw(repo_, testing::take_lock(repo_), ops, request, map);
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(tessal_core::errors::error_code(env.error()), ErrorCode::Conflict);
    EXPECT_EQ(error_text(env.error()),
              "changing.bin changed while it was being recorded, so nothing was recorded; record "
              "it again once nothing is writing to it");
    EXPECT_EQ(log_text(), before);
  }
  record({put("after.txt", "after")});
  for (const PeerVerdict& v : peer_verdicts()) EXPECT_EQ(v.verdict, "ok") << v.line;
}

TEST_F(Recording, ReusesAnyContentTheRealmEverHeld) {
  auto first = record({put("a", "shared"), put("b", "shared")});
  EXPECT_EQ(line_count(log_text()), 2u) << "one content record for both paths";
  record({remove("a"), remove("b")});
  const std::size_t before = line_count(log_text());
  record({put("c", "shared")});
  EXPECT_EQ(line_count(log_text()), before + 1) << "deleted content is still reused";

  const std::vector<CachedChangeOps> ops = changes(public_.id);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(puts_of(ops.back().ops).at("c").content_id,
            puts_of(ops.front().ops).at("a").content_id);
  (void)first;
}

TEST_F(Recording, ReuseNeedsAContentRecordOfThisRealmInTheLog) {
  auto local = resolve_realm(repo_, "local");
  ASSERT_TRUE(local.ok());
  record({put("secret", "same text")}, &*local);
  const std::string local_content = puts_of(changes(local->id).at(0).ops).at("secret").content_id;
  const std::string hash = crypto::blake3_hex(std::string_view("same text"));

  // Named by a change of another realm, by nothing in the log, or written by an earlier call into
  // another realm (a map wrongly shared between realms).
  for (const ContentMapEntry& named : {ContentMapEntry{local_content, 0, {}},
                                       ContentMapEntry{"txq-" + std::string(64, '0'), 0, {}},
                                       ContentMapEntry{local_content, 0, local->id}}) {
    SCOPED_TRACE(named.content_id + " " + named.recorded_in);
    ContentMap map{{hash, named}};
    ChangeRequest request;
    request.realm = public_;
    request.parents = std::vector<std::string>{};
    request.message = "m";
    const std::size_t before = line_count(log_text());
    auto env = record_change_raw(repo_, testing::take_lock(repo_),
                                 std::vector<PendingOp>{put("p", "same text")}, request, map);
    ASSERT_TRUE(env.ok()) << error_text(env.error());
    EXPECT_EQ(line_count(log_text()), before + 2) << "a fresh content record and the change";
    EXPECT_NE(map.at(hash).content_id, named.content_id);
    EXPECT_EQ(map.at(hash).depth, 0u);
    EXPECT_EQ(map.at(hash).recorded_in, public_.id);
    // The same map carried into the next change of the realm reuses what it recorded.
    auto next = record_change_raw(repo_, testing::take_lock(repo_),
                                  std::vector<PendingOp>{put("q", "same text")}, request, map);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(line_count(log_text()), before + 3);
  }
  // Every change of the public realm reads back.
  for (const CachedChangeOps& change : changes(public_.id)) {
    const auto puts = puts_of(change.ops);
    const std::string id = puts.begin()->second.content_id;
    auto record = content_record_by_id(repo_, id);
    ASSERT_TRUE(record.ok()) << error_text(record.error());
    ASSERT_TRUE(*record) << id;
    auto bytes = decrypt_content(repo_, *sealing::as_content_record(**record), keys(public_.id));
    ASSERT_TRUE(bytes.ok()) << error_text(bytes.error());
    EXPECT_EQ(*bytes, bytes_of("same text"));
  }
}

// Each kind of operation packed reads back as given and, written through one reused ChangeOp in
// any order of kinds, as the text of its own ChangeOp: no field of an earlier operation (a
// rename, the execute bit, a put's fields after a deletion) is left behind in the next. Ids and
// hashes of the usual form are held as their bytes and others as text (upper-case digits, a
// length off by one, another prefix), and both read back as given.
TEST(PackedOps, HoldEachOperationAndWriteItsOwnText) {
  using tessal_core::model::ChangeOp;
  using tessal_core::model::DeleteFile;
  using tessal_core::model::PutFile;
  const std::vector<ChangeOp> ops = {
      PutFile{"a/b.txt", "txq-" + std::string(64, '1'), std::string(64, 'f'), 3, true, "old/b"},
      PutFile{"na\u00efve \"q\"\n", "txq-" + std::string(64, '2'), std::string(64, 'e'), 0, false,
              std::nullopt},
      DeleteFile{"gone"},
      PutFile{"", "", "", 18446744073709551615u, false, std::string()},
      DeleteFile{""},
      PutFile{"c", "txq-" + std::string(64, '3'), std::string(64, 'd'), 9, false, std::nullopt},
      PutFile{"u", "txq-" + std::string(64, 'A'), std::string(64, 'F'), 1, false, "c"},
      PutFile{"v", "txq-" + std::string(63, 'a'), std::string(65, 'b'), 2, true, std::nullopt},
      PutFile{"w", "txr-" + std::string(64, 'a'), std::string(62, 'c') + "g0", 3, false,
              std::nullopt},
      PutFile{"x", "txq-0123456789abcdef" + std::string(48, 'e'),
              "fedcba9876543210" + std::string(48, '7'), 4, false, std::nullopt},
  };
  PackedOps packed;
  for (const ChangeOp& op : ops) ASSERT_TRUE(packed.add(OpView::of(op)));
  ASSERT_EQ(packed.size(), ops.size());
  EXPECT_EQ(packed.to_ops(), ops);
  ChangeOp scratch;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    packed[i].assign_to(scratch);
    EXPECT_EQ(tessal_core::json::to_compact(scratch).value(),
              tessal_core::json::to_compact(ops[i]).value());
  }
  // A placeholder id is filled in place, and only by an id of its form: one held as bytes by an id
  // of the usual form, one held as text by a text of its length.
  const std::string id = "txq-" + std::string(60, '9') + "abcd";
  EXPECT_TRUE(packed.set_content_id(5, id));
  EXPECT_FALSE(packed.set_content_id(0, "txq-short"));
  EXPECT_FALSE(packed.set_content_id(0, "txq-" + std::string(64, 'A')));
  EXPECT_TRUE(packed.set_content_id(6, "txq-" + std::string(64, 'B')));
  EXPECT_EQ(packed[5].content_id(), id);
  EXPECT_EQ(packed[5].path, "c");
  EXPECT_EQ(packed[0].content_id(), "txq-" + std::string(64, '1'));
  EXPECT_EQ(packed[6].content_id(), "txq-" + std::string(64, 'B'));
  EXPECT_FALSE(packed.add(OpView(true, "p", std::string(PackedOps::kMaxIdLength + 1, 'x'), "h", 1,
                                 false, std::nullopt)));
  EXPECT_EQ(packed.size(), ops.size());
  // A hash given as its bytes reads back as its digits.
  const std::uint8_t bytes[32] = {0x01, 0x23, 0xab, 0xcd, 0xef, 0xff};
  ASSERT_TRUE(packed.add(OpView::with_blake3_bytes(true, "y", id, bytes, 5, false, std::nullopt)));
  EXPECT_EQ(packed[ops.size()].plaintext_blake3(), "0123abcdefff" + std::string(52, '0'));
  EXPECT_EQ(packed[ops.size()].content_id(), id);
}

// What a recording hands back as sealed is the change the log holds, the puts of a content new to
// the realm (two sharing it), of one it held and of a rename, the deletions and the executable
// bit among them, for a change short enough to be sealed whole and one written as it is sealed.
TEST_F(Recording, TheChangeHandedBackIsTheChangeInTheLog) {
  record({put("held", "held bytes")});
  for (const std::size_t extra : {std::size_t{0}, std::size_t{3000}}) {
    SCOPED_TRACE(extra);
    std::vector<PendingOp> ops = {put("one", "new bytes " + std::to_string(extra)),
                                  put("two", "new bytes " + std::to_string(extra), true),
                                  put("again", "held bytes"), remove("held")};
    PendingFile moved = std::get<PendingFile>(put("moved", "moved bytes"));
    moved.renamed_from = std::string("before");
    ops.push_back(std::move(moved));
    for (std::size_t i = 0; i < extra; ++i) {
      ops.push_back(put("many/" + std::to_string(i), "many " + std::to_string(i % 7)));
    }
    SealedChange sealed;
    auto env =
        record_pending_ops(repo_, testing::take_lock(repo_), ops, public_, "handed back", &sealed);
    ASSERT_TRUE(env.ok()) << error_text(env.error());
    EXPECT_EQ(env->ciphertext.empty(), extra > 0) << "a long change is written as it is sealed";
    EXPECT_TRUE(sealed.fields.ops.empty());
    const CachedChangeOps logged = changes(public_.id).back();
    EXPECT_EQ(logged.id, env->id);
    EXPECT_EQ(logged.parents, sealed.fields.parents);
    EXPECT_EQ(logged.recorded_at, sealed.fields.recorded_at);
    EXPECT_EQ(sealed.ops.to_ops(), logged.ops);
  }
}

TEST_F(Recording, DeltaChainsStopAtDepth32) {
  std::vector<std::uint8_t> version = random_bytes(3000);
  record({put_bytes("f", version)});
  for (std::uint32_t depth = 0; depth <= kMaxDeltaBaseDepth; ++depth) {
    std::optional<DeltaBase> base = delta_base_for(repo_, public_.id, "f");
    if (depth == kMaxDeltaBaseDepth) {
      EXPECT_FALSE(base) << "a delta of depth 32 is no base";
      break;
    }
    ASSERT_TRUE(base) << depth;
    EXPECT_EQ(base->depth, depth);
    EXPECT_EQ(base->bytes, version);
    version = edited(version, static_cast<std::uint8_t>(depth));
    record({put_bytes("f", version, base)});
  }
  // With no base the next version is stored whole.
  version = edited(version, 'e');
  record({put_bytes("f", version, delta_base_for(repo_, public_.id, "f"))});
  auto again = delta_base_for(repo_, public_.id, "f");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->depth, 0u);

  // A fresh handle rebuilds the 32-deep version from the log alone.
  Repository fresh =
      Repository::with_paths(repo_.root(), repo_.store(), std::nullopt, std::nullopt);
  const std::vector<CachedChangeOps> ops = changes(fresh, public_.id);
  ASSERT_GE(ops.size(), 2u);
  const std::string deepest = puts_of(ops[ops.size() - 2].ops).at("f").content_id;
  auto record = content_record_by_id(fresh, deepest);
  ASSERT_TRUE(record.ok() && *record);
  ASSERT_EQ((*record)->index(), StoreRecord::kContentDelta);
  auto bytes = decrypt_content(fresh, *sealing::as_content_record(**record), keys(public_.id));
  ASSERT_TRUE(bytes.ok()) << error_text(bytes.error());
  EXPECT_EQ(crypto::blake3_hex(*bytes), puts_of(ops[ops.size() - 2].ops).at("f").plaintext_blake3);
}

TEST_F(Recording, DeletesOnlyWriteOneLine) {
  record({put("a", "x")});
  const std::size_t before = line_count(log_text());
  record({remove("a")});
  EXPECT_EQ(line_count(log_text()), before + 1);
}

TEST_F(Recording, ParentsAreTheHeadsAndConflictingHeadsAreRefused) {
  auto root = record({put("base", "0")});
  EXPECT_EQ(changes(public_.id).at(0).parents, std::vector<std::string>{}) << "present and empty";

  auto one = record({put("one", "1")});
  EXPECT_EQ(changes(public_.id).back().parents, std::vector<std::string>{root.id});

  // Two heads that touch different paths are joined by the next change.
  auto side = record_on({root.id}, {put("side", "s")});
  auto joined = record({put("three", "3")});
  EXPECT_EQ(changes(public_.id).back().parents, (std::vector<std::string>{one.id, side.id}));

  // Two heads that disagree on two paths.
  record_on({joined.id}, {put("x", "left"), put("y", "left")});
  record_on({joined.id}, {put("x", "right"), put("y", "right")});
  const std::string before = log_text();
  auto lock = repo_.lock_store();
  auto refused = record_pending_ops(repo_, testing::take_lock(repo_),
                                    std::vector<PendingOp>{put("z", "z")}, public_, "m");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "realm public has 2 divergent heads with conflicting path(s) x, y; run txq merge "
            "public first");
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Conflict);
  EXPECT_EQ(log_text(), before);
}

TEST_F(Recording, RefusesBeforeWritingWhenKeyOrIdentityIsWrong) {
  auto ghost = public_;
  ghost.id = "realm-without-key";
  auto refused = record_pending_ops(repo_, testing::take_lock(repo_),
                                    std::vector<PendingOp>{put("a", "x")}, ghost, "m");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Locked);

  // An identity whose verify key is not its signing key's.
  auto identity = repo_.identity();
  ASSERT_TRUE(identity.ok());
  identity->verify_key = crypto::encode(crypto::new_signing_key().verifying_key().bytes());
  ASSERT_TRUE(write_json(repo_.store() / kIdentityFileName, *identity).ok());
  auto mismatched = record_pending_ops(repo_, testing::take_lock(repo_),
                                       std::vector<PendingOp>{put("a", "x")}, public_, "m");
  ASSERT_FALSE(mismatched.ok());
  EXPECT_THAT(mismatched.error().message(),
              ::testing::HasSubstr("does not belong to its signing key"));
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace txq::repo
