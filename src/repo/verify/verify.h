// The repository verifier: an audit of the whole store that never stops at a finding and never
// changes anything. Each check appends a line to the report's problems (the store is not healthy)
// or to its warnings (usable, but worth a look). Only a store it cannot read at all (the named
// view, the realm list, the record log, the keychain file, the view list) ends it with an error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// What the verifier remembers of every parsed record, whatever the scope: its realm, the author of
// a signed kind (change, review, attestation) and its type word ("content", "content_deflate",
// "content_delta", "change", "review", "attestation").
struct StoreRecordSummary {
  std::string realm_id;
  std::optional<std::string> author_verify_key;
  std::string record_type;

  friend bool operator==(const StoreRecordSummary&, const StoreRecordSummary&) = default;
};

using RecordSummaries = std::map<std::string, StoreRecordSummary, std::less<>>;

// Audits the store. With a view name, only the realms that view lists are checked record by
// record; ids of every realm still answer "is it there" questions.
Result<tessal_core::model::VerifyReport> verify(const Repository& repo,
                                                const std::optional<std::string>& view);

// Checks one reference of one review record: it must name a record of the expected type word
// (or, without one, anything but content), else a problem; and one of the review's own realm,
// else a warning naming both realms (by `realm_name`) and what to do. A reference to no record is
// passed over (the payload check reports it).
void validate_review_reference(std::string_view review_id, std::string_view review_realm_id,
                               std::string_view referenced_id, std::string_view role,
                               std::optional<std::string_view> expected_type,
                               const RecordSummaries& summaries, std::vector<std::string>& problems,
                               std::vector<std::string>& warnings,
                               const std::function<std::string(std::string_view)>& realm_name);

}  // namespace txq::repo
