/*
 * Turns compaction and bundle results into text for a terminal. Each function builds one string
 * that ends in a newline and returns it; nothing is printed here, so the caller decides where the
 * text goes. Compaction, import and inspect write a key, a tab and the values, while the export
 * result is a single plain sentence.
 */
#include "cli/render_bundle.h"

#include <variant>

namespace txq::cli {

namespace {
std::string num(std::uint64_t n) { return std::to_string(n); }
}  // namespace

std::string render_compaction(const tessal_core::model::CompactionSummary& summary) {
  std::string out = "compacted\t" + num(summary.realms_compacted) + " realm(s), " +
                    num(summary.realms_skipped) + " skipped\n";
  out += "reclaimed\t" + num(summary.records_removed) + " content record(s), " +
         num(summary.bytes_reclaimed) + " byte(s)\n";
  for (const std::string& id : summary.removed_ids) out += "removed\t" + id + "\n";
  return out;
}

std::string render_bundle_export(std::string_view view, std::string_view target,
                                 const repo::BundleExportCounts& counts) {
  return "exported " + std::string(view) + " into " + std::string(target) + " (" +
         num(counts.realms) + " realm(s), " + num(counts.records) + " record(s), " +
         num(counts.recipients) + " recipient(s))\n";
}

std::string render_bundle_import(const repo::BundleImportCounts& counts) {
  std::string out = "imported\t" + num(counts.realms) + " realm(s), " + num(counts.views) +
                    " view(s), " + num(counts.replaced_views) + " replaced view(s), " +
                    num(counts.records) + " record(s)";
  // The two counts below are left out when they are zero, so a plain import ends right after its
  // record count. That is why the newline is added only once both have had their turn.
  if (counts.names_refreshed != 0) {
    out += ", " + num(counts.names_refreshed) + " realm name(s) refreshed";
  }
  if (counts.key_generations != 0) out += ", " + num(counts.key_generations) + " key generation(s)";
  out += "\n";
  return out;
}

std::string render_bundle_inspect(const tessal_core::model::BundleManifest& manifest) {
  std::string out = "bundle\t" + manifest.bundle_id + "\n";
  out += "source\t" + manifest.source_repo + "\n";
  out += "view\t" + manifest.exported_view + "\n";
  out += "realms\t" + num(manifest.realms.size()) + "\n";
  out += "records\t" + num(manifest.records.size()) + "\n";
  // get_if yields null for every alternative but AgeSsh, so the else branch would also print a
  // newly added key mode as plaintext; a new mode needs its own branch here.
  if (const auto* age =
          std::get_if<tessal_core::model::BundleKeyMode::AgeSsh>(&manifest.key_mode)) {
    out += "key_mode\tage-ssh\n";
    out += "recipients\t" + num(age->recipients.size()) + "\n";
  } else {
    out += "key_mode\tplaintext\n";
  }
  return out;
}

}  // namespace txq::cli
