#include "wasm/kept_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <span>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/json/schema.h"
#include "core/manifest.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/payloads.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"
#include "wasm/realm_view.h"

namespace tessal_wasm {
namespace {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
namespace sealing = tessal_core::sealing;
using tessal_sync::ManifestForm;

constexpr std::string_view kKeptRealm = "realm-3c0e8a52-1f4d-4b7a-8e2c-6d9b0f1a2e34";

// A realm's record lines and its signed push log as a host holds them, grown change by change.
class Kept : public ::testing::Test {
 protected:
  sealing::SealingKey sealing() const { return {kKeptRealm, 0, key_}; }

  void add_line(const model::SegmentRecord& record) {
    const std::string line = *model::segment_line(record) + "\n";
    lines_ += line;
    ids_.emplace_back(record.id());
  }

  model::PutFile put(std::string path, std::string_view bytes) {
    const crypto::ByteView data(bytes);
    sealing::ContentRecord record = *sealing::seal_content(
        sealing::ContentKind::Content, crypto::Bytes(data.begin(), data.end()), sealing(), 1);
    add_line(model::SegmentRecord::from_store_record(sealing::to_store_record(record)));
    return model::PutFile{
        std::move(path), record.envelope.id, crypto::blake3_hex(data), bytes.size(),
        false,           std::nullopt};
  }

  model::ChangeEnvelope change(std::vector<model::ChangeOp> ops, std::int64_t at,
                               std::optional<std::vector<std::string>> parents = std::nullopt,
                               const crypto::SymmetricKey* key = nullptr, std::uint32_t gen = 0) {
    model::ChangePlaintext plaintext{"change at " + std::to_string(at), at, std::move(parents),
                                     std::nullopt, std::move(ops)};
    const sealing::SealingKey sealing_key{kKeptRealm, gen, key == nullptr ? key_ : *key};
    model::ChangeEnvelope envelope = *sealing::seal_change(plaintext, sealing_key, creator_, at);
    add_line(model::SegmentRecord(envelope));
    changes_.push_back(envelope.id);
    return envelope;
  }

  // Ends a push: a certificate over every record held so far, chained into the log.
  void push(ManifestForm form = ManifestForm::kBuckets) {
    auto digest = [&](std::size_t n) {
      std::vector<std::string> sorted(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(n));
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      return tessal_sync::manifest_digest(form, sorted);
    };
    const std::size_t before = pushed_ids_;
    log_.push_back(*tessal_sync::chain_log_entry(
        log_.empty() ? std::nullopt : std::optional(log_.back()),
        tessal_sync::sign_push_cert(
            creator_key_, "repo-1", kKeptRealm,
            before == 0 ? tessal_sync::empty_manifest_digest(form) : digest(before),
            digest(ids_.size()), ids_.size() - before, 700, form)));
    pushed_ids_ = ids_.size();
  }

  std::string entry(const crypto::SymmetricKey* key = nullptr) const {
    return *json::to_compact(model::RealmKeyEntry{std::string(kKeptRealm),
                                                  "secrets",
                                                  crypto::encode(key == nullptr ? key_ : *key),
                                                  1,
                                                  0,
                                                  {}});
  }

  std::string manifest() const {
    return *tessal_core::manifest::seal_realm_manifest(key_, kKeptRealm, "secrets",
                                                       sealing::author_of(creator_).verify_key);
  }

  static std::string log_of(std::span<const tessal_sync::LogEntry> entries) {
    return R"({"entries":)" +
           *json::to_compact(std::vector<tessal_sync::LogEntry>(entries.begin(), entries.end())) +
           "}";
  }

  void reset() {
    lines_.clear();
    ids_.clear();
    changes_.clear();
    log_.clear();
    pushed_ids_ = kept_length_ = kept_entries_ = kept_last_ = 0;
  }

  // The state a whole view of the records and log so far keeps.
  std::string keep_now() {
    auto view = RealmView::open(lines_, entry(), manifest());
    EXPECT_TRUE(view.ok()) << view.error().message();
    auto check = json::parse(*view->check_push_log(log_of(log_)));
    EXPECT_TRUE(check->find("problem")->is_null());
    auto state = KeptView::keep(*view, *json::to_compact(log_.back()));
    EXPECT_TRUE(state.ok()) << state.error().message();
    kept_length_ = lines_.size();
    kept_entries_ = log_.size();
    const std::size_t start = lines_.find_last_of('\n', lines_.size() - 2);
    kept_last_ = lines_.size() - (start == std::string::npos ? 0 : start + 1);
    return *state;
  }

  // The kept state extended by what the host holds now, served as a later visit asks for it.
  tessal_core::Result<KeptView> extend(const std::string& state, std::string_view records) {
    return KeptView::extend(state, entry(), manifest(), records.substr(kept_length_ - kept_last_),
                            log_of(std::span(log_).subspan(kept_entries_ - 1)));
  }

  // What the view shows is what a view of every record shows.
  void expect_as_whole(const KeptView& kept) {
    auto whole = RealmView::open(lines_, entry(), manifest());
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(*kept.summary(), *whole->summary());
    EXPECT_EQ(*kept.changes(0, KeptView::kRows), *whole->changes(0, KeptView::kRows));
    EXPECT_EQ(*kept.files(0, 10000), *whole->files(0, 10000));
    EXPECT_EQ(*kept.files(2, 3), *whole->files(2, 3));
    EXPECT_EQ(*kept.reviews(0, 1000), *whole->reviews(0, 1000));
  }

  void review(model::ReviewRecordKind kind, std::int64_t at, const sealing::Signer* by = nullptr) {
    add_line(model::SegmentRecord(
        *sealing::seal_review({at, std::move(kind)}, sealing(), by ? *by : creator_, at)));
  }

  crypto::SymmetricKey key_ = crypto::random_key();
  crypto::SigningKey creator_key_ = crypto::new_signing_key();
  sealing::Signer creator_{creator_key_, "Cleo", "cleo@example.org"};
  crypto::SigningKey reviewer_key_ = crypto::new_signing_key();
  sealing::Signer reviewer_{reviewer_key_, "Rae", "rae@example.org"};
  std::string lines_;
  std::vector<std::string> ids_;
  std::vector<std::string> changes_;
  std::vector<tessal_sync::LogEntry> log_;
  std::size_t pushed_ids_ = 0;
  std::size_t kept_length_ = 0;
  std::size_t kept_entries_ = 0;
  std::size_t kept_last_ = 0;
};

// Seeded random histories (edits, deletions, merges of earlier changes, roots, a clock that now
// and then runs back), kept after some pushes and extended by later ones, visit after visit: each
// extended view shows what a view of every record shows, or is not used where the new changes
// fold before kept ones.
TEST_F(Kept, ExtendedVisitsShowWhatTheWholeRecordsShow) {
  const std::uint32_t seeds =
      std::getenv("TXQ_KEPT_SEEDS") != nullptr ? std::atoi(std::getenv("TXQ_KEPT_SEEDS")) : 12;
  std::size_t extended = 0;
  std::size_t not_used = 0;
  for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    reset();
    std::mt19937 rng(seed);
    auto below = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    std::int64_t clock = 1000;
    std::int64_t kept_max = 0;  // the greatest recorded_at kept so far
    std::int64_t max_at = 0;    // the greatest recorded_at so far
    bool skewed = false;        // a change since the keep was recorded at or before it
    auto grow = [&](std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<model::ChangeOp> ops;
        for (std::size_t k = 0, ops_n = 1 + below(2); k < ops_n; ++k) {
          const std::string path = "dir/f" + std::to_string(below(6)) + ".txt";
          if (below(5) == 0) {
            ops.emplace_back(model::DeleteFile{path});
          } else {
            ops.emplace_back(put(path, "v" + std::to_string(clock) + "\n"));
          }
        }
        clock += below(8) == 0 ? -30 : 10;
        if (clock <= kept_max) skewed = true;
        max_at = std::max(max_at, clock);
        std::optional<std::vector<std::string>> parents;
        const std::size_t way = below(10);
        if (way == 0 && changes_.size() > 1) {
          parents = std::vector{changes_[below(changes_.size())], changes_.back()};
        } else if (way == 1) {
          parents = std::vector<std::string>{};
        } else if (way == 2 && !changes_.empty()) {
          parents = std::vector{changes_[below(changes_.size())]};
        }
        change(std::move(ops), clock, std::move(parents));
        // Now and then a review: a grant of authority, an approval by the one granted, one by a
        // stranger, a comment.
        switch (below(12)) {
          case 0:
            review(model::ReviewRecordKind::AuthorityGrant{sealing::author_of(reviewer_).verify_key,
                                                           "Rae", std::nullopt, std::nullopt},
                   clock);
            break;
          case 1:
            review(model::ReviewRecordKind::Approval{changes_.back(), std::nullopt}, clock,
                   &reviewer_);
            break;
          case 2:
            review(model::ReviewRecordKind::Comment{changes_.back(), "fine"}, clock);
            break;
          default:
            break;
        }
      }
      push(below(3) == 0 ? ManifestForm::kFlat : ManifestForm::kBuckets);
    };
    grow(3 + below(20));
    std::string state = keep_now();
    for (int visit = 0; visit < 4; ++visit) {
      SCOPED_TRACE("visit " + std::to_string(visit));
      skewed = false;
      kept_max = max_at;
      for (std::size_t pushes = below(3); pushes > 0; --pushes) grow(1 + below(4));
      auto kept = extend(state, lines_);
      if (!kept.ok()) {
        // Only a change that may fold between kept ones keeps a visit from its kept state.
        EXPECT_TRUE(skewed) << kept.error().message();
        EXPECT_NE(kept.error().message().find("not usable"), std::string::npos);
        state = keep_now();
        ++not_used;
        continue;
      }
      ++extended;
      expect_as_whole(*kept);
      state = *kept->keep();
      kept_length_ = lines_.size();
      kept_entries_ = log_.size();
      kept_last_ = kept->last_line_length();
      EXPECT_EQ(kept->records_length(), lines_.size());
    }
  }
  // The rounds reach both sides.
  EXPECT_GT(extended, 0U);
  EXPECT_GT(not_used, 0U);
}

// Hostile hosts and states that are not to be extended, against one kept visit and one push
// since: each is refused, naming what does not hold, or the state is not used (the viewer then
// opens the records whole, which names the fault).
TEST_F(Kept, AHostThatRewritesOrDropsKeptHistoryIsCaught) {
  model::PutFile a = put("a.txt", "a\n");
  change({a}, 100);
  change({put("b.txt", "b\n")}, 200);
  push();
  change({put("c.txt", "c\n")}, 300);
  push();
  const std::string state = keep_now();
  const std::string before_push = lines_;
  const std::vector<tessal_sync::LogEntry> kept_log = log_;
  change({put("a.txt", "a2\n"), model::DeleteFile{"b.txt"}}, 400);
  push();
  const std::string after_push = lines_;
  {
    auto kept = extend(state, lines_);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    expect_as_whole(*kept);
  }

  // The host's records with the line at `at` (counted from the first) replaced by `with`.
  auto lines_with = [&](std::size_t at, std::optional<std::string> with) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t from = 0; from < after_push.size(); ++n) {
      const std::size_t end = after_push.find('\n', from) + 1;
      if (n != at) {
        out += after_push.substr(from, end - from);
      } else if (with) {
        out += *with;
      }
      from = end;
    }
    return out;
  };
  const std::size_t kept_lines = std::count(before_push.begin(), before_push.end(), '\n');
  tessal_sync::LogEntry forged = log_.back();
  forged.cert.records_added += 1;
  std::vector<tessal_sync::LogEntry> other_log;
  other_log.push_back(*tessal_sync::chain_log_entry(
      std::nullopt, tessal_sync::sign_push_cert(creator_key_, "repo-1", kKeptRealm, "x", "y", 1,
                                                700, ManifestForm::kBuckets)));
  const crypto::SymmetricKey other_key = crypto::random_key();

  struct Case {
    std::string name;
    std::string records;  // the host's records, served from the kept state's last line on
    std::string log;      // the push log's entries from the kept one on
    std::string error;    // a part of the refusal
    std::string entry = {};
  };
  const std::string log_now = log_of(std::span(log_).subspan(kept_entries_ - 1));
  const std::vector<Case> cases = {
      {"an older line dropped", lines_with(1, std::nullopt), log_now,
       "no longer end with the line"},
      {"an older line rewritten longer",
       lines_with(0, after_push.substr(0, after_push.find('\n')) + " \n"), log_now,
       "no longer end with the line"},
      {"the kept last line rewritten",
       lines_with(kept_lines - 1, std::string(kept_last_ - 1, 'x') + "\n"), log_now,
       "no longer end with the line"},
      {"the pushed records held back", before_push, log_now,
       "which are not the records of its newest signed push"},
      {"records nobody pushed", after_push, log_of(std::span(kept_log).subspan(kept_entries_ - 1)),
       "which are not the records of its newest signed push"},
      {"a push log that no longer holds the kept entry", after_push, log_of(other_log),
       "does not hold the entry it matched"},
      {"a push log rewritten past the kept entry", after_push,
       log_of(std::vector{kept_log.back(), forged}), "does not verify"},
      {"a state kept under another key", after_push, log_now, "not usable", entry(&other_key)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = KeptView::extend(
        state, c.entry.empty() ? entry() : c.entry, manifest(),
        std::string_view(c.records).substr(std::min(c.records.size(), kept_length_ - kept_last_)),
        c.log);
    ASSERT_FALSE(kept.ok());
    std::string message = kept.error().message();
    for (const std::string& cause : kept.error().causes()) message += ": " + cause;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
}

// New lines that are checked as an open checks them: a forged signature, a parent the records
// lack, a change given again, a review whose id is not its own, and a change sealed under a key
// the entry lacks.
TEST_F(Kept, NewLinesAreCheckedAsAnOpenChecksThem) {
  change({put("a.txt", "a\n")}, 100);
  push();
  const std::string state = keep_now();
  const std::string kept_lines = lines_;
  const std::vector<std::string> kept_ids = ids_;
  const std::vector<std::string> kept_changes = changes_;
  const std::vector<tessal_sync::LogEntry> kept_log = log_;
  const crypto::SymmetricKey newer = crypto::random_key();
  struct Case {
    std::string name;
    std::function<void()> add;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a forged signature",
       [&] {
         model::ChangeEnvelope c = change({put("b.txt", "b\n")}, 200);
         const std::string line = *model::segment_line(model::SegmentRecord(c));
         model::ChangeEnvelope forged = c;
         forged.signature[5] = forged.signature[5] == 'A' ? 'B' : 'A';
         lines_.replace(lines_.rfind(line), line.size(),
                        *model::segment_line(model::SegmentRecord(forged)));
       },
       "invalid derived id"},
      // Sealed by its signer under a key of his own making, claiming the generation the entry
      // holds: the whole open leaves it out and says so, which the kept state cannot.
      {"a change that does not open under the key of its generation",
       [&] { change({}, 200, std::nullopt, &newer, 0); }, "not usable"},
      {"a parent the records lack",
       [&] { change({}, 200, std::vector<std::string>{"txq-" + std::string(64, 'e')}); },
       "names the parent"},
      {"a change given again",
       [&] {
         const std::size_t at = kept_lines.rfind('\n', kept_lines.size() - 2);
         const std::string last_line = kept_lines.substr(at == std::string::npos ? 0 : at + 1);
         lines_ += last_line;
         ids_.push_back(ids_.back());
       },
       "not usable"},
      {"a review record whose id is not its own",
       [&] {
         model::ReviewEnvelope r = *sealing::seal_review(
             {300, model::ReviewRecordKind::Comment{kept_changes.back(), "ok"}}, sealing(),
             creator_, 300);
         r.id = "txq-" + std::string(64, 'a');
         add_line(model::SegmentRecord(r));
       },
       "invalid derived id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_ = kept_lines;
    ids_ = kept_ids;
    changes_ = kept_changes;
    log_ = kept_log;
    pushed_ids_ = ids_.size();
    c.add();
    push();
    auto kept = extend(state, lines_);
    ASSERT_FALSE(kept.ok());
    std::string message = kept.error().message();
    for (const std::string& cause : kept.error().causes()) message += ": " + cause;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }

  // A change sealed under a generation the entry lacks is counted, as an open counts it.
  lines_ = kept_lines;
  ids_ = kept_ids;
  changes_ = kept_changes;
  log_ = kept_log;
  pushed_ids_ = ids_.size();
  change({}, 400, std::nullopt, &newer, 1);
  push();
  auto kept = extend(state, lines_);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  expect_as_whole(*kept);
  EXPECT_NE(kept->summary()->find("\"unheld_changes\":1"), std::string::npos);

  // Nor is a view that left such a change out kept.
  change({}, 500, std::nullopt, &newer, 0);
  auto left_out = RealmView::open(lines_, entry(), manifest());
  ASSERT_TRUE(left_out.ok()) << left_out.error().message();
  auto refused = KeptView::keep(*left_out, *json::to_compact(log_.back()));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("not usable"), std::string::npos);
}

}  // namespace
}  // namespace tessal_wasm
