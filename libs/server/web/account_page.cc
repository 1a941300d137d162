/*
 * Builds the HTML of the account page from an account record, a map of granted realms and a
 * session tag, and lists the texts of the scripts the page can carry. Without an account the body
 * is a sign-in and registration form; with one it shows passkeys, linked keys and the browser
 * device, and the grants only once a device is enrolled. The realm map is made beforehand by
 * granted_realms from the repositories on disk, so the rendering functions do no file access and
 * just append to one shared Html in page order. Both the page and the script list go through the
 * same wrapper functions, which keeps their script texts identical.
 */
#include "server/web/account_page.h"

#include <string_view>

#include "server/root/realm_store.h"
#include "server/web/assets.h"
#include "server/web/page.h"
#include "server/web/pages.h"
#include "server/web/router.h"

namespace tessal_server::web {

namespace {

// The helpers (account_helpers.js) go first, in a classic script, so that the device's module
// script after it finds them too. Messages go into the note as text, never as markup.
std::string classic_script(std::string_view script) {
  // Both the rendered page and account_page_scripts get their text here, so a change to the
  // layout, even of a newline, reaches both at once.
  std::string out = "<script>\n";
  out += account_helpers_js();
  // The newline ends the helpers' last line; without it a line comment there would swallow the
  // start of the script.
  out += '\n';
  out += script;
  out += "</script>";
  return out;
}

// The first 16 characters of a text, all of it when shorter; never a cut UTF-8 sequence.
std::string first16(std::string_view text) {
  // A byte offset, not a character count: after each round it stands at the end of a whole
  // sequence, so the cut is always clean.
  std::size_t end = 0;
  // Sixteen two-byte characters give 32 bytes, while a 5-byte ASCII text stops at end = 5 because
  // of the size test. Empty text yields an empty string.
  for (int n = 0; n < 16 && end < text.size(); ++n) {
    // Takes one lead byte, then the loop below takes its continuation bytes (binary 10xxxxxx). For
    // C3 A9, end goes from 0 to 1 and then to 2.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

// The realm grants pasted for the account's browser device, and the form that adds one.
void device_grants_section(Html& html, const accounts::Account& account,
                           const GrantedRealms& realms) {
  html.add("<h3>Realm grants</h3>");
  // The test is on the stored grants, not on the realm map: a grant whose realm was not found must
  // still be listed so that it can be removed.
  if (account.realm_grants.empty()) {
    html.add(
        "<p class=\"muted\">No grants pasted yet. Paste the JSON line a realm owner exported "
        "for this device:</p>");
  } else {
    html.add("<table><tr><th>Realm</th><th>Added</th><th></th></tr>");
    for (const accounts::StoredGrant& g : account.realm_grants) {
      html.add("<tr><td>");
      // Three outcomes: no entry shows the bare id, an entry with a name links the name and prints
      // the id below, and an entry without a name links the id itself.
      auto it = realms.find(g.realm_id);
      if (it == realms.end()) {
        html.add("<code class=\"id\">{}</code>", g.realm_id);
      } else if (it->second.name) {
        html.add("<a href=\"{}\">{}</a><br><code class=\"id muted\">{}</code>", it->second.href,
                 *it->second.name, g.realm_id);
      } else {
        html.add("<a href=\"{}\"><code class=\"id\">{}</code></a>", it->second.href, g.realm_id);
      }
      // The button carries the realm id from the grant, not from the map, so it is the same in all
      // three cases above.
      html.add(
          "</td><td class=\"muted\">{}</td><td><button class=\"grant-remove\" data-realm=\"{}\">"
          "remove</button></td></tr>",
          date(g.added_at), g.realm_id);
    }
    html.add("</table>");
  }
  html.add(
      "<p><textarea id=\"grant-paste\" rows=\"3\" cols=\"80\" placeholder=\"paste the grant "
      "JSON from txq keychain grant --export\"></textarea></p><p><button id=\"grant-add\">Add "
      "grant</button></p>");
}

// What the account is told at its next sign-in: the keys a fresh proof from their holder moved to
// another account since it last looked, with the way to take one back.
void moved_keys_notice(Html& html, const accounts::Account& account) {
  // With nothing moved, neither the notice nor its dismiss button is in the page, so a script has
  // to cope with their absence.
  if (account.moved_keys.empty()) return;
  html.add(
      "<div id=\"moved-keys\" class=\"notice\"><h2>Keys moved to another account</h2><p>A "
      "fresh link proof from the holder of each key below linked it to another account, so "
      "records it signs are no longer labeled with this account's name (a member who lost this "
      "account's passkey links a key again this way). If that was not you, the key's holder was: "
      "to take a key back, link it here again with <code>txq account prove</code> in its clone."
      "</p><table><tr><th>Verify key</th><th>Moved to</th><th>When</th></tr>");
  for (const accounts::MovedKey& k : account.moved_keys) {
    html.add(
        "<tr><td><code class=\"id\">{}</code></td><td><code class=\"id\">{}</code></td><td "
        "class=\"muted\">{}</td></tr>",
        k.verify_key, k.to_account, date(k.moved_at));
  }
  html.add("</table><p><button id=\"moved-dismiss\">I have read this</button></p></div>");
}

// Appends the whole signed-in view. The div opened first stays open across the helper calls and is
// closed by the last add, so an early return in between would leave the markup unbalanced.
void signed_in(Html& html, const accounts::Account& account, const GrantedRealms& realms,
               std::string_view session_tag) {
  html.add("<div id=\"signed-in\" data-session=\"{}\">", session_tag);
  html.add(
      "<p>Signed in as <strong>{}</strong> <button id=\"logout\">sign out</button></p><p "
      "class=\"muted\">An account is a convenience view over keys: it lets this host label records "
      "and open sessions. It never grants access \u2014 realm policy and push authorization speak "
      "keys, and keys win.</p>",
      account.name);
  moved_keys_notice(html, account);
  html.add(
      "<h2>Passkeys</h2><table><tr><th>Credential</th><th>Algorithm</th><th>PRF</th><th>Added</th>"
      "</tr>");
  // The id is shortened for display only. Algorithm -8 is shown as Ed25519 and any other value as
  // ES256, so supporting another algorithm needs a change here too.
  for (const accounts::PasskeyCredential& c : account.credentials) {
    html.add("<tr><td><code>{}</code></td><td>{}</td><td>{}</td><td class=\"muted\">{}</td></tr>",
             first16(c.credential_id), c.algorithm == -8 ? "Ed25519" : "ES256",
             c.prf_supported ? "yes" : "no", date(c.created_at));
  }
  html.add("</table>");
  html.add(
      "<h2>Linked verify keys</h2><p class=\"muted\">Records signed by these keys are labeled with "
      "this account's name. Keys link only by signed challenge \u2014 proof the key's holder "
      "wanted the association.</p>");
  if (account.linked_keys.empty()) {
    html.add("<p class=\"muted\">No keys linked yet.</p>");
  } else {
    html.add("<table><tr><th>Verify key</th><th>Linked</th><th></th></tr>");
    for (const accounts::LinkedKey& k : account.linked_keys) {
      html.add("<tr><td><code class=\"id\">{}</code>", k.verify_key);
      // Set only for a key that came from another account; this is the receiving side of what
      // moved_keys_notice tells the account that lost it.
      if (k.moved_from) {
        html.add("<br><span class=\"muted\">moved here from <code class=\"id\">{}</code></span>",
                 *k.moved_from);
      }
      html.add(
          "</td><td class=\"muted\">{}</td><td><button class=\"unlink\" data-key=\"{}\">unlink"
          "</button></td></tr>",
          date(k.linked_at), k.verify_key);
    }
    html.add("</table>");
  }
  // The command, the proof field and the finish button start out hidden; showing them is left to
  // the page's script, which finds them by id.
  html.add(
      "<h3>Link a key</h3><ol><li><button id=\"link-start\">Start a link</button> \u2014 this "
      "mints a one-time challenge.</li><li>In the clone whose key you are linking, run the printed "
      "command; it signs the challenge with that clone's identity.</li><li>Paste the JSON it "
      "prints and confirm.</li></ol><pre id=\"link-command\" hidden></pre><p><textarea "
      "id=\"link-proof\" rows=\"4\" cols=\"80\" hidden placeholder=\"paste the output of txq "
      "account prove here\"></textarea></p><p><button id=\"link-finish\" hidden>Link "
      "key</button></p><p class=\"muted\">A key linked to another account here (one whose "
      "passkey was lost, say) moves to this one with a fresh proof from its holder; that account "
      "is told at its next sign-in.</p>");
  html.add("<h2>Browser device</h2>");
  if (!account.browser_device) {
    html.add(
        "<p class=\"muted\">No device enrolled. Enrolling mints an X25519 identity in this browser "
        "and stores it here only as wrapped ciphertext: your passkey's PRF output (one gesture "
        "unlocks it later) and/or a passphrase can open it \u2014 the host can never use it. "
        "Realm owners then grant realms to its public key.</p><p><input type=\"password\" "
        "id=\"device-passphrase\" placeholder=\"optional fallback passphrase\"> <button "
        "id=\"device-enroll\">Enroll this browser</button></p>");
  } else {
    const accounts::BrowserDevice& device = *account.browser_device;
    // The separator goes before every kind but the first, so slots "a" and "b" give "a, b". A
    // device without slots gives an empty text.
    std::string kinds;
    for (const accounts::DeviceSlot& s : device.slots) {
      if (!kinds.empty()) kinds += ", ";
      kinds += s.kind;
    }
    // The public key is passed twice because placeholders are filled in order: once for the
    // copyable element and once inside the grant command.
    html.add(
        "<p>Enrolled <span class=\"muted\">({})</span> \u2014 unlock slots: {}.</p><p>Public key "
        "(give this to realm owners):<br><code id=\"device-pubkey\" class=\"id\">{}</code></p><p "
        "class=\"muted\">A realm owner grants this device from a keychain locked to their SSH "
        "key (once, <code>txq keychain lock --recipient ~/.ssh/id_ed25519.pub</code>; a grant is "
        "refused until then) with:<br><code class=\"id\">txq keychain grant --recipient "
        "YOUR_KEY.pub --device-pubkey {} --custody browser-device --realm &lt;name&gt; "
        "--export</code> (naming your SSH key ties the device to you)</p><p>"
        "<button id=\"device-remove\">Remove device</button> <span class=\"muted\">(also forgets "
        "pasted grants \u2014 they only open for this device)</span></p>",
        date(device.created_at), kinds, device.public_key, device.public_key);
    // Reached only with a device enrolled; grants stored on an account without one are not shown.
    device_grants_section(html, account, realms);
  }
  // The scripts follow the markup so that the elements they look up already exist when the classic
  // one runs. They are complete elements, hence raw().
  html.add("</div>{}{}", raw(classic_script(account_signed_in_js())),
           raw(module_script(account_device_js())));
}

}  // namespace

// Maps the account's granted realm ids to a link and, where there is one, a public name. It never
// reports an error: a realm missing from the result is simply shown without a link. The search
// makes at most one stat per grant and repository, so 3 grants over 10 repositories cost up to 30.
GrantedRealms granted_realms(const RootView& root, const accounts::Account& account) {
  GrantedRealms out;
  if (account.realm_grants.empty()) return out;
  // Any failure on the way leaves a grant shown by its id alone.
  auto repos = repo_ids(root);
  if (!repos.ok()) return out;
  for (const accounts::StoredGrant& g : account.realm_grants) {
    for (const std::string& repo : *repos) {
      auto dir = root.files().stat(root.realm_dir(repo, g.realm_id));
      // The order matters: the result must be good before the optional is looked at, and the
      // optional filled before is_dir. A failed stat skips this repository only, and the next one
      // is still tried.
      if (!dir.ok() || !dir->has_value() || !(*dir)->is_dir()) continue;
      out.emplace(g.realm_id, GrantedRealm{realm_href(repo, g.realm_id),
                                           public_realm_name(root, repo, g.realm_id)});
      // The first repository holding the realm wins. If the first and third both have it, the link
      // goes to the first and the third is not looked at.
      break;
    }
  }
  return out;
}

// An absent account means signed out; the realms and the session tag are then ignored. The note
// element comes in both states, since the scripts of either may need it.
std::string account_page_body(const std::optional<accounts::Account>& account,
                              const GrantedRealms& realms, std::string_view session_tag) {
  Html html;
  // Notes and errors of the page's calls show here, above what they are about, where they are
  // seen without scrolling.
  html.add(
      "<h1>Account</h1><p><a href=\"/\">repositories</a></p><p id=\"note\" class=\"muted\" "
      "role=\"status\"></p>");
  if (account) {
    signed_in(html, *account, realms, session_tag);
  } else {
    html.add(
        "<p class=\"muted\">Accounts are a convenience view over keys: a display name for the "
        "records your keys sign, never an authority over them.</p><h2>Sign in</h2><p><button "
        "id=\"login\">Sign in with a passkey</button></p><h2>Create an account</h2><p><input "
        "id=\"name\" maxlength=\"64\" placeholder=\"display name\"> <button "
        "id=\"register\">Create with a passkey</button></p>{}",
        raw(classic_script(account_signed_out_js())));
  }
  return html.take();
}

Reply account_page(const std::optional<accounts::Account>& account, const GrantedRealms& realms,
                   std::string_view session_tag) {
  return html_page("Account", account_page_body(account, realms, session_tag));
}

// Must name every script that account_page_body can emit, for both the signed-out and the
// signed-in state; a script added there belongs here too. Each text is copied into its own string
// while the element it was taken from still exists, so nothing returned refers to a temporary.
std::vector<std::string> account_page_scripts() {
  return {std::string(script_text(classic_script(account_signed_out_js()))),
          std::string(script_text(classic_script(account_signed_in_js()))),
          std::string(script_text(module_script(account_device_js())))};
}

}  // namespace tessal_server::web
