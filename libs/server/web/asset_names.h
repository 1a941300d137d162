// The browser module's two files under names that carry a digest of their bytes, so that a
// browser may keep them for good: a new build serves them under new names, and the pages import
// those. The glue served under its name loads the module by the module's name; the old names
// are still answered, for pages a browser holds from before.
#pragma once

#include <string>
#include <string_view>

namespace tessal_server::web {

// "/assets/tessal_wasm.<digest>.js" and "/assets/tessal_wasm_bg.<digest>.wasm".
const std::string& hashed_glue_path();
const std::string& hashed_module_path();
// The glue as served under its hashed name: it loads the module from the module's hashed name.
const std::string& hashed_glue();
// A page script with its import of the glue pointed at the glue's hashed name.
std::string with_hashed_assets(std::string_view script);

}  // namespace tessal_server::web
