// The browser module's two files and the viewer's worker under names that carry a digest of their
// bytes, so that a browser may keep them for good: a new build serves them under new names, and
// the pages import those. The glue served under its name loads the module by the module's name,
// the worker imports the glue by the glue's; the module's and the glue's old names are still
// answered, for pages a browser holds from before.
#pragma once

#include <string>
#include <string_view>

namespace tessal_server::web {

// "/assets/tessal_wasm.<digest>.js" and "/assets/tessal_wasm_bg.<digest>.wasm".
const std::string& hashed_glue_path();
const std::string& hashed_module_path();
// The glue as served under its hashed name: it loads the module from the module's hashed name.
const std::string& hashed_glue();
// "/assets/viewer_worker.<digest>.js", and the worker as served there: its import of the glue
// pointed at the glue's hashed name.
const std::string& hashed_viewer_worker_path();
const std::string& hashed_viewer_worker();
// A page script with its import of the glue, and its start of the viewer's worker, pointed at
// their hashed names.
std::string with_hashed_assets(std::string_view script);

}  // namespace tessal_server::web
