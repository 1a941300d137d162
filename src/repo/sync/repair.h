// Replacing damaged records of the log with a remote's copies. A record whose bytes no longer give
// its own id, or whose signature no longer verifies, is a dead end for every command that opens
// it; a record id names its bytes exactly, so the remote's record of the same id, checked as a
// fetched record is checked (its id derived again from its bytes, its signature, its realm), is
// the record the log lost. The log is rewritten with each damaged line replaced by its good copy
// and everything else kept as it stands (see repo/store/log_rewrite.h for the journal that makes
// a kill at any step safe); the damaged lines are kept in the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// A line of the log that fails its own checks: its place, the id and realm it names (empty when
// even those cannot be read from it) and what failed.
struct DamagedRecord {
  std::uint64_t line = 0;  // 1-based
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // without the line feed
  std::string id;
  std::string realm_id;
  std::string problem;
};

// Every line of the log whose bytes fail their own checks, in log order. It reads and checks the
// whole log: for a repair, never on a command's ordinary path.
Result<std::vector<DamagedRecord>> find_damaged_records(const repo::Repository& repo);

struct RepairedRecord {
  std::string id;
  std::string realm_id;
  std::uint64_t line = 0;
};
TXQ_JSON_STRUCT(RepairedRecord, "RepairedRecord", TXQ_REQ(id), TXQ_REQ(realm_id), TXQ_REQ(line));

struct RepairSummary {
  std::string remote;
  std::vector<RepairedRecord> replaced;
  std::string withheld;  // the file in the store that keeps the damaged lines; empty with none
};
TXQ_JSON_STRUCT(RepairSummary, "RepairSummary", TXQ_REQ(remote), TXQ_REQ(replaced),
                TXQ_OMIT(withheld));

// Finds the damaged records and replaces each with the remote's checked copy, under the store
// lock. Nothing is changed unless every damaged record can be replaced: a line that names no id,
// or a record the remote does not hold (it was never pushed), fails with code `corrupt` naming
// it and the way out. A store without damage is left alone (nothing replaced).
Result<RepairSummary> repair_from_remote(const repo::Repository& repo, std::string_view remote);

}  // namespace txq::repo
