// How a command arm answers: it builds its result once, and `emit` writes it either as the JSON
// document (under --json) or as the human lines a renderer makes of it. No arm tests the flag
// itself, so the two forms cannot drift apart in what they report.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "cli/arms.h"
#include "cli/output.h"
#include "core/errors.h"

namespace txq::cli {

// The answer's bytes in the chosen form: its JSON document, or the text `render(answer)` gives.
// Fails only when the document cannot be written as JSON.
template <typename T, typename Render>
tessal_core::Result<std::string> answer_text(bool json, const T& answer, Render&& render) {
  if (json) return json_text(answer);
  return std::string(render(answer));
}

// Writes the arm's answer to standard output in the form the command line asked for.
template <typename T, typename Render>
tessal_core::Status emit(const Context& ctx, const T& answer, Render&& render) {
  return write_stdout(TRY(answer_text(ctx.json, answer, render)));
}

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<tessal_core::Result<T>> : std::true_type {};

// For a result whose JSON document is made from it (and may take it over): `to_json` runs only
// under --json, `render` only otherwise, each over the one result the arm built. A `to_json` that
// may fail (reading what the document needs beyond the result) gives a Result.
template <typename T, typename ToJson, typename Render>
tessal_core::Status emit(const Context& ctx, T&& answer, ToJson&& to_json, Render&& render) {
  if (ctx.json) {
    if constexpr (IsResult<std::decay_t<decltype(to_json(std::forward<T>(answer)))>>::value) {
      return print_json(TRY(to_json(std::forward<T>(answer))));
    } else {
      return print_json(to_json(std::forward<T>(answer)));
    }
  }
  return write_stdout(render(std::as_const(answer)));
}

}  // namespace txq::cli
