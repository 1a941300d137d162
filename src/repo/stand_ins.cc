// A stand-in for an operation of the views area, built beside the change log: it serves the
// summary until that area lands, and then gives way to it.
#include <algorithm>
#include <system_error>

#include "repo/repository.h"

namespace txq::repo {

using tessal_core::model::ViewManifest;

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
