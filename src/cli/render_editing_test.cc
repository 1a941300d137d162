/*
 * Pins the exact text of the conflict list: the empty report, an open record and a resolved one,
 * rendered together so that their order is checked too.
 */
#include "cli/render_editing.h"

#include <gtest/gtest.h>

namespace txq::cli {
namespace {

using tessal_core::model::ConflictRecordView;
using tessal_core::model::ConflictSideState;

TEST(RenderConflictRecords, EmptyOpenAndResolved) {
  tessal_core::model::ConflictsReport report;
  EXPECT_EQ(render_conflict_records(report), "no conflict records in your reach\n");

  ConflictRecordView open;
  open.id = "c1";
  open.realm_name = "public";
  open.path = "a.txt";
  open.status = "open";
  // One side of each form: a plain put, a deletion without hashes and an executable put.
  open.sides = {ConflictSideState{"h1", "k1", "b1", false}, ConflictSideState{"h2", {}, {}, false},
                ConflictSideState{"h3", "k3", "b3", true}};
  ConflictRecordView resolved = open;
  resolved.id = "c2";
  resolved.status = "resolved";
  // The record was copied from the open one, so this keeps only side h1; the open record still has
  // three.
  resolved.sides.resize(1);
  resolved.resolution_id = "r1";
  report.conflicts = {open, resolved};
  // A put side that is not executable ends right after its hash.
  EXPECT_EQ(render_conflict_records(report),
            "open\tpublic\ta.txt\tc1\n"
            "  side\th1\tput\tb1\n"
            "  side\th2\tdelete\n"
            "  side\th3\tput\tb3\texecutable\n"
            "resolved\tpublic\ta.txt\tc2\n"
            "  side\th1\tput\tb1\n"
            "  resolved_by\tr1\n");
}

}  // namespace
}  // namespace txq::cli
