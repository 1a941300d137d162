// The server root: one directory holding every repository a sync server serves, the operator's
// policy files and the server's own identity. The handles below say where the root is, which file
// layer reaches it, and the paths under it; they cache nothing, so an operator's edit counts at
// the next read. What is done with the root lives in free functions, one header per job:
//
//   identity.h      identity.json and wellknown.json: the server's key and its publication
//   access.h        authz.json and quota.json: who may push and read, how much disk a push takes
//   claims.h        claims.json: which repositories may hold a realm
//   realm_store.h   the realm files as readers see them (realm.json, segment, push log, summaries)
//   index_store.h   the realm's private index beside its segment
//   commit.h        the repository lock and the crash-safe commit of one push
//   fork.h          a second repository holding the same realms
//
// layout.h names every file and directory under the root.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/errors.h"
#include "sync/ids.h"

namespace tessal_server {

namespace fs = std::filesystem;
using tessal_core::CodedError;
using tessal_core::Error;
using tessal_core::ErrorCode;
using tessal_core::Result;
using tessal_core::Status;

class RootFiles;
// The process-wide PosixRootFiles (root_files.h).
const RootFiles& posix_root_files();

// The id rule both ends of a session apply: ids become directory names here.
using tessal_sync::kMaxIdLength;
using tessal_sync::valid_id;

// A server root as its readers see it. The functions that only read take this (some refresh a
// derived file, such as a realm's index, on the way); the web host holds one and nothing more, so
// no page can take the sync server's locks or write the files a push writes.
class RootView {
 public:
  explicit RootView(fs::path root, const RootFiles& files = posix_root_files())
      : root_(std::move(root)), files_(&files) {}

  const fs::path& root() const { return root_; }
  const RootFiles& files() const { return *files_; }

  // Plain joins, no checks.
  fs::path root_file(std::string_view name) const { return root_ / fs::path(name); }
  fs::path repo_dir(std::string_view repo_id) const;
  fs::path realms_dir(std::string_view repo_id) const;
  fs::path realm_dir(std::string_view repo_id, std::string_view realm_id) const;
  fs::path realm_segment_path(std::string_view repo_id, std::string_view realm_id) const;
  fs::path pending_commit_path(std::string_view repo_id) const;

 private:
  fs::path root_;
  const RootFiles* files_;
};

// The handle of the sync server and the operator's commands: a view of the root that may also
// take its locks and write it (claims.h, commit.h, fork.h, and the identity's creation).
class ServerRoot : public RootView {
 public:
  using RootView::RootView;
};

}  // namespace tessal_server
