import init, {
  device_generate,
  wrap_secret_passphrase,
  wrap_secret_prf,
} from '/assets/tessal_wasm.js';

const on = (id, step) => {
  const e = $(id);
  if (e) e.addEventListener('click', step);
};
on(
  'device-enroll',
  run(async () => {
    await init();
    const info = await getJson('/account/device');
    const device = JSON.parse(device_generate());
    const slots = [];
    if (info.prf.length > 0) {
      try {
        const evalByCredential = {};
        for (const p of info.prf)
          evalByCredential[p.credential_id] = { first: bytesOf(p.prf_salt) };
        const got = await navigator.credentials.get({
          publicKey: {
            challenge: crypto.getRandomValues(new Uint8Array(32)),
            allowCredentials: info.prf.map((p) => ({
              type: 'public-key',
              id: bytesOfUrl(p.credential_id),
            })),
            userVerification: 'required',
            extensions: { prf: { evalByCredential } },
            timeout: 300000,
          },
        });
        const results = got.getClientExtensionResults().prf;
        const first = results && results.results && results.results.first;
        if (first) {
          slots.push({
            kind: 'prf',
            credential_id: got.id,
            blob: wrap_secret_prf(device.secret, new Uint8Array(first)),
          });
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
      say(
        'no unlock slot could be created: this passkey returned no PRF output and no passphrase was set',
      );
      return;
    }
    await post('/account/device', {
      public_key: device.public_key,
      recipient_id: device.recipient_id,
      slots,
    });
    location.reload();
  }),
);
on(
  'device-remove',
  reloadAfter(() => post('/account/device/remove', {})),
);
on(
  'grant-add',
  run(async () => {
    let grant;
    try {
      grant = JSON.parse($('grant-paste').value);
    } catch (_) {
      say('that is not the JSON line txq keychain grant --export printed');
      return;
    }
    await post('/account/grant', grant);
    location.reload();
  }),
);
for (const b of document.querySelectorAll('button.grant-remove')) {
  b.addEventListener(
    'click',
    reloadAfter(() => post('/account/grant/remove', { realm_id: b.dataset.realm })),
  );
}
