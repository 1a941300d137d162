/*
 * Checks how recorded history is read back: tracing a path through renames, filtering and
 * streaming the log, finding a change by id prefix, reading a file as of a change, following
 * amendments, and noticing altered records. The rename and author filter tests work on plain
 * values. The rest record changes into a store through the fixture and compare what the read
 * functions return with the envelopes kept from recording. Order matters in those tests, because
 * switching the identity, dropping a realm key or removing a manifest affects every later step.
 * Queries made through the fixture's id helper run twice, once whole and once in batches of two,
 * and both answers must agree.
 */
#include "repo/history/history_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/read/open.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "repo/history/change_stream.h"
#include "repo/history/realm_summary.h"
#include "repo/history/review_records.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "testing/history_records.h"
#include "testing/history_test_util.h"

namespace txq::repo::testing {
namespace {

// ---- Following a path back through renames ---------------------------------------------------

CachedChangeOps change_of(std::string id, std::vector<model::ChangeOp> ops) {
  // Only the id and the operations are filled in, which is enough to trace a path without a store;
  // the other fields keep their defaults.
  CachedChangeOps c;
  c.id = std::move(id);
  c.ops = std::move(ops);
  return c;
}

// With `from` set, the put is a rename, and tracing then continues under `from` in the older
// changes. The matching delete of the old name is a separate operation the caller adds.
model::ChangeOp put_op(std::string path, std::optional<std::string> from = std::nullopt) {
  model::PutFile p;
  p.path = std::move(path);
  p.renamed_from = std::move(from);
  return p;
}

model::ChangeOp del_op(std::string path) { return model::DeleteFile{std::move(path)}; }

// In the case of two moves, tracing "c" starts at change 4, which puts it. Change 3 puts "c" from
// "b", so from there back "b" is tracked; change 2 puts "b" from "a", so change 1 is matched under
// "a". Changes 3 and 4 matched the queried name itself and so have no entry in the map of older
// names. In the case before it, change 4 puts "old" again after the move and is not selected,
// since at that point the tracked name is still "new".
TEST(TracePathBack, MatchesAndRenames) {
  struct Case {
    const char* name;
    std::vector<CachedChangeOps> changes;
    std::string path;
    std::set<std::string> ids;
    // Holds an entry only for a change matched under a name other than the queried one, so it is
    // empty where no rename was followed.
    PathThenMap then;
  };
  const Case cases[] = {
      {"a directory selects what lies below it, not a sibling with a longer name",
       {change_of("1", {put_op("src/a")}), change_of("2", {put_op("srcs/a")}),
        change_of("3", {put_op("src")}), change_of("4", {del_op("src/deep/b")})},
       "src",
       {"1", "3", "4"},
       {}},
      {"edits under the old name, then a move: the old name is shown for the earlier ones",
       {change_of("1", {put_op("old")}), change_of("2", {put_op("old")}),
        change_of("3", {put_op("new", "old"), del_op("old")}), change_of("4", {put_op("old")})},
       "new",
       {"1", "2", "3"},
       {{"1", "old"}, {"2", "old"}}},
      {"two moves in a row",
       {change_of("1", {put_op("a")}), change_of("2", {put_op("b", "a"), del_op("a")}),
        change_of("3", {put_op("c", "b"), del_op("b")}), change_of("4", {put_op("c")})},
       "c",
       {"1", "2", "3", "4"},
       {{"1", "a"}, {"2", "b"}}},
      {"a move of another path in the same change does not change the tracked name",
       {change_of("1", {put_op("x")}), change_of("2", {put_op("x"), put_op("y", "z")})},
       "x",
       {"1", "2"},
       {}},
      {"the path as given: a trailing slash matches nothing",
       {change_of("1", {put_op("src/a")})},
       "src/",
       {},
       {}},
  };
  // Tracing adds to the history it is given, so each case needs a fresh one or the ids of earlier
  // cases would remain in it.
  for (const Case& c : cases) {
    PathHistory history;
    trace_path_back(c.changes, c.path, history);
    EXPECT_EQ(history.change_ids, c.ids) << c.name;
    EXPECT_EQ(history.path_then, c.then) << c.name;
  }
}

// ---- The filtered log --------------------------------------------------------------------------

model::ChangeLogQuery query(std::optional<std::string> realm = std::nullopt,
                            std::optional<std::string> author = std::nullopt,
                            std::optional<std::string> path = std::nullopt,
                            std::optional<std::int64_t> since = std::nullopt,
                            std::optional<std::int64_t> until = std::nullopt) {
  // The filters are positional: realm, author, path, since, until. One left as nullopt does not
  // restrict the result.
  return model::ChangeLogQuery{std::move(realm), std::move(author), std::move(path), since, until};
}

// Store fixture that adds recording at a fixed time, creating realms, and a query helper that
// compares the collected log with the streamed one.
class HistoryLog : public HistoryStore {
 protected:
  // Records ops at a chosen time.
  model::ChangeEnvelope record_at(std::vector<PendingOp> ops, std::int64_t at,
                                  std::string_view message = "change",
                                  const model::RealmManifest* realm = nullptr) {
    auto lock = repo_.lock_store();
    EXPECT_TRUE(lock.ok());
    // A null realm means the public one.
    auto env = testing::record_at(repo_, testing::take_lock(repo_), ops, realm ? *realm : public_,
                                  message, at);
    // The message after << is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(env.ok()) << error_text(env.error());
    // ASSERT macros return without a value and cannot be used in a helper that returns one. A
    // failed recording therefore gives back an empty envelope and the test runs on with the
    // failure noted.
    return env.ok() ? *env : model::ChangeEnvelope{};
  }

  // The ids the filtered log keeps; the same log streamed two candidates at a time must keep the
  // same, in the same order, with the same older names for them.
  std::vector<std::string> ids_of(const model::ChangeLogQuery& query, PathThenMap* then = nullptr) {
    auto found = reveal_changes_filtered(repo_, query);
    EXPECT_TRUE(found.ok()) << error_text(found.error());
    std::vector<std::string> ids;
    // On failure the caller's `then` map is left as it was, and the streamed comparison is skipped
    // because there is nothing to compare it with.
    if (!found.ok()) return ids;
    for (const auto& c : found->changes) ids.push_back(c.envelope.id);
    if (then != nullptr) *then = found->path_then;

    std::vector<std::string> streamed;
    std::vector<std::string> skipped;
    PathThenMap streamed_then;
    const PathThenMap* older = nullptr;
    ChangeSink sink;
    sink.begin = [&](const std::vector<std::string>& names, const PathThenMap& path_then) {
      skipped = names;
      // Keeps a pointer, not a copy, so the map passed to begin has to stay alive until the last
      // batch is delivered. Begin must also come before the first batch, since the changes
      // callback dereferences this pointer.
      older = &path_then;
      return Status();
    };
    sink.changes = [&](std::vector<model::RevealedChange>& batch) {
      EXPECT_LE(batch.size(), 2u);
      for (const auto& c : batch) {
        streamed.push_back(c.envelope.id);
        // Collects older names only for changes that were really handed out. The comparison with
        // the full map below would therefore fail if that map named a change the filters had
        // dropped.
        if (auto it = older->find(c.envelope.id); it != older->end()) streamed_then.insert(*it);
      }
      return Status();
    };
    // The batch size of 2 makes even a result of three changes span more than one batch, so order
    // across a batch boundary is covered.
    Status status = stream_changes_filtered(repo_, query, sink, 2);
    EXPECT_TRUE(status.ok()) << error_text(status.error());
    EXPECT_EQ(streamed, ids);
    EXPECT_EQ(skipped, found->skipped_realms);
    EXPECT_EQ(streamed_then, found->path_then);
    return ids;
  }

  model::RealmManifest make_realm(const std::string& name, model::RealmKind kind) {
    auto lock = repo_.lock_store();
    auto realm = create_realm_with_kind(repo_, name, kind);
    EXPECT_TRUE(realm.ok()) << error_text(realm.error());
    return *realm;
  }
};

// Four changes at times 100 to 400 differ in author, realm and path, so each filter selects a
// distinct group and combinations can be told apart.
TEST_F(HistoryLog, FiltersCombine) {
  const auto secret = make_realm("secret", model::RealmKind::Private);
  const auto c1 = record_at({put("doc/old.txt", "one")}, 100, "first");
  const auto c2 = record_at({put("doc/old.txt", "two")}, 200, "second");
  // Changes recorded from here on carry the second identity, so the author filters split the
  // changes at 100 and 200 from those at 300 and 400. The e-mail has capitals so that the
  // lower-case filter below proves case is ignored.
  ASSERT_TRUE(write_new_identity(repo_, "Bea Other", "Bea@Example.org").ok());
  PendingFile moved{"doc/new.txt", bytes_of("two"), std::nullopt, "doc/old.txt",
                    false,         nullptr,         std::nullopt};
  // A move is a put that names its old path together with a delete of that path, both in one
  // change.
  const auto c3 = record_at({moved, remove("doc/old.txt")}, 300, "move");
  const auto c4 = record_at({put("notes", "x")}, 400, "in secret", &secret);
  // Read after the switch, so the key prefix used below belongs to the author of the last two
  // changes.
  auto bea = repo_.identity();
  ASSERT_TRUE(bea.ok());

  struct Case {
    const char* name;
    model::ChangeLogQuery query;
    std::vector<std::string> ids;
  };
  const std::string bea_key_prefix = bea->verify_key.substr(0, 6);
  // The time bounds sit on or right beside recorded times: 200 to 300 keeps both ends, 301 just
  // misses the change at 300, and 99 lies just below the first. In the last case the path alone
  // would also select the two older changes through the rename, and the author filter then removes
  // them.
  const Case cases[] = {
      {"empty query", {}, {c1.id, c2.id, c3.id, c4.id}},
      {"realm by name", query("secret"), {c4.id}},
      {"realm by id", query(public_.id), {c1.id, c2.id, c3.id}},
      {"author name, any case", query(std::nullopt, "  test AUTHOR "), {c1.id, c2.id}},
      {"author e-mail, any case", query(std::nullopt, "bea@example"), {c3.id, c4.id}},
      {"author verify key prefix", query(std::nullopt, bea_key_prefix), {c3.id, c4.id}},
      {"blank author filter", query(std::nullopt, "   "), {c1.id, c2.id, c3.id, c4.id}},
      {"bounds are inclusive",
       query(std::nullopt, std::nullopt, std::nullopt, 200, 300),
       {c2.id, c3.id}},
      {"lower bound alone", query(std::nullopt, std::nullopt, std::nullopt, 301), {c4.id}},
      {"upper bound below everything",
       query(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 99),
       {}},
      {"directory", query(std::nullopt, std::nullopt, "doc"), {c1.id, c2.id, c3.id}},
      {"path and author", query(std::nullopt, "Bea", "doc/new.txt"), {c3.id}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(c.query), c.ids) << c.name;

  // The older name is kept only for the changes that pass the other filters.
  PathThenMap then;
  EXPECT_EQ(ids_of(query(std::nullopt, std::nullopt, "doc/new.txt"), &then),
            (std::vector{c1.id, c2.id, c3.id}));
  EXPECT_EQ(then, (PathThenMap{{c1.id, "doc/old.txt"}, {c2.id, "doc/old.txt"}}));
  // The lower bound of 200 drops the first change and its older name with it, while the second is
  // still found through the rename made at 300.
  EXPECT_EQ(ids_of(query(std::nullopt, std::nullopt, "doc/new.txt", 200), &then),
            (std::vector{c2.id, c3.id}));
  EXPECT_EQ(then, (PathThenMap{{c2.id, "doc/old.txt"}}));

  // What a revealed change carries.
  auto all = reveal_changes(repo_);
  ASSERT_TRUE(all.ok()) << error_text(all.error());
  // Asserted, not just expected, because the lines below index up to element 3.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[3].realm_name, "secret");
  EXPECT_EQ((*all)[3].plaintext.message, "in secret");
  EXPECT_EQ((*all)[2].plaintext.recorded_at, 300);
  EXPECT_EQ((*all)[2].envelope.author.name, "Bea Other");

  auto unknown = reveal_changes_filtered(repo_, query("nope"));
  ASSERT_FALSE(unknown.ok());
  // A realm name that matches nothing is an error of its own, distinct from the `locked` code for
  // a known realm without a key.
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::NotFound);
}

// Tells apart two ways a realm can be unreadable. One that has a manifest but no key is skipped
// and reported by name; one without a manifest is left out and not reported.
TEST_F(HistoryLog, RealmsWithoutKeyOrManifest) {
  const auto secret = make_realm("secret", model::RealmKind::Private);
  const auto gone = make_realm("gone", model::RealmKind::Private);
  const auto c1 = record({put("a", "1")});
  record({put("s", "1")}, &secret);
  record({put("g", "1")}, &gone);
  const auto c4 = record({put("a", "2")});
  // Dropped only after the realm's change is recorded, so the log holds a change that this clone
  // can no longer open.
  ASSERT_TRUE(drop_realm_key(repo_, secret.id).ok());
  // A realm whose manifest is gone is left out without a word.
  std::error_code ec;
  ASSERT_TRUE(fs::remove(realm_manifest_path(repo_, gone.id), ec));

  auto found = reveal_changes_filtered(repo_, {});
  ASSERT_TRUE(found.ok()) << error_text(found.error());
  ASSERT_EQ(found->changes.size(), 2u);
  EXPECT_EQ(found->changes[0].envelope.id, c1.id);
  EXPECT_EQ(found->changes[1].envelope.id, c4.id);
  // Only the realm without a key is listed here; the one whose manifest was removed does not
  // appear.
  EXPECT_EQ(found->skipped_realms, std::vector<std::string>{"secret"});
  // With a path or time filter, or a time filter alone, the realm is skipped the same way.
  for (const auto& q : {query(std::nullopt, std::nullopt, "a", 0),
                        query(std::nullopt, std::nullopt, std::nullopt, 0)}) {
    found = reveal_changes_filtered(repo_, q);
    ASSERT_TRUE(found.ok()) << error_text(found.error());
    EXPECT_EQ(found->changes.size(), 2u);
    EXPECT_EQ(found->skipped_realms, std::vector<std::string>{"secret"});
  }

  // Naming the realm, or asking for every change strictly, fails for lack of the key.
  auto named = reveal_changes_filtered(repo_, query("secret"));
  auto strict = reveal_changes(repo_);
  ASSERT_FALSE(named.ok());
  ASSERT_FALSE(strict.ok());
  for (const tessal_core::Error* e : {&named.error(), &strict.error()}) {
    EXPECT_EQ(error_code(*e), ErrorCode::Locked);
    // The message gives the realm's id even though the query named it by name. The strict call
    // stops at the same realm, not at the one without a manifest.
    EXPECT_EQ(e->message(), "no local key for realm " + secret.id);
  }
}

// ---- One change by id prefix -------------------------------------------------------------------

TEST_F(HistoryLog, ChangeDetailsByPrefix) {
  // An empty reference names the only change of a store with one.
  const auto c1 = record({put("a", "1")}, nullptr, "only");
  auto only = change_details(repo_, "");
  ASSERT_TRUE(only.ok()) << error_text(only.error());
  EXPECT_EQ(only->envelope.id, c1.id);
  EXPECT_EQ(only->plaintext.message, "only");
  EXPECT_EQ(only->realm_name, "public");

  // The same change stored twice is still one change.
  const std::string line =
      tessal_core::json::to_compact(
          model::StoreRecord(std::in_place_index<model::StoreRecord::kChange>, c1))
          .value();
  // Appends the already recorded line once more, so two lines of the log carry the same id.
  // Ambiguity is judged by distinct ids, which is why the prefix lookup below still succeeds.
  ASSERT_TRUE(repo_.log().append_segment_lines(testing::take_lock(repo_), std::vector{line}).ok());
  EXPECT_TRUE(change_details(repo_, c1.id.substr(0, 8)).ok());

  const auto c2 = record({put("a", "2")});
  // Starts past the "txq-" that both ids begin with and ends as the number of leading characters
  // they share. If the ids went on as ab1 and ab7, it would end at 6: six characters fit both
  // changes and conflict, and the seventh settles on one.
  std::size_t common = 4;
  while (c1.id[common] == c2.id[common]) ++common;
  struct Case {
    std::string reference;
    std::string id;  // empty: a failure
    ErrorCode code;
    std::string message;
  };
  const std::string content_id = puts_of(changes(public_.id)[0].ops).at("a").content_id;
  // The code and message of a case are compared only when its id is empty, so the values given
  // with the successful cases are placeholders.
  const Case cases[] = {
      {c1.id, c1.id, ErrorCode::Error, ""},
      {c2.id.substr(0, common + 1), c2.id, ErrorCode::Error, ""},
      {c2.id.substr(0, common), "", ErrorCode::Conflict,
       "change prefix " + c2.id.substr(0, common) + " is ambiguous"},
      {"txq-", "", ErrorCode::Conflict, "change prefix txq- is ambiguous"},
      {"", "", ErrorCode::Conflict, "change prefix  is ambiguous"},
      // Hex digits alone could name a git commit an imported change came from; none here.
      {c1.id.substr(4, 8), "", ErrorCode::NotFound,
       "unknown change " + c1.id.substr(4, 8) +
           "; no imported change comes from a git commit beginning with it either"},
      // Only change records count: a content record's id is no change.
      {content_id, "", ErrorCode::NotFound, "unknown change " + content_id},
  };
  for (const Case& c : cases) {
    auto r = change_details(repo_, c.reference);
    if (!c.id.empty()) {
      ASSERT_TRUE(r.ok()) << c.reference << ": " << error_text(r.error());
      EXPECT_EQ(r->envelope.id, c.id);
    } else {
      ASSERT_FALSE(r.ok()) << c.reference;
      EXPECT_EQ(error_code(r.error()), c.code) << c.reference;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }

  // A change of a realm without a manifest is found, and refused.
  std::error_code ec;
  // The id is still found in the log once the manifest is gone. The lookup fails only at the next
  // step, which needs the realm, hence an error about the realm and not about the change.
  ASSERT_TRUE(fs::remove(realm_manifest_path(repo_, public_.id), ec));
  auto orphan = change_details(repo_, c2.id);
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message(), "unknown realm " + public_.id);
}

// ---- A file as of a change ---------------------------------------------------------------------

TEST_F(HistoryLog, FileBytesAtChange) {
  // Paths are taken as typed on the command line, so the relative ones in the cases need the
  // working directory to be the repository root.
  ScopedCwd cwd(repo_.root());
  const auto c1 = record({put("dir/f", "version one"), put("gone", "soon")});
  const auto c2 = record({put("dir/f", "version two, longer"), remove("gone")});
  // Two heads: one side adds a file the other never saw.
  const auto side = record_on({c2.id}, {put("side", "only here")});
  // Shares its parent with the side change, which forks the history. The side change comes earlier
  // in the log but is no ancestor of this one, so an answer based on log order alone would wrongly
  // show its file here.
  const auto c3 = record_on({c2.id}, {put("dir/f", "version three")});

  struct Case {
    std::string change;
    std::string path;
    // None stands for a successful call that finds no file at that path, as distinct from a failed
    // call.
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {c1.id, "dir/f", "version one"},
      {c2.id, "dir/f", "version two, longer"},
      {c3.id, repo_.root().string() + "/dir/f", "version three"},  // an absolute path
      {c1.id, "gone", "soon"},
      {c2.id, "gone", std::nullopt},  // deleted by the change itself
      {c3.id, "gone", std::nullopt},  // deleted by an ancestor
      {side.id, "side", "only here"},
      {c3.id, "side", std::nullopt},  // put only by the other head
      {c3.id, "dir", std::nullopt},   // a directory is no file
  };
  for (const Case& c : cases) {
    auto r = file_bytes_at_change(repo_, c.change.substr(0, 20), c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << error_text(r.error());
    EXPECT_EQ(r->change.id, c.change);
    // The path comes back relative to the repository root, also when it was given as an absolute
    // one.
    EXPECT_EQ(r->path, c.path.starts_with("/") ? "dir/f" : c.path);
    // Stops the test when only one side has bytes, since the comparison below dereferences both.
    ASSERT_EQ(r->bytes.has_value(), c.bytes.has_value()) << c.path;
    if (c.bytes) {
      EXPECT_EQ(std::string(r->bytes->begin(), r->bytes->end()), *c.bytes);
    }
  }

  const std::string content_id = puts_of(changes(public_.id)[0].ops).at("gone").content_id;
  auto not_change = file_bytes_at_change(repo_, content_id.substr(0, 16), "gone");
  ASSERT_FALSE(not_change.ok());
  EXPECT_EQ(error_code(not_change.error()), ErrorCode::NotFound);
  // A reference that names another kind of record gets its own message, which repeats the
  // reference as given (16 characters here) and not the full id.
  EXPECT_EQ(not_change.error().message(), content_id.substr(0, 16) + " is not a change");
  auto unknown = file_bytes_at_change(repo_, "txq-ffffffffffff", "gone");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::NotFound);
  // A path outside the repository makes the call fail; it is not answered as a missing file.
  auto outside = file_bytes_at_change(repo_, c1.id, "/elsewhere/f");
  EXPECT_FALSE(outside.ok());
}

// ---- Amendments --------------------------------------------------------------------------------

TEST_F(HistoryLog, SupersessionsAndAmendTargets) {
  const auto secret = make_realm("secret", model::RealmKind::Private);
  const auto c1 = record({put("a", "1")});
  const auto c2 = record({put("a", "2")});
  const auto c3 = record({put("a", "3")});
  const auto s1 = record({put("s", "1")}, &secret);
  ASSERT_TRUE(append_amendment(repo_, c1, c2.id).ok());
  ASSERT_TRUE(append_amendment(repo_, c1, c3.id).ok());  // the later one wins
  // The replacement id names no recorded change. The map below still carries it, so an entry there
  // is no proof that the replacement exists.
  ASSERT_TRUE(append_amendment(repo_, s1, "txq-other").ok());

  auto map = change_supersessions(repo_);
  ASSERT_TRUE(map.ok()) << error_text(map.error());
  EXPECT_EQ(*map, (SupersessionMap{{c1.id, c3.id}, {s1.id, "txq-other"}}));

  auto refused = ensure_change_not_superseded(repo_, c1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Conflict);
  // The refusal names the replacement from the earlier amendment record, c2, while the map above
  // keeps the later one, c3.
  EXPECT_EQ(refused.error().message(), "change " + c1.id + " was already superseded by " + c2.id +
                                           "; amend that change instead");
  // Being the replacement in an amendment does not make a change superseded, so it can still be
  // amended itself.
  EXPECT_TRUE(ensure_change_not_superseded(repo_, c2).ok());

  // Amendment records of a realm outside the reach are left out, not a failure.
  ASSERT_TRUE(drop_realm_key(repo_, secret.id).ok());
  map = change_supersessions(repo_);
  ASSERT_TRUE(map.ok()) << error_text(map.error());
  EXPECT_EQ(*map, (SupersessionMap{{c1.id, c3.id}}));

  // The change to amend: the local identity's latest, whatever others recorded after it.
  auto mine = resolve_change_for_amendment(repo_, std::nullopt);
  ASSERT_TRUE(mine.ok()) << error_text(mine.error());
  // This change belongs to the realm whose key was dropped above. It is still found, so picking
  // the latest change does not depend on being able to open it.
  EXPECT_EQ(mine->id, s1.id);
  ASSERT_TRUE(write_new_identity(repo_, "Other", "o@example.invalid").ok());
  record({put("b", "1")});
  // Now the local identity is the other one.
  auto latest = resolve_change_for_amendment(repo_, std::nullopt);
  ASSERT_TRUE(latest.ok());
  EXPECT_NE(latest->id, s1.id);

  auto named = resolve_change_for_amendment(repo_, c2.id.substr(0, 12));
  ASSERT_TRUE(named.ok()) << error_text(named.error());
  // An explicit reference is not limited to the local identity: this change was recorded under the
  // earlier one.
  EXPECT_EQ(named->id, c2.id);
  const std::string content_id = puts_of(changes(public_.id)[0].ops).at("a").content_id;
  auto not_change = resolve_change_for_amendment(repo_, content_id);
  ASSERT_FALSE(not_change.ok());
  EXPECT_EQ(not_change.error().message(), content_id + " is not a change record");

  // A third identity that has recorded nothing, so there is no latest change to fall back on.
  ASSERT_TRUE(write_new_identity(repo_, "Newcomer", "n@example.invalid").ok());
  auto none = resolve_change_for_amendment(repo_, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no changes by the local identity to amend; pass --change");
}

// ---- Many changes opened at once ---------------------------------------------------------------

TEST_F(HistoryLog, ALongLogOpensInOrderAndReportsTheFirstForgery) {
  const auto secret = make_realm("secret", model::RealmKind::Private);
  constexpr int kChanges = 150;  // more than one block of the helper threads
  std::vector<model::ChangeEnvelope> recorded;
  for (int i = 0; i < kChanges; ++i) {
    // Even numbers go to the public realm and odd ones to the secret one, so the opened log has to
    // interleave two realms in the order of recording.
    recorded.push_back(record({put("f" + std::to_string(i % 2), std::to_string(i))},
                              i % 2 == 0 ? nullptr : &secret, "change " + std::to_string(i)));
  }
  auto all = reveal_changes(repo_);
  ASSERT_TRUE(all.ok()) << error_text(all.error());
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kChanges));
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_EQ((*all)[i].envelope.id, recorded[i].id);
    EXPECT_EQ((*all)[i].plaintext.message, "change " + std::to_string(i));
  }

  // Two forged copies, failing with different messages: the first of them in the log is the
  // failure reported, however the work was shared out.
  model::ChangeEnvelope first = recorded[70];
  // Both changes have even numbers and so share realm and author. The signature is well formed but
  // was made for another change, so it fails for a different reason than the short one below.
  first.signature = recorded[72].signature;
  model::ChangeEnvelope second = recorded[3];
  second.signature = "AAAA";  // too short to be a signature
  for (const model::ChangeEnvelope* forged : {&first, &second}) {
    ASSERT_TRUE(repo_.log()
                    .append_record(testing::take_lock(repo_),
                                   model::StoreRecord(
                                       std::in_place_index<model::StoreRecord::kChange>, *forged))
                    .ok());
  }
  // Opens each forged copy directly to learn its reason for failing, so the test does not have to
  // spell out the message texts.
  std::vector<std::string> messages;
  for (const model::ChangeEnvelope* forged : {&first, &second}) {
    auto keys = realm_keys(repo_, forged->realm_id);
    ASSERT_TRUE(keys.ok());
    auto opened = tessal_core::read::open_change(*forged, *keys);
    ASSERT_FALSE(opened.ok());
    messages.push_back(opened.error().message());
  }
  // Were the two reasons equal, the check below could not tell which forged record was reported.
  ASSERT_NE(messages[0], messages[1]);
  all = reveal_changes(repo_);
  ASSERT_FALSE(all.ok());
  // The failure names the record, over the reason.
  EXPECT_EQ(all.error().message().rfind("change txq-", 0), 0u);
  EXPECT_NE(all.error().message().find(" is damaged: "), std::string::npos);
  // The reason is looked for in the full error text, because the top message only says which
  // record is damaged.
  EXPECT_NE(error_text(all.error()).find(messages[0]), std::string::npos);

  // Streamed, every change before the batch that holds the forgeries is handed out, in order, and
  // then the same failure ends the log.
  std::vector<std::string> streamed;
  ChangeSink sink;
  sink.begin = [](const std::vector<std::string>&, const PathThenMap&) { return Status(); };
  sink.changes = [&](std::vector<model::RevealedChange>& batch) {
    for (const auto& c : batch) streamed.push_back(c.envelope.id);
    return Status();
  };
  // The log now holds 152 change records. In batches of 40 the first three cover positions 0 to
  // 119, and the forged copies at 150 and 151 fall into the fourth, which is why exactly 120
  // changes come out before the failure.
  Status failed = stream_changes_filtered(repo_, {}, sink, 40);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(error_text(failed.error()), error_text(all.error()));
  ASSERT_EQ(streamed.size(), 120u);
  for (std::size_t i = 0; i < streamed.size(); ++i) EXPECT_EQ(streamed[i], recorded[i].id);
}

// A change the realm's stored summary holds is opened without its signature checked again only
// while the bytes at its place are those the summary took in under its id. A line forged in the
// middle of the log (where the caches' tail checks do not look) is caught however it was forged.
TEST_F(HistoryLog, ALineForgedUnderTheSummaryIsStillCaught) {
  constexpr int kChanges = 12;
  std::vector<model::ChangeEnvelope> recorded;
  for (int i = 0; i < kChanges; ++i) {
    recorded.push_back(record({put("f" + std::to_string(i % 3), std::to_string(i))}, nullptr,
                              "change " + std::to_string(i)));
  }
  ASSERT_TRUE(realm_summary(repo_, public_.id).ok());
  // Without a stored summary the changes would not be opened by way of it, and the cases below
  // would prove nothing about it.
  ASSERT_TRUE(fs::exists(realm_summary_path(repo_, public_.id)));
  auto whole = reveal_changes(repo_);
  ASSERT_TRUE(whole.ok()) << error_text(whole.error());
  ASSERT_EQ(whole->size(), static_cast<std::size_t>(kChanges));

  const fs::path segment = repo_.log().segment_path();
  const std::string original = slurp(segment);
  // Written over in place, as a disk or another program would change it.
  auto overwrite = [&](const std::string& bytes) {
    // Opening for both reading and writing keeps the existing content, where opening for output
    // alone would empty the file. Bytes are replaced from the start, so new content shorter than
    // the file would leave the old tail behind.
    std::ofstream out(segment, std::ios::binary | std::ios::in | std::ios::out);
    out << bytes;
    ASSERT_TRUE(out.flush().good());
  };
  const model::ChangeEnvelope& target = recorded[5];
  const std::string other_signature = recorded[6].signature;
  // The id that follows from the target's fields once the other signature is put in. A line
  // carrying it agrees with itself, so comparing the id with the fields cannot expose it; only the
  // signature or the id the summary holds can.
  const std::string rederived = tessal_core::sealing::change_record_id(
      target.realm_id, target.nonce, target.ciphertext, target.author.verify_key, other_signature,
      target.key_generation);
  struct Case {
    std::string name;
    std::string id;  // the id the forged line carries
  };
  const Case cases[] = {
      {"another change's signature under the change's own id", target.id},
      {"another change's signature under the id its fields name", rederived},
  };
  for (const Case& c : cases) {
    // Each case starts from the untouched bytes, so the forgeries do not pile up.
    std::string forged = original;
    const std::size_t at = forged.find(target.signature);
    ASSERT_NE(at, std::string::npos);
    forged.replace(at, target.signature.size(), other_signature);
    const std::size_t id_at = forged.find("\"" + target.id + "\"");
    ASSERT_NE(id_at, std::string::npos);
    // The search text includes the opening quote, so the id itself begins one character further
    // on.
    forged.replace(id_at + 1, target.id.size(), c.id);
    // Equal length keeps every later record at its old position in the segment, so the altered
    // line is the only difference.
    ASSERT_EQ(forged.size(), original.size()) << c.name;
    overwrite(forged);
    auto log = reveal_changes(repo_);
    EXPECT_FALSE(log.ok()) << c.name;
    // The bound of 0 keeps every change but sends the query through the time filter, so the
    // forgery has to be noticed on that way of reading as well.
    auto newest = reveal_changes_filtered(
        repo_, query(std::nullopt, std::nullopt, std::nullopt, std::int64_t{0}));
    EXPECT_FALSE(newest.ok()) << c.name;
  }
  overwrite(original);
  // With the original bytes back the log opens again, so the failed reads left nothing behind that
  // spoils later ones.
  whole = reveal_changes(repo_);
  ASSERT_TRUE(whole.ok()) << error_text(whole.error());
  EXPECT_EQ(whole->size(), static_cast<std::size_t>(kChanges));
}

// Name and e-mail match in any case, and the e-mail also in its middle; the verify key matches
// only from its start and in exact case. So "AbCd" is accepted once its blanks are trimmed, "abcd"
// fails on case, and "Cd" fails because it occurs only inside the key. A blank filter accepts the
// author.
TEST(ReviewAuthorMatches, Filter) {
  const model::Author author{"Ann Example", "Ann@Example.ORG", "AbCdEf123"};
  struct Case {
    const char* filter;
    bool matches;
  };
  const Case cases[] = {
      {"", true},       {"  ", true},    {"ann", true},  {"EXAMPLE.org", true},
      {" AbCd ", true}, {"abcd", false}, {"bob", false}, {"Cd", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(review_author_matches(author, c.filter), c.matches) << c.filter;
}

}  // namespace
}  // namespace txq::repo::testing
