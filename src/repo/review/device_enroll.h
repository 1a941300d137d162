// Enrolling this clone's device identity into the encrypted keychain (as an envelope recipient
// when the envelope opens, else as a grant holder of every realm it unlocked), and the reports
// behind `txq device enroll|remove|status`. The device is tied to the person whose key opened the
// keychain for it: revoking that person revokes the device too.
#pragma once

#include <string>

#include "core/errors.h"
#include "core/model/keychain.h"
#include "core/model/keychain_reports.h"
#include "repo/realms/device.h"
#include "repo/store/repository.h"

namespace txq::repo {

inline constexpr std::string_view kAutoEnrollNote =
    "note: this clone's device identity now decrypts the keychain; future unlocks need no SSH key "
    "(txq device status)";

// Makes the device able to open what `keychain` holds: a recipient of the envelope when `whole`,
// else a grant holder of each realm of `keychain` (realms where the device or the key that opened
// the realm is revoked, or whose custody rule denies the device, are skipped). The device's
// entries record the recipient whose key opened the keychain. True when `keychain.json` changed.
Result<bool> enroll_device(const Repository& repo, const device::DeviceIdentity& device,
                           const tessal_core::model::Keychain& keychain, bool whole);

// The automatic enrolment a command runs as it ends: when one of its unlocks opened the envelope
// itself and enrolment is not switched off, this clone's device (created when there is none)
// becomes an envelope recipient. An unlock through realm grants alone enrols nothing: the keys
// then belong to someone else's grants, and `txq device enroll` ties a device to them on request.
// True when `keychain.json` changed; the caller prints kAutoEnrollNote then.
Result<bool> enroll_device_after_unlock(const Repository& repo);

Result<tessal_core::model::DeviceEnrollSummary> device_enroll(const Repository& repo);
Result<tessal_core::model::DeviceRemoveSummary> device_remove(const Repository& repo);
Result<tessal_core::model::DeviceStatusReport> device_status(const Repository& repo);

}  // namespace txq::repo
