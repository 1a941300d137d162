// The browser viewer of the private realm page: a block of elements and the module script that
// fills them. The script unlocks the browser device's secret with a passkey's PRF output or a
// passphrase, unwraps the realm grant pasted for that device, fetches the realm's sealed records
// and opens them in the browser module; no key and no plaintext ever goes back to the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessal_server::web {

// The viewer block and its script, to follow the private realm page's paragraph. The ids and the
// sealed manifest are escaped here. `sharing_repos` are the other repositories of the host that
// hold the realm (a fork and the one it was made from): their push logs are what a fork nobody
// has pushed to can be checked against.
std::string viewer_block(std::string_view repo_id, std::string_view realm_id,
                         std::string_view sealed_manifest,
                         const std::vector<std::string>& sharing_repos = {});

// The text of the viewer's script element, for the hashes of the Content-Security-Policy.
std::string viewer_script();

}  // namespace tessal_server::web
