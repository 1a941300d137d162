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
const post = async (url, data) =>
  answer(
    await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(data),
    }),
  );
const getJson = async (url) => answer(await fetch(url));
const reloadAfter = (step) =>
  run(async () => {
    await step();
    location.reload();
  });
