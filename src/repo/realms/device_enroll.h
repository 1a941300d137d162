// Enrolling this clone's device identity into the encrypted keychain (as an envelope recipient
// when the envelope opens, else as a grant holder of every realm it unlocked), and the reports
// behind `txq device enroll|remove|status`.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "core/errors.h"
#include "core/model/custody.h"
#include "core/model/keychain.h"
#include "core/model/keychain_reports.h"
#include "repo/realms/device.h"
#include "repo/store/repository.h"

namespace txq::repo {

// The custody checks enrolment must pass. Custody rules are signed review records, read by a
// layer above this one, so the program installs the checks once at start-up. Until then every
// enrolment is refused: a device must never receive a realm's key unchecked.
struct CustodyGate {
  // Code `policy` when any of the realms' rules denies the class.
  std::function<Status(const Repository&, const std::set<std::string>& realm_ids,
                       tessal_core::model::CustodyClass, std::string_view operation)>
      everywhere;
  // Code `policy` when the realm's rule denies the class.
  std::function<Status(const Repository&, const std::string& realm_id,
                       tessal_core::model::CustodyClass, std::string_view operation)>
      one;
};
void install_custody_gate(CustodyGate gate);
// The installed checks (empty functions before install_custody_gate): keychain lock and grant
// run them too.
CustodyGate installed_custody_gate();

inline constexpr std::string_view kAutoEnrollNote =
    "note: this clone's device identity now decrypts the keychain; future unlocks need no SSH key "
    "(txq device status)";

// Makes the device able to open what `keychain` holds: a recipient of the envelope when `whole`,
// else a grant holder of each realm of `keychain` (revoked or custody-denied realms skipped).
// True when `keychain.json` changed.
Result<bool> enroll_device(const Repository& repo, const device::DeviceIdentity& device,
                           const tessal_core::model::Keychain& keychain, bool whole);

Result<tessal_core::model::DeviceEnrollSummary> device_enroll(const Repository& repo);
Result<tessal_core::model::DeviceRemoveSummary> device_remove(const Repository& repo);
Result<tessal_core::model::DeviceStatusReport> device_status(const Repository& repo);

}  // namespace txq::repo
