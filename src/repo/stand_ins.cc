// Stand-ins for operations of areas built beside the change log (review records, views).
#include "repo/stand_ins.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>

#include "repo/repository.h"

namespace txq::repo {

namespace {

using tessal_core::model::ReviewEnvelope;
using tessal_core::model::StoreRecord;
using tessal_core::model::ViewManifest;

std::string_view trim(std::string_view text) {
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool review_author_matches(const tessal_core::model::Author& author, std::string_view filter) {
  const std::string_view wanted = trim(filter);
  if (wanted.empty() || author.verify_key.starts_with(wanted)) return true;
  const std::string lower = ascii_lower(wanted);
  return ascii_lower(author.name).find(lower) != std::string::npos ||
         ascii_lower(author.email).find(lower) != std::string::npos;
}

Result<std::vector<ReviewEnvelope>> Repository::list_review_envelopes() const {
  std::shared_ptr<const SegmentIndex> index = TRY(segment_index());
  std::vector<const SegmentIndexEntry*> reviews;
  for (const SegmentIndexEntry& entry : index->entries()) {
    if (entry.kind == "review") reviews.push_back(&entry);
  }
  std::vector<std::string> lines = TRY(read_segment_lines_at(store_, reviews));
  std::vector<ReviewEnvelope> out;
  out.reserve(reviews.size());
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    StoreRecord record = TRY(parse_known_record(*reviews[i], lines[i]));
    if (record.index() != StoreRecord::kReview) {
      return Error(ErrorCode::Corrupt, "record " + reviews[i]->id +
                                           " is indexed as a review but parses as another kind");
    }
    out.push_back(std::get<StoreRecord::kReview>(std::move(record)));
  }
  return out;
}

Result<std::vector<ViewManifest>> Repository::list_views() const {
  std::error_code ec;
  fs::directory_iterator it(store_ / kViewsDirName, ec);
  std::vector<ViewManifest> views;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    views.push_back(TRY(read_json<ViewManifest>(it->path())));
  }
  if (ec) return platform::system_error(ec.value());
  std::stable_sort(views.begin(), views.end(),
                   [](const ViewManifest& a, const ViewManifest& b) { return a.name < b.name; });
  return views;
}

}  // namespace txq::repo
