// The command dispatcher: opens the repository where a command needs one, runs the command's arm
// and prints its output; returns success or the command's error.
#pragma once

#include <string>

#include "cli/arms.h"
#include "cli/commands.h"
#include "core/errors.h"

namespace txq::repo {
class Repository;
}  // namespace txq::repo

namespace txq::cli {

tessal_core::Status run(Cli cli);

}  // namespace txq::cli
