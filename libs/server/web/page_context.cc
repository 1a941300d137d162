#include "server/web/page_context.h"

#include <unordered_set>

#include "server/accounts/web_accounts.h"
#include "server/root/index_store.h"
#include "server/root/realm_store.h"

namespace tessal_server::web {

namespace model = tessal_core::model;

std::optional<ContentCache::Entry> ContentCache::find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void ContentCache::store(const std::string& key, Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index_.contains(key) || entry.bytes->size() > kBudget) return;
  held_ += entry.bytes->size();
  order_.emplace_front(key, std::move(entry));
  index_.emplace(key, order_.begin());
  while (held_ > kBudget) {
    held_ -= order_.back().second.bytes->size();
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

bool realm_visible(const RootView& root, std::string_view repo_id, std::string_view realm_id,
                   const std::vector<std::string>& viewer_keys, const ReadGate& gate) {
  auto intro = read_realm_intro(root, repo_id, realm_id);
  if (!intro.ok()) return false;
  if (intro->kind == model::RealmKind::Public) return true;
  if (gate.closed()) return false;
  if (authz_allows_read(gate.authz, realm_id, std::nullopt)) return true;
  for (const std::string& key : viewer_keys) {
    if (authz_allows_read(gate.authz, realm_id, key)) return true;
  }
  return false;
}

Result<std::uint64_t> RecordCounts::count(const RootView& root, std::string_view repo_id,
                                          std::string_view realm_id) {
  std::optional<FileInfo> info = TRY(root.files().stat(root.realm_segment_path(repo_id, realm_id)));
  auto key = std::pair(std::string(repo_id), std::string(realm_id));
  if (info) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.len == info->len &&
        it->second.mtime_nanos == info->mtime_nanos) {
      return it->second.count;
    }
  }
  // The stamp was taken before the ids are read: a push that lands meanwhile leaves an older
  // stamp, and the next page counts again.
  // Looked up in the realm's index, not listed: after a push the index is extended by the lines
  // appended, and a count costs what was pushed, not the history.
  std::uint64_t count = 0;
  auto ids = with_realm_index(root, repo_id, realm_id, [](const RealmIndex& index) {
    return index.count_between("", std::nullopt);
  });
  if (ids.ok() && *ids) {
    count = **ids;
  } else {
    // The index refuses a segment whose last line is still being appended: the whole lines are
    // counted here, and anything else that does not parse is the page's error.
    const std::uint64_t len = info ? info->len : 0;
    auto lines = record_lines_with_offsets(root, repo_id, realm_id);
    if (!lines.ok()) return ids.ok() ? std::move(lines).error() : std::move(ids).error();
    std::unordered_set<std::string> seen;
    for (const RecordLine& line : *lines) {
      if (line.offset >= len || torn_tail(line.line, line.offset, len)) break;
      auto record = model::parse_segment_line(line.line);
      if (!record.ok()) return ids.ok() ? std::move(record).error() : std::move(ids).error();
      seen.insert(std::string(record->id()));
    }
    count = seen.size();
  }
  if (info) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.insert_or_assign(std::move(key), Entry{info->len, info->mtime_nanos, count});
  }
  return count;
}

std::shared_ptr<const accounts::AttributionCache::Names> PageContext::attribution() const {
  // Without an account layer, or when the account files cannot be read: no badges.
  auto names = accounts_
                   ? accounts_->attribution()
                   : Result<std::shared_ptr<const accounts::AttributionCache::Names>>(nullptr);
  if (names.ok() && *names) return std::move(*names);
  return std::make_shared<const accounts::AttributionCache::Names>();
}

}  // namespace tessal_server::web
