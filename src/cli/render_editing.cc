/*
 * Renders conflict records as one tabbed line each, with their sides indented beneath.
 */
#include "cli/render_editing.h"

namespace txq::cli {

std::string render_conflict_records(const tessal_core::model::ConflictsReport& report) {
  if (report.conflicts.empty()) return "no conflict records in your reach\n";
  std::string out;
  for (const tessal_core::model::ConflictRecordView& c : report.conflicts) {
    out += c.status + "\t" + c.realm_name + "\t" + c.path + "\t" + c.id + "\n";
    for (const tessal_core::model::ConflictSideState& side : c.sides) {
      // A side without a plaintext hash is a deletion. This test guards the dereference below, and
      // a deletion prints no executable mark even if the flag is set.
      if (!side.plaintext_blake3) {
        out += "  side\t" + side.change_id + "\tdelete\n";
      } else {
        out += "  side\t" + side.change_id + "\tput\t" + *side.plaintext_blake3 +
               (side.executable ? "\texecutable" : "") + "\n";
      }
    }
    if (c.resolution_id) out += "  resolved_by\t" + *c.resolution_id + "\n";
  }
  return out;
}

}  // namespace txq::cli
