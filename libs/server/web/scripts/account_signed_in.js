// The session this page shows is the one this browser signed in to only when its tag is the one
// kept at sign-in. Another one means the session cookie was replaced, by a server on another port
// of this host name, say: the account shown is not the member's, and nothing of it is offered.
const shownSession = $('signed-in').dataset.session;
const sessionReplaced = !shownSession || pageKeys().tag !== shownSession;

function showReplacedSession() {
  const part = $('signed-in');
  part.replaceChildren();
  // What is left is no page of a session: signing out from it sends the key this browser kept.
  part.removeAttribute('id');
  say(
    "this browser's session was replaced; sign in again. The session cookie is not the one this " +
      'page signed in with (a server on another port of this host name may have set it), so no ' +
      'account is shown here and nothing can be changed.',
  );
  const again = document.createElement('button');
  again.id = 'sign-in-again';
  again.textContent = 'Sign in again';
  // Signing out without this session's page key only drops the cookie and the session it names.
  again.addEventListener(
    'click',
    reloadAfter(() => post('/account/logout', {})),
  );
  const line = document.createElement('p');
  line.appendChild(again);
  part.appendChild(line);
}

let linkChallenge = null;

function attachAccountControls() {
  // Signing out also deletes the record lines the private realm viewer kept in this browser
  // between visits (signed ciphertext), so that none stay behind on a shared machine.
  $('logout').addEventListener(
    'click',
    reloadAfter(async () => {
      await post('/account/logout', {});
      forgetPageKeys();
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
}

if (sessionReplaced) showReplacedSession();
else attachAccountControls();
