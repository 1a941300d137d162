/*
 * Tests how an envelope's recipients are signed and checked. One test applies a table of single
 * edits to a freshly signed envelope and compares the ids that no longer verify, both with the
 * keychain open and with the clear key alone. The other signs the list again with a different
 * keychain's key, then covers a keychain that has no envelope key yet.
 */
#include "repo/realms/membership_signing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/crypto/keys.h"
#include "core/model/keychain.h"

namespace txq::repo {
namespace {

using tessal_core::model::CustodyClass;
using tessal_core::model::EncryptedKeychain;
using tessal_core::model::Keychain;
using tessal_core::model::KeychainRecipient;

// The fixed `added_at` of 7 is what the case that sets 8 departs from.
KeychainRecipient signed_list_recipient(const std::string& id, const std::string& key) {
  KeychainRecipient r;
  r.id = id;
  r.kind = "ssh";
  r.public_key = key;
  r.added_at = 7;
  return r;
}

// An envelope of two recipients, signed by the envelope key of `whole`.
EncryptedKeychain two_signed_recipients(Keychain& whole) {
  // The key has to exist before `envelope_signer` is dereferenced below, and the ciphertext has to
  // be set before signing because the signatures cover it.
  adopt_envelope_key(whole);
  EncryptedKeychain envelope;
  envelope.ciphertext = "Y2lwaGVydGV4dA";
  envelope.recipients.emplace("ssh-a", signed_list_recipient("ssh-a", "ssh-ed25519 AAAA a"));
  envelope.recipients.emplace("ssh-b", signed_list_recipient("ssh-b", "ssh-ed25519 BBBB b"));
  sign_envelope_recipients(envelope, *envelope_signer(whole));
  return envelope;
}

TEST(EnvelopeRecipients, AnEntryChangedInAnyFieldItsSignatureCoversIsUnverified) {
  struct Case {
    const char* name;
    std::function<void(EncryptedKeychain&)> edit;
    std::vector<std::string> unverified;
  };
  const std::vector<Case> cases = {
      {"untouched", [](EncryptedKeychain&) {}, {}},
      {"key",
       [](EncryptedKeychain& e) { e.recipients["ssh-b"].public_key = "ssh-ed25519 CC c"; },
       {"ssh-b"}},
      {"kind", [](EncryptedKeychain& e) { e.recipients["ssh-b"].kind = "device"; }, {"ssh-b"}},
      {"custody",
       [](EncryptedKeychain& e) { e.recipients["ssh-b"].custody = CustodyClass::BrowserDevice; },
       {"ssh-b"}},
      {"enrolled_through",
       [](EncryptedKeychain& e) { e.recipients["ssh-b"].enrolled_through = "ssh-a"; },
       {"ssh-b"}},
      {"added_at", [](EncryptedKeychain& e) { e.recipients["ssh-b"].added_at = 8; }, {"ssh-b"}},
      {"id under another key",
       [](EncryptedKeychain& e) {
         // The copy still says "ssh-b" in its `id`, and its signature is good for that id, so only
         // the comparison with the map key rejects it. The original entry stays valid.
         e.recipients["ssh-c"] = e.recipients["ssh-b"];
         e.recipient_signatures["ssh-c"] = e.recipient_signatures["ssh-b"];
       },
       {"ssh-c"}},
      {"added without signature",
       [](EncryptedKeychain& e) {
         // Listed without an entry in `recipient_signatures`, so the lookup by id finds nothing.
         e.recipients.emplace("ssh-c", signed_list_recipient("ssh-c", "ssh-ed25519 CC c"));
       },
       {"ssh-c"}},
      {"another envelope's ciphertext",
       [](EncryptedKeychain& e) { e.ciphertext = "b3RoZXI"; },
       {"ssh-a", "ssh-b"}},
      {"signature removed",
       [](EncryptedKeychain& e) { e.recipient_signatures.erase("ssh-a"); },
       {"ssh-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keychain whole;
    // Built anew for each case, so that edits do not add up from one to the next.
    EncryptedKeychain envelope = two_signed_recipients(whole);
    c.edit(envelope);
    EXPECT_EQ(check_envelope_recipients(envelope, &whole).unverified, c.unverified);
    // Both ways agree here because the clear verify key belongs to the same envelope key that
    // `whole` holds.
    EXPECT_EQ(check_envelope_recipients(envelope, nullptr).unverified, c.unverified);
    const EncryptedKeychain usable = with_signed_recipients(envelope, whole);
    // For "id under another key" there are three recipients and one unverified, so two remain.
    EXPECT_EQ(usable.recipients.size(), envelope.recipients.size() - c.unverified.size());
  }
}

TEST(EnvelopeRecipients, TheKeyInsideDecidesForAWriter) {
  Keychain whole;
  EncryptedKeychain envelope = two_signed_recipients(whole);
  // A co-user who signs the list anew with a key of his own fools the listing without unlocking,
  // never a writer that holds the key sealed inside.
  Keychain forger;
  adopt_envelope_key(forger);
  envelope.recipients.emplace("ssh-c", signed_list_recipient("ssh-c", "ssh-ed25519 CC c"));
  // Replaces every signature along with the clear verify key, so the list is consistent in itself,
  // and only a check against the key in `whole` tells the difference.
  sign_envelope_recipients(envelope, *envelope_signer(forger));
  EXPECT_TRUE(check_envelope_recipients(envelope, nullptr).unverified.empty());
  EXPECT_EQ(check_envelope_recipients(envelope, &whole).unverified,
            (std::vector<std::string>{"ssh-a", "ssh-b", "ssh-c"}));

  // A keychain from before signed recipients counts every recipient, its list read as history,
  // and gets its key once.
  Keychain old;
  // Has no `recipients_signed_by`, and `old` has no envelope key, so neither way of checking finds
  // a key and the recipient counts in both.
  EncryptedKeychain unsigned_envelope;
  unsigned_envelope.recipients.emplace("ssh-a", signed_list_recipient("ssh-a", "ssh-ed25519 A a"));
  EXPECT_TRUE(check_envelope_recipients(unsigned_envelope, &old).unverified.empty());
  EXPECT_TRUE(check_envelope_recipients(unsigned_envelope, nullptr).unverified.empty());
  EXPECT_TRUE(adopt_envelope_key(old));
  // The second call finds the key made by the first and leaves it in place.
  EXPECT_FALSE(adopt_envelope_key(old));
}

}  // namespace
}  // namespace txq::repo
