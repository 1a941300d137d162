// Hands the custody rules to device enrolment, which lives in a layer below review policy.
#pragma once

namespace txq::repo {

// Installs the custody checks of device enrolment. Programs call it once before any command.
void install_device_custody_gate();

}  // namespace txq::repo
