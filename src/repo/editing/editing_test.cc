/*
 * Tests amending, unrecording and merging by running each operation on a real working tree and
 * then reading back what it left in the store. A test writes files, records them, calls the
 * operation and compares the new change's operations, the review records and the files on disk
 * with what it expects. Refusals are checked from the other side: the review records stay empty or
 * the log text stays equal to a copy taken before the call. The merge tests build their two heads
 * directly in the store through `diverge` and lay out the tree by hand to match the first head, so
 * the order of record, write and merge matters.
 */
#include "repo/editing/editing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core_aliases.h"
#include "repo/history/history_log.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/review_records.h"
#include "repo/realms/realms.h"
#include "repo/store/paths.h"
#include "repo/workspace/record.h"
#include "testing/link_flipper.h"
#include "testing/workspace_test_util.h"

namespace txq::repo::testing {
namespace {

using tessal_core::model::AmendmentAction;
using tessal_core::model::ChangeEnvelope;
using tessal_core::model::RealmKind;
namespace review_kind = tessal_core::model::review_kind;

// The helpers use EXPECT and hand back an empty value on failure, because gtest's ASSERT macros
// return from the function and so compile only where it returns void. A test using a helper
// therefore runs on after such a failure, and the first message reported is the one to read.
class Editing : public Workspace {
 protected:
  // Records working-tree paths as `record` does; fails the test on an error.
  ChangeEnvelope record_tree(const std::vector<std::string>& rels,
                             std::optional<std::string_view> realm = std::nullopt,
                             std::string_view message = "recorded") {
    std::vector<fs::path> paths;
    for (const std::string& rel : rels) paths.push_back(file(rel));
    // On success the streamed `error_text(recorded.error())` is not evaluated: gtest's macros run
    // the operands of `<<` only when the check fails. The same pattern is used with results
    // throughout these tests.
    auto recorded = record_paths_in_view_with_options(repo_, paths, realm, message, {}, {});
    EXPECT_TRUE(recorded.ok()) << error_text(recorded.error());
    // The result can hold several changes or none, and the helper returns one, so anything but
    // exactly one is a failure. This also keeps `front()` below from being called on an empty
    // list.
    if (!recorded.ok() || recorded->changes.size() != 1) {
      ADD_FAILURE() << "expected one change";
      return {};
    }
    return recorded->changes.front();
  }

  // Reads a change back from the repository by id, so that assertions look at what was stored
  // rather than at the summary an operation returned.
  tessal_core::model::RevealedChange details(const std::string& id) {
    auto change = change_details(repo_, id);
    EXPECT_TRUE(change.ok()) << error_text(change.error());
    return change.ok() ? *change : tessal_core::model::RevealedChange{};
  }

  // The paths of a change's operations, "+path" for a put and "-path" for a delete.
  std::vector<std::string> ops_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& op : details(id).plaintext.ops) {
      if (const auto* put = std::get_if<tessal_core::model::PutFile>(&op)) {
        out.push_back("+" + put->path);
      } else {
        // Anything that is not a put is taken for a delete; `std::get` throws for a third kind of
        // operation, so a new kind shows up as a failed test and not as a wrong path.
        out.push_back("-" + std::get<tessal_core::model::DeleteFile>(op).path);
      }
    }
    return out;
  }

  // Tests index into this list and count on the order of writing: a conflict record comes at 0 and
  // the resolution written by the later merge at 1.
  std::vector<tessal_core::model::RevealedReview> reviews() {
    auto all = reveal_reviews(repo_);
    EXPECT_TRUE(all.ok()) << error_text(all.error());
    return all.ok() ? *all : std::vector<tessal_core::model::RevealedReview>{};
  }

  std::string cat(const std::string& rel) { return slurp(file(rel)); }
};

// Joins code and text, as in "policy: debug.log is ignored by ...", so one comparison pins both
// the error code and the full message.
std::string code_and_message(const Error& error) {
  return std::string(tessal_core::errors::error_code_text(error_code(error))) + ": " +
         error.message();
}

// ---- amend --------------------------------------------------------------------------------------

TEST_F(Editing, AmendSupersedesTheLastChangeOnceWithItsPathsAndExtraOnes) {
  // The change holds a.txt alone; b.txt is written after it and reaches the amendment only as an
  // extra path. The edit to a.txt needs no mention in the call, since the paths of the amended
  // change are read again from the tree.
  write("a.txt", "one\n");
  const ChangeEnvelope first = record_tree({"a.txt"}, std::nullopt, "first");
  write("a.txt", "two\n");
  write("b.txt", "new\n");
  const std::vector<fs::path> extra{file("b.txt")};
  auto summary =
      amend_change(repo_, std::nullopt, extra, std::string("better"), std::string("typo"), false);
  ASSERT_TRUE(summary.ok()) << error_text(summary.error());
  // No reference was passed, so this shows that the local identity's latest change was picked.
  EXPECT_EQ(summary->superseded_change_id, first.id);
  EXPECT_EQ(summary->realm_name, "public");
  EXPECT_EQ(summary->paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(summary->forward_only);
  EXPECT_EQ(summary->note,
            "amend is forward-only; the superseded change remains in history and in any bundles "
            "already exported");
  const auto replacement = details(summary->replacement_change_id);
  EXPECT_EQ(replacement.plaintext.message, "better");
  EXPECT_EQ(ops_of(summary->replacement_change_id), (std::vector<std::string>{"+a.txt", "+b.txt"}));

  const auto all = reviews();
  // Asserted, not expected, because the next lines index element 0.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].envelope.id, summary->amendment_id);
  const auto* amendment = std::get_if<review_kind::Amendment>(&all[0].plaintext.kind);
  ASSERT_NE(amendment, nullptr);
  // Comparing the whole record covers the action, the old id, the new id and the reason in one
  // step.
  EXPECT_EQ(*amendment, (review_kind::Amendment{AmendmentAction::Amend, first.id,
                                                summary->replacement_change_id, "typo"}));

  // The same change again: refused, naming the replacement; the replacement itself may be amended
  // and keeps its message when none is given.
  auto again = amend_change(repo_, first.id, {}, std::nullopt, std::nullopt, false);
  // The old id has to be given explicitly to get this refusal: without a reference the amend would
  // pick the replacement, which is now the latest change, as the next call shows.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(code_and_message(again.error()),
            "conflict: change " + first.id + " was already superseded by " +
                summary->replacement_change_id + "; amend that change instead");
  // b.txt became one of the change's own paths through the first amend, so its absence now has to
  // be recorded and cannot just be skipped.
  std::filesystem::remove(file("b.txt"));
  auto next = amend_change(repo_, std::nullopt, {}, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(next.ok()) << error_text(next.error());
  EXPECT_EQ(next->superseded_change_id, summary->replacement_change_id);
  // The message is inherited from the change being amended, "better", and not from the first one
  // in the chain, "first".
  EXPECT_EQ(details(next->replacement_change_id).plaintext.message, "better");
  // The file deleted since is recorded as deleted.
  EXPECT_EQ(ops_of(next->replacement_change_id), (std::vector<std::string>{"+a.txt", "-b.txt"}));
}

// Runs the refusals one after another on the same repository, from having no change at all to a
// bad extra path, and then the forms that are accepted. The accepted amends come last because they
// write review records, which would spoil the check that the refusals wrote none.
TEST_F(Editing, AmendRefusals) {
  auto none = amend_change(repo_, std::nullopt, {}, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no changes by the local identity to amend; pass --change");

  write(".txqignore", "*.log\n");
  write("a.txt", "one\n");
  write("debug.log", "noise\n");
  // debug.log is left out here so that it can be offered later as an ignored extra path.
  record_tree({"a.txt", ".txqignore"});
  const std::vector<fs::path> ignored{file("debug.log")};
  auto refused = amend_change(repo_, std::nullopt, ignored, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(code_and_message(refused.error()),
            "policy: debug.log is ignored by .txqignore; use --force to amend it in anyway");

  ::symlink("a.txt", file("link").c_str());
  const std::vector<fs::path> link{file("link")};
  // `force` is true in this call: it lifts policy refusals, but a symlink is `unsupported` and
  // stays refused.
  auto linked = amend_change(repo_, std::nullopt, link, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(code_and_message(linked.error()),
            "unsupported: " + file("link").string() +
                " is a symlink; symlinks are not supported yet, amend the target file instead");

  std::filesystem::create_directories(file("dir"));
  const std::vector<fs::path> dir{file("dir")};
  auto directory = amend_change(repo_, std::nullopt, dir, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(error_code(directory.error()), ErrorCode::Unsupported);
  // Checks just part of the message, the code having been compared on its own above.
  EXPECT_NE(directory.error().message().find("is not a file"), std::string::npos);

  // Nothing above wrote a record.
  const std::string log = log_text();
  EXPECT_TRUE(reviews().empty());

  // With --force the ignored file goes in; a path of the change that is ignored now is recorded
  // again without --force.
  auto forced = amend_change(repo_, std::nullopt, ignored, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(forced.ok()) << error_text(forced.error());
  // The paths come back sorted by name and not in the order given: the extra debug.log happens to
  // sort last, while .txqignore precedes a.txt although it was recorded after it in the list.
  EXPECT_EQ(forced->paths, (std::vector<std::string>{".txqignore", "a.txt", "debug.log"}));
  // From here both a.txt and debug.log match an ignore pattern, yet both belong to the change
  // being amended. The ignore rule applies to extra paths, so the amend below passes without
  // `force`.
  write(".txqignore", "*.log\na.txt\n");
  auto own = amend_change(repo_, std::nullopt, {}, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(own.ok()) << error_text(own.error());
  EXPECT_EQ(own->paths, (std::vector<std::string>{".txqignore", "a.txt", "debug.log"}));
}

// An extra path tracked in a private realm is not moved into the public change's realm (where
// everyone could read it) unless forced.
TEST_F(Editing, AmendDoesNotWidenAPrivateFileIntoAPublicChange) {
  auto secret = create_realm_with_kind(repo_, "secret", RealmKind::Private);
  ASSERT_TRUE(secret.ok()) << error_text(secret.error());
  write("secret.txt", "token\n");
  // Recorded with an explicit realm, so that secret.txt is tracked in the private one; readme.txt
  // below goes to public and, being recorded last, is the change the amends pick.
  record_tree({"secret.txt"}, "secret");
  write("readme.txt", "hello\n");
  record_tree({"readme.txt"});
  // The new bytes differ from the recorded "token", so the refusal has to come from where the path
  // is tracked. A match on content is covered by the next test.
  write("secret.txt", "token 2\n");
  const std::vector<fs::path> extra{file("secret.txt")};
  auto refused = amend_change(repo_, std::nullopt, extra, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Policy);
  EXPECT_NE(refused.error().message().find("secret.txt is tracked in realm secret; recording it "
                                           "into public would widen who can read it"),
            std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(reviews().empty());

  // An untracked file, or one already public, joins the change freely; --force moves it.
  write("new.txt", "n\n");
  // new.txt is tracked nowhere, so no realm's readers are widened. This amend succeeds and becomes
  // the latest change, which makes it the one that the forced call below supersedes.
  const std::vector<fs::path> fresh{file("new.txt")};
  ASSERT_TRUE(amend_change(repo_, std::nullopt, fresh, std::nullopt, std::nullopt, false).ok());
  auto forced = amend_change(repo_, std::nullopt, extra, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(forced.ok()) << error_text(forced.error());
  EXPECT_EQ(forced->realm_name, "public");
}

// Nor are a private file's bytes carried into the public change under another name: a path of
// the change edited to them, or a new path holding them.
TEST_F(Editing, AmendDoesNotCarryPrivateBytesIntoAPublicChange) {
  auto secret = create_realm_with_kind(repo_, "secret", RealmKind::Private);
  ASSERT_TRUE(secret.ok()) << error_text(secret.error());
  write("secret.txt", "token\n");
  record_tree({"secret.txt"}, "secret");
  write("readme.txt", "hello\n");
  record_tree({"readme.txt"});
  // Both refusals end in the same words and differ in the file that carries the bytes, so the
  // common part is kept once.
  const std::string tail =
      ", which is tracked in realm secret; recording it into public would widen who can read it";
  // The same bytes as the recorded secret.txt under a path that is tracked nowhere: a check by
  // path alone would let it through.
  write("copy.txt", "token\n");
  const std::vector<fs::path> copy{file("copy.txt")};
  auto added = amend_change(repo_, std::nullopt, copy, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(error_code(added.error()), ErrorCode::Policy);
  EXPECT_NE(added.error().message().find("copy.txt has the content of secret.txt" + tail),
            std::string::npos)
      << added.error().message();
  std::filesystem::remove(file("copy.txt"));
  // readme.txt is already one of the change's paths and no extra path is passed. Unlike the ignore
  // rule, the content check covers the change's own paths too.
  write("readme.txt", "token\n");
  auto edited = amend_change(repo_, std::nullopt, {}, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(edited.ok());
  EXPECT_NE(edited.error().message().find("readme.txt has the content of secret.txt" + tail),
            std::string::npos)
      << edited.error().message();
  EXPECT_TRUE(reviews().empty());
  // Nothing in the tree changed since the refusal, so `force` alone makes the difference.
  auto forced = amend_change(repo_, std::nullopt, {}, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(forced.ok()) << error_text(forced.error());
}

// ---- unrecord -----------------------------------------------------------------------------------

TEST_F(Editing, UnrecordRecordsTheInverseAndLeavesTheTreeAlone) {
  // kept.txt is in the base but not in the change to be undone; it must not appear among the
  // operations of the inverse checked below.
  write("kept.txt", "v1\n");
  // The third argument marks the file executable. The inverse must bring back this mode along with
  // the bytes.
  write("edited.txt", "before\n", true);
  record_tree({"kept.txt", "edited.txt"});
  write("edited.txt", "after\n");
  write("created.txt", "fresh\n");
  const ChangeEnvelope change = record_tree({"edited.txt", "created.txt"});

  // A prefix of the id is enough as a reference; twelve characters are used here, while the
  // default message of the inverse quotes sixteen.
  auto summary = unrecord_change(repo_, change.id.substr(0, 12), std::string("mistake"), false);
  ASSERT_TRUE(summary.ok()) << error_text(summary.error());
  EXPECT_EQ(summary->restored_paths, std::vector<std::string>{"edited.txt"});
  EXPECT_EQ(summary->deleted_paths, std::vector<std::string>{"created.txt"});
  EXPECT_EQ(summary->note,
            "unrecord is forward-only; the original recorded content remains in history and in "
            "any bundles already exported");
  const auto inverse = details(summary->replacement_change_id);
  EXPECT_EQ(inverse.plaintext.message, "Unrecord " + change.id.substr(0, 16));
  const auto puts = puts_of(inverse.plaintext.ops);
  ASSERT_TRUE(puts.contains("edited.txt"));
  EXPECT_TRUE(puts.at("edited.txt").executable);
  // The earlier bytes are read at the inverse change, since the file on disk still holds "after".
  auto bytes = file_bytes_at_change(repo_, summary->replacement_change_id, file("edited.txt"));
  ASSERT_TRUE(bytes.ok()) << error_text(bytes.error());
  EXPECT_EQ(std::string(bytes->bytes->begin(), bytes->bytes->end()), "before\n");
  // created.txt did not exist before the change, so its inverse is a delete; edited.txt did, so it
  // gets a put with its earlier content. The operations are in path order.
  EXPECT_EQ(ops_of(summary->replacement_change_id),
            (std::vector<std::string>{"-created.txt", "+edited.txt"}));
  // The working tree is untouched.
  EXPECT_EQ(cat("edited.txt"), "after\n");
  EXPECT_EQ(cat("created.txt"), "fresh\n");

  // The first unrecord left an amendment record for this change, so a second one is refused even
  // though the working tree still shows the edits.
  auto again = unrecord_change(repo_, change.id, std::nullopt, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(error_code(again.error()), ErrorCode::Conflict);
}

TEST_F(Editing, UnrecordOverLaterChanges) {
  write("a.txt", "1\n");
  write("b.txt", "1\n");
  record_tree({"a.txt", "b.txt"});
  write("a.txt", "2\n");
  write("b.txt", "2\n");
  const ChangeEnvelope change = record_tree({"a.txt", "b.txt"});
  // Only b.txt is touched again, so the refusal must name it and leave a.txt out.
  write("b.txt", "3\n");
  record_tree({"b.txt"});
  const std::string log = log_text();

  auto refused = unrecord_change(repo_, change.id, std::nullopt, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(code_and_message(refused.error()),
            "conflict: later changes in realm public touched b.txt; use --force to unrecord over "
            "them");
  EXPECT_EQ(log_text(), log);

  auto forced = unrecord_change(repo_, change.id, std::nullopt, true);
  ASSERT_TRUE(forced.ok()) << error_text(forced.error());
  // Forced, b.txt goes from 3 back to 1, its state before the unrecorded change, and not to 2,
  // which that change itself wrote. The later edit is overridden in the new state but remains in
  // history.
  EXPECT_EQ(forced->restored_paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  auto b = file_bytes_at_change(repo_, forced->replacement_change_id, file("b.txt"));
  ASSERT_TRUE(b.ok()) << error_text(b.error());
  EXPECT_EQ(std::string(b->bytes->begin(), b->bytes->end()), "1\n");
}

TEST_F(Editing, UnrecordSkipsPathsALaterChangeReverted) {
  write("a.txt", "1\n");
  write("b.txt", "1\n");
  const ChangeEnvelope base = record_tree({"a.txt", "b.txt"});
  write("a.txt", "2\n");
  const ChangeEnvelope edit = record_tree({"a.txt"});
  // Back to the earlier content record: the same id, so the path has no remaining effect.
  const auto base_put = puts_of(details(base.id).plaintext.ops).at("a.txt");
  {
    // The lock is needed to call `record_pending_ops` directly; the block ends its life before
    // `unrecord_change` is called.
    auto lock = take_lock(repo_);
    // Writes the earlier bytes as an operation, without reading the tree, where a.txt still holds
    // "2".
    auto reverted = record_pending_ops(repo_, lock, std::vector<PendingOp>{put("a.txt", "1\n")},
                                       public_, "revert");
    ASSERT_TRUE(reverted.ok()) << error_text(reverted.error());
    // Checks the premise of the test: the revert has to produce the same content id as the base,
    // as that is how the path counts as already restored.
    ASSERT_EQ(puts_of(details(reverted->id).plaintext.ops).at("a.txt").content_id,
              base_put.content_id);
  }
  // `force` is on, so the refusal cannot be the one about later changes. With its single path
  // skipped the inverse would be empty, and that is a `usage` error which `force` does not lift.
  auto none = unrecord_change(repo_, edit.id, std::nullopt, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "change " + edit.id +
                                        " has no remaining effect in realm public; nothing to "
                                        "unrecord (its paths are already as they were before it; "
                                        "txq log --verbose shows what changed them)");
  EXPECT_EQ(tessal_core::errors::error_code(none.error()), ErrorCode::Usage);
}

// ---- merge --------------------------------------------------------------------------------------

// A realm with two heads on one base, the working tree holding the first head's files, as a clone
// finds itself after fetching another clone's work.
class Merging : public Editing {
 protected:
  // Records a base and two changes on it, then writes the base files and applies `mine` to the
  // disk. With `mine` putting "mine" in shared.txt, the tree holds that file as "mine" and
  // other.txt and deep/old.txt as in the base. Nothing of `theirs` is written, so a merge has to
  // bring it in.
  void diverge(std::vector<PendingOp> mine, std::vector<PendingOp> theirs) {
    base_ = record(
        {put("shared.txt", "base\n"), put("other.txt", "base\n"), put("deep/old.txt", "old\n")});
    // Naming the base as parent for both changes is what makes two heads; recording the second on
    // top of the first would leave one.
    mine_ = record_on({base_.id}, mine, "mine");
    theirs_ = record_on({base_.id}, theirs, "theirs");
    write("shared.txt", "base\n");
    write("other.txt", "base\n");
    write("deep/old.txt", "old\n");
    for (const PendingOp& op : mine) {
      if (const auto* f = std::get_if<PendingFile>(&op)) {
        write(f->path, std::string(f->bytes.begin(), f->bytes.end()), f->executable);
      } else {
        std::filesystem::remove(file(std::get<PendingDelete>(op).path));
      }
    }
  }

  // Analyses the realm afresh on each call, so it gives the current heads both before and after a
  // merge.
  std::vector<std::string> heads() {
    auto analysis = merge_analysis(repo_, public_.id);
    EXPECT_TRUE(analysis.ok()) << error_text(analysis.error());
    return analysis.ok() ? analysis->heads : std::vector<std::string>{};
  }

  ChangeEnvelope base_, mine_, theirs_;
};

TEST_F(Merging, ASingleHeadHasNothingToMerge) {
  write("a.txt", "a\n");
  record_tree({"a.txt"});
  auto preview = merge_preview(repo_, "public");
  ASSERT_TRUE(preview.ok()) << error_text(preview.error());
  EXPECT_FALSE(preview->diverged);
  const std::string log = log_text();
  // Having nothing to merge is a successful result with `merged` false and a note, not an error.
  auto summary = merge_realm(repo_, "public", false, std::nullopt);
  ASSERT_TRUE(summary.ok()) << error_text(summary.error());
  EXPECT_FALSE(summary->merged);
  EXPECT_EQ(summary->note, "realm public has a single head; nothing to merge");
  EXPECT_EQ(log_text(), log);
}

TEST_F(Merging, ACleanMergeJoinsTheHeadsAndBringsTheTreeAlong) {
  // The two sides touch different paths, so there is no conflict. The deletion and the executable
  // file check that more than plain edits are carried over.
  diverge({put("shared.txt", "mine\n")},
          {put("other.txt", "theirs\n"), put("new.txt", "n\n", true), remove("deep/old.txt")});
  // The preview gets the realm's id and the merge below its name, so both ways of naming it are
  // exercised.
  auto preview = merge_preview(repo_, public_.id);
  ASSERT_TRUE(preview.ok()) << error_text(preview.error());
  EXPECT_TRUE(preview->diverged);
  EXPECT_EQ(preview->base_change_id, base_.id);
  // Counts the paths of both sides: shared.txt from the first head and other.txt, new.txt and
  // deep/old.txt from the second. They are sorted, which puts the deletion at index 0.
  ASSERT_EQ(preview->clean_paths.size(), 4u);
  EXPECT_EQ(preview->clean_paths[0].path, "deep/old.txt");
  EXPECT_EQ(preview->clean_paths[0].action, "delete");
  EXPECT_EQ(preview->clean_paths[0].from_heads, std::vector<std::string>{theirs_.id});
  EXPECT_TRUE(preview->conflicts.empty());

  auto summary = merge_realm(repo_, "public", false, std::nullopt);
  ASSERT_TRUE(summary.ok()) << error_text(summary.error());
  EXPECT_TRUE(summary->merged);
  ASSERT_TRUE(summary->merged_change_id);
  const auto merged = details(*summary->merged_change_id);
  EXPECT_EQ(merged.plaintext.message, "Merge 2 heads in realm public");
  ASSERT_TRUE(merged.plaintext.parents);
  // Compared as sets, so the test does not depend on the order of the parents.
  EXPECT_EQ(
      std::set<std::string>(merged.plaintext.parents->begin(), merged.plaintext.parents->end()),
      (std::set<std::string>{mine_.id, theirs_.id}));
  EXPECT_EQ(summary->note, "merged 2 heads in realm public as " + *summary->merged_change_id);
  // The merge change has both heads as parents, so neither is a head any longer.
  EXPECT_EQ(heads(), std::vector<std::string>{*summary->merged_change_id});
  // The other head's files are in the tree, with their mode; the status is clean.
  EXPECT_EQ(cat("shared.txt"), "mine\n");
  EXPECT_EQ(cat("other.txt"), "theirs\n");
  EXPECT_EQ(cat("new.txt"), "n\n");
  EXPECT_TRUE(is_executable(file("new.txt")));
  EXPECT_FALSE(std::filesystem::exists(file("deep")));  // emptied by the deletion
  // Passes on an empty status too; an entry for .txqignore is the one exception allowed.
  for (const auto& entry : status().entries) EXPECT_EQ(entry.path, ".txqignore");
}

TEST_F(Merging, AStopRecordsConflictsOnceAndAResolutionTakesTheTree) {
  // shared.txt is changed on both sides and conflicts, while other.txt merges cleanly. Having both
  // shows that a stop holds back the clean path as well.
  diverge({put("shared.txt", "mine\n")}, {put("shared.txt", "theirs\n"), put("other.txt", "t\n")});
  auto stop = merge_realm(repo_, "public", false, std::string("joined"));
  ASSERT_TRUE(stop.ok()) << error_text(stop.error());
  EXPECT_FALSE(stop->merged);
  ASSERT_EQ(stop->conflicts.size(), 1u);
  ASSERT_EQ(stop->conflicts_recorded.size(), 1u);
  EXPECT_EQ(stop->conflicts[0].conflict_id, stop->conflicts_recorded[0]);
  EXPECT_EQ(stop->note,
            "merge stopped on 1 conflicted path(s); the other sides are beside them as "
            "shared.txt.theirs; edit the working tree to the desired result and run txq merge "
            "public --resolve (your message is kept for it)");
  // The tree is left alone but for the other side of the conflicted file, written beside it.
  EXPECT_EQ(cat("other.txt"), "base\n");
  EXPECT_EQ(cat("shared.txt"), "mine\n");
  EXPECT_EQ(cat("shared.txt.theirs"), "theirs\n");

  const std::string log = log_text();
  // Same heads, same conflict: the record from the first stop is found again and its id returned,
  // so the log must not grow.
  auto again = merge_realm(repo_, "public", false, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->conflicts_recorded.empty());
  EXPECT_EQ(again->conflicts[0].conflict_id, stop->conflicts_recorded[0]);
  EXPECT_EQ(log_text(), log);
  auto preview = merge_preview(repo_, "public");
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->conflicts[0].conflict_id, stop->conflicts_recorded[0]);

  auto open = conflicts_report(repo_, std::nullopt, std::string("open"));
  ASSERT_TRUE(open.ok()) << error_text(open.error());
  ASSERT_EQ(open->conflicts.size(), 1u);
  EXPECT_EQ(open->conflicts[0].path, "shared.txt");
  EXPECT_EQ(open->conflicts[0].status, "open");
  EXPECT_EQ(open->conflicts[0].heads.size(), 2u);
  EXPECT_EQ(open->conflicts[0].base_change_id, base_.id);

  // Differs from both sides, so finding it afterwards proves that the resolution took the tree and
  // did not choose a head.
  write("shared.txt", "both\n");
  // The resolution takes the message given to the merge that stopped, and removes the other side.
  auto resolved = merge_realm(repo_, "public", true, std::nullopt);
  ASSERT_TRUE(resolved.ok()) << error_text(resolved.error());
  EXPECT_TRUE(resolved->merged);
  EXPECT_TRUE(resolved->conflicts_recorded.empty());
  ASSERT_EQ(resolved->resolutions_recorded.size(), 1u);
  // No message was passed to this call; "joined" comes from the first stop and outlived the second
  // one, which had no message either.
  EXPECT_EQ(details(*resolved->merged_change_id).plaintext.message, "joined");
  // The merge states every path it decided, the clean one too, so that it holds in every clone.
  EXPECT_EQ(ops_of(*resolved->merged_change_id),
            (std::vector<std::string>{"+other.txt", "+shared.txt"}));
  EXPECT_EQ(cat("shared.txt"), "both\n");
  EXPECT_FALSE(std::filesystem::exists(file("shared.txt.theirs")));
  EXPECT_EQ(cat("other.txt"), "t\n");
  EXPECT_EQ(heads().size(), 1u);

  auto done = conflicts_report(repo_, std::string("public"), std::string("resolved"));
  ASSERT_TRUE(done.ok()) << error_text(done.error());
  ASSERT_EQ(done->conflicts.size(), 1u);
  EXPECT_EQ(done->conflicts[0].resolution_id, resolved->resolutions_recorded[0]);
  // Ties the report to the merge: the resolved conflict points to the change that settled it.
  EXPECT_EQ(done->conflicts[0].resolved_change_id, resolved->merged_change_id);
  auto still_open = conflicts_report(repo_, std::nullopt, std::string("open"));
  ASSERT_TRUE(still_open.ok());
  EXPECT_TRUE(still_open->conflicts.empty());

  // The status is matched with its exact case, and an unknown one is an error rather than an empty
  // report.
  auto bad = conflicts_report(repo_, std::nullopt, std::string("Open"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(code_and_message(bad.error()),
            "usage: unknown conflict status Open; expected open or resolved");
}

// A resolution never takes a conflict the user was not shown: without a stop before it, --resolve
// stops first, and takes the tree (a deletion here) only when run again.
TEST_F(Merging, AResolveWithoutAStopStopsFirstThenTakesADeletion) {
  // An edit against a deletion also conflicts, though one side has no content to write beside the
  // file; the note has to say so in words.
  diverge({put("shared.txt", "mine\n")}, {remove("shared.txt")});
  auto first = merge_realm(repo_, "public", true, std::nullopt);
  ASSERT_TRUE(first.ok()) << error_text(first.error());
  EXPECT_FALSE(first->merged);
  ASSERT_EQ(first->conflicts_recorded.size(), 1u);
  EXPECT_TRUE(first->resolutions_recorded.empty());
  EXPECT_NE(first->note.find("a side deleted shared.txt"), std::string::npos) << first->note;
  // The missing file is the resolution: the second run reads its absence as a delete operation.
  std::filesystem::remove(file("shared.txt"));
  auto resolved = merge_realm(repo_, "public", true, std::nullopt);
  ASSERT_TRUE(resolved.ok()) << error_text(resolved.error());
  EXPECT_TRUE(resolved->conflicts_recorded.empty());
  ASSERT_EQ(resolved->resolutions_recorded.size(), 1u);
  EXPECT_EQ(ops_of(*resolved->merged_change_id), std::vector<std::string>{"-shared.txt"});
  const auto all = reviews();
  // One conflict from the first run and one resolution from the second; the stop made by the first
  // `resolve` call wrote no resolution.
  ASSERT_EQ(all.size(), 2u);
  const auto* resolution = std::get_if<review_kind::Resolution>(&all[1].plaintext.kind);
  ASSERT_NE(resolution, nullptr);
  EXPECT_EQ(resolution->conflict_id, first->conflicts_recorded[0]);
  EXPECT_EQ(resolution->resolved_change_id, *resolved->merged_change_id);
  EXPECT_EQ(resolution->strategy, "worktree");
}

// Refusals that must come before anything is written: the log and the tree stay as they were.
struct RefusalCase {
  // Becomes the suffix of the test's name, so gtest limits it to letters, digits and underscores,
  // and it must be unique within the suite.
  std::string name;
  std::vector<PendingOp> theirs;
  // Runs after the heads are recorded and the tree is laid out, to put the obstacle in place; it
  // does nothing where the stored path alone causes the refusal.
  std::function<void(const fs::path& root)> arrange;
  std::string error;
};

class MergeRefusal : public Merging, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MergeRefusal, WritesNothing) {
  const RefusalCase& c = GetParam();
  // No case has the other head touching shared.txt, so the merge cannot stop on a conflict first
  // and what it meets is the obstacle.
  diverge({put("shared.txt", "mine\n")}, c.theirs);
  // Must follow `diverge`, which writes other.txt itself and would undo or write through what a
  // case has arranged.
  c.arrange(repo_.root());
  const std::string log = log_text();
  auto merged = merge_realm(repo_, "public", false, std::nullopt);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(code_and_message(merged.error()), c.error);
  EXPECT_EQ(log_text(), log);
  EXPECT_EQ(cat("shared.txt"), "mine\n");
  // Matters for the case with the linked directory, where a write through the link would land
  // here; it holds trivially for the others.
  EXPECT_FALSE(std::filesystem::exists(repo_.root() / "../outside/x.txt"));
}

// The first three cases spoil the tree and the last two the stored path. Those two spell the
// reserved names in unusual case, so an exact comparison of names would miss them.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRefusal,
    ::testing::Values(
        RefusalCase{"local_edit",
                    {put("other.txt", "theirs\n")},
                    [](const fs::path& root) {
                      // Neither the base content nor the other head's, so the merge would lose
                      // this text by writing its own.
                      std::ofstream(root / "other.txt", std::ios::trunc) << "third\n";
                    },
                    "conflict: other.txt has unrecorded local modifications; record or restore "
                    "it before merging"},
        RefusalCase{"symlinked_directory",
                    {put("dir/x.txt", "theirs\n")},
                    [](const fs::path& root) {
                      // The link's target is relative to the directory holding the link, here the
                      // root, so it leads to the directory created on this line.
                      std::filesystem::create_directories(root / "../outside");
                      ::symlink("../outside", (root / "dir").c_str());
                    },
                    "conflict: dir/x.txt lies below the symbolic link dir in the working tree; "
                    "merge never writes or removes through links \u2014 replace it with a "
                    "directory and run the merge again"},
        RefusalCase{"link_in_place",
                    {put("other.txt", "theirs\n")},
                    [](const fs::path& root) {
                      // `symlink` fails when the name exists, so the regular file left by
                      // `diverge` has to go first.
                      std::filesystem::remove(root / "other.txt");
                      ::symlink("/etc/hostname", (root / "other.txt").c_str());
                    },
                    "conflict: other.txt is a symbolic link in the working tree; merge never "
                    "writes or removes through links \u2014 remove it and run the merge again"},
        RefusalCase{"git_directory_in_another_case",
                    {put(".GIT/hooks/pre-commit", "#!/bin/sh\n")},
                    [](const fs::path&) {},
                    "conflict: unsafe stored path .GIT/hooks/pre-commit"},
        RefusalCase{"view_marker",
                    {put(".Txq-View.json", "{}\n")},
                    [](const fs::path&) {},
                    "conflict: unsafe stored path .Txq-View.json"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A directory flipped between a real directory and a link to the outside while merges bring the
// other head's files into it: 60 merges of 4 files each. A merge may refuse, stop half-way through
// the tree or succeed, but its checks come long before its writes, and no write may pass through
// a link put there in between: nothing lands outside.
TEST_F(Merging, ALinkSwappedInDuringAMergeNeverLetsAWriteOut) {
  write("dir/keep", "k\n");
  // Recorded to match the file just written. `head` then carries the history from one trial to the
  // next.
  std::string head = record({put("dir/keep", "k\n")}).id;
  LinkFlipper flipper(file("dir"), dir_ / "outside");
  std::size_t failed = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const std::string n = std::to_string(trial);
    // The first head's file lies outside `dir`, so the writes into the flipping directory come
    // from the other head.
    record_on({head}, {put("mine" + n + ".txt", "m\n")}, "mine");
    // Keeps the tree in step with the first head; without the file it would look like a local
    // deletion.
    write("mine" + n + ".txt", "m\n");
    std::vector<PendingOp> theirs;
    for (int k = 0; k < 4; ++k) {
      // Trial and index make each path new, as in dir/theirs7-2.txt, so every merge has files
      // still to create.
      theirs.push_back(put("dir/theirs" + n + "-" + std::to_string(k) + ".txt", "t\n"));
    }
    record_on({head}, theirs, "theirs");
    // Flipping is limited to the merge itself; it stops before the heads are read and before any
    // second attempt.
    flipper.start();
    auto merged = merge_realm(repo_, "public", false, std::nullopt);
    flipper.stop();
    if (!merged.ok()) {
      ++failed;
      // Refused before the merge change: merge again with the tree at rest.
      if (heads().size() > 1) {
        auto again = merge_realm(repo_, "public", false, std::nullopt);
        ASSERT_TRUE(again.ok()) << error_text(again.error());
      }
    }
    const std::vector<std::string> now = heads();
    // A merge that failed after recording its change already leaves one head and needs no second
    // run, so this must hold on either path.
    ASSERT_EQ(now.size(), 1u);
    head = now[0];
  }
  // Without a single flip the next check would pass without testing anything.
  EXPECT_GT(flipper.flips(), 0u);
  EXPECT_EQ(flipper.outside_entries(), 0u);
  // Failures are permitted here, so their number goes into the test report instead of being
  // asserted.
  RecordProperty("failed_merges", static_cast<int>(failed));
}

}  // namespace
}  // namespace txq::repo::testing
