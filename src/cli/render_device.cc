/*
 * Lays out the results of the device commands as key and value lines, in a fixed order. Each
 * function starts from an empty string, appends to it through the shared line helper and returns
 * it, with booleans passed through flag first. Nothing is read or printed here.
 */
#include "cli/render_device.h"

#include "cli/render_lines.h"

namespace txq::cli {

std::string render_device_status(const tessal_core::model::DeviceStatusReport& report) {
  std::string out;
  line(out, "present", flag(report.present));
  line(out, "usable", flag(report.usable));
  // These four fields are optional, and an absent one drops its whole line instead of leaving an
  // empty value. A reader of the output must therefore find a line by its key, not by its
  // position.
  if (report.problem) line(out, "problem", *report.problem);
  if (report.custody) line(out, "custody", *report.custody);
  if (report.recipient_id) line(out, "recipient", *report.recipient_id);
  if (report.public_key) line(out, "public_key", *report.public_key);
  line(out, "auto_enroll_disabled", flag(report.auto_enroll_disabled));
  line(out, "keychain_encrypted", flag(report.keychain_encrypted));
  line(out, "enrolled_as_recipient", flag(report.enrolled_as_recipient));
  line(out, "granted_realms", std::to_string(report.granted_realms));
  return out;
}

std::string render_device_enroll(const tessal_core::model::DeviceEnrollSummary& summary) {
  std::string out;
  line(out, "created", flag(summary.created));
  line(out, "recipient", summary.recipient_id);
  line(out, "enrolled_as_recipient", flag(summary.enrolled_as_recipient));
  line(out, "granted_realms", std::to_string(summary.granted_realms));
  line(out, "note", summary.note);
  return out;
}

std::string render_device_remove(const tessal_core::model::DeviceRemoveSummary& summary) {
  std::string out;
  line(out, "file_removed", flag(summary.file_removed));
  line(out, "wrapping_key_removed", flag(summary.wrapping_key_removed));
  line(out, "envelope_recipient_removed", flag(summary.envelope_recipient_removed));
  line(out, "grants_removed", std::to_string(summary.grants_removed));
  line(out, "note", summary.note);
  return out;
}

std::string render_device_keygen(const DeviceKeygenJson& written) {
  std::string out;
  line(out, "written", written.path);
  // Only the path and the public half are shown; the private identity is not part of the struct at
  // all.
  line(out, "public_key", written.public_key);
  line(out, "note",
       "the file is the identity; whoever reads it can decrypt whatever gets granted to it");
  return out;
}

}  // namespace txq::cli
