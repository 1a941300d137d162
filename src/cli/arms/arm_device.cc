// The `device` group: status, enroll, remove and keygen of this clone's device identity.
#include <variant>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render_device.h"
#include "repo/realms/device.h"
#include "repo/review/device_enroll.h"

namespace txq::cli {

// Each device command makes one repository-layer call and hands its result to emit with a matching
// renderer; a failed call returns through TRY before emit is reached. Key generation takes no
// repository, so it stands as its own function, which run_device also falls through to.
tessal_core::Status run_device_keygen(const Context& ctx, const device::Keygen& keygen) {
  std::string public_key = TRY(repo::device::keygen(keygen.path, keygen.custody));
  return emit(ctx, DeviceKeygenJson{keygen.path, std::move(public_key)}, render_device_keygen);
}

tessal_core::Status run_device(const Context& ctx, const repo::Repository& repo,
                               const Device& group) {
  if (const auto* status = std::get_if<device::Status>(&group.command)) {
    (void)status;
    return emit(ctx, TRY(repo::device_status(repo)), render_device_status);
  }
  if (std::holds_alternative<device::Enroll>(group.command)) {
    return emit(ctx, TRY(repo::device_enroll(repo)), render_device_enroll);
  }
  if (std::holds_alternative<device::Remove>(group.command)) {
    return emit(ctx, TRY(repo::device_remove(repo)), render_device_remove);
  }
  // std::get throws std::bad_variant_access on any other alternative, so a new device command
  // needs its own branch above.
  return run_device_keygen(ctx, std::get<device::Keygen>(group.command));
}

}  // namespace txq::cli
