// The browser module's two files, embedded into txq-web when it is built (cmake/embed_assets.cmake)
// and served unchanged on the asset routes: the private realm page imports the glue, which loads
// the module binary from beside itself.
#pragma once

#include <string_view>

namespace tessal_server::web {

// tessal_wasm.js, the module's script glue.
std::string_view viewer_glue();
// tessal_wasm_bg.wasm, the record library compiled to WebAssembly.
std::string_view viewer_module();

}  // namespace tessal_server::web
