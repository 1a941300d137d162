#include "wasm/realm_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/crypto/seal.h"
#include "core/delta.h"
#include "core/encoding.h"
#include "core/json/schema.h"
#include "core/manifest.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/payloads.h"
#include "core/sealing/record_ids.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"

namespace tessal_wasm {
namespace {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
using sealing::ContentKind;

constexpr std::string_view kRealm = "realm-5b0c2f0e-8d1a-4c6e-9f3b-2a7d1e4c8b90";

class View : public ::testing::Test {
 protected:
  sealing::SealingKey sealing() const { return {kRealm, 0, key_}; }

  static std::string line_of(model::SegmentRecord record) {
    return *model::segment_line(record) + "\n";
  }

  // A file version stored as `kind` (a delta against `base`), its line added; the put operation.
  model::PutFile put(std::string path, std::string_view bytes, ContentKind kind,
                     std::string_view base = {}, std::string_view base_id = {}) {
    crypto::Bytes stored;
    const crypto::ByteView data(bytes);
    if (kind == ContentKind::Content) stored.assign(data.begin(), data.end());
    if (kind == ContentKind::ContentDeflate)
      stored = tessal_core::encoding::compress_content(data.span());
    if (kind == ContentKind::ContentDelta) {
      tessal_core::read::DeltaHeader header{std::string(base_id), 1, bytes.size()};
      const std::string head = *json::to_compact(header) + "\n";
      stored.assign(head.begin(), head.end());
      const crypto::Bytes ops =
          tessal_core::delta::encode(crypto::ByteView(base).span(), data.span());
      const crypto::Bytes packed = tessal_core::encoding::compress_content(ops);
      stored.insert(stored.end(), packed.begin(), packed.end());
    }
    sealing::ContentRecord record = *sealing::seal_content(kind, stored, sealing(), 1);
    lines_ += line_of(model::SegmentRecord::from_store_record(sealing::to_store_record(record)));
    return model::PutFile{
        std::move(path), record.envelope.id, crypto::blake3_hex(data), bytes.size(),
        false,           std::nullopt};
  }

  model::ChangeEnvelope change(std::string message, std::vector<model::ChangeOp> ops,
                               std::int64_t at) {
    model::ChangePlaintext plaintext{std::move(message), at, std::nullopt, std::nullopt,
                                     std::move(ops)};
    model::ChangeEnvelope envelope = *sealing::seal_change(plaintext, sealing(), creator_, at);
    lines_ += line_of(envelope);
    return envelope;
  }

  void review(const sealing::Signer& signer, model::ReviewRecordKind kind, std::int64_t at) {
    lines_ += line_of(*sealing::seal_review({at, std::move(kind)}, sealing(), signer, at));
  }

  std::string entry(std::string_view key_b64 = {}) const {
    model::RealmKeyEntry entry{std::string(kRealm),
                               "secrets-at-grant",
                               key_b64.empty() ? crypto::encode(key_) : std::string(key_b64),
                               1,
                               0,
                               {}};
    return *json::to_compact(entry);
  }

  std::string manifest() const {
    return *tessal_core::manifest::seal_realm_manifest(key_, kRealm, "secrets",
                                                       sealing::author_of(creator_).verify_key);
  }

  // Three changes over plain, deflated and delta contents, and review records with every source of
  // authority.
  void build() {
    const std::string v1 = "one\ntwo\nthree\n";
    const std::string v2 = "one\n2\nthree\nfour\n";
    a1_ = put("a.txt", v1, ContentKind::Content);
    model::PutFile bin = put("b.bin", std::string("\x00\xff\x10", 3), ContentKind::ContentDeflate);
    c1_ = change("first", {a1_, bin}, 100);
    model::PutFile a2 = put("a.txt", v2, ContentKind::ContentDelta, v1, a1_.content_id);
    model::PutFile script = put("run.sh", "#!/bin/sh\n", ContentKind::Content);
    script.executable = true;
    c2_ = change("second", {a2, script}, 200);
    c3_ = change("third", {model::DeleteFile{"b.bin"}}, 300);
    const std::string reviewer_key = sealing::author_of(reviewer_).verify_key;
    review(creator_,
           model::ReviewRecordKind::AuthorityGrant{reviewer_key, "Rae", std::nullopt, std::nullopt},
           400);
    review(reviewer_, model::ReviewRecordKind::Approval{c3_.id, std::nullopt}, 500);
    review(stranger_, model::ReviewRecordKind::Approval{c3_.id, std::nullopt}, 510);
    review(creator_, model::ReviewRecordKind::Comment{c3_.id, "fine"}, 520);
    // Kinds the viewer does not list are passed over.
    lines_ += line_of(*sealing::sign_attestation(kRealm, 1, {reviewer_key}, 600, creator_));
    lines_ +=
        R"({"record_type":"future_kind","id":"txq-x","realm_id":")" + std::string(kRealm) + "\"}\n";
  }

  json::Value overview(const RealmView& view) {
    auto text = view.overview();
    EXPECT_TRUE(text.ok());
    return *json::parse(*text);
  }

  crypto::SymmetricKey key_ = crypto::random_key();
  crypto::SigningKey creator_key_ = crypto::new_signing_key();
  crypto::SigningKey reviewer_key_ = crypto::new_signing_key();
  crypto::SigningKey stranger_key_ = crypto::new_signing_key();
  sealing::Signer creator_{creator_key_, "Cleo", "cleo@example.org"};
  sealing::Signer reviewer_{reviewer_key_, "Rae", "rae@example.org"};
  sealing::Signer stranger_{stranger_key_, "Stan", "stan@example.org"};
  std::string lines_;
  model::PutFile a1_;
  model::ChangeEnvelope c1_, c2_, c3_;
};

// The frames RealmView::open takes: `records` cut after a line end into `count` parts of about
// the same length, each with the digest a worker would answer for it.
std::string parts_of(std::string_view records, std::size_t count) {
  std::string frames;
  auto u32 = [&](std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      frames += static_cast<char>((value >> shift) & 0xff);
  };
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= count && begin < records.size(); ++i) {
    std::size_t end = records.size();
    if (i < count) {
      const std::size_t cut = records.find('\n', std::max(begin, records.size() * i / count));
      if (cut != std::string_view::npos) end = cut + 1;
    }
    const std::string digest = digest_part(records.substr(begin, end - begin), kRealm);
    u32(end);
    u32(digest.size());
    frames += digest;
    begin = end;
  }
  return frames;
}

std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.as_object()) out.push_back(key);
  return out;
}

std::string full_message(const tessal_core::Error& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  return text;
}

TEST_F(View, OverviewListsChangesNewestFirstFilesAtTheHeadsAndReviewAuthority) {
  build();
  auto view = RealmView::open(lines_, entry(), manifest());
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view->checked_ahead(), 0u);
  // The same view from the digests of parts (as the page's workers read them), and its pages.
  auto ahead = RealmView::open(lines_, entry(), manifest(), parts_of(lines_, 3));
  ASSERT_TRUE(ahead.ok()) << ahead.error().message();
  EXPECT_EQ(*ahead->overview(), *view->overview());
  EXPECT_EQ(ahead->checked_ahead(), 3u);
  // A digest locates each change's ciphertext in its line instead of carrying it again; a line that
  // holds it escaped (JSON's "\/" for "/") has it carried. The view is the same either way.
  std::string escaped;
  for (const char ch : lines_) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
  const std::string plain_digest = digest_part(lines_, kRealm);
  const std::string escaped_digest = digest_part(escaped, kRealm);
  std::size_t carried = 0;
  for (const model::ChangeEnvelope* change : {&c1_, &c2_, &c3_}) {
    EXPECT_EQ(plain_digest.find(change->ciphertext), std::string::npos);
    if (change->ciphertext.find('/') != std::string::npos) {
      EXPECT_NE(escaped_digest.find(change->ciphertext), std::string::npos);
      ++carried;
    }
  }
  EXPECT_GT(carried, 0u);
  auto from_escaped = RealmView::open(escaped, entry(), manifest(), parts_of(escaped, 3));
  ASSERT_TRUE(from_escaped.ok()) << from_escaped.error().message();
  EXPECT_EQ(*from_escaped->overview(), *view->overview());
  EXPECT_EQ(from_escaped->checked_ahead(), 3u);
  const json::Value whole = overview(*view);
  const std::string summary = *view->summary();
  EXPECT_EQ(summary.substr(0, summary.find(",\"changes\":")),
            view->overview()->substr(0, view->overview()->find(",\"changes\":")));
  EXPECT_EQ(summary.substr(summary.find(",\"changes\":")),
            R"(,"changes":3,"files":2,"reviews":4,"sealed":0})");
  // Pages cut from the whole lists, however they fall; past the end a page is empty.
  struct Page {
    std::string list;
    std::size_t first, count;
  } pages[] = {{"changes", 0, 2}, {"changes", 2, 2}, {"changes", 3, 1}, {"tree", 1, 5},
               {"tree", 0, 0},    {"reviews", 1, 2}, {"reviews", 9, 1}};
  for (const Page& page : pages) {
    const auto& items = whole.find(page.list)->as_array();
    json::Array expected;
    for (std::size_t i = page.first; i < std::min(items.size(), page.first + page.count); ++i) {
      expected.push_back(items[i]);
    }
    auto text = page.list == "changes" ? ahead->changes(page.first, page.count)
                : page.list == "tree"  ? ahead->files(page.first, page.count)
                                       : ahead->reviews(page.first, page.count);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, *json::to_compact(json::Value(std::move(expected))))
        << page.list << " " << page.first;
  }
  const json::Value doc = overview(*view);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"realm_id", "realm_name", "key_generation",
                                                    "unheld_changes", "newest_unheld_generation",
                                                    "unopened_changes", "unopened_generations",
                                                    "heads", "changes", "tree", "reviews"}));
  EXPECT_EQ(doc.find("realm_id")->as_string(), kRealm);
  EXPECT_EQ(doc.find("realm_name")->as_string(), "secrets");
  EXPECT_EQ(*json::to_compact(*doc.find("key_generation")), "0");
  EXPECT_EQ(*json::to_compact(*doc.find("heads")), "[\"" + c3_.id + "\"]");

  const auto& changes = doc.find("changes")->as_array();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(keys_of(changes[0]),
            (std::vector<std::string>{"id", "message", "author_name", "author_email",
                                      "author_verify_key", "recorded_at", "parents", "ops"}));
  EXPECT_EQ(changes[0].find("id")->as_string(), c3_.id);
  EXPECT_EQ(changes[1].find("id")->as_string(), c2_.id);
  EXPECT_EQ(changes[2].find("message")->as_string(), "first");
  EXPECT_EQ(changes[2].find("author_name")->as_string(), "Cleo");
  EXPECT_EQ(*json::to_compact(*changes[2].find("recorded_at")), "100");
  EXPECT_EQ(*json::to_compact(*changes[1].find("parents")), "[\"" + c1_.id + "\"]");
  EXPECT_EQ(*json::to_compact(*changes[2].find("parents")), "[]");
  EXPECT_EQ(*json::to_compact(*changes[0].find("ops")), R"([{"op":"delete_file","path":"b.bin"}])");

  EXPECT_EQ(*json::to_compact(*doc.find("tree")),
            R"([{"path":"a.txt","byte_len":17,"executable":false},)"
            R"({"path":"run.sh","byte_len":10,"executable":true}])");

  const auto& reviews = doc.find("reviews")->as_array();
  ASSERT_EQ(reviews.size(), 4u);
  EXPECT_EQ(keys_of(reviews[0]), (std::vector<std::string>{"id", "kind", "author_name",
                                                           "created_at", "detail", "authority"}));
  const std::pair<std::string, std::string> want[] = {
      {"authority_grant", "not_required"},
      {"approval", "signed_reviewer"},
      {"approval", "unproven"},
      {"comment", "not_required"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reviews[i].find("kind")->as_string(), want[i].first);
    EXPECT_EQ(reviews[i].find("authority")->find("source")->as_string(), want[i].second);
  }
  EXPECT_EQ(reviews[1].find("author_name")->as_string(), "Rae");
  EXPECT_EQ(*json::to_compact(*reviews[1].find("created_at")), "500");
  EXPECT_FALSE(reviews[2].find("authority")->find("authorized")->as_bool());
}

// A page shows the newest changes before the rest are decrypted: left sealed by the open, the
// changes list the same rows (a page's changes decrypted as it is asked for), and however the rest
// are opened, a batch at a time, the view ends as the one opened at once.
TEST_F(View, ChangesLeftSealedListTheSameRowsAndOpenInBatches) {
  build();
  // A change given twice (a host may repeat a line): listed once, the graph takes its last entry,
  // whose parent is the change just before it.
  lines_ += line_of(c2_);
  const model::ChangeEnvelope c4 = change("fourth", {model::DeleteFile{"run.sh"}}, 700);
  auto whole = RealmView::open(lines_, entry(), manifest());
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  const std::string all = *whole->changes(0, 10);
  for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{10}}) {
    auto view = RealmView::open(lines_, entry(), manifest(), parts_of(lines_, 2),
                                RealmView::Changes::kSealed);
    ASSERT_TRUE(view.ok()) << view.error().message();
    EXPECT_EQ(view->sealed(), 5u);
    const json::Value summary = *json::parse(*view->summary());
    EXPECT_EQ(*json::to_compact(*summary.find("heads")), "[]");
    EXPECT_TRUE(summary.find("files")->is_null());
    EXPECT_EQ(summary.find("changes")->as_uint(), 4u);
    EXPECT_EQ(summary.find("sealed")->as_uint(), 5u);
    for (auto question : {+[](const RealmView& v) { return v.files(0, 1).ok(); },
                          +[](const RealmView& v) { return v.overview().ok(); },
                          +[](const RealmView& v) { return v.file("a.txt").ok(); }}) {
      EXPECT_FALSE(question(*view));
    }
    EXPECT_EQ(*view->changes(0, 10), all);
    EXPECT_EQ(*view->changes(1, 2), *whole->changes(1, 2));
    std::size_t calls = 0;
    for (bool done = false; !done; ++calls) {
      auto opened = view->open_more(batch);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      done = *opened;
      EXPECT_EQ(*view->changes(0, 10), all) << "after " << calls + 1 << " batch(es) of " << batch;
    }
    EXPECT_EQ(calls, (5 + batch - 1) / batch);
    EXPECT_EQ(view->sealed(), 0u);
    EXPECT_EQ(*view->overview(), *whole->overview());
    EXPECT_EQ(*view->summary(), *whole->summary());
    EXPECT_TRUE(*view->open_more(1));
  }
  const json::Value rows = *json::parse(all);
  EXPECT_EQ(rows.as_array()[0].find("id")->as_string(), c4.id);
  EXPECT_EQ(*json::to_compact(*rows.as_array()[0].find("parents")), "[\"" + c2_.id + "\"]");

  // A change that does not decrypt under the key of the generation it claims while its
  // signature verifies was sealed so by its signer (a pusher's key of his own making): it is left
  // out and counted, whether opened at once, from the workers' digests or in batches, and the
  // rest is what the records without it show; a page that reaches it lists one row fewer
  // meanwhile.
  const crypto::SymmetricKey other = crypto::random_key();
  model::ChangePlaintext plain{"x", 800, std::nullopt, std::nullopt, {}};
  const model::ChangeEnvelope stray =
      *sealing::seal_change(plain, {kRealm, 0, other}, creator_, 800);
  const std::string without = lines_;
  lines_ += line_of(stray);
  const model::ChangeEnvelope c6 = change("sixth", {}, 900);
  auto at_once = RealmView::open(lines_, entry(), manifest());
  ASSERT_TRUE(at_once.ok()) << full_message(at_once.error());
  const json::Value doc = *json::parse(*at_once->overview());
  EXPECT_EQ(doc.find("unopened_changes")->as_uint(), 1u);
  EXPECT_EQ(*json::to_compact(*doc.find("unopened_generations")), "[0]");
  auto rest = RealmView::open(without + line_of(c6), entry(), manifest());
  ASSERT_TRUE(rest.ok()) << full_message(rest.error());
  const json::Value rest_doc = *json::parse(*rest->overview());
  for (const char* field : {"heads", "changes", "tree", "reviews"}) {
    EXPECT_EQ(*json::to_compact(*doc.find(field)), *json::to_compact(*rest_doc.find(field)))
        << field;
  }
  EXPECT_EQ(doc.find("changes")->as_array()[0].find("id")->as_string(), c6.id);
  EXPECT_EQ(json::parse(*at_once->summary())->find("changes")->as_uint(), 5u);
  EXPECT_EQ(*at_once->file("a.txt"), *rest->file("a.txt"));
  auto ahead = RealmView::open(lines_, entry(), manifest(), parts_of(lines_, 3));
  ASSERT_TRUE(ahead.ok()) << full_message(ahead.error());
  EXPECT_EQ(*ahead->overview(), *at_once->overview());
  auto view = RealmView::open(lines_, entry(), manifest(), {}, RealmView::Changes::kSealed);
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(json::parse(*view->summary())->find("unopened_changes")->as_uint(), 0u)
      << "known once every change is opened";
  auto newest = view->changes(0, 2);
  ASSERT_TRUE(newest.ok()) << full_message(newest.error());
  ASSERT_EQ(json::parse(*newest)->as_array().size(), 1u);
  EXPECT_EQ(json::parse(*newest)->as_array()[0].find("id")->as_string(), c6.id);
  EXPECT_FALSE(*view->open_more(6));
  EXPECT_EQ(json::parse(*view->changes(0, 2))->as_array().size(), 1u) << "opened, still left out";
  EXPECT_TRUE(*view->open_more(1));
  EXPECT_EQ(*view->overview(), *at_once->overview());
  EXPECT_EQ(*view->summary(), *at_once->summary());
  EXPECT_EQ(*view->changes(0, 2), *at_once->changes(0, 2));
}

// A host that serves the realm without one of its changes: every change that names a missing
// parent fails the view, opened at once, in batches, or shown from the newest page on; only a front
// (the newest lines of a realm checked whole before) passes over parents it does not hold. A
// parent sealed under a generation the entry does not carry is still among the records.
TEST_F(View, AChangeWhoseParentTheHostLeftOutFailsTheView) {
  auto with_parents = [&](std::string message, std::vector<std::string> parents, std::int64_t at,
                          std::string* line = nullptr, const crypto::SymmetricKey* other = nullptr,
                          std::uint32_t gen = 0) {
    model::ChangePlaintext plaintext{std::move(message), at, std::move(parents), std::nullopt, {}};
    model::ChangeEnvelope envelope =
        *sealing::seal_change(plaintext, {kRealm, gen, other ? *other : key_}, creator_, at);
    (line ? *line : lines_) += line_of(envelope);
    return envelope;
  };
  const model::ChangeEnvelope first = with_parents("first", {}, 100);
  std::string middle_line;
  const model::ChangeEnvelope second = with_parents("second", {first.id}, 200, &middle_line);
  const std::string before_third = lines_;
  const model::ChangeEnvelope third = with_parents("third", {second.id}, 300);
  const std::string want = "change " + third.id + " names the parent " + second.id +
                           ", which is not among the records the host served: changes of this "
                           "realm are missing, so it is not shown";

  auto opened = RealmView::open(lines_, entry(), manifest());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), want);
  auto sealed = RealmView::open(lines_, entry(), manifest(), {}, RealmView::Changes::kSealed);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto page = sealed->changes(0, 10);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message(), want);
  auto batch = sealed->open_more(10);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().message(), want);
  auto front = RealmView::open(lines_, entry(), manifest(), {}, RealmView::Changes::kFront);
  ASSERT_TRUE(front.ok()) << front.error().message();
  EXPECT_EQ(json::parse(*front->changes(0, 10))->as_array().size(), 2u);

  // Whole, the realm opens; the middle change sealed under a newer generation than the entry holds
  // is counted, and its child still finds it.
  auto whole = RealmView::open(before_third + middle_line + line_of(third), entry(), manifest());
  EXPECT_TRUE(whole.ok()) << whole.error().message();
  lines_.clear();
  const crypto::SymmetricKey newer = crypto::random_key();
  const model::ChangeEnvelope a = with_parents("a", {}, 100);
  const model::ChangeEnvelope b = with_parents("b", {a.id}, 200, nullptr, &newer, 1);
  with_parents("c", {b.id}, 300);
  auto rotated = RealmView::open(lines_, entry(), manifest());
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_EQ(json::parse(*rotated->summary())->find("unheld_changes")->as_uint(), 1u);
}

TEST_F(View, FilesAndContentsOpenThroughDeltasAndCompression) {
  build();
  auto view = RealmView::open(lines_, entry(), manifest());
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(**view->file("a.txt"), crypto::encode(std::string_view("one\n2\nthree\nfour\n")));
  EXPECT_EQ(**view->file("run.sh"), crypto::encode(std::string_view("#!/bin/sh\n")));
  EXPECT_FALSE(view->file("b.bin")->has_value());  // deleted at the heads
  EXPECT_FALSE(view->file("missing")->has_value());
  EXPECT_EQ(**view->content(a1_.content_id), "one\ntwo\nthree\n");
  EXPECT_FALSE(view->content("txq-0000")->has_value());
}

TEST_F(View, WithoutAManifestTheEntryNamesTheRealmAndNothingIsAudited) {
  build();
  auto view = RealmView::open(lines_, entry(), "");
  ASSERT_TRUE(view.ok());
  const json::Value doc = overview(*view);
  EXPECT_EQ(doc.find("realm_name")->as_string(), "secrets-at-grant");
  for (const json::Value& review : doc.find("reviews")->as_array()) {
    EXPECT_TRUE(review.find("authority")->is_null());
  }
}

TEST_F(View, EmptyRealm) {
  auto view = RealmView::open("\n", entry(), "");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(*view->overview(),
            R"({"realm_id":")" + std::string(kRealm) +
                R"(","realm_name":"secrets-at-grant","key_generation":0,"unheld_changes":0,)"
                R"("newest_unheld_generation":0,"unopened_changes":0,"unopened_generations":[],)"
                R"("heads":[],)"
                R"("changes":[],"tree":[],"reviews":[]})");
}

TEST_F(View, ForgedTruncatedAndForeignRecordsFailTheView) {
  build();
  const std::string good = lines_;
  // A change of another realm, sealed and signed as its own writer would.
  model::ChangePlaintext plain{"x", 1, std::nullopt, std::nullopt, {}};
  model::ChangeEnvelope foreign =
      *sealing::seal_change(plain, {"realm-other", 0, key_}, creator_, 1);
  // A change whose signature is another payload's, its id made to match again.
  model::ChangeEnvelope resigned = c1_;
  resigned.signature = crypto::sign(creator_key_, "something else");
  resigned.id = sealing::change_record_id(resigned.realm_id, resigned.nonce, resigned.ciphertext,
                                          resigned.author.verify_key, resigned.signature, 0);
  model::ChangeEnvelope altered = c1_;
  altered.ciphertext[3] = altered.ciphertext[3] == 'A' ? 'B' : 'A';
  // The same change claiming a key generation the entry does not hold, signed and named again.
  model::ChangeEnvelope later_generation = c1_;
  later_generation.key_generation = 1;
  later_generation.signature = crypto::sign(
      creator_key_, sealing::change_signature_payload(
                        later_generation.realm_id, later_generation.nonce,
                        later_generation.ciphertext, later_generation.author.verify_key, 1));
  later_generation.id = sealing::change_record_id(
      later_generation.realm_id, later_generation.nonce, later_generation.ciphertext,
      later_generation.author.verify_key, later_generation.signature, 1);
  // The same claim with a signature that is not the author's: a generation the entry lacks does
  // not spare a record its signature check.
  model::ChangeEnvelope later_generation_forged = later_generation;
  later_generation_forged.signature = crypto::sign(stranger_key_, "not this change");
  later_generation_forged.id = sealing::change_record_id(
      later_generation_forged.realm_id, later_generation_forged.nonce,
      later_generation_forged.ciphertext, later_generation_forged.author.verify_key,
      later_generation_forged.signature, 1);

  struct Case {
    std::string records;
    std::string entry;
    std::string manifest;
    std::string want;
  } cases[] = {
      {good.substr(0, good.size() - 20), entry(), "",
       "record line 13 of the realm does not parse: "},
      {good + line_of(foreign), entry(), "",
       "record " + foreign.id + " belongs to realm realm-other, not realm " + std::string(kRealm)},
      {good + line_of(altered), entry(), "", "change " + altered.id + " has an invalid derived id"},
      {good + line_of(resigned), entry(), "",
       "change " + resigned.id + " does not open: change signature verification failed"},
      {good + line_of(later_generation_forged), entry(), "",
       "change " + later_generation_forged.id + " does not verify: "},
      {good, entry(),
       *tessal_core::manifest::seal_realm_manifest(crypto::random_key(), kRealm, "x", "k"),
       "the realm's sealed manifest does not open: "},
      {good, entry("AAAA"), "", "invalid realm key entry: realm key must be 32 bytes"},
      {good, "{}", "", "invalid realm key entry: "},
  };
  // The page's workers read the records ahead, each a part of them; a part in which some line
  // fails a check comes without a digest and is read in the view. Every case is refused exactly
  // as on one thread.
  auto checked_ahead = [&](const std::string& records, const std::string& entry_json,
                           const std::string& sealed) {
    return RealmView::open(records, entry_json, sealed, parts_of(records, 3));
  };
  for (const Case& c : cases) {
    auto view = RealmView::open(c.records, c.entry, c.manifest);
    ASSERT_FALSE(view.ok()) << c.want;
    EXPECT_EQ(full_message(view.error()).substr(0, c.want.size()), c.want);
    auto ahead = checked_ahead(c.records, c.entry, c.manifest);
    ASSERT_FALSE(ahead.ok()) << c.want;
    EXPECT_EQ(full_message(ahead.error()), full_message(view.error()));
  }
  // A digest vouches only for lines that pass every check a worker makes; the key generation is
  // the view's to judge.
  for (const auto& [record, vouched] :
       std::vector<std::pair<std::string, bool>>{{line_of(resigned), false},
                                                 {line_of(later_generation_forged), false},
                                                 {line_of(foreign), false},
                                                 {line_of(altered), false},
                                                 {good.substr(0, good.size() - 20), false},
                                                 {line_of(later_generation), true},
                                                 {good, true}}) {
    EXPECT_EQ(!digest_part(record, kRealm).empty(), vouched) << record;
  }

  // A change its writer sealed under a generation the grant does not carry (a rotation after the
  // grant) is counted and left out; what the grant opens is still shown.
  auto view = RealmView::open(good + line_of(later_generation), entry(), "");
  ASSERT_TRUE(view.ok()) << full_message(view.error());
  auto ahead = checked_ahead(good + line_of(later_generation), entry(), "");
  ASSERT_TRUE(ahead.ok()) << full_message(ahead.error());
  EXPECT_EQ(*ahead->overview(), *view->overview());
  const json::Value doc = *json::parse(*view->overview());
  EXPECT_EQ(doc.find("unheld_changes")->as_uint(), 1u);
  EXPECT_EQ(doc.find("newest_unheld_generation")->as_uint(), 1u);
  EXPECT_EQ(doc.find("changes")->as_array().size(), 3u);
  EXPECT_EQ(*json::to_compact(*doc.find("heads")), "[\"" + c3_.id + "\"]");
  // The manifest was sealed anew at that rotation: the realm keeps the entry's name. Without such
  // changes the same manifest is refused (above).
  const std::string resealed =
      *tessal_core::manifest::seal_realm_manifest(crypto::random_key(), kRealm, "x", "k");
  auto rotated = RealmView::open(good + line_of(later_generation), entry(), resealed);
  ASSERT_TRUE(rotated.ok()) << full_message(rotated.error());
  EXPECT_EQ(json::parse(*rotated->overview())->find("realm_name")->as_string(), "secrets-at-grant");
}

TEST_F(View, AFileIsCheckedAgainstTheVersionItsChangeRecorded) {
  const model::PutFile a = put("a.txt", "alpha", ContentKind::Content);
  const model::PutFile b = put("b.txt", "beta", ContentKind::Content);
  model::PutFile lying = b;
  lying.path = "c.txt";
  lying.plaintext_blake3 = a.plaintext_blake3;
  model::PutFile gone = a;
  gone.path = "d.txt";
  gone.content_id = "txq-" + std::string(64, '0');
  const model::ChangeEnvelope recorded = change("c", {a, b, lying, gone}, 1);
  // a.txt's record relabelled with b.txt's id, the real one removed: a host swapping files.
  std::string swapped;
  for (std::size_t start = 0; start < lines_.size();) {
    const std::size_t end = lines_.find('\n', start) + 1;
    std::string line = lines_.substr(start, end - start);
    start = end;
    if (line.find(b.content_id) != std::string::npos) continue;
    if (const auto at = line.find(a.content_id); at != std::string::npos) {
      swapped += line;  // the true record stays
      line.replace(at, a.content_id.size(), b.content_id);
    }
    swapped += line;
  }
  auto view = RealmView::open(lines_, entry(), "");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(full_message(view->file("c.txt").error()),
            "content record " + b.content_id + " does not hold the version of c.txt that change " +
                recorded.id + " recorded");
  EXPECT_EQ(full_message(view->file("d.txt").error()),
            "content record " + gone.content_id + " is missing from the realm");
  auto tampered = RealmView::open(swapped, entry(), "");
  ASSERT_TRUE(tampered.ok());
  EXPECT_EQ(full_message(tampered->file("b.txt").error()),
            "content " + b.content_id + " has an invalid derived id");
}

// The push log the host serves is checked against the records it served: a host that holds back
// the newest records (or adds records nobody pushed) is caught, however it frames the log, and
// each certificate is read in the digest form its format names (a log may hold both, the later
// pushes made by peers that speak the bucketed form).
TEST_F(View, RecordsAreCheckedAgainstTheSignedPushLog) {
  build();
  using tessal_sync::ManifestForm;
  for (const auto& [form_one, form_two] :
       {std::pair(ManifestForm::kFlat, ManifestForm::kFlat),
        std::pair(ManifestForm::kBuckets, ManifestForm::kBuckets),
        std::pair(ManifestForm::kFlat, ManifestForm::kBuckets)}) {
    SCOPED_TRACE(static_cast<int>(form_one) * 10 + static_cast<int>(form_two));
    // The ids of the first `n` record lines, in byte order, and the lines themselves.
    std::vector<std::string> all_lines;
    for (std::size_t at = 0; at < lines_.size();) {
      const std::size_t end = lines_.find('\n', at);
      all_lines.push_back(lines_.substr(at, end + 1 - at));
      at = end + 1;
    }
    auto first = [&](std::size_t n, ManifestForm form) {
      std::string text;
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < n; ++i) {
        text += all_lines[i];
        ids.emplace_back(
            model::parse_segment_line(all_lines[i].substr(0, all_lines[i].size() - 1))->id());
      }
      std::sort(ids.begin(), ids.end());
      return std::pair(text, tessal_sync::manifest_digest(form, ids));
    };
    const std::size_t half = all_lines.size() / 2;
    const auto [half_text, half_manifest] = first(half, form_one);
    const std::string half_two = first(half, form_two).second;
    const auto [all_text, all_manifest] = first(all_lines.size(), form_two);
    const std::string& empty = tessal_sync::empty_manifest_digest(form_one);
    auto push = [&](std::optional<tessal_sync::LogEntry> last, std::string_view before,
                    std::string_view after, std::uint64_t added, ManifestForm form,
                    std::string_view realm = kRealm) {
      return *tessal_sync::chain_log_entry(
          last, tessal_sync::sign_push_cert(creator_key_, "repo-1", realm, before, after, added,
                                            700, form));
    };
    const tessal_sync::LogEntry one = push(std::nullopt, empty, half_manifest, half, form_one);
    const tessal_sync::LogEntry two =
        push(one, half_two, all_manifest, all_lines.size() - half, form_two);
    tessal_sync::LogEntry forged = two;
    forged.cert.records_added += 1;
    const tessal_sync::LogEntry foreign = push(one, half_two, all_manifest, 1, form_two,
                                               "realm-00000000-0000-4000-8000-000000000000");
    auto log = [](std::vector<tessal_sync::LogEntry> entries) {
      return R"({"repo_id":"repo-1","chain_ok":true,"entries":)" + *json::to_compact(entries) + "}";
    };

    struct Case {
      std::string name;
      std::string records;
      std::string log;
      std::uint64_t entries;
      std::string problem;    // a part of it; empty: none
      bool any_push = false;  // the log of a repository the realm was forked from
    };
    const Case cases[] = {
        {"every push held", all_text, log({one, two}), 2, ""},
        {"the state of the first push", half_text, log({one}), 1, ""},
        {"the newest records held back", half_text, log({one, two}), 2,
         "the host served " + std::to_string(half) +
             " record(s), which are not the records of its newest signed push (push 2 of the log "
             "(" +
             std::to_string(all_lines.size()) + " record(s) in all)"},
        {"records nobody pushed", all_text, log({one}), 1, "which are not the records"},
        {"a certificate changed", all_text, log({one, forged}), 2, "does not verify"},
        {"a push to another realm", all_text, log({one, foreign}), 2, "is a push to realm"},
        {"no log for records", all_text, log({}), 0, "keeps no push log"},
        {"no log, no records", "", log({}), 0, ""},
        // A fork's records are those of whichever push it was made after.
        {"a fork made after the first push", half_text, log({one, two}), 2, "", true},
        {"a fork made after the last push", all_text, log({one, two}), 2, "", true},
        {"a fork's records of no push", all_text, log({one}), 1, "the records of no push", true},
        {"a fork's origin log changed", half_text, log({one, forged}), 2, "does not verify", true},
        {"a fork's origin log of another realm", all_text, log({one, foreign}), 2,
         "is a push to realm", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto view = RealmView::open(c.records, entry(), manifest());
      ASSERT_TRUE(view.ok()) << view.error().message();
      auto checked = view->check_push_log(c.log, c.any_push);
      ASSERT_TRUE(checked.ok()) << checked.error().message();
      const json::Value answer = *json::parse(*checked);
      EXPECT_EQ(answer.find("entries")->as_uint(), c.entries);
      const json::Value& problem = *answer.find("problem");
      if (c.problem.empty()) {
        EXPECT_TRUE(problem.is_null()) << *checked;
      } else {
        ASSERT_TRUE(problem.is_string()) << *checked;
        EXPECT_NE(problem.as_string().find(c.problem), std::string::npos) << *checked;
      }
    }
  }
  // A log that is not one is an error, not a pass.
  auto view = RealmView::open(lines_, entry(), manifest());
  ASSERT_TRUE(view.ok());
  for (std::string_view bad : {"", "{}", R"({"entries":[{"index":0}]})", "[1]"}) {
    EXPECT_FALSE(view->check_push_log(bad).ok()) << bad;
  }
}

// The host as an adversary, in seeded random rounds: a realm of a few changes (merges among them),
// pushed in a few pushes, is served with record lines left out or cut back to an earlier push, and
// with its push log as served, cut back to an earlier push, emptied, or with a certificate changed.
// The model: the viewer shows the realm exactly when it was served the records of the newest push
// of the log it was served (or no record and an empty log), and then lists exactly the changes of
// those records; anything else is refused, by the open or by the push log's check. Replay a seed
// with TXQ_VIEW_SEED.
TEST_F(View, AHostThatLeavesOutOrRollsBackShowsAWholePushOrNothing) {
  const char* given = std::getenv("TXQ_VIEW_SEED");
  const std::uint32_t seed =
      given ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE("TXQ_VIEW_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  using tessal_sync::ManifestForm;
  int accepted_rounds = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each change puts a file: its content line, then its change line.
    std::vector<std::string> lines, ids;
    std::vector<std::optional<std::string>> change_of;  // the change id a line holds
    std::vector<std::string> changes;
    std::vector<std::size_t> push_ends;  // lines held after each push
    const std::size_t count = 2 + below(6);
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::string> parents;
      if (i > 0) parents.push_back(changes[below(i)]);
      if (i > 1 && below(3) == 0) {
        const std::string& other = changes[below(i)];
        if (other != parents[0]) parents.push_back(other);
      }
      lines_.clear();
      model::PutFile file =
          put("f" + std::to_string(below(3)), "version " + std::to_string(i), ContentKind::Content);
      const std::int64_t at = 100 + static_cast<std::int64_t>(i);
      model::ChangePlaintext plaintext{
          "change " + std::to_string(i), at, parents, std::nullopt, {file}};
      model::ChangeEnvelope envelope = *sealing::seal_change(plaintext, sealing(), creator_, at);
      lines_ += line_of(envelope);
      for (std::size_t at_line = 0; at_line < lines_.size();) {
        const std::size_t end = lines_.find('\n', at_line);
        lines.push_back(lines_.substr(at_line, end + 1 - at_line));
        ids.emplace_back(model::parse_segment_line(lines.back().substr(0, end - at_line))->id());
        change_of.push_back(ids.back() == envelope.id ? std::optional(envelope.id) : std::nullopt);
        at_line = end + 1;
      }
      changes.push_back(envelope.id);
      if (i + 1 == count || below(3) == 0) push_ends.push_back(lines.size());
    }
    // The signed log of those pushes, each in a form of its own.
    std::vector<tessal_sync::LogEntry> log;
    auto digest_of = [&](std::size_t held, ManifestForm form) {
      std::vector<std::string> sorted(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(held));
      std::sort(sorted.begin(), sorted.end());
      return tessal_sync::manifest_digest(form, sorted);
    };
    for (std::size_t p = 0; p < push_ends.size(); ++p) {
      const ManifestForm form = below(2) == 0 ? ManifestForm::kFlat : ManifestForm::kBuckets;
      const std::size_t before = p == 0 ? 0 : push_ends[p - 1];
      log.push_back(*tessal_sync::chain_log_entry(
          log.empty() ? std::nullopt : std::optional(log.back()),
          tessal_sync::sign_push_cert(
              creator_key_, "repo-1", kRealm,
              before == 0 ? tessal_sync::empty_manifest_digest(form) : digest_of(before, form),
              digest_of(push_ends[p], form), push_ends[p] - before, 700, form)));
    }

    // What the host does to its answers this round.
    std::size_t held = lines.size();
    const std::size_t records_way = below(4);
    if (records_way == 1 || records_way == 3) held = push_ends[below(push_ends.size())];
    std::vector<std::size_t> served;
    for (std::size_t i = 0; i < held; ++i) served.push_back(i);
    if (records_way >= 2) {
      std::vector<std::size_t> kept;
      for (std::size_t i : served) {
        if (below(3) != 0) kept.push_back(i);
      }
      if (kept.size() == served.size() && !kept.empty())
        kept.erase(kept.begin() + below(kept.size()));
      served = kept;
    }
    std::size_t entries = log.size();
    const std::size_t log_way = below(4);
    if (log_way == 1) entries = below(log.size());
    if (log_way == 2) entries = 0;
    std::vector<tessal_sync::LogEntry> served_log(
        log.begin(), log.begin() + static_cast<std::ptrdiff_t>(entries));
    const bool forged = log_way == 3;
    if (forged) served_log.back().cert.records_added += 1;
    std::string records;
    std::set<std::string> served_changes;
    for (std::size_t i : served) {
      records += lines[i];
      if (change_of[i]) served_changes.insert(*change_of[i]);
    }
    const std::string what =
        "records way " + std::to_string(records_way) + ", " + std::to_string(served.size()) +
        " of " + std::to_string(lines.size()) + " lines, log way " + std::to_string(log_way) +
        ", " + std::to_string(entries) + " of " + std::to_string(log.size()) + " entries";

    bool whole = entries == 0 ? served.empty() : served.size() == push_ends[entries - 1];
    for (std::size_t i = 0; whole && i < served.size(); ++i) whole = served[i] == i;
    const bool want_shown = whole && !forged;
    bool shown = false;
    auto view = RealmView::open(records, entry(), manifest());
    if (view.ok()) {
      const std::string log_json =
          R"({"repo_id":"repo-1","chain_ok":true,"entries":)" + *json::to_compact(served_log) + "}";
      auto checked = view->check_push_log(log_json);
      ASSERT_TRUE(checked.ok()) << what << ": " << checked.error().message();
      shown = json::parse(*checked)->find("problem")->is_null();
    }
    EXPECT_EQ(shown, want_shown) << what << (view.ok() ? "" : ": " + view.error().message());
    if (!shown) continue;
    ++accepted_rounds;
    std::set<std::string> listed;
    const json::Value page = *json::parse(*view->changes(0, 100));
    for (const json::Value& c : page.as_array()) {
      listed.insert(c.find("id")->as_string());
    }
    EXPECT_EQ(listed, served_changes) << what;
  }
  // The rounds reach both sides of the model.
  EXPECT_GT(accepted_rounds, 0);
}

}  // namespace
}  // namespace tessal_wasm
