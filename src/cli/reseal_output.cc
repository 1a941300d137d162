/*
 * Turns the outcome of resealing, one entry per realm, into lines for the user. A realm can add a
 * resealed block, which covers both records given new ids and those replaced by their authors'
 * copies, and then a held-back block with a way out for each author. A realm with all three lists
 * empty adds nothing, so the result can be an empty string.
 */
#include "cli/reseal_output.h"

#include <set>
#include <string>
#include <vector>

namespace txq::cli {

namespace {

// What a held-back record needs, said once per author: the author's own push, then a fetch
// here, after which the next push sends what was tied to it.
std::string held_back_lines(const repo::ResealOutcome& realm) {
  std::string out = "held back\t" + realm.name + "\t" + std::to_string(realm.held_back.size()) +
                    " record(s) stay in this clone, not pushed\n";
  // A set gives an author with several held-back records a single way-out line, and puts those
  // lines in sorted order rather than record order.
  std::set<std::string> authors;
  for (const auto& record : realm.held_back) {
    out += "\t" + record.record_type + "\t" + record.id + "\t" + record.reason + "\n";
    authors.insert(record.author);
  }
  for (const std::string& author : authors) {
    out += "\tway out: " + author +
           " pushes these records from their own clone once it holds key generation " +
           std::to_string(realm.generation) +
           " (that push seals them again); then txq fetch here brings their copies in their "
           "place, and txq push sends what this clone tied to them\n";
  }
  return out;
}

}  // namespace

std::string render_resealed(const std::vector<repo::ResealOutcome>& realms) {
  std::string out;
  for (const auto& realm : realms) {
    // Adopted copies alone are enough to open the block; its header then says 0 records, because
    // that count covers only the resealed ones.
    if (!realm.records.empty() || !realm.adopted.empty()) {
      out += "resealed\t" + realm.name + "\t" + std::to_string(realm.records.size()) +
             " record(s) under key generation " + std::to_string(realm.generation) +
             "\toriginals kept in .txq/" + realm.withheld + "\n";
      for (const auto& record : realm.records) {
        out += "\t" + record.record_type + "\t" + record.old_id + " -> " + record.new_id + "\n";
      }
      for (const auto& copy : realm.adopted) {
        out += "\t" + copy.record_type + "\t" + copy.old_id + " -> " + copy.copy_id +
               "\tits author's copy\n";
      }
    }
    if (!realm.held_back.empty()) out += held_back_lines(realm);
  }
  return out;
}

}  // namespace txq::cli
