// Signed out: a page key kept for an earlier session names none now.
forgetPageKeys();
$('register').addEventListener(
  'click',
  run(async () => {
    const name = $('name').value.trim();
    if (name === '') {
      say('choose a display name first');
      return;
    }
    const o = await post('/account/register/options', { name });
    const made = await navigator.credentials.create({
      publicKey: {
        challenge: bytesOfUrl(o.challenge),
        rp: o.rp,
        user: { id: bytesOfUrl(o.user.id), name: o.user.name, displayName: o.user.display_name },
        pubKeyCredParams: o.pub_key_cred_params,
        authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
        attestation: 'none',
        extensions: { prf: {} },
        timeout: 300000,
      },
    });
    const prf = made.getClientExtensionResults().prf;
    const signedIn = await post('/account/register/finish', {
      challenge: o.challenge,
      credential: {
        id: made.id,
        client_data_json: b64url(made.response.clientDataJSON),
        attestation_object: b64url(made.response.attestationObject),
        prf_enabled: !!prf && prf.enabled === true,
      },
    });
    keepPageKeys(signedIn);
    location.reload();
  }),
);
$('login').addEventListener(
  'click',
  reloadAfter(async () => {
    const o = await post('/account/login/options', {});
    const got = await navigator.credentials.get({
      publicKey: {
        challenge: bytesOfUrl(o.challenge),
        rpId: o.rp_id,
        userVerification: 'required',
        timeout: 300000,
      },
    });
    const r = got.response;
    const signedIn = await post('/account/login/finish', {
      challenge: o.challenge,
      credential: {
        id: got.id,
        client_data_json: b64url(r.clientDataJSON),
        authenticator_data: b64url(r.authenticatorData),
        signature: b64url(r.signature),
        user_handle: r.userHandle ? b64url(r.userHandle) : null,
      },
    });
    keepPageKeys(signedIn);
  }),
);
