// The human forms of the device command results, and the keygen result document.
#pragma once

#include <string>

#include "core/json/declare.h"
#include "core/model/keychain_reports.h"

namespace txq::cli {

// `device keygen --json`.
struct DeviceKeygenJson {
  std::string path;
  std::string public_key;
};
TXQ_JSON_STRUCT(DeviceKeygenJson, "DeviceKeygenJson", TXQ_REQ(path), TXQ_REQ(public_key));

std::string render_device_status(const tessal_core::model::DeviceStatusReport& report);
std::string render_device_enroll(const tessal_core::model::DeviceEnrollSummary& summary);
std::string render_device_remove(const tessal_core::model::DeviceRemoveSummary& summary);
std::string render_device_keygen(const DeviceKeygenJson& written);

}  // namespace txq::cli
