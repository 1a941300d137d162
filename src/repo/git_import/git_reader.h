// Reading a git repository through the `git` program: one short-lived process per query, and one
// long-lived `cat-file --batch` process that serves every blob of an import. Every process gets
// `-C` and the working-tree root first, then the query's arguments. The parsers of the outputs
// are exposed on byte strings so that they can be tested without a repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "platform/process.h"

namespace txq::git_import {

namespace fs = std::filesystem;
using tessal_core::Result;
using tessal_core::Status;

// One commit of the imported history.
struct GitCommit {
  std::string hash;  // 40 hex digits, as git printed it
  std::vector<std::string> parent_hashes;
  std::string author_name;
  std::string author_email;
  std::string message;  // without its trailing line feeds
  // "author name", "author email", "message": the fields that were not UTF-8 and were read as
  // Latin-1, in that order.
  std::vector<std::string> transcoded_fields;
  std::int64_t authored_at = 0;
  std::int64_t committed_at = 0;

  friend bool operator==(const GitCommit&, const GitCommit&) = default;
};

// The path holds this blob after the commit.
struct GitPut {
  std::string path;
  std::string object_id;
  bool executable = false;
  friend bool operator==(const GitPut&, const GitPut&) = default;
};
// The path was removed.
struct GitDelete {
  std::string path;
  friend bool operator==(const GitDelete&, const GitDelete&) = default;
};
// The file moved (only with rename detection on).
struct GitRename {
  std::string old_path;
  std::string new_path;
  std::string object_id;
  bool executable = false;
  friend bool operator==(const GitRename&, const GitRename&) = default;
};
// A symbolic link (submodule false) or a submodule (gitlink); never imported.
struct GitSkipped {
  std::string path;  // with a path that is not UTF-8, as read with U+FFFD in place of bad bytes
  bool submodule = false;
  bool not_utf8 = false;  // a file whose path cannot be a stored path
  friend bool operator==(const GitSkipped&, const GitSkipped&) = default;
};

// One file-level change of a commit.
struct GitFileChange : std::variant<GitPut, GitDelete, GitRename, GitSkipped> {
  using variant::variant;
  using Put = GitPut;
  using Delete = GitDelete;
  using Rename = GitRename;
  using Skipped = GitSkipped;
};

// Runs `git -C dir ARGS...` with standard input connected to nothing, standard output and error
// read together; returns standard output. A failure names the subcommand and what git said.
Result<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args);

// The commit at HEAD. Code `not_found` when HEAD names no commit.
Result<std::string> head_commit(const fs::path& dir);

// The commits reachable from head (or its first-parent chain), oldest first.
Result<std::vector<GitCommit>> commit_chain(const fs::path& dir, std::string_view head,
                                            bool first_parent);

// The file changes of commit against parent (none: against the empty tree), in git's order.
Result<std::vector<GitFileChange>> tree_delta(const fs::path& dir,
                                              const std::optional<std::string>& parent,
                                              std::string_view commit, bool find_renames);

// One tree delta asked of a `git diff-tree --stdin` stream: commit against parent, or against the
// empty tree when there is none.
struct DeltaRequest {
  std::optional<std::string> parent;
  std::string commit;
};

// Cuts the output of `git diff-tree --stdin -z --always` into each commit's part, fed in pieces as
// git writes it: an entry and its paths are read as one, so a path that looks like a commit id is
// never taken for the next commit's header. Each part goes to the sink with its commit id, parsed
// as tree_delta would; the sink answers false to stop the stream.
class TreeDeltaSplitter {
 public:
  using Sink = std::function<bool(std::string_view commit, Result<std::vector<GitFileChange>>)>;
  explicit TreeDeltaSplitter(Sink sink) : sink_(std::move(sink)) {}
  // False once the sink asked to stop.
  bool feed(std::string_view bytes);
  // The end of the output: hands over the last part. False when the sink asked to stop, or the
  // output ended inside an entry (then the last part is an error).
  bool finish();

 private:
  bool emit(std::string_view part);

  Sink sink_;
  std::string buffer_;
  std::size_t parsed_ = 0;  // complete fields end here
  std::optional<std::string> commit_;
  bool stopped_ = false;
};

// The deltas of every request from one `git diff-tree --stdin` process (find_renames as in
// tree_delta), handed to deliver in request order as git writes them, so that the caller can use
// the first ones while git computes the rest. deliver answers false to stop early. A delta that
// does not match its request, or a git failure, ends the stream with an error.
Status stream_tree_deltas(
    const fs::path& dir, const std::vector<DeltaRequest>& requests, bool find_renames,
    const std::function<bool(std::size_t, std::vector<GitFileChange>)>& deliver);

// Every file of the commit's tree (puts and skips), in git's order.
Result<std::vector<GitFileChange>> full_tree(const fs::path& dir, std::string_view commit);

// (branch name, commits on it that HEAD lacks) for every branch not merged into head.
Result<std::vector<std::pair<std::string, std::uint64_t>>> unmerged_branches(const fs::path& dir,
                                                                             std::string_view head);

// The same for the remote-tracking branches ("origin/topic", the "refs/remotes/" left off),
// symbolic ones (origin/HEAD) left out.
Result<std::vector<std::pair<std::string, std::uint64_t>>> unmerged_remote_branches(
    const fs::path& dir, std::string_view head);

// The value of a git configuration key as git reads it here (repository, user and system
// configuration, and the environment); none when unset or empty.
Result<std::optional<std::string>> config_value(const fs::path& dir, std::string_view key);

// Whether the repository is a shallow clone: the history behind its boundary commits is missing.
Result<bool> is_shallow(const fs::path& dir);

// The number of tags.
Result<std::uint64_t> tag_count(const fs::path& dir);

// The tracked `.gitignore` files of head, in git's order.
Result<std::vector<std::string>> tracked_gitignore_paths(const fs::path& dir,
                                                         std::string_view head);

// The canonical top level of the git working tree that encloses dir; none when there is none or
// git cannot tell.
std::optional<fs::path> git_toplevel(const fs::path& dir);

// "OID, SIZE byte(s)" (or the object id alone without a size) when bytes are a Git LFS pointer
// file; none otherwise.
std::optional<std::string> lfs_pointer_summary(std::string_view bytes);

// The output parsers.
Result<std::vector<GitCommit>> parse_commit_records(std::string_view output);
Result<std::vector<GitFileChange>> parse_tree_delta(std::string_view output);
Result<std::vector<GitFileChange>> parse_full_tree(std::string_view output);
std::vector<std::string> parse_branch_names(std::string_view output);
std::uint64_t count_tag_lines(std::string_view output);
std::vector<std::string> parse_gitignore_paths(std::string_view output);
// The size announced by one `cat-file --batch` header line (trailing white space allowed) for the
// requested object.
Result<std::uint64_t> parse_blob_header(std::string_view line, std::string_view object_id);

// The long-lived `git cat-file --batch` child: one request and one answer at a time. Dropping the
// reader kills the child and reaps it.
class GitBlobReader {
 public:
  static Result<GitBlobReader> open(const fs::path& dir);

  GitBlobReader(GitBlobReader&& other) noexcept;
  GitBlobReader& operator=(GitBlobReader&&) noexcept;
  GitBlobReader(const GitBlobReader&) = delete;
  GitBlobReader& operator=(const GitBlobReader&) = delete;
  ~GitBlobReader();

  // The bytes of a blob; an error when git answers with anything but a blob.
  Result<std::vector<std::uint8_t>> blob(std::string_view object_id);

 private:
  explicit GitBlobReader(platform::Child child) : child_(std::move(child)) {}
  void stop();
  // Fills the buffer; false at end of output.
  Result<bool> fill();
  Result<std::string> read_line();
  Status read_exact(std::size_t len, std::vector<std::uint8_t>& out);

  std::optional<platform::Child> child_;
  std::vector<char> buffer_ = std::vector<char>(8192);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace txq::git_import
