#include "server/web/account_page.h"

#include <string_view>

#include "server/web/page.h"

namespace tessal_server::web {

namespace {

// Helpers of every script on the page, in the classic script that comes first, so that the module
// script after it finds them too. Messages go into the note as text, never as markup.
constexpr std::string_view kHelpers = R"js(
const $ = (id) => document.getElementById(id);
const say = (text) => { $('note').textContent = text; };
const run = (step) => () => step().catch((e) => say(e && e.message ? e.message : String(e)));
function b64url(buffer) {
  let bin = '';
  for (const b of new Uint8Array(buffer)) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}
function bytesOf(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
const bytesOfUrl = (text) => bytesOf(text.replace(/-/g, '+').replace(/_/g, '/'));
async function answer(response) {
  const body = await response.json();
  if (!response.ok) throw new Error((body && body.error) || 'request failed: ' + response.status);
  return body;
}
const post = async (url, data) => answer(await fetch(url, { method: 'POST',
  headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(data) }));
const getJson = async (url) => answer(await fetch(url));
const reloadAfter = (step) => run(async () => { await step(); location.reload(); });
)js";

// Script A: create an account with a passkey, or sign in with one the browser holds.
constexpr std::string_view kSignedOutScript = R"js(
$('register').addEventListener('click', run(async () => {
  const name = $('name').value.trim();
  if (name === '') { say('choose a display name first'); return; }
  const o = await post('/account/register/options', { name });
  const made = await navigator.credentials.create({ publicKey: {
    challenge: bytesOfUrl(o.challenge),
    rp: o.rp,
    user: { id: bytesOfUrl(o.user.id), name: o.user.name, displayName: o.user.display_name },
    pubKeyCredParams: o.pub_key_cred_params,
    authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
    attestation: 'none',
    extensions: { prf: {} },
    timeout: 300000,
  } });
  const prf = made.getClientExtensionResults().prf;
  await post('/account/register/finish', { challenge: o.challenge, credential: {
    id: made.id,
    client_data_json: b64url(made.response.clientDataJSON),
    attestation_object: b64url(made.response.attestationObject),
    prf_enabled: !!prf && prf.enabled === true,
  } });
  location.reload();
}));
$('login').addEventListener('click', reloadAfter(async () => {
  const o = await post('/account/login/options', {});
  const got = await navigator.credentials.get({ publicKey: {
    challenge: bytesOfUrl(o.challenge), rpId: o.rp_id, userVerification: 'required',
    timeout: 300000 } });
  const r = got.response;
  await post('/account/login/finish', { challenge: o.challenge, credential: {
    id: got.id,
    client_data_json: b64url(r.clientDataJSON),
    authenticator_data: b64url(r.authenticatorData),
    signature: b64url(r.signature),
    user_handle: r.userHandle ? b64url(r.userHandle) : null,
  } });
}));
)js";

// Script B: sign out, link a verify key by the proof `txq account prove` prints, unlink one.
constexpr std::string_view kSignedInScript = R"js(
let linkChallenge = null;
$('logout').addEventListener('click', reloadAfter(() => post('/account/logout', {})));
$('link-start').addEventListener('click', run(async () => {
  const o = await post('/account/link/options', {});
  linkChallenge = o.challenge;
  $('link-command').textContent = o.command;
  for (const id of ['link-command', 'link-proof', 'link-finish']) $(id).hidden = false;
}));
$('link-finish').addEventListener('click', run(async () => {
  let proof;
  try { proof = JSON.parse($('link-proof').value); } catch (_) {
    say('that is not the JSON txq account prove printed');
    return;
  }
  await post('/account/link/finish', { challenge: linkChallenge, proof });
  location.reload();
}));
for (const b of document.querySelectorAll('button.unlink')) {
  b.addEventListener('click', reloadAfter(() => post('/account/unlink', { verify_key: b.dataset.key })));
}
)js";

// Script C: the browser device. The secret is made and wrapped here, in the browser module; only
// the public key and the wrapped slots are posted.
constexpr std::string_view kDeviceScript = R"js(<script type="module">
import init, { device_generate, wrap_secret_prf, wrap_secret_passphrase }
  from '/assets/tessal_wasm.js';
const on = (id, step) => { const e = $(id); if (e) e.addEventListener('click', step); };
on('device-enroll', run(async () => {
  await init();
  const info = await getJson('/account/device');
  const device = JSON.parse(device_generate());
  const slots = [];
  if (info.prf.length > 0) {
    try {
      const evalByCredential = {};
      for (const p of info.prf) evalByCredential[p.credential_id] = { first: bytesOf(p.prf_salt) };
      const got = await navigator.credentials.get({ publicKey: {
        challenge: crypto.getRandomValues(new Uint8Array(32)),
        allowCredentials: info.prf.map((p) => ({ type: 'public-key', id: bytesOfUrl(p.credential_id) })),
        userVerification: 'required',
        extensions: { prf: { evalByCredential } },
        timeout: 300000,
      } });
      const results = got.getClientExtensionResults().prf;
      const first = results && results.results && results.results.first;
      if (first) {
        slots.push({ kind: 'prf', credential_id: got.id,
                     blob: wrap_secret_prf(device.secret, new Uint8Array(first)) });
      }
    } catch (e) {
      say('PRF slot skipped: ' + (e && e.message ? e.message : String(e)));
    }
  }
  const passphrase = $('device-passphrase').value;
  if (passphrase !== '') {
    slots.push({ kind: 'passphrase', blob: wrap_secret_passphrase(device.secret, passphrase) });
  }
  if (slots.length === 0) {
    say('no unlock slot could be created: this passkey returned no PRF output and no passphrase was set');
    return;
  }
  await post('/account/device', { public_key: device.public_key,
                                  recipient_id: device.recipient_id, slots });
  location.reload();
}));
on('device-remove', reloadAfter(() => post('/account/device/remove', {})));
on('grant-add', run(async () => {
  let grant;
  try { grant = JSON.parse($('grant-paste').value); } catch (_) {
    say('that is not the JSON line txq keychain grant --export printed');
    return;
  }
  await post('/account/grant', grant);
  location.reload();
}));
for (const b of document.querySelectorAll('button.grant-remove')) {
  b.addEventListener('click', reloadAfter(() => post('/account/grant/remove',
                                                     { realm_id: b.dataset.realm })));
}
</script>)js";

std::string classic_script(std::string_view script) {
  return "<script>" + std::string(kHelpers) + std::string(script) + "</script>";
}

// The first 16 characters of a text, all of it when shorter; never a cut UTF-8 sequence.
std::string first16(std::string_view text) {
  std::size_t end = 0;
  for (int n = 0; n < 16 && end < text.size(); ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

void signed_in(std::string& out, const accounts::Account& account) {
  out += "<p>Signed in as <strong>" + escape(account.name) +
         "</strong> <button id=\"logout\">sign out</button></p><p class=\"muted\">An account is a "
         "convenience view over keys: it lets this host label records and open sessions. It never "
         "grants access \u2014 realm policy and push authorization speak keys, and keys win.</p>";
  out +=
      "<h2>Passkeys</h2><table><tr><th>Credential</th><th>Algorithm</th><th>PRF</th><th>Added</th>"
      "</tr>";
  for (const accounts::PasskeyCredential& c : account.credentials) {
    out += "<tr><td><code>" + escape(first16(c.credential_id)) + "</code></td><td>" +
           (c.algorithm == -8 ? "Ed25519" : "ES256") + "</td><td>" +
           (c.prf_supported ? "yes" : "no") + "</td><td class=\"muted\">" + date(c.created_at) +
           "</td></tr>";
  }
  out += "</table>";
  out +=
      "<h2>Linked verify keys</h2><p class=\"muted\">Records signed by these keys are labeled with "
      "this account's name. Keys link only by signed challenge \u2014 proof the key's holder "
      "wanted the association.</p>";
  if (account.linked_keys.empty()) {
    out += "<p class=\"muted\">No keys linked yet.</p>";
  } else {
    out += "<table><tr><th>Verify key</th><th>Linked</th><th></th></tr>";
    for (const accounts::LinkedKey& k : account.linked_keys) {
      const std::string key = escape(k.verify_key);
      out += "<tr><td><code>" + key + "</code></td><td class=\"muted\">" + date(k.linked_at) +
             "</td><td><button class=\"unlink\" data-key=\"" + key + "\">unlink</button></td></tr>";
    }
    out += "</table>";
  }
  out +=
      "<h3>Link a key</h3><ol><li><button id=\"link-start\">Start a link</button> \u2014 this "
      "mints "
      "a one-time challenge.</li><li>In the clone whose key you are linking, run the printed "
      "command; it signs the challenge with that clone's identity.</li><li>Paste the JSON it "
      "prints and confirm.</li></ol><pre id=\"link-command\" hidden></pre><p><textarea "
      "id=\"link-proof\" rows=\"4\" cols=\"80\" hidden placeholder=\"paste the output of txq "
      "account prove here\"></textarea></p><p><button id=\"link-finish\" hidden>Link "
      "key</button></p>";
  out += "<h2>Browser device</h2>";
  if (!account.browser_device) {
    out +=
        "<p class=\"muted\">No device enrolled. Enrolling mints an X25519 identity in this browser "
        "and stores it here only as wrapped ciphertext: your passkey's PRF output (one gesture "
        "unlocks it later) and/or a passphrase can open it \u2014 the host can never use it. "
        "Realm owners then grant realms to its public key.</p><p><input type=\"password\" "
        "id=\"device-passphrase\" placeholder=\"optional fallback passphrase\"> <button "
        "id=\"device-enroll\">Enroll this browser</button></p>";
  } else {
    const accounts::BrowserDevice& device = *account.browser_device;
    std::string kinds;
    for (const accounts::DeviceSlot& s : device.slots) {
      if (!kinds.empty()) kinds += ", ";
      kinds += s.kind;
    }
    const std::string key = escape(device.public_key);
    out += "<p>Enrolled <span class=\"muted\">(" + date(device.created_at) +
           ")</span> \u2014 unlock slots: " + escape(kinds) +
           ".</p><p>Public key (give this to realm owners):<br><code id=\"device-pubkey\">" + key +
           "</code></p><p class=\"muted\">A realm owner grants this device with:<br><code>txq "
           "keychain grant --device-pubkey " +
           key +
           " --custody browser-device --realm &lt;name&gt; --export</code></p><p><button "
           "id=\"device-remove\">Remove device</button> <span class=\"muted\">(also forgets "
           "pasted grants \u2014 they only open for this device)</span></p>";
    out += "<h3>Realm grants</h3>";
    if (account.realm_grants.empty()) {
      out +=
          "<p class=\"muted\">No grants pasted yet. Paste the JSON line a realm owner exported "
          "for this device:</p>";
    } else {
      out += "<table><tr><th>Realm</th><th>Added</th><th></th></tr>";
      for (const accounts::StoredGrant& g : account.realm_grants) {
        const std::string realm = escape(g.realm_id);
        out += "<tr><td><code>" + realm + "</code></td><td class=\"muted\">" + date(g.added_at) +
               "</td><td><button class=\"grant-remove\" data-realm=\"" + realm +
               "\">remove</button></td></tr>";
      }
      out += "</table>";
    }
    out +=
        "<p><textarea id=\"grant-paste\" rows=\"3\" cols=\"80\" placeholder=\"paste the grant "
        "JSON from txq keychain grant --export\"></textarea></p><p><button id=\"grant-add\">Add "
        "grant</button></p>";
  }
  out += classic_script(kSignedInScript);
  out += kDeviceScript;
}

}  // namespace

std::string account_page_body(const std::optional<accounts::Account>& account) {
  std::string out = "<h1>Account</h1><p><a href=\"/\">repositories</a></p>";
  if (account) {
    signed_in(out, *account);
  } else {
    out +=
        "<p class=\"muted\">Accounts are a convenience view over keys: a display name for the "
        "records your keys sign, never an authority over them.</p><h2>Sign in</h2><p><button "
        "id=\"login\">Sign in with a passkey</button></p><h2>Create an account</h2><p><input "
        "id=\"name\" maxlength=\"64\" placeholder=\"display name\"> <button "
        "id=\"register\">Create with a passkey</button></p>";
    out += classic_script(kSignedOutScript);
  }
  out += "<p id=\"note\" class=\"muted\"></p>";
  return out;
}

std::vector<std::string> account_page_scripts() {
  return {std::string(script_text(classic_script(kSignedOutScript))),
          std::string(script_text(classic_script(kSignedInScript))),
          std::string(script_text(kDeviceScript))};
}

}  // namespace tessal_server::web
