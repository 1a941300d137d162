// What verify checks of the keychain: the file itself, its signed recipients and membership,
// the revocations this clone and its person keep, and a key for every realm.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "platform/files.h"
#include "repo/history/history_query.h"
#include "repo/realms/keychain.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/membership_signing.h"
#include "repo/realms/realms.h"
#include "repo/realms/revocation_ledger.h"
#include "repo/review/custody_policy.h"
#include "repo/review/path_policy.h"
#include "repo/review/review_authority.h"
#include "repo/review/review_threads.h"
#include "repo/review/signed_policies.h"
#include "repo/store/helper_thread.h"
#include "repo/store/layout.h"
#include "repo/store/log_length.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/verify/audit.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/unicode_lower.h"
#include "repo/workspace/views.h"

namespace txq::repo::audit {

// Reports on the keychain through problem() and warning() and carries on after each finding; an
// error status comes back when the encrypted keychain could not be read. This check reads the
// envelope once, hands it to revocations_kept, then walks the membership realm by realm, passing
// each to membership_signatures before weighing its grants and revocations against the last
// rotation. The signatures of envelope recipients are a separate check that reads the keychain for
// itself. realm_key_check looks at the keys this clone can use and sorts the realms in scope into
// usable_ and skipped_, or reports them.
Status Audit::keychain_file() {
  const std::optional<model::EncryptedKeychain> envelope = TRY(encrypted_keychain(repo_.store()));
  // With no encrypted keychain there is nobody to check, which counts as success and not as a
  // finding.
  if (!envelope) return {};
  const auto& membership = envelope->membership.realms;

  // Custody is checked only when the signed rules could be loaded; the membership checks further
  // down run either way.
  Result<std::map<std::string, SignedCustodyRule>> rules = custody_policies(repo_);
  if (rules.ok()) {
    for (const auto& [realm_id, rule] : *rules) {
      // Shared by envelope and granted recipients, so both are held to the same rule; the role
      // only tells the reader which list the recipient stands in.
      auto check = [&](const model::KeychainRecipient& recipient, std::string_view role) {
        if (rule.denied.count(recipient.custody) == 0) return;
        const std::string name = display_name(realm_id);
        // A warning and not a problem, because the policy cannot take back a key already handed
        // out; a rotation helps only from then on.
        warning(cat({"realm ", name, "'s custody policy denies ", recipient.custody.text(),
                     " recipients, but ", role, " ", recipient.id,
                     " holds its key; the key is already shared — rotation (txq keychain rotate "
                     "--realm ",
                     name, ") protects future records only"}));
      };
      // The envelope opens the whole keychain, so its recipients are held against the rule of each
      // realm: one whose custody is denied by two realms is warned about twice.
      for (const auto& [id, recipient] : envelope->recipients)
        check(recipient, "envelope recipient");
      auto it = membership.find(realm_id);
      // A realm can have a custody rule and no membership entry; then only the envelope recipients
      // above are tested against it.
      if (it == membership.end()) continue;
      for (const auto& [id, grant] : it->second.granted) {
        check(grant.recipient, "granted recipient");
      }
    }
  }

  // Compares the membership of all realms at once, so it stays outside the loop over realms.
  revocations_kept(*envelope);
  // One grant in one realm is enough: an envelope with no recipients passes when a single realm
  // still has a grant.
  const bool any_grant = std::any_of(membership.begin(), membership.end(),
                                     [](const auto& m) { return !m.second.granted.empty(); });
  if (envelope->recipients.empty() && !any_grant) {
    problem("encrypted keychain has no recipients or active grants");
  }

  for (const auto& [realm_id, realm] : membership) {
    auto manifest = realms_.find(realm_id);
    // An unknown realm is reported but not left out, so its grants and revocations are still
    // checked. From here on manifest may be the end iterator and must be tested before it is read.
    if (manifest == realms_.end()) {
      problem("keychain membership references unknown realm " + realm_id);
    }
    for (const auto& [recipient_id, grant] : realm.granted) {
      if (empty_text(grant.encrypted_key)) {
        problem(cat({"keychain grant for realm ", realm_id, " recipient ", recipient_id,
                     " has empty encrypted key"}));
      }
      // The recipient's id is stored twice, as the map key and inside the recipient. They must
      // agree, since the messages here name the key while the revocation test further down is
      // given the recipient itself.
      if (grant.recipient.id != recipient_id) {
        problem(cat({"keychain grant for realm ", realm_id, " recipient ", recipient_id,
                     " has mismatched recipient metadata"}));
      }
    }
    membership_signatures(realm_id, realm);
    // Stays empty when the realm has no revocations, and then needs_rotation below is false
    // whatever rotated_at holds.
    std::optional<std::int64_t> latest_revocation;
    for (const auto& [recipient_id, revocation] : realm.revoked) {
      if (revocation.recipient.id != recipient_id) {
        problem(cat({"keychain revocation for realm ", realm_id, " recipient ", recipient_id,
                     " has mismatched recipient metadata"}));
      }
      // The first revocation is compared with itself, so no made-up starting time is needed. Times
      // 100, 300, 200 give 100, 300, 300; a rotation at 299 is then too early, one at 300 is
      // enough.
      latest_revocation =
          std::max(latest_revocation.value_or(revocation.revoked_at), revocation.revoked_at);
    }
    // A rotation in the same second as the last revocation counts as done.
    const bool needs_rotation =
        latest_revocation && (!realm.rotated_at || *realm.rotated_at < *latest_revocation);
    // Revocations reach a key whatever id or comment it was granted under, and every device
    // enrolled through it.
    const RealmRevocations revocations(realm, *envelope);
    // Reported whether or not a rotation is due: a revoked key that still has a grant would be
    // given the new key too, so rotating alone does not shut it out.
    for (const auto& [recipient_id, grant] : realm.granted) {
      if (!revocations.cover(grant.recipient)) continue;
      problem(cat({"keychain grant for realm ", realm_id, " recipient ", recipient_id,
                   " holds a key revoked in that realm; the next key rotation would wrap the "
                   "new key for it (txq keychain revoke --realm ",
                   display_name(realm_id), " --recipient ", recipient_id, ")"}));
    }
    // Envelope recipients belong to no single realm, so the full list is tested against the
    // revocations of each one.
    for (const auto& [recipient_id, recipient] : envelope->recipients) {
      if (!revocations.cover(recipient)) continue;
      const std::string name = display_name(realm_id);
      // Between a revocation and the rotation that follows it, the recipient is expected to be in
      // the envelope still, so that state only warns.
      if (needs_rotation) {
        warning(cat({"envelope recipient ", recipient_id, " is revoked in realm ", name,
                     " but opens the whole keychain until the key rotates (txq keychain rotate "
                     "--realm ",
                     name, ")"}));
      } else {
        // Here the realm has rotated since its last revocation, or at the same time, and the
        // recipient is still in the envelope, which is a problem and no longer a passing state.
        problem(cat({"envelope recipient ", recipient_id, " is revoked in realm ", name,
                     " yet still opens the whole keychain; the next key rotation encrypts the "
                     "envelope without it (txq keychain rotate --realm ",
                     name, ")"}));
      }
    }
    // A realm without a manifest is treated as private, so the warning is not lost for it. The end
    // test must come first, as it guards the read of the kind.
    const bool private_or_unknown =
        manifest == realms_.end() || manifest->second.kind == model::RealmKind::Private;
    // Given once per realm, on top of the warnings for single envelope recipients above, so it
    // also appears when the revoked recipients are no longer in the envelope.
    if (needs_rotation && private_or_unknown) {
      const std::string name = display_name(realm_id);
      warning(cat({"realm ", name,
                   " has revoked recipients but no key rotation since the last revocation; "
                   "revoked recipients can still decrypt records sealed before rotation and any "
                   "new records until the key rotates (txq keychain rotate --realm ",
                   name, ")"}));
    }
  }
  // Success means the checks ran to the end, not that they found nothing; the findings have
  // already been reported.
  return {};
}

// A revocation this clone made or saw, or the person's own copy holds, that the file lacks:
// keychain.json was put back.
void Audit::revocations_kept(const model::EncryptedKeychain& envelope) {
  // Each lost revocation gets its own problem, because the command that repairs it names one realm
  // and one recipient.
  for (const auto& [realm_id, seen] : revocations_rolled_back(repo_, envelope.membership)) {
    problem(cat({"keychain.json holds no revocation of ", seen.recipient_id, " in realm ",
                 display_name(realm_id),
                 ", which this clone made or saw, or you did in a clone of this realm: the file "
                 "was put back from before it, or never held it, and what "
                 "it granted then is granted again; revoke it again (txq keychain revoke --realm ",
                 display_name(realm_id), " --recipient ", seen.recipient_id,
                 ") before any grant, bundle or rotation"}));
  }
}

// A recipient written into the envelope's clear list by hand (docs/authority.md): the next
// rewrite of the envelope leaves it out.
Status Audit::envelope_recipient_signatures() {
  const std::optional<model::EncryptedKeychain> envelope = TRY(encrypted_keychain(repo_.store()));
  if (!envelope) return {};
  for (const std::string& id : check_envelope_recipients(*envelope, nullptr).unverified) {
    problem(cat({"keychain envelope recipient ", id,
                 " is signed by no person of the envelope (written into keychain.json by hand), "
                 "so nothing is encrypted to it again; lock the keychain again to the recipients "
                 "that stay (txq keychain lock --recipient KEY.pub, naming each)"}));
  }
  // Unverified recipients are reported above and do not turn into an error status.
  return {};
}

// Grants and revocations nobody entitled signed (docs/authority.md): a grant that does not chain
// to the realm's membership root is a key someone wrote in, which a rotation never honours.
void Audit::membership_signatures(const std::string& realm_id,
                                  const model::RealmMembership& realm) {
  const std::optional<tessal_core::sealing::MembershipCheck> check =
      check_membership(realm, realm_id, nullptr);
  // No check result means there is nothing to judge here, and the realm gets no finding from this
  // method.
  if (!check) return;
  for (const std::string& id : check->unverified_grants) {
    problem(cat({"keychain grant for realm ", display_name(realm_id), " recipient ", id,
                 " is signed by no member entitled to grant it, so no rotation wraps the new key "
                 "for it; remove it (txq keychain revoke --realm ",
                 display_name(realm_id), " --recipient ", id,
                 ") or, when it is yours to give, grant it again (txq keychain grant)"}));
  }
  // Milder than for grants: a revocation with a doubtful signature still keeps the key out, so it
  // withholds access and does not give any.
  for (const std::string& id : check->unverified_revocations) {
    warning(cat({"keychain revocation for realm ", display_name(realm_id), " recipient ", id,
                 " is signed by no member entitled to revoke; the key stays out until granted "
                 "again (txq keychain grant)"}));
  }
}

// Sorts each realm in scope by whether its keys load and, if not, whether the keychain opened
// without them. The keychain is opened once before the loop, so a missing key can be told from a
// keychain that failed to open.
void Audit::realm_key_check() {
  // A keychain that opens but holds no key for a realm belongs to a clone that is not one of the
  // realm's members: nothing is wrong with the realm, it is only not readable here.
  const Result<model::Keychain> held = keychain(repo_);
  for (const auto& [realm_id, manifest] : realms_) {
    // Realms out of scope are not counted and enter neither usable_ nor skipped_.
    if (!in_scope(realm_id)) continue;
    ++report_.realms_checked;
    const Result<RealmKeys>& loaded = keys(realm_id);
    if (loaded.ok()) {
      usable_.insert(realm_id);
    } else if (held.ok() && !held->realms.contains(realm_id) &&
               manifest.kind == model::RealmKind::Local) {
      // No member can give it back: a local realm's key never leaves its clone, so a keychain
      // without it was damaged or put back from an older copy.
      const std::string file = display_path(repo_.store() / kKeychainFileName);
      problem(cat({"realm ", manifest.name, " (", realm_id,
                   ") is damaged: its key is missing from ", file,
                   ", and a local realm's key is kept only in this clone, so its records cannot be "
                   "read. Restore the key from a backup of this clone with txq keychain backup "
                   "import FILE (made by txq keychain backup export)"}));
    } else if (held.ok() && !held->realms.contains(realm_id)) {
      // The realm is noted as well as warned about, since its records cannot be decrypted here and
      // can be checked only from the outside.
      skipped_.insert(realm_id);
      warning(
          cat({"realm ", manifest.name,
               " skipped: this clone holds no key for it, so only its records' ids and "
               "signatures were checked (a member's bundle, txq bundle import, gives the key)"}));
    } else {
      // Reached when the keychain itself did not open, or when it lists the realm but its keys
      // still failed to load; the load error tells which.
      problem(cat({"realm ", manifest.name, " has no usable key: ", loaded.error().message()}));
    }
  }
}

}  // namespace txq::repo::audit
