// The files embedded into txq-web when it is built (cmake/embed_assets.cmake). The browser module's
// two are served unchanged on the asset routes: the private realm page imports the glue, which
// loads the module binary from beside itself. The pages' scripts (web/scripts) go inline into the
// pages that run them, each through the function named after its file.
#pragma once

#include <string_view>

namespace tessal_server::web {

// tessal_wasm.js, the module's script glue.
std::string_view viewer_glue();
// tessal_wasm_bg.wasm, the record library compiled to WebAssembly.
std::string_view viewer_module();

// account_helpers.js: the helpers every script of the account page calls.
std::string_view account_helpers_js();
// account_signed_out.js: passkey sign-in and account creation.
std::string_view account_signed_out_js();
// account_signed_in.js: sign-out and linking or unlinking verify keys.
std::string_view account_signed_in_js();
// account_device.js: enrolling and removing the browser device, pasting and removing grants. The
// device secret is made and wrapped in the browser module; only the public key and the wrapped
// slots are posted.
std::string_view account_device_js();
// viewer.js: the private realm page's viewer. Every text it shows is set as text (textContent,
// title), never as markup: names, paths, messages and file contents come from records.
std::string_view viewer_js();
// viewer_worker.js: the viewer's worker, where the browser module opens and decrypts the realm;
// served as an asset under a hashed name (asset_names.h), not inline.
std::string_view viewer_worker_js();

}  // namespace tessal_server::web
