/*
 * Turns the results of the keychain commands into tabbed lines, each opening with a word that says
 * what the line is about. Every function is a pure mapping from one summary to one string, and the
 * caller prints it. Simple pairs go through line; rows with more columns are joined by hand, so
 * their tabs and newline must be kept by whoever edits them. Long explanations stand in the last
 * column or in a note line.
 */
#include "cli/render_keychain.h"

#include <map>

#include "cli/render_lines.h"
#include "core/json/json.h"

namespace txq::cli {

std::string render_keychain_status(const KeychainStatusJson& status) {
  std::string out;
  line(out, "state", status.state);
  // The realm count is optional; without one the line stays and says "unknown".
  line(out, "realms", status.realms ? std::to_string(*status.realms) : "unknown");
  // Any state other than exactly "encrypted" drops both lines below.
  if (status.state == "encrypted") {
    line(out, "recipients", std::to_string(status.recipients));
    line(out, "unlockable", flag(status.unlockable));
  }
  return out;
}

// Two strings grow side by side: out holds the tables, unverified holds the warnings about entries
// in them. The warnings are joined on at the end, so they follow all the tables instead of
// breaking them up.
std::string render_keychain_recipients(const tessal_core::model::KeychainRecipientsReport& report) {
  std::string out;
  line(out, "state", report.encrypted ? "encrypted" : "plaintext");
  line(out, "recipients", std::to_string(report.recipients.size()));
  // Each device that someone's unlock enrolled, with the recipient it was enrolled through.
  std::map<std::string, std::string> through;
  for (const auto& r : report.recipients) {
    out += r.id + "\t" + r.kind + "\t" + std::string(r.custody.text()) + "\t" +
           std::to_string(r.added_at) + "\t" + r.public_key + "\n";
    // emplace keeps the first entry for an id, so a device met here and again in several grants
    // still gets one line. For example, device d enrolled through p and holding two grants gives a
    // single "through d p".
    if (r.enrolled_through) through.emplace(r.id, *r.enrolled_through);
  }
  // A keychain that is not encrypted ends with its recipient rows; everything below describes an
  // encrypted one.
  if (!report.encrypted) return out;
  std::string unverified;
  for (const std::string& id : report.unverified_recipients) {
    unverified += "unverified\trecipient\t" + id +
                  "\tno person of the keychain envelope signed it into the list; nothing is "
                  "encrypted to it again (txq keychain lock --recipient KEY.pub, naming each "
                  "recipient that stays, writes the list anew)\n";
  }
  line(out, "grants", std::to_string(report.grants.size()));
  for (const auto& g : report.grants) {
    const auto& r = g.recipient;
    out += "grant\t" + g.realm_id + "\t" + r.id + "\t" + r.kind + "\t" +
           std::string(r.custody.text()) + "\t" + std::to_string(g.granted_at) + "\t" +
           r.public_key + "\n";
    // Grants can name devices that the recipient list does not, so they feed the same map.
    if (r.enrolled_through) through.emplace(r.id, *r.enrolled_through);
  }
  // This has to wait until both loops above have filled the map. std::map iterates in key order,
  // so the lines come out sorted by device id.
  for (const auto& [device, by] : through) out += "through\t" + device + "\t" + by + "\n";
  for (const auto& g : report.grants) {
    if (!g.unverified) continue;
    unverified += "unverified\tgrant\t" + g.realm_id + "\t" + g.recipient.id +
                  "\tno member entitled to grant it signed it; a rotation never wraps the new "
                  "key for it (txq keychain grant it again if it is yours to give)\n";
  }
  // One of two exits that must both append the warnings; returning out alone would lose them.
  // Without revocations even the count line is left out.
  if (report.revocations.empty()) return out + unverified;
  line(out, "revocations", std::to_string(report.revocations.size()));
  for (const auto& v : report.revocations) {
    // A missing reason is written as "-", which keeps the last column from being empty.
    out += "revoked\t" + v.realm_id + "\t" + v.recipient.id + "\t" + v.recipient.kind + "\t" +
           std::to_string(v.revoked_at) + "\t" + v.reason.value_or("-") + "\n";
    if (v.unverified) {
      unverified += "unverified\trevocation\t" + v.realm_id + "\t" + v.recipient.id +
                    "\tno member entitled to revoke it signed it; the key stays out until "
                    "granted again\n";
    }
  }
  return out + unverified;
}

std::string render_keychain_lock(const repo::KeychainLockSummary& summary) {
  std::string out = "locked keychain\t" + std::to_string(summary.realms) + " realm(s)\t" +
                    std::to_string(summary.recipients) + " recipient(s)\n";
  // Printed only when this clone can open the keychain by its device identity, since the text
  // promises just that.
  if (summary.device_included) {
    out +=
        "device\tthis clone's device identity is a recipient; unlocking here needs no SSH key "
        "(txq device status)\n";
  }
  return out;
}

std::string render_keychain_unlock(const tessal_core::model::KeychainUnlockSummary& summary) {
  return "unlocked keychain\t" + std::to_string(summary.realms) + " realm(s)\t" +
         std::to_string(summary.recipients_removed) + " recipient wrapper(s) removed\n" +
         "note: " + summary.note + "\n";
}

// Lists what was granted in the order realms, recipients, ties, exports. The ties get a loop of
// their own so that all recipient rows stay together.
std::string render_keychain_grant(const tessal_core::model::KeychainGrantSummary& summary) {
  std::string out = "granted\t" + std::to_string(summary.grants_added) + " grant(s)\t" +
                    std::to_string(summary.realms.size()) + " realm(s)\t" +
                    std::to_string(summary.recipients.size()) + " recipient(s)\n";
  for (const std::string& realm : summary.realms) line(out, "realm", realm);
  for (const auto& r : summary.recipients) out += "recipient\t" + r.id + "\t" + r.public_key + "\n";
  for (const auto& r : summary.recipients) {
    // Only a recipient that is not an SSH key and was enrolled through someone gets a tie line.
    // The check also guards the dereferences of enrolled_through below.
    if (r.kind == "ssh" || !r.enrolled_through) continue;
    out += "tied\t" + r.id + "\t" + *r.enrolled_through + "\trevoking " + *r.enrolled_through +
           " revokes this device with them; a member's own device is granted with their key "
           "(--recipient THEIR_KEY.pub beside --device-pubkey)\n";
  }
  for (const auto& e : summary.exports) {
    // The paste line: exactly these keys, in this order, compact.
    out += tessal_core::json::to_compact(e).value_or(std::string()) + "\n";
  }
  return out;
}

std::string render_keychain_revoke(const tessal_core::model::KeychainRevokeSummary& summary) {
  std::string out = "revoked\t" + std::to_string(summary.revocations_added) + " revocation(s)\t" +
                    std::to_string(summary.realms.size()) + " realm(s)\t" +
                    std::to_string(summary.recipients.size()) + " recipient(s)\n";
  // Two note lines follow each other: the summary's own text, then a fixed one about push
  // permission that is printed for every revocation. A reader that keeps one value per key would
  // lose the first.
  line(out, "note", summary.note);
  line(out, "note",
       "revoking takes away no push permission: a revoked key may still push records until it is "
       "left out of the server's authz.json, or the realm's creator signs a push attestation of "
       "the keys that stay (txq attest push --realm NAME --push-key KEY ...)");
  for (const std::string& realm : summary.realms) line(out, "realm", realm);
  for (const std::string& recipient : summary.recipients) line(out, "recipient", recipient);
  return out;
}

// Prints each realm's rotation with its exceptions, then the realms and recipients left aside, and
// last the notes on what to do next. The notes come after all the lists because they refer back to
// them.
std::string render_keychain_rotate(const tessal_core::model::KeychainRotateSummary& summary) {
  std::string out;
  line(out, "rotated", flag(summary.rotated));
  line(out, "reason", summary.reason);
  // Remembers across all realms whether any member needs a fresh grant, so the long note is
  // printed once and not once per realm.
  bool someone_needs = false;
  for (const auto& r : summary.rotations) {
    out += "realm\t" + r.realm_name + "\tgeneration " + std::to_string(r.new_generation) + "\t" +
           std::to_string(r.regranted_recipients) + " member(s) re-granted\t" +
           std::to_string(r.excluded_recipients) + " revoked recipient(s) excluded\n";
    for (const std::string& id : r.unverified) {
      out += "unverified\t" + r.realm_name + "\t" + id +
             "\tno member entitled to grant it signed it, so the new generation was not wrapped "
             "for it\n";
    }
    for (const auto& member : r.needs_new_generation) {
      out += "needs\t" + r.realm_name + "\tgeneration " + std::to_string(r.new_generation) + "\t" +
             member.id + "\t" + member.public_key;
      // A device's grant is sent again with the key of the person it is tied to.
      if (member.kind != "ssh" && member.enrolled_through) {
        // Added before the newline, so the tie is a further column of the same row. A row for an
        // SSH key has no such column.
        out += "\ttied to " + *member.enrolled_through;
      }
      out += "\n";
      someone_needs = true;
    }
    // Devices left out because the person they are tied to was revoked. They do not set
    // someone_needs, as they are to get no fresh grant.
    for (const auto& device : r.dropped) {
      out += "dropped\t" + r.realm_name + "\t" + device.id + "\trevoked with " +
             device.enrolled_through.value_or(std::string()) +
             ", the person it is tied to: the new generation was not wrapped for it, and it needs "
             "no fresh grant\n";
    }
  }
  for (const std::string& name : summary.skipped) {
    out += "skipped\t" + name + "\tpublic/local keys are not rotatable\n";
  }
  for (const std::string& id : summary.envelope_removed) {
    out += "removed\t" + id + "\trevoked; no longer a recipient of the keychain envelope\n";
  }
  for (const std::string& id : summary.envelope_unverified) {
    out += "unverified\trecipient\t" + id +
           "\tno person of the keychain envelope signed it into the list, so the new envelope "
           "was not encrypted to it\n";
  }
  // Explains the "needs" rows above, so it appears only if at least one was written.
  if (someone_needs) {
    line(out, "note",
         "the members listed as needs read from their own clone or a browser, where the new "
         "generation does not reach by itself: send each a fresh bundle of the realm (txq bundle "
         "export VIEW DIR --recipient THEIR_KEY.pub) or a fresh grant of it (txq keychain grant "
         "--realm NAME --recipient THEIR_KEY.pub), and a browser device a fresh grant with the "
         "key of the person it is tied to (txq keychain grant --realm NAME --recipient "
         "THEIR_KEY.pub --device-pubkey KEY --custody browser-device --export); never a keychain "
         "backup, which holds every realm key and "
         "your signing key. Until then they read only what came before");
  }
  // Nothing has to be pushed when no key was rotated, so the reminder depends on the flag and not
  // on the lists.
  if (summary.rotated) {
    line(out, "note",
         "push now (txq push): until the remote holds this rotation, members keep sealing under "
         "the retired generation, which the revoked still read");
  }
  return out;
}

std::string render_keychain_remember(const tessal_core::model::KeychainRememberSummary& summary) {
  std::string out;
  line(out, "remembered", summary.identity);
  line(out, "store", summary.store);
  line(out, "note",
       "the stored passphrase unlocks this key without prompting; remove it with txq keychain "
       "forget");
  return out;
}

std::string render_keychain_forget(const tessal_core::model::KeychainForgetSummary& summary) {
  // The row starts with "forgot" whether or not something was removed; its third column, true or
  // false, tells the two apart.
  std::string out = "forgot\t" + summary.identity + "\t" + flag(summary.removed) + "\n";
  line(out, "store", summary.store);
  return out;
}

std::string render_keychain_backup_export(
    const tessal_core::model::KeychainBackupExportSummary& summary) {
  std::string out;
  line(out, "exported", summary.path);
  // Three key and value pairs share this one row, for example "realms 3 generations 5 identity
  // true" with tabs between, so line cannot build it.
  out += "realms\t" + std::to_string(summary.realms) + "\tgenerations\t" +
         std::to_string(summary.generations) + "\tidentity\t" + flag(summary.identity_included) +
         "\n";
  line(out, "note", summary.note);
  return out;
}

std::string render_keychain_backup_import(
    const tessal_core::model::KeychainBackupImportSummary& summary) {
  std::string out = "imported\t" + std::to_string(summary.realms_added) + " realm(s) added\t" +
                    std::to_string(summary.realms_merged) + " merged\n";
  line(out, "identity_replaced", flag(summary.identity_replaced));
  // One line for each skipped entry, with the same key repeated; none at all when nothing was
  // skipped.
  for (const std::string& skipped : summary.skipped) line(out, "skipped", skipped);
  line(out, "note", summary.note);
  return out;
}

}  // namespace txq::cli
