// Keychain grant and revoke, and the bundle holders bundle export records as grants. Each writes
// `keychain.json` once, at its end, under the store lock.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/bytes.h"
#include "core/crypto/clock.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "crypto/age_recipients.h"
#include "crypto/age_wrappers.h"
#include "platform/fd.h"
#include "repo/realms/device.h"
#include "repo/realms/keychain.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/keychain_memo.h"
#include "repo/realms/membership_signing.h"
#include "repo/realms/realm_revocation_statements.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/realms/revocation_ledger.h"
#include "repo/review/custody_policy.h"
#include "repo/review/keychain_admin.h"
#include "repo/review/keychain_admin_detail.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

using tessal_core::model::CustodyClass;
using tessal_core::model::GrantExport;
using tessal_core::model::KeychainGrantSummary;
using tessal_core::model::KeychainRevokeSummary;
using tessal_core::model::RealmMembership;
using tessal_core::model::RealmRevocation;
using tessal_core::model::RealmSelection;
using RecipientKey = txq::crypto::RecipientKey;
using namespace admin_detail;

namespace {

constexpr std::string_view kRevokeNote =
    "revocation is forward-only; old decrypted data is not erased, and future protection requires "
    "key rotation";
}  // namespace

// ---- Grant and revoke --------------------------------------------------------------------------

namespace {

// A key revoked from the realm is granted again only by whom the revocation answers to: the
// creator's rotation by the creator alone, an owner's revocation by a member who opens the whole
// keychain, never through a grant of one's own (the revoked would hold the realm again, through
// them).
Status check_regrant_allowed(const Repository& repo, const GrantMaker& maker,
                             const RealmMembership& membership, const KeychainRecipient& recipient,
                             const std::string& realm_id) {
  const RecipientKey key = member_key(recipient);
  if (creator_revocations(repo, realm_id).contains(recipient.id)) {
    const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
    return Error(ErrorCode::Policy,
                 "keychain grant refused: " + recipient.id + " was revoked from realm " +
                     realm_display(manifests, realm_id) +
                     " by its creator's last rotation; only the realm's creator grants it "
                     "again, and nothing was changed");
  }
  if (!maker.whole &&
      std::any_of(membership.revoked.begin(), membership.revoked.end(), [&](const auto& item) {
        return item.first == recipient.id || member_key(item.second.recipient) == key;
      })) {
    const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
    return Error(ErrorCode::Policy,
                 "keychain grant refused: " + recipient.id + " is revoked in realm " +
                     realm_display(manifests, realm_id) +
                     ", and only a member who opens the whole keychain may grant a revoked "
                     "key again; nothing was changed. Ask the realm's owner");
  }
  return {};
}

// A key the realm's creator revoked by a statement (which every clone of the realm holds once it
// fetches) is granted again only by the creator, whose grant lifts it: returns the recipient as
// the statement names it when this grant lifts one.
Result<std::optional<KeychainRecipient>> check_creator_statement(const Repository& repo,
                                                                 const GrantMaker& maker,
                                                                 const KeychainRecipient& recipient,
                                                                 const std::string& realm_id) {
  using Out = std::optional<KeychainRecipient>;
  const std::optional<tessal_core::model::RealmRevocationStatement> statement =
      standing_revocation_statement(repo, realm_id, recipient);
  if (!statement) return Out();
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
  auto realm = manifests.find(realm_id);
  const Result<tessal_core::model::IdentityFile> identity = repo.identity();
  if (maker.whole && realm != manifests.end() && identity.ok() &&
      identity->verify_key == realm->second.created_by) {
    KeychainRecipient named;
    named.id = statement->recipient_id;
    named.kind = statement->kind;
    named.public_key = statement->public_key;
    return Out(std::move(named));
  }
  return Error(ErrorCode::Verification,
               "keychain grant refused: " + recipient.id + " was revoked from realm " +
                   realm_display(manifests, realm_id) +
                   " by its creator (a signed revocation statement of " +
                   std::to_string(statement->at) +
                   ", which travels with the realm); only the realm's creator grants it again, "
                   "and nothing was changed. Ask the realm's creator");
}

// Of the realms granted again by their creator, the statements that lift their revocations, signed
// before keychain.json is written: a kill in between leaves the key lifted but not granted, never
// granted against a revocation in force.
Status lift_creator_statements(
    const Repository& repo, const StoreLock& lock,
    const std::map<std::string, std::vector<KeychainRecipient>>& lifted) {
  if (lifted.empty()) return {};
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
  for (const auto& [realm_id, recipients] : lifted) {
    auto realm = manifests.find(realm_id);
    if (realm == manifests.end()) continue;
    TRY(sign_revocation_statements(repo, lock, realm->second, recipients, true));
  }
  return {};
}

// The creator's revocations made here, as statements that travel with the realm, signed once
// keychain.json holds them. Anyone else's revocation stays in this clone.
Status publish_creator_revocations(
    const Repository& repo, const StoreLock& lock,
    const std::map<std::string, std::vector<KeychainRecipient>>& revoked) {
  if (revoked.empty()) return {};
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
  for (const auto& [realm_id, recipients] : revoked) {
    auto realm = manifests.find(realm_id);
    if (realm == manifests.end()) continue;
    TRY(sign_revocation_statements(repo, lock, realm->second, recipients, false));
  }
  return {};
}

// Each recipient as its grant ties it: the output names whom a device granted alone belongs to
// (revoking them revokes it), so a member's device granted without their key shows as the
// granter's.
std::vector<KeychainRecipient> as_tied(const RealmMembership& first,
                                       std::vector<KeychainRecipient> recipients) {
  for (KeychainRecipient& recipient : recipients) {
    if (auto held = first.granted.find(recipient.id); held != first.granted.end()) {
      recipient.enrolled_through = held->second.recipient.enrolled_through;
    }
  }
  return recipients;
}

// What revoke adds to its note when it revoked recipients of the keychain envelope.
std::string envelope_note(const std::set<std::string>& whole_keychain) {
  if (whole_keychain.empty()) return "";
  std::string ids;
  for (const std::string& id : whole_keychain) ids += (ids.empty() ? "" : ", ") + id;
  return "; " + ids +
         (whole_keychain.size() == 1 ? " is a recipient of the keychain envelope and still opens"
                                     : " are recipients of the keychain envelope and still open") +
         " every realm until keychain rotate encrypts the envelope without them";
}

// The people and devices a grant names. A key the envelope knows keeps its id and key text,
// under whatever comment it comes now; a device granted with a person's key is theirs, so that
// revoking them revokes it.
Result<std::vector<KeychainRecipient>> grant_recipients(
    const EncryptedKeychain& envelope, const std::vector<std::string>& recipient_files,
    const std::vector<std::string>& device_pubkeys, CustodyClass custody) {
  std::vector<KeychainRecipient> recipients;
  for (KeychainRecipient& r : TRY(bundle_recipients(recipient_files, custody))) {
    recipients.push_back(as_known(envelope, std::move(r)));
  }
  const std::size_t people = recipients.size();
  // A device granted alone is tied to whoever grants it. A browser device is someone's browser,
  // and this clone cannot tell whose: granted alone for a member, revoking the member would leave
  // it, and the next rotation would hand it the new key. Its person is named, the granter naming
  // their own key for a browser of their own.
  if (people == 0 && !device_pubkeys.empty() && custody == CustodyClass::BrowserDevice) {
    return Error(ErrorCode::Usage,
                 "keychain grant ties a browser device to the person whose browser it is, and no "
                 "--recipient names one: granted alone it would be yours, so revoking its owner "
                 "would leave it. Grant it with their key (txq keychain grant --realm NAME "
                 "--recipient THEIR_KEY.pub --device-pubkey KEY --custody browser-device "
                 "--export), or with your own for a browser of yours; nothing was changed");
  }
  if (people > 1 && !device_pubkeys.empty()) {
    return Error(ErrorCode::Usage,
                 "keychain grant ties each --device-pubkey to the person granted with it, and "
                 "this command names " +
                     std::to_string(people) +
                     "; grant the devices together with one --recipient at a time");
  }
  for (KeychainRecipient& r : TRY(device_recipients(device_pubkeys, custody))) {
    KeychainRecipient device = as_known(envelope, std::move(r));
    if (people == 1) device.enrolled_through = recipients.front().id;
    recipients.push_back(std::move(device));
  }
  return recipients;
}

}  // namespace

Result<KeychainGrantSummary> grant_keychain_recipients(
    const Repository& repo, const std::vector<std::string>& recipient_files,
    const std::vector<std::string>& device_pubkeys, const std::vector<std::string>& realms,
    bool all_realms, CustodyClass custody, bool export_grants) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  if (recipient_files.empty() && device_pubkeys.empty()) {
    return Error(ErrorCode::Usage,
                 "keychain grant needs at least one --recipient or --device-pubkey");
  }
  if (all_realms && !realms.empty()) return Error(ErrorCode::Usage, std::string(kAllWithRealm));
  if (!all_realms && realms.empty()) {
    return Error(ErrorCode::Usage, "keychain grant needs --realm or --all-realms");
  }
  constexpr std::string_view kPlain =
      "keychain grant requires an encrypted keychain; run keychain lock first";
  TRY(require_envelope(repo, kPlain));
  Keychain keychain = TRY(txq::repo::keychain(repo));
  EncryptedKeychain envelope = TRY(require_envelope(repo, kPlain));
  TRY(check_revocations_kept(repo, envelope.membership, "keychain grant"));

  RealmSelection selection = TRY(select_grant_realms(repo, realms, all_realms, keychain));
  if (selection.realm_ids.empty()) return Error("keychain grant selected no grantable realms");

  std::vector<KeychainRecipient> recipients =
      TRY(grant_recipients(envelope, recipient_files, device_pubkeys, custody));
  const GrantMaker maker = grant_maker(repo, envelope, selection);
  const std::map<std::string, SignedCustodyRule> rules = TRY(custody_policies(repo));
  for (const std::string& realm_id : selection.realm_ids) {
    TRY(ensure_custody_allowed(repo, rules, realm_id, custody, "keychain grant"));
  }

  // A member who opens the whole keychain signs with the realms' membership roots, made here for
  // a keychain from before signed membership; a grant-only member with the key their grant
  // handed on.
  const bool adopted = maker.whole && adopt_signed_membership(keychain, envelope.membership);

  KeychainGrantSummary summary;
  const std::int64_t now = crypto::now_unix();
  std::map<std::string, std::vector<KeychainRecipient>> lifted;
  // A key written into the envelope's clear list by hand is no person of it.
  const auto persons = check_envelope_recipients(envelope, maker.whole ? &keychain : nullptr);
  for (const KeychainRecipient& recipient : recipients) {
    const RecipientKey key = member_key(recipient);
    for (const std::string& realm_id : selection.realm_ids) {
      RealmMembership& membership = envelope.membership.realms[realm_id];
      const bool existed = membership.granted.contains(recipient.id);
      TRY(check_regrant_allowed(repo, maker, membership, recipient, realm_id));
      if (auto lifts = TRY(check_creator_statement(repo, maker, recipient, realm_id))) {
        lifted[realm_id].push_back(std::move(*lifts));
      }
      KeychainRecipient holder = recipient;
      // Granting someone who holds the realm already changes nothing about whom they are tied
      // to, and a person of the envelope is tied to nobody; a device named with its person is
      // theirs.
      const bool person_of_envelope =
          recipient.kind == "ssh" &&
          std::any_of(persons.honoured.begin(), persons.honoured.end(),
                      [&](const auto& e) { return member_key(e.second) == key; });
      if (!recipient.enrolled_through && existed) {
        holder.enrolled_through = membership.granted.at(recipient.id).recipient.enrolled_through;
      } else if (!person_of_envelope) {
        if (std::optional<std::string> by = maker.tie(holder, realm_id)) {
          holder.enrolled_through = by;
        }
      }
      // One grant per key: the same key under another id goes, and so does any revocation of it.
      std::erase_if(membership.granted, [&](const auto& item) {
        return item.first != recipient.id && member_key(item.second.recipient) == key;
      });
      std::erase_if(membership.revoked, [&](const auto& item) {
        return item.first == recipient.id || member_key(item.second.recipient) == key;
      });
      const RealmKeyEntry& entry = keychain.realms.at(realm_id);
      RealmGrant grant{std::move(holder), {}, now};
      TRY(seal_realm_grant(grant, realm_id, entry, realm_signer(entry)));
      if (export_grants) {
        summary.exports.push_back(GrantExport{realm_id, recipient.id, grant.encrypted_key});
      }
      // A grant-only member's grant of someone who holds the realm already leaves the grant they
      // hold, and so who signed it, as it is: it must not hang on the granter.
      if (!existed || maker.whole)
        membership.granted.insert_or_assign(recipient.id, std::move(grant));
      if (!existed) ++summary.grants_added;
    }
  }
  // The roots' verify keys go beside the realms this grant gave a membership.
  if (maker.whole) adopt_signed_membership(keychain, envelope.membership);
  TRY(lift_creator_statements(repo, lock, lifted));
  TRY(write_membership(repo, lock, keychain, envelope, adopted));

  summary.realms.assign(selection.realm_ids.begin(), selection.realm_ids.end());
  summary.recipients =
      as_tied(envelope.membership.realms.at(summary.realms.front()), std::move(recipients));
  return summary;
}

namespace {

// A realm's creator keeps the realm: its push keys and policies answer to the creator's
// signature, and the rotation that follows a revocation would leave it to those she granted it.
//
// The creator replacing her own key is no revocation of the creator: when this clone holds the
// tied key and another of its keys stays in the envelope, the tie moves to that key; without one
// the envelope would keep no key of this clone, which the revocation refuses on its own.
Status refuse_revoking_creators(const Repository& repo, EncryptedKeychain& envelope,
                                const RealmSelection& selection,
                                const std::vector<RevokeTarget>& targets,
                                const std::vector<std::string>& refs) {
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
  const Result<tessal_core::model::IdentityFile> identity = repo.identity();
  const std::string store_key = identity.ok() ? identity->verify_key : std::string();
  const std::map<std::string, KeychainRecipient> members = envelope_members(envelope);
  const std::set<RecipientKey> own = own_keys(repo, device::load_quiet(repo.store()));
  const auto targeted = [&](const std::string& id, const KeychainRecipient& r) {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const RevokeTarget& t) { return names(t, id, r) || through(t, r); });
  };
  for (const std::string& realm_id : selection.realm_ids) {
    auto manifest = manifests.find(realm_id);
    if (manifest == manifests.end()) continue;
    const std::optional<std::string> creator =
        creator_recipient(repo, envelope, manifest->second, store_key);
    if (!creator) continue;
    auto member = members.find(*creator);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const bool named = member == members.end() ? targets[t].ids.contains(*creator)
                                                 : names(targets[t], *creator, member->second);
      if (!named) continue;
      if (member != members.end() && own.contains(member_key(member->second))) {
        auto successor = std::find_if(
            envelope.recipients.begin(), envelope.recipients.end(), [&](const auto& r) {
              return r.second.kind == "ssh" && own.contains(member_key(r.second)) &&
                     !targeted(r.first, r.second);
            });
        if (successor != envelope.recipients.end()) {
          envelope.membership.realms[realm_id].creator = successor->first;
          break;
        }
        // Her only key: the envelope would lose every key of this clone, refused below with
        // the way out (lock to her new key as well, then revoke the old one).
        break;
      }
      return Error(ErrorCode::Policy,
                   "keychain revoke refused: " + refs[t] + " is the key through which realm " +
                       manifest->second.name +
                       "'s creator reads it in this store, and the realm's push keys and "
                       "policies answer to its creator; revoke it from the other realms only "
                       "(--realm NAME for each), or, when the creator's key is replaced, lock the "
                       "keychain to the new key (txq keychain lock --recipient NEW.pub, naming "
                       "every recipient that stays), then rotate (txq keychain rotate "
                       "--all-realms)");
    }
  }
  return {};
}

}  // namespace

namespace {

// Whom revoking the target reaches in one realm: the person's grants and earlier revocations under
// any id of their key and their place in the envelope, then every device enrolled through them.
// The envelope recipients among them go to `whole_keychain`.
std::vector<std::pair<std::string, KeychainRecipient>> revoked_reach(
    const RevokeTarget& target, const RealmMembership& membership,
    const EncryptedKeychain& envelope, std::set<std::string>& whole_keychain) {
  std::map<std::string, KeychainRecipient> person;
  std::map<std::string, KeychainRecipient> devices;
  for (const auto& [id, grant] : membership.granted) {
    if (names(target, id, grant.recipient)) {
      person.emplace(id, grant.recipient);
    } else if (through(target, grant.recipient)) {
      devices.emplace(id, grant.recipient);
    }
  }
  for (const auto& [id, recipient] : envelope.recipients) {
    if (names(target, id, recipient)) {
      person.emplace(id, recipient);
    } else if (through(target, recipient)) {
      devices.emplace(id, recipient);
    } else {
      continue;
    }
    whole_keychain.insert(id);
  }
  for (const auto& [id, revocation] : membership.revoked) {
    if (names(target, id, revocation.recipient)) person.emplace(id, revocation.recipient);
  }
  std::vector<std::pair<std::string, KeychainRecipient>> reached(person.begin(), person.end());
  reached.insert(reached.end(), devices.begin(), devices.end());
  return reached;
}

}  // namespace

Result<KeychainRevokeSummary> revoke_keychain_recipients(
    const Repository& repo, const std::vector<std::string>& recipient_refs,
    const std::vector<std::string>& realms, bool all_realms, std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  if (recipient_refs.empty()) {
    return Error(ErrorCode::Usage, "keychain revoke needs at least one --recipient");
  }
  if (all_realms && !realms.empty()) return Error(ErrorCode::Usage, std::string(kAllWithRealm));
  if (!all_realms && realms.empty()) {
    return Error(ErrorCode::Usage, "keychain revoke needs --realm or --all-realms");
  }
  Keychain keychain = TRY(txq::repo::keychain(repo));
  EncryptedKeychain envelope =
      TRY(require_envelope(repo,
                           "keychain revoke requires an encrypted keychain; a plaintext "
                           "keychain has no recipients to revoke, so run keychain lock first"));
  RealmSelection selection = TRY(select_grant_realms(repo, realms, all_realms, keychain));
  if (selection.realm_ids.empty()) return Error("keychain revoke selected no grantable realms");

  // A revocation this clone recorded that keychain.json lost with the entry itself (the file put
  // back from before the grant) is found by the record, so that revoking again is a way out.
  for (const std::string& reference : recipient_refs)
    restore_lost_revocations(repo, envelope, reference);
  std::vector<RevokeTarget> targets;
  for (const std::string& reference : recipient_refs) {
    targets.push_back(TRY(revoke_target(reference, envelope)));
  }
  // A member who holds only realm grants cannot take the whole keychain from one who holds it:
  // their rotation could not encrypt the envelope again, and the owner would be locked out.
  if (!keychain_unlocked_whole(repo)) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      for (const auto& [id, recipient] : envelope.recipients) {
        if (!names(targets[t], id, recipient)) continue;
        return Error(ErrorCode::Policy,
                     "keychain revoke refused: " + recipient_refs[t] +
                         " is a recipient of the keychain envelope, and this clone opens the "
                         "keychain only through realm grants; ask a recipient of the envelope "
                         "(txq keychain recipients lists them) to revoke it");
      }
    }
  }

  TRY(refuse_revoking_creators(repo, envelope, selection, targets, recipient_refs));
  const bool adopted =
      keychain_unlocked_whole(repo) && adopt_signed_membership(keychain, envelope.membership);

  KeychainRevokeSummary summary;
  std::set<std::string> listed;
  std::set<std::string> whole_keychain;  // envelope recipients revoked here
  std::map<std::string, std::vector<KeychainRecipient>> revoked_here;
  const std::int64_t now = crypto::now_unix();
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const RevokeTarget& target = targets[t];
    bool reached = false;
    for (const std::string& realm_id : selection.realm_ids) {
      RealmMembership& membership = envelope.membership.realms[realm_id];
      for (auto& [id, recipient] : revoked_reach(target, membership, envelope, whole_keychain)) {
        membership.granted.erase(id);
        revoked_here[realm_id].push_back(recipient);
        const bool existed = membership.revoked.contains(id);
        RealmRevocation revocation{recipient, now, reason};
        sign_realm_revocation(revocation, realm_id, realm_signer(keychain.realms.at(realm_id)));
        membership.revoked.insert_or_assign(id, std::move(revocation));
        if (!existed) ++summary.revocations_added;
        if (listed.insert(id).second) summary.recipients.push_back(id);
        reached = true;
      }
    }
    if (!reached) {
      return Error(ErrorCode::NotFound,
                   recipient_refs[t] +
                       " holds no grant in the selected realms and is no recipient of the "
                       "keychain envelope, so there is nothing to revoke (txq keychain recipients "
                       "lists who holds what)");
    }
  }
  // Revoking every envelope recipient whose key this clone holds (the owner revoking the key they
  // open it with) would leave the rotation that must follow no envelope this clone opens: refused
  // here, where the way out is still open, rather than at the rotation.
  if (!whole_keychain.empty()) {
    TRY(plan_envelope_cut(envelope, own_keys(repo, device::load_quiet(repo.store())), "revoke"));
  }
  if (keychain_unlocked_whole(repo)) adopt_signed_membership(keychain, envelope.membership);
  TRY(write_membership(repo, lock, keychain, envelope, adopted));
  TRY(publish_creator_revocations(repo, lock, revoked_here));

  summary.realms.assign(selection.realm_ids.begin(), selection.realm_ids.end());
  summary.forward_only = true;
  summary.note = std::string(kRevokeNote) + envelope_note(whole_keychain);
  return summary;
}

// ---- Bundle holders ----------------------------------------------------------------------------

namespace {

// The membership as it stands: the envelope's, or a plaintext keychain's own.
struct MembershipAtHand {
  Keychain keychain;
  std::optional<EncryptedKeychain> envelope;

  KeychainMembership& membership() { return envelope ? envelope->membership : keychain.membership; }
  EncryptedKeychain view() const {
    return envelope ? *envelope : membership_only(keychain.membership);
  }
};

Result<MembershipAtHand> membership_at_hand(const Repository& repo) {
  MembershipAtHand out;
  out.keychain = TRY(txq::repo::keychain(repo));
  out.envelope = TRY(encrypted_keychain(repo.store()));
  return out;
}

// What the creator revoked by a statement, whichever clone it was made in: no bundle hands it
// the realm until the creator grants it again.
Status refuse_statement_revoked_holder(const Repository& repo,
                                       std::map<std::string, RealmManifest>& manifests,
                                       const std::string& realm_id,
                                       const KeychainRecipient& recipient) {
  const auto statement = standing_revocation_statement(repo, realm_id, recipient);
  if (!statement) return {};
  if (manifests.empty()) manifests = TRY(realms_by_id(repo));
  return Error(ErrorCode::Verification,
               "bundle export refused: " + recipient.id + " was revoked from realm " +
                   realm_display(manifests, realm_id) +
                   " by its creator (a signed revocation statement of " +
                   std::to_string(statement->at) +
                   "), and the bundle would hand it that realm's key; leave that --recipient out");
}

Status refuse_revoked_bundle_holders(const Repository& repo, const EncryptedKeychain& view,
                                     const std::set<std::string>& realm_ids,
                                     const std::vector<KeychainRecipient>& recipients) {
  // A membership put back from before a revocation this clone made would let the key it brought
  // back pass for a holder.
  TRY(check_revocations_kept(repo, view.membership, "bundle export"));
  std::map<std::string, RealmManifest> manifests;
  for (const KeychainRecipient& r : recipients) {
    const KeychainRecipient recipient = as_known(view, r);
    for (const std::string& realm_id : realm_ids) {
      // What the creator's rotation left out, whichever clone revoked it.
      if (creator_revocations(repo, realm_id).contains(recipient.id)) {
        if (manifests.empty()) manifests = TRY(realms_by_id(repo));
        return Error(ErrorCode::Policy,
                     "bundle export refused: " + recipient.id + " was revoked from realm " +
                         realm_display(manifests, realm_id) +
                         " by its creator's last rotation, and the bundle would hand it that "
                         "realm's newest key; leave that --recipient out");
      }
      auto realm = view.membership.realms.find(realm_id);
      if (realm == view.membership.realms.end() ||
          !RealmRevocations(realm->second, view).cover(recipient)) {
        TRY(refuse_statement_revoked_holder(repo, manifests, realm_id, recipient));
        continue;
      }
      if (manifests.empty()) manifests = TRY(realms_by_id(repo));
      return Error(ErrorCode::Policy,
                   "bundle export refused: " + recipient.id + " is revoked in realm " +
                       realm_display(manifests, realm_id) +
                       ", and the bundle would hand it that realm's newest key; leave that "
                       "--recipient out, or grant it the realm again first (txq keychain grant)");
    }
  }
  return {};
}

}  // namespace

Status check_bundle_recipients(const Repository& repo, const std::set<std::string>& realm_ids,
                               const std::vector<KeychainRecipient>& recipients) {
  if (recipients.empty()) return {};
  MembershipAtHand at_hand = TRY(membership_at_hand(repo));
  return refuse_revoked_bundle_holders(repo, at_hand.view(), realm_ids, recipients);
}

Status record_bundle_holders(const Repository& repo, const std::set<std::string>& realm_ids,
                             const std::vector<KeychainRecipient>& recipients) {
  if (recipients.empty() || realm_ids.empty()) return {};
  StoreLock lock = TRY(repo.lock_store());
  MembershipAtHand at_hand = TRY(membership_at_hand(repo));
  const EncryptedKeychain before = at_hand.view();
  // Checked again under the lock: a revocation may have come in since the plan.
  TRY(refuse_revoked_bundle_holders(repo, before, realm_ids, recipients));
  const GrantMaker maker = at_hand.envelope
                               ? grant_maker(repo, *at_hand.envelope, RealmSelection{realm_ids, {}})
                               : GrantMaker{};
  const std::int64_t now = crypto::now_unix();
  // With the whole keychain at hand the holders' grants are signed by the realms' roots.
  const bool whole = !at_hand.envelope || keychain_unlocked_whole(repo);
  const bool adopted = whole && adopt_signed_membership(at_hand.keychain, at_hand.membership());
  bool changed = adopted;
  for (const KeychainRecipient& r : recipients) {
    const KeychainRecipient recipient = as_known(before, r);
    const RecipientKey key = member_key(recipient);
    // A recipient of the whole envelope holds every realm already, and is known as one.
    if (std::any_of(before.recipients.begin(), before.recipients.end(),
                    [&](const auto& e) { return member_key(e.second) == key; })) {
      continue;
    }
    for (const std::string& realm_id : realm_ids) {
      auto entry = at_hand.keychain.realms.find(realm_id);
      if (entry == at_hand.keychain.realms.end()) continue;
      RealmMembership& membership = at_hand.membership().realms[realm_id];
      if (std::any_of(membership.granted.begin(), membership.granted.end(),
                      [&](const auto& g) { return member_key(g.second.recipient) == key; })) {
        continue;
      }
      KeychainRecipient holder = recipient;
      if (std::optional<std::string> by = maker.tie(holder, realm_id)) holder.enrolled_through = by;
      RealmGrant grant{std::move(holder), {}, now};
      TRY(seal_realm_grant(grant, realm_id, entry->second, realm_signer(entry->second)));
      membership.granted.insert_or_assign(recipient.id, std::move(grant));
      changed = true;
    }
  }
  if (!changed) return {};
  if (whole) adopt_signed_membership(at_hand.keychain, at_hand.membership());
  if (!at_hand.envelope) return write_keychain(repo, lock, at_hand.keychain);
  return write_membership(repo, lock, at_hand.keychain, *at_hand.envelope, adopted);
}

}  // namespace txq::repo
