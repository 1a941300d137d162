const $ = (id) => document.getElementById(id);
const say = (text) => {
  $('note').textContent = text;
};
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
// The page key and tag of this browser's session, which the page that signed in kept in this
// origin's own storage (kept apart by port, unlike cookies). Every account call carries the key:
// a session cookie another server of this host name set or read acts on no account without it.
const kPageKey = 'txq-page-key';
function pageKeys() {
  try {
    return JSON.parse(localStorage.getItem(kPageKey)) || {};
  } catch (_) {
    return {};
  }
}
const keepPageKeys = (signedIn) =>
  localStorage.setItem(
    kPageKey,
    JSON.stringify({ key: signedIn.page_key, tag: signedIn.session_tag }),
  );
const forgetPageKeys = () => {
  try {
    localStorage.removeItem(kPageKey);
  } catch (_) {
    // nothing was kept
  }
};
// A signed-in page acts only for the session it was drawn for: once this browser signed in again
// (in another tab, say), its calls would act on the session signed in since.
function keyHeaders() {
  const kept = pageKeys();
  const drawn = document.getElementById('signed-in');
  if (drawn && drawn.dataset.session !== kept.tag) {
    throw new Error(
      'this page was drawn for another session than the one this browser holds now; reload it',
    );
  }
  return kept.key ? { 'Txq-Page-Key': kept.key } : {};
}
const post = async (url, data) =>
  answer(
    await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...keyHeaders() },
      body: JSON.stringify(data),
    }),
  );
const getJson = async (url) => answer(await fetch(url, { headers: keyHeaders() }));
const reloadAfter = (step) =>
  run(async () => {
    await step();
    location.reload();
  });
