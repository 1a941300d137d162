/*
 * Compares keychain recipients by their keys and works out from that whom a realm's revocations
 * reach. Both forms of member_key give a RecipientKey, and the lookups and RealmRevocations
 * compare only such values. Where no key can be read, the id or the text stands in under a type of
 * its own. RealmRevocations copies what it needs when it is built, so it answers for the envelope
 * as it was then and has to be built anew after a change.
 */
#include "repo/realms/keychain_members.h"

#include <utility>

#include "core/crypto/bytes.h"
#include "core_aliases.h"

namespace txq::repo {

txq::crypto::RecipientKey member_key(std::string_view public_key_text) {
  if (std::optional<txq::crypto::RecipientKey> key = txq::crypto::recipient_key(public_key_text)) {
    return *std::move(key);
  }
  return txq::crypto::RecipientKey{"text",
                                   crypto::Bytes(public_key_text.begin(), public_key_text.end())};
}

txq::crypto::RecipientKey member_key(const KeychainRecipient& recipient) {
  if (std::optional<txq::crypto::RecipientKey> key =
          txq::crypto::recipient_key(recipient.public_key)) {
    return *std::move(key);
  }
  return txq::crypto::RecipientKey{"id", crypto::Bytes(recipient.id.begin(), recipient.id.end())};
}

// emplace leaves an id that is already present alone, so the order of the passes sets the
// precedence. The grants of all realms come before any revocation: an id granted in one realm and
// revoked in another keeps the grant's recipient.
std::map<std::string, KeychainRecipient> envelope_members(const EncryptedKeychain& envelope) {
  std::map<std::string, KeychainRecipient> members = envelope.recipients;
  for (const auto& [realm_id, realm] : envelope.membership.realms) {
    for (const auto& [id, grant] : realm.granted) members.emplace(id, grant.recipient);
  }
  for (const auto& [realm_id, realm] : envelope.membership.realms) {
    for (const auto& [id, revocation] : realm.revoked) members.emplace(id, revocation.recipient);
  }
  return members;
}

// Returns a set because one key may be recorded under several ids.
std::set<std::string> ids_of_key(const EncryptedKeychain& envelope,
                                 const txq::crypto::RecipientKey& key) {
  std::set<std::string> ids;
  for (const auto& [id, member] : envelope_members(envelope)) {
    if (member_key(member) == key) ids.insert(id);
  }
  return ids;
}

std::optional<std::string> known_id_of_key(const EncryptedKeychain& envelope,
                                           const txq::crypto::RecipientKey& key) {
  for (const auto& [id, recipient] : envelope.recipients) {
    if (member_key(recipient) == key) return id;
  }
  for (const auto& [realm_id, realm] : envelope.membership.realms) {
    for (const auto& [id, grant] : realm.granted) {
      if (member_key(grant.recipient) == key) return id;
    }
  }
  for (const auto& [realm_id, realm] : envelope.membership.realms) {
    for (const auto& [id, revocation] : realm.revoked) {
      if (member_key(revocation.recipient) == key) return id;
    }
  }
  return std::nullopt;
}

// Each revocation leaves its recipient's key and its id in the set, so a recipient can be matched
// by either.
RealmRevocations::RealmRevocations(const tessal_core::model::RealmMembership& realm,
                                   const EncryptedKeychain& envelope) {
  for (const auto& [id, revocation] : realm.revoked) {
    keys_.insert(member_key(revocation.recipient));
    // A revocation recorded for an id without a key (an "unknown" placeholder) still reaches
    // whatever the envelope holds under that id.
    keys_.insert(txq::crypto::RecipientKey{"id", crypto::Bytes(id.begin(), id.end())});
  }
  // Without revocations cover() returns before it needs the members, so the copy is skipped.
  if (!keys_.empty()) members_ = envelope_members(envelope);
}

// Say A is revoked, B came through A and C through B. For C the first step finds B not revoked and
// moves on to A, and the second finds A's id in the set and returns true.
bool RealmRevocations::cover(const KeychainRecipient& recipient) const {
  if (keys_.empty()) return false;
  auto by_id = [&](const std::string& id) {
    return keys_.contains(txq::crypto::RecipientKey{"id", crypto::Bytes(id.begin(), id.end())});
  };
  if (by_id(recipient.id) || keys_.contains(member_key(recipient))) return true;
  // Up the chain of whom it was granted or enrolled through, each step a member of the envelope;
  // no chain is longer than the members, so a loop in a damaged file ends too.
  std::optional<std::string> through = recipient.enrolled_through;
  for (std::size_t step = 0; through && step <= members_.size(); ++step) {
    // The id is tested before the member lookup, so a revoked id counts even if the envelope has
    // no member under it.
    if (by_id(*through)) return true;
    auto member = members_.find(*through);
    if (member == members_.end()) return false;
    if (keys_.contains(member_key(member->second))) return true;
    through = member->second.enrolled_through;
  }
  return false;
}

}  // namespace txq::repo
