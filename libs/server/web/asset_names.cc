/*
 * Builds digest-bearing names and rewrites the quoted references to them, working up from the
 * module to the glue to the worker. Each text is hashed only after the names inside it are
 * replaced, so a changed module also renames the glue and the worker. Results are function-local
 * statics, built on first use and returned by reference; each initializer may call only earlier
 * stages, since a cycle would re-enter an unfinished static.
 */
#include "server/web/asset_names.h"

#include "core/crypto/blake3.h"
#include "server/web/assets.h"

namespace tessal_server::web {

namespace {

constexpr std::string_view kModuleName = "tessal_wasm_bg.wasm";
constexpr std::string_view kGluePath = "/assets/tessal_wasm.js";
constexpr std::string_view kWorkerPath = "/assets/viewer_worker.js";

// Keeps 20 hex digits, 80 bits of the hash.
std::string short_digest(std::string_view bytes) {
  return tessal_core::crypto::blake3_hex(tessal_core::crypto::ByteView(bytes)).substr(0, 20);
}

// `from` must not be empty. The search resumes past the inserted text, so a `to` that contains
// `from` cannot loop.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

const std::string& hashed_module_path() {
  static const std::string path =
      "/assets/tessal_wasm_bg." + short_digest(viewer_module()) + ".wasm";
  return path;
}

const std::string& hashed_glue() {
  // The module's name in the glue is the one it loads from beside itself; the glue's own digest
  // then covers the module's.
  static const std::string glue =
      replaced(std::string(viewer_glue()), "'" + std::string(kModuleName) + "'",
               "'" + hashed_module_path().substr(hashed_module_path().rfind('/') + 1) + "'");
  return glue;
}

const std::string& hashed_glue_path() {
  static const std::string path = "/assets/tessal_wasm." + short_digest(hashed_glue()) + ".js";
  return path;
}

namespace {

// Matches only the full path in single quotes; a script that quotes it otherwise comes back
// unchanged, without an error.
std::string with_hashed_glue(std::string_view script) {
  return replaced(std::string(script), "'" + std::string(kGluePath) + "'",
                  "'" + hashed_glue_path() + "'");
}

}  // namespace

const std::string& hashed_viewer_worker() {
  static const std::string worker = with_hashed_glue(viewer_worker_js());
  return worker;
}

const std::string& hashed_viewer_worker_path() {
  static const std::string path =
      "/assets/viewer_worker." + short_digest(hashed_viewer_worker()) + ".js";
  return path;
}

std::string with_hashed_assets(std::string_view script) {
  return replaced(with_hashed_glue(script), "'" + std::string(kWorkerPath) + "'",
                  "'" + hashed_viewer_worker_path() + "'");
}

}  // namespace tessal_server::web
