// Push: the records of the local realms that the remote lacks, each realm introduced, sent as a
// pack and concluded with a push certificate signed by this clone's identity; the signed heads the
// remote returns are remembered as evidence for remote verification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/sync/reseal.h"
#include "sync/messages.h"
#include "sync/pack.h"

namespace txq::repo {

struct PushRealmOutcome {
  std::string realm_id;
  std::string name;
  std::uint64_t records_pushed = 0;
  std::uint64_t log_index = 0;
  // Set when the realm has several heads on the remote after the push, or may have (the remote
  // holds records of it this clone has not fetched): says to fetch and merge.
  std::optional<std::string> warning;
};
TXQ_JSON_STRUCT(PushRealmOutcome, "PushRealmOutcome", TXQ_REQ(realm_id), TXQ_REQ(name),
                TXQ_REQ(records_pushed), TXQ_REQ(log_index), TXQ_OMIT(warning));

struct PushSummary {
  std::string remote;
  std::string repo_id;
  std::vector<PushRealmOutcome> realms;
  // Set by the push that brought the repository to the remote: the URL teammates clone.
  std::optional<std::string> clone_url;
  // The realms whose unpushed records were sealed again under the newest key generation before
  // they were sent: this clone had recorded them before it heard of a rotation.
  std::vector<ResealOutcome> resealed;
};
TXQ_JSON_STRUCT(PushSummary, "PushSummary", TXQ_REQ(remote), TXQ_REQ(repo_id), TXQ_REQ(realms),
                TXQ_OMIT(clone_url), TXQ_OMIT(resealed));

// Each realm's records go in packs cut to `limits` (a remote's own unless lower ones are given),
// one after another. Records the remote lacks that are sealed under a key generation older than
// the newest the remote holds are sealed again first when this clone holds that generation
// (reseal.h), else the push of the realm is refused with the way to get there.
Result<PushSummary> push(const repo::Repository& repo, std::string_view remote,
                         const std::optional<std::string>& realm_filter,
                         const tessal_sync::PackLimits& limits = {});

// The introduction sent with a realm's push: a public realm's name and key in the clear, a
// private realm's sealed manifest, and the creator's signature (made afresh when this clone's
// identity created the realm). Code `policy` for a local realm.
Result<tessal_sync::RealmIntro> realm_intro(const repo::Repository& repo,
                                            const tessal_core::model::RealmManifest& manifest);

}  // namespace txq::repo
