/*
 * Renders the viewer's HTML, handing the script its inputs through data attributes, and gives out
 * the script's text separately. Both functions start from the same module_script(viewer_js())
 * call, so the text hashed for the policy matches what the page carries.
 */
#include "server/web/viewer.h"

#include "server/web/assets.h"
#include "server/web/page.h"
#include "server/web/router.h"

namespace tessal_server::web {

std::string viewer_block(std::string_view repo_id, std::string_view realm_id,
                         std::string_view sealed_manifest,
                         const std::vector<std::string>& sharing_repos) {
  std::string other_logs;
  // Joins the log paths with single spaces and none at either end: two repositories give two
  // log.json paths, and an empty list gives an empty attribute.
  for (const std::string& repo : sharing_repos) {
    if (!other_logs.empty()) other_logs += ' ';
    other_logs += realm_href(repo, realm_id) + "/log.json";
  }
  Html html;
  // The five placeholders are filled in argument order; raw() keeps the script element from being
  // escaped like the other values.
  html.add(
      "<hr><div id=\"viewer\" data-realm=\"{}\" data-manifest=\"{}\" data-records=\"{}/records\" "
      "data-other-logs=\"{}\">"
      "<h2>Open in this browser</h2><p id=\"viewer-intro\" class=\"muted\">Members with a granted "
      "browser device can "
      "decrypt and render this realm locally \u2014 no key or plaintext reaches the host. Enroll a "
      "device and paste grants on the <a href=\"/account\">account page</a>.</p><p "
      "id=\"unlock-controls\" hidden><button id=\"unlock-prf\">Unlock with passkey</button> <input "
      "type=\"password\" id=\"unlock-pass\" placeholder=\"device passphrase\"> <button "
      "id=\"unlock-pass-btn\">Unlock with passphrase</button></p><p id=\"note\" class=\"muted\">"
      "</p><div id=\"pv\" hidden><h2 id=\"pv-name\"></h2><div id=\"pv-tree\"></div><pre "
      "id=\"pv-file\" hidden></pre><div id=\"pv-changes\"></div><div id=\"pv-reviews\"></div></div>"
      "</div>{}",
      realm_id, sealed_manifest, realm_href(repo_id, realm_id), other_logs,
      raw(module_script(viewer_js())));
  return html.take();
}

std::string viewer_script() { return std::string(script_text(module_script(viewer_js()))); }

}  // namespace tessal_server::web
