// What the history reading commands (`info`, `log`, `show`, `change list`, `cat`) print, built as
// text or documents so that the arms only write it out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/render.h"
#include "core/errors.h"
#include "core/model/change.h"
#include "json_docs/builders.h"
#include "json_docs/json_docs.h"
#include "repo/store/repository.h"

namespace txq::cli {

// The lines of `info`: name, root, repo_id (when there is one), default_view, realms,
// reach_realms (when known), views, changes.
std::string render_info(const repo::RepoInfo& info);

// The lines of `show`: the change's fields, its parents and origin where it has them, the
// superseding change where there is one, then its ops.
std::string render_change_details(const model::RevealedChange& change,
                                  const std::optional<std::string>& superseded_by);

// One "{id}\t{realm_id}" line per change record (`change list`).
std::string render_change_envelopes(const std::vector<model::ChangeEnvelope>& changes);

// The log filter of `log`'s options. Times above the signed range stand for the latest time.
model::ChangeLogQuery log_query(const Log& log);

// The file a view holds at a path: the stored path, and the bytes unless the view lacks it.
struct ViewFile {
  std::string path;
  std::optional<std::vector<std::uint8_t>> bytes;
};
// Reads a path (as typed) in a named view ("reach" for the dynamic view).
using ViewFileReader = std::function<tessal_core::Result<ViewFile>(std::string_view view,
                                                                   const std::filesystem::path&)>;

// The failure of `cat` for a path the view lacks (stored as `path`).
tessal_core::Error cat_absent_error(const repo::Repository& repo, std::string_view view,
                                    const std::string& path);

// What `cat` writes to standard output: the bytes exactly, or with json the CatJson or
// CatAtChangeJson document and a newline. A file in a view is read through read_view_file.
tessal_core::Result<std::string> cat_output(bool json, const repo::Repository& repo, const Cat& cat,
                                            const ViewFileReader& read_view_file);
// The same as bytes: without json, the file's bytes as they were read, not copied into text.
tessal_core::Result<std::vector<std::uint8_t>> cat_output_bytes(
    bool json, const repo::Repository& repo, const Cat& cat, const ViewFileReader& read_view_file);

}  // namespace txq::cli
