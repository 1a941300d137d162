// The program entry of txq: parse, run one command, report a failure and give the exit status.
#pragma once

#include <string>

#include "core/errors.h"
#include "json_docs/error_envelope.h"

namespace txq::cli {

// "error[{code}]: {message}\n" then "caused by: {cause}\n" per further cause.
std::string render_error_human(const tessal_core::Error& error);

// One compact JSON object and "\n": {"error":{"code":..,"exit_code":..,"message":..,"chain":[..]}}.
// Texts that are not valid UTF-8 are shown lossily.
std::string render_error_json(const tessal_core::Error& error);

// Runs the whole program for the given arguments; returns the process exit status.
int main_entry(int argc, const char* const* argv);

}  // namespace txq::cli
