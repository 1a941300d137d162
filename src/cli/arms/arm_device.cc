// The `device` group: status, enroll, remove and keygen of this clone's device identity.
#include <variant>

#include "cli/arms.h"
#include "cli/output.h"
#include "cli/render_device.h"
#include "repo/realms/device.h"
#include "repo/review/device_enroll.h"

namespace txq::cli {

tessal_core::Status run_device_keygen(const Context& ctx, const device::Keygen& keygen) {
  std::string public_key = TRY(repo::device::keygen(keygen.path, keygen.custody));
  DeviceKeygenJson written{keygen.path, std::move(public_key)};
  if (ctx.json) return print_json(written);
  return write_stdout(render_device_keygen(written));
}

tessal_core::Status run_device(const Context& ctx, const repo::Repository& repo,
                               const Device& group) {
  if (const auto* status = std::get_if<device::Status>(&group.command)) {
    (void)status;
    tessal_core::model::DeviceStatusReport report = TRY(repo::device_status(repo));
    if (ctx.json) return print_json(report);
    return write_stdout(render_device_status(report));
  }
  if (std::holds_alternative<device::Enroll>(group.command)) {
    tessal_core::model::DeviceEnrollSummary summary = TRY(repo::device_enroll(repo));
    if (ctx.json) return print_json(summary);
    return write_stdout(render_device_enroll(summary));
  }
  if (std::holds_alternative<device::Remove>(group.command)) {
    tessal_core::model::DeviceRemoveSummary summary = TRY(repo::device_remove(repo));
    if (ctx.json) return print_json(summary);
    return write_stdout(render_device_remove(summary));
  }
  return run_device_keygen(ctx, std::get<device::Keygen>(group.command));
}

}  // namespace txq::cli
