// Records of one kind read through the segment index: only their lines are read and parsed, never
// the whole log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/records.h"
#include "core_aliases.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

// The envelope type of alternative Kind of StoreRecord.
template <std::size_t Kind>
using StoreEnvelope = std::variant_alternative_t<Kind, tessal_core::model::StoreRecord::variant>;

// Every record indexed as `kind` ("review", "attestation", ...), in log order, as the envelope of
// alternative Kind of StoreRecord. An indexed line that holds another kind fails with code
// `corrupt`: "record {} is indexed as {noun} but parses as another kind".
template <std::size_t Kind>
Result<std::vector<StoreEnvelope<Kind>>> indexed_records(const Repository& repo,
                                                         std::string_view kind,
                                                         std::string_view noun) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const std::vector<SegmentIndexEntry> found = index->entries_of_kind(kind);
  std::vector<const SegmentIndexEntry*> entries;
  entries.reserve(found.size());
  for (const SegmentIndexEntry& entry : found) entries.push_back(&entry);
  std::vector<std::string> lines = TRY(repo.log().read_segment_lines_at(entries));
  std::vector<StoreEnvelope<Kind>> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    StoreRecord record = TRY(RecordLog::parse_known_record(*entries[i], lines[i]));
    if (record.index() != Kind) {
      return Error(ErrorCode::Corrupt, "record " + std::string(entries[i]->id) + " is indexed as " +
                                           std::string(noun) + " but parses as another kind");
    }
    out.push_back(std::get<Kind>(std::move(record)));
  }
  return out;
}

}  // namespace txq::repo
