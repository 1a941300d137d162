// Push-key attestations: a realm creator's signed, unsealed statement of the keys a sync server
// may accept pushes to the realm from (the creator always may). The newest one, by sequence, is in
// force; only valid attestations signed by the realm's creator count.
#include <algorithm>
#include <limits>
#include <utility>

#include "core/crypto/clock.h"
#include "core/json/text.h"
#include "core/sealing/envelopes.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/review/review_authority.h"
#include "repo/review/reviews.h"
#include "repo/store/indexed_records.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/signing_identity.h"

namespace txq::repo {

namespace {
using model::AttestationEnvelope;
using model::RealmManifest;
using model::StoreRecord;

// The attestations in force, by realm id, and a message for each valid one that someone other
// than its realm's creator signed, in log order.
struct AttestationScan {
  std::map<std::string, AttestationEnvelope> current;
  std::vector<std::string> unproven;
};

// Walks the attestations in log order (of one realm when `only` is given). Those of realms
// without a manifest and those whose id or signature does not verify are passed over: a hostile
// record must not raise the sequence or take the place of the creator's attestation.
AttestationScan scan_attestations(std::vector<AttestationEnvelope> attestations,
                                  const std::map<std::string, RealmManifest>& realms,
                                  const std::optional<std::string>& only) {
  AttestationScan scan;
  for (AttestationEnvelope& attestation : attestations) {
    if (only && attestation.realm_id != *only) continue;
    auto realm = realms.find(attestation.realm_id);
    if (realm == realms.end()) continue;
    if (!sealing::verify_attestation_envelope(attestation).ok()) continue;
    if (attestation.author.verify_key != realm->second.created_by) {
      scan.unproven.push_back("attestation " + attestation.id + " in realm " + realm->second.name +
                              " is signed by " + attestation.author.verify_key +
                              ", not the realm creator; recorded but never enforced");
      continue;
    }
    auto current = scan.current.find(attestation.realm_id);
    if (current == scan.current.end()) {
      std::string realm_id = attestation.realm_id;
      scan.current.emplace(std::move(realm_id), std::move(attestation));
    } else if (attestation.sequence > current->second.sequence ||
               (attestation.sequence == current->second.sequence &&
                attestation.id > current->second.id)) {
      current->second = std::move(attestation);
    }
  }
  return scan;
}

Result<std::vector<AttestationEnvelope>> attestation_records(const Repository& repo) {
  return indexed_records<StoreRecord::kAttestation>(repo, "attestation", "an attestation");
}

}  // namespace

Result<AttestationEnvelope> attest_push_keys(const Repository& repo, std::string_view realm_ref,
                                             std::span<const std::string> push_keys) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  if (realm.kind == model::RealmKind::Local) {
    return Error(ErrorCode::Policy, "push attestation cannot target local realm " + realm.name +
                                        ": local realms never leave this clone");
  }
  TRY(ensure_realm_creator(repo, realm));
  std::vector<std::string> keys;
  keys.reserve(push_keys.size());
  for (const std::string& key : push_keys) {
    keys.push_back(TRY(verify_key_argument(key)));
  }
  // The keys are joined by "," in the attestation's id and signature: a key holding one would make
  // two different lists indistinguishable.
  TRY(sealing::check_attestation_push_keys(keys));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const SigningIdentity identity = TRY(load_signing_identity(repo));

  std::uint64_t sequence = 1;
  const AttestationScan scan =
      scan_attestations(TRY(attestation_records(repo)), {{realm.id, realm}}, realm.id);
  if (auto current = scan.current.find(realm.id); current != scan.current.end()) {
    if (current->second.sequence == std::numeric_limits<std::uint64_t>::max()) {
      return Error("attestation " + current->second.id + " of realm " + realm.name +
                   " already has the highest possible sequence; no later attestation can be "
                   "recorded");
    }
    sequence = current->second.sequence + 1;
  }
  AttestationEnvelope envelope = TRY(sealing::sign_attestation(
      realm.id, sequence, std::move(keys), crypto::now_unix(), identity.signer()));
  TRY(repo.log().append_record(
      lock, StoreRecord(std::in_place_index<StoreRecord::kAttestation>, envelope)));
  return envelope;
}

Result<model::AttestationReport> attestation_report(const Repository& repo,
                                                    std::optional<std::string_view> realm_ref) {
  TRY(repo.ensure_config());
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  std::optional<std::string> only;
  if (realm_ref) only = TRY(resolve_realm(repo, *realm_ref)).id;
  AttestationScan scan = scan_attestations(TRY(attestation_records(repo)), realms, only);

  model::AttestationReport report;
  for (auto& [realm_id, attestation] : scan.current) {
    report.attestations.push_back(
        model::AttestationView{realm_id, realms.at(realm_id).name, attestation.sequence,
                               std::move(attestation.push_keys), attestation.created_at});
  }
  std::stable_sort(report.attestations.begin(), report.attestations.end(),
                   [](const auto& a, const auto& b) { return a.realm_name < b.realm_name; });
  report.unproven = std::move(scan.unproven);
  return report;
}

}  // namespace txq::repo
