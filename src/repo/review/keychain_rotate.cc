// Keychain rotation: a new key generation for private realms this identity created, the grants
// wrapped again, the statement that makes the generation signed after the keychain is written.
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
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/realms/revocation_ledger.h"
#include "repo/review/custody_policy.h"
#include "repo/review/keychain_admin.h"
#include "repo/review/keychain_admin_detail.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

using tessal_core::model::KeychainRotateSummary;
using tessal_core::model::RealmMembership;
using tessal_core::model::RealmRevocation;
using tessal_core::model::RealmRotationView;
using RecipientKey = txq::crypto::RecipientKey;
using namespace admin_detail;

namespace {

constexpr std::string_view kRotateReason =
    "new records seal under the new generation; rotation is forward-only and never unshares "
    "records the retired generations already protect";
}  // namespace

// ---- Rotation ----------------------------------------------------------------------------------

namespace {

// What a rotation will do, decided before anything changes: the realms that get a new
// generation and, under --all-realms, the names of the realms it passes over.
struct RotationPlan {
  std::set<std::string> selected;
  std::vector<std::string> skipped;
};

Result<RotationPlan> plan_rotation(const Repository& repo, const Keychain& keychain,
                                   const std::map<std::string, RealmManifest>& manifests,
                                   const std::vector<std::string>& realms, bool all_realms) {
  RotationPlan plan;
  if (all_realms) {
    for (const auto& [id, entry] : keychain.realms) {
      auto manifest = manifests.find(id);
      if (manifest == manifests.end()) continue;
      if (manifest->second.kind == RealmKind::Private) {
        plan.selected.insert(id);
      } else {
        plan.skipped.push_back(manifest->second.name);
      }
    }
    return plan;
  }
  for (const std::string& reference : realms) {
    RealmManifest realm = TRY(resolve_realm(repo, reference));
    if (realm.kind == RealmKind::Local) {
      return Error(ErrorCode::Policy, "realm " + realm.name +
                                          " is local; it has no recipients, so rotation would "
                                          "not protect anything");
    }
    if (realm.kind == RealmKind::Public) {
      return Error(ErrorCode::Policy, "realm " + realm.name +
                                          " is public; its key is world-readable by design, so "
                                          "rotation would not protect anything");
    }
    if (!keychain.realms.contains(realm.id)) {
      return Error(ErrorCode::Locked, "missing keychain entry for realm " + realm.name);
    }
    plan.selected.insert(realm.id);
  }
  return plan;
}

// Only a realm's creator makes a generation (docs/authority.md): a rotation by anyone else would
// give the generation a key the other members never get, and the remote refuses it. Under
// --all-realms the realms of other creators are passed over; a named one is refused. A keychain
// that lacks the newest generation the creator announced, or holds another key for one, would
// make a second key of a generation: refused, naming the way to the realm's key.
Status check_rotation_authority(const Repository& repo,
                                const std::map<std::string, RealmManifest>& manifests,
                                RotationPlan& plan, bool all_realms) {
  const tessal_core::model::IdentityFile identity = TRY(repo.identity());
  const std::string& me = identity.verify_key;
  for (auto it = plan.selected.begin(); it != plan.selected.end();) {
    const RealmManifest& realm = manifests.at(*it);
    if (realm.created_by == me) {
      TRY(check_sealing_generation(repo, realm, TRY(realm_keys(repo, realm.id))));
      ++it;
      continue;
    }
    if (all_realms) {
      plan.skipped.push_back(realm.name);
      it = plan.selected.erase(it);
      continue;
    }
    return Error(ErrorCode::Policy,
                 "realm " + realm.name +
                     " was created by another identity; only its creator rotates it, so that "
                     "every member agrees which key each generation is, and nothing was changed. "
                     "Ask the realm's creator to revoke the recipient there (txq keychain revoke "
                     "--realm " +
                     realm.name + " --recipient KEY) and rotate (txq keychain rotate --realm " +
                     realm.name + "), then push");
  }
  return {};
}

// The membership as it stood before the rotation, the one it changes, and what the rotation
// needs to rewrap grants.
struct RotationContext {
  const Repository& repo;
  const EncryptedKeychain& before;
  KeychainMembership& membership;
  const std::map<std::string, RealmManifest>& manifests;
  const std::set<RecipientKey>& own;
  std::int64_t now;
};

// The grants of the realm that stand, with the keys they hand on: signed along a chain from the
// membership root, and not brought back from before a revocation the creator's statements name
// (a grant the creator made again since is newer than the statement).
struct StandingGrants {
  std::map<std::string, tessal_core::crypto::SigningKey> keys;
  std::vector<std::string> unverified;
};

StandingGrants standing_grants(const Repository& repo, const RealmManifest& manifest,
                               const RealmMembership& realm, const RealmKeyEntry& entry) {
  StandingGrants out;
  const std::optional<tessal_core::crypto::SigningKey> root = realm_signer(entry);
  std::optional<tessal_core::sealing::MembershipCheck> check =
      check_membership(realm, manifest.id, &entry);
  if (!root || !check) return out;
  for (const tessal_core::model::RealmRotation& s : realm_rotation_chain(repo, manifest)) {
    for (const std::string& id : s.revoked) {
      auto grant = realm.granted.find(id);
      if (grant != realm.granted.end() && grant->second.granted_at < s.created_at) {
        check->standing.erase(id);
      }
    }
  }
  out.keys = tessal_core::sealing::standing_grant_keys(realm, manifest.id, *root, check->standing);
  for (const auto& [id, grant] : realm.granted) {
    if (!out.keys.contains(id)) out.unverified.push_back(id);
  }
  return out;
}

// What a recipient left out of the envelope was not revoked from stays its own, as a grant.
Status regrant_envelope_removed(const RotationContext& ctx, const Keychain& keychain,
                                const EnvelopeCut& cut, KeychainRotateSummary& summary) {
  for (const KeychainRecipient& removed : cut.removed) {
    if (removed.kind != "ssh") continue;
    for (const auto& [realm_id, entry] : keychain.realms) {
      auto manifest = ctx.manifests.find(realm_id);
      if (manifest == ctx.manifests.end() || manifest->second.kind == RealmKind::Local) continue;
      RealmMembership& realm = ctx.membership.realms[realm_id];
      if (RealmRevocations(realm, ctx.before).cover(removed) ||
          realm.granted.contains(removed.id)) {
        continue;
      }
      RealmGrant grant{removed, {}, ctx.now};
      TRY(seal_realm_grant(grant, realm_id, entry, realm_signer(entry)));
      realm.granted.emplace(removed.id, std::move(grant));
    }
    summary.envelope_removed.push_back(removed.id);
  }
  for (const KeychainRecipient& removed : cut.removed) {
    if (removed.kind != "ssh") summary.envelope_removed.push_back(removed.id);
  }
  return {};
}

// The devices revoked from the realm because the person they are tied to was, and not left out
// by the creator's last rotation already: named, so that nobody takes them for members who need
// the new generation.
std::vector<KeychainRecipient> dropped_with_person(const Repository& repo,
                                                   const RealmManifest& manifest,
                                                   const RealmMembership& realm,
                                                   const EncryptedKeychain& before) {
  std::set<std::string> enforced;
  if (const auto chain = realm_rotation_chain(repo, manifest); !chain.empty()) {
    enforced.insert(chain.back().revoked.begin(), chain.back().revoked.end());
  }
  std::vector<KeychainRecipient> out;
  const RealmRevocations revocations(realm, before);
  const std::map<std::string, KeychainRecipient> members = envelope_members(before);
  for (const auto& [id, revocation] : realm.revoked) {
    const KeychainRecipient& device = revocation.recipient;
    if (device.kind == "ssh" || !device.enrolled_through) continue;
    if (enforced.contains(id)) continue;
    KeychainRecipient person;
    person.id = *device.enrolled_through;
    if (auto member = members.find(person.id); member != members.end()) person = member->second;
    if (revocations.cover(person)) out.push_back(device);
  }
  return out;
}

// Each rotated realm's grants carry the new generation, except those a revocation reaches by
// key, or through the key they were enrolled through: they move to the revocations.
Status rewrap_rotated_grants(const RotationContext& ctx, const Keychain& keychain,
                             const RotationPlan& plan, const EnvelopeCut& cut,
                             KeychainRotateSummary& summary) {
  for (const std::string& id : plan.selected) {
    const RealmKeyEntry& entry = keychain.realms.at(id);
    RealmMembership& realm = ctx.membership.realms[id];
    const RealmRevocations revocations(realm, ctx.before);
    for (auto it = realm.granted.begin(); it != realm.granted.end();) {
      if (!revocations.cover(it->second.recipient)) {
        ++it;
        continue;
      }
      RealmRevocation revocation{it->second.recipient, ctx.now, std::nullopt};
      sign_realm_revocation(revocation, id, realm_signer(entry));
      realm.revoked.try_emplace(it->first, std::move(revocation));
      it = realm.granted.erase(it);
    }
    // Only a grant that stands is wrapped again; one nobody entitled signed keeps what it had and
    // is named.
    const StandingGrants standing = standing_grants(ctx.repo, ctx.manifests.at(id), realm, entry);
    RealmMembership delivered = realm;
    for (auto& [recipient_id, grant] : realm.granted) {
      auto handed = standing.keys.find(recipient_id);
      if (handed == standing.keys.end()) {
        delivered.granted.erase(recipient_id);
        continue;
      }
      TRY(rewrap_realm_grant(grant, entry, handed->second));
    }
    std::vector<KeychainRecipient> dropped =
        dropped_with_person(ctx.repo, ctx.manifests.at(id), realm, ctx.before);
    realm.rotated_at = ctx.now;
    summary.rotations.push_back(RealmRotationView{
        id, entry.realm_name, entry.generation, delivered.granted.size(), realm.revoked.size(),
        needs_new_generation(cut.remaining, delivered, ctx.own), standing.unverified,
        std::move(dropped)});
  }
  return {};
}

}  // namespace

Result<KeychainRotateSummary> rotate_keychain_realms(const Repository& repo,
                                                     const std::vector<std::string>& realms,
                                                     bool all_realms) {
  TRY(repo.ensure_config());
  if (all_realms && !realms.empty()) return Error(ErrorCode::Usage, std::string(kAllWithRealm));
  if (!all_realms && realms.empty()) {
    return Error(ErrorCode::Usage, "keychain rotate needs --realm or --all-realms");
  }
  StoreLock lock = TRY(repo.lock_store());
  Keychain keychain = TRY(txq::repo::keychain(repo));
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));

  RotationPlan plan = TRY(plan_rotation(repo, keychain, manifests, realms, all_realms));
  TRY(check_rotation_authority(repo, manifests, plan, all_realms));
  KeychainRotateSummary summary;
  summary.skipped = plan.skipped;
  if (plan.selected.empty()) {
    summary.rotated = false;
    summary.reason = "no private realms to rotate";
    return summary;
  }

  const std::int64_t now = crypto::now_unix();
  for (const std::string& id : plan.selected) {
    RealmKeyEntry& entry = keychain.realms.at(id);
    entry.previous.push_back(
        RealmKeyGeneration{entry.generation, std::move(entry.key), entry.added_at});
    entry.generation += 1;
    const crypto::SymmetricKey key = crypto::random_key();
    entry.key = crypto::encode_secret(key.span());
    entry.added_at = now;
  }

  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  // An envelope is rebuilt from the keychain, which must then be the whole one.
  if (envelope) {
    TRY(ensure_whole_keychain(repo));
    // A recipient nobody of the envelope signed gets nothing from the rotation: it is named, and
    // the new envelope is encrypted without it.
    std::map<std::string, KeychainRecipient> kept =
        TRY(recipients_to_encrypt_again(repo, *envelope, keychain, "keychain rotate"));
    for (const auto& [id, recipient] : envelope->recipients) {
      if (!kept.contains(id)) summary.envelope_unverified.push_back(id);
    }
    envelope->recipients = std::move(kept);
  }
  KeychainMembership& membership = envelope ? envelope->membership : keychain.membership;
  TRY(check_revocations_kept(repo, membership, "keychain rotate"));
  // A keychain from before signed membership gets its roots here, its membership read as history.
  adopt_signed_membership(keychain, membership);
  const EncryptedKeychain before = envelope ? *envelope : membership_only(keychain.membership);
  const std::optional<device::DeviceIdentity> device = device::load_quiet(repo.store());
  const std::set<RecipientKey> own = own_keys(repo, device);
  const EnvelopeCut cut = TRY(plan_envelope_cut(envelope, own, "rotate"));

  const RotationContext ctx{repo, before, membership, manifests, own, now};
  TRY(regrant_envelope_removed(ctx, keychain, cut, summary));
  TRY(rewrap_rotated_grants(ctx, keychain, plan, cut, summary));
  adopt_signed_membership(keychain, membership);

  if (!envelope) {
    TRY(write_keychain(repo, lock, keychain));
    TRY(note_revocations(repo, lock, keychain.membership));
  } else {
    EncryptedKeychain next = TRY(encrypt_keychain_for_recipients_with_membership(
        keychain, cut.remaining, envelope->membership));
    TRY(write_envelope_keeping_revocations(repo, lock, next));
    remember_written_keychain(repo, keychain);
  }
  // The statement that makes the new generation follows the keychain that holds its key: killed
  // in between, the keychain holds a generation without one, which the creator's next rotation
  // or push signs (a statement whose key was never kept would name a generation nobody can
  // read).
  for (const std::string& id : plan.selected) {
    std::vector<std::string> revoked;
    if (auto realm = ctx.membership.realms.find(id); realm != ctx.membership.realms.end()) {
      // What nobody entitled revoked is not the creator's to enforce: it is named instead.
      const std::optional<tessal_core::sealing::MembershipCheck> check =
          check_membership(realm->second, id, &keychain.realms.at(id));
      for (const auto& [recipient_id, revocation] : realm->second.revoked) {
        if (!check || !check->unverified_revocations.contains(recipient_id)) {
          revoked.push_back(recipient_id);
        }
      }
    }
    TRY(sign_missing_rotations(repo, lock, manifests.at(id), std::move(revoked)));
  }

  summary.realms.assign(plan.selected.begin(), plan.selected.end());
  summary.rotated = true;
  summary.reason = std::string(kRotateReason);
  return summary;
}

}  // namespace txq::repo
