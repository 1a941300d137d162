let linkChallenge = null;
// Signing out also deletes the record lines the private realm viewer kept in this browser between
// visits (signed ciphertext), so that none stay behind on a shared machine.
$('logout').addEventListener(
  'click',
  reloadAfter(async () => {
    await post('/account/logout', {});
    await new Promise((resolve) => {
      try {
        const request = indexedDB.deleteDatabase('tessal-viewer');
        request.onsuccess = request.onerror = request.onblocked = resolve;
      } catch (_) {
        resolve(); // a browser without IndexedDB kept nothing
      }
    });
  }),
);
$('link-start').addEventListener(
  'click',
  run(async () => {
    const o = await post('/account/link/options', {});
    linkChallenge = o.challenge;
    $('link-command').textContent = o.command;
    for (const id of ['link-command', 'link-proof', 'link-finish']) $(id).hidden = false;
  }),
);
$('link-finish').addEventListener(
  'click',
  run(async () => {
    let proof;
    try {
      proof = JSON.parse($('link-proof').value);
    } catch (_) {
      say('that is not the JSON txq account prove printed');
      return;
    }
    await post('/account/link/finish', { challenge: linkChallenge, proof });
    location.reload();
  }),
);
for (const b of document.querySelectorAll('button.unlink')) {
  b.addEventListener(
    'click',
    reloadAfter(() => post('/account/unlink', { verify_key: b.dataset.key })),
  );
}
$('moved-dismiss')?.addEventListener(
  'click',
  reloadAfter(() => post('/account/moved/dismiss', {})),
);
