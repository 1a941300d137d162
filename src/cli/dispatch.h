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

// The command's words as typed ("realm create", "review authority list").
std::string command_words(const Cli& cli);

// The view a command reads when none is named: the view the working tree is bound to, else
// "reach".

}  // namespace txq::cli
