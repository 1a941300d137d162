/*
 * Runs git as a child process and turns what it prints into commits, file changes, branch and tag
 * figures and blob contents. One-shot queries wait for git to end and hand its whole output to a
 * parser that starts no process itself. Two paths keep a child running instead: a poll loop feeds
 * many commits to one diff-tree and passes on each delta once it is complete, and a blob reader
 * sends one object id at a time and reads its answer. Text that is not UTF-8 is transcoded or
 * skipped where a history can do without it, and is an error elsewhere.
 */
#include "repo/git_import/git_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <system_error>

#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/fd.h"

namespace txq::git_import {

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The result is a view into s and must not outlive it. Text of nothing but whitespace gives an
// empty view.
std::string_view trim(std::string_view s) {
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// Leading whitespace stays, since it may belong to what git printed, such as the directory path
// read in git_toplevel.
std::string_view trim_end(std::string_view s) {
  const std::size_t end = s.find_last_not_of(kSpace);
  if (end == std::string_view::npos) return {};
  return s.substr(0, end + 1);
}

// Splits at every occurrence of sep; n + 1 pieces for n separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // There is at least one piece, even for empty input, so callers may use the first or last
  // without a check. Output that ends in the separator leaves an empty last piece: `a`, NUL, `b`,
  // NUL gives `a`, `b` and an empty one.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Splits s at single spaces into at most n pieces, the last running to the end.
std::vector<std::string_view> splitn_space(std::string_view s, std::size_t n) {
  // Fewer than n pieces come back when the spaces run out, so callers test the size before they
  // index.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const std::size_t at = s.find(' ');
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

// Accepts exactly 40 hex digits in either case; the 64 digits of a SHA-256 repository are refused.
bool is_commit_hash(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Text in double quotes with quotes, backslashes and control characters escaped, so that a
// message shows exactly what git printed.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Taken as unsigned, bytes from 0x80 up do not turn negative and so miss the control character
  // test below; UTF-8 sequences pass through whole.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Invalid sequences are replaced before quoting, because raw output of git may hold any bytes
// while an error message is text.
std::string debug_quoted_lossy(std::string_view bytes) {
  return debug_quoted(tessal_core::json::lossy_utf8(bytes));
}

// Every byte as the character with that code point.
std::string latin1_to_utf8(std::string_view bytes) {
  // This cannot fail, as all 256 byte values have a code point. A byte from 0x80 up needs two
  // bytes, so twice the length is the upper bound: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
  // 0xA9.
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A decimal number with an optional leading sign ('-' only when Signed).
template <typename T>
Result<T> parse_decimal(std::string_view text) {
  // The sign is handled here because std::from_chars takes no leading plus. For an unsigned type a
  // minus is not removed, so `-1` fails as an invalid digit and never wraps around.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() &&
      (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-'))) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Empty text and a sign standing alone get different messages, so the whole text is tested first
  // and the digits after it.
  if (text.empty()) return Error("cannot parse integer from empty string");
  if (digits.empty()) return Error("invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
  }
  // Parse the magnitude with the sign in front, so that the most negative value fits.
  std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  T value{};
  const auto [ptr, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Error(negative ? "number too small to fit in target type"
                          : "number too large to fit in target type");
  }
  if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) {
    return Error("invalid digit found in string");
  }
  return value;
}

// Meant for hashes and timestamps, which git writes itself. Odd bytes there mean that the output
// is not what was asked for, so this fails where names and messages are transcoded.
Result<std::string> utf8_field(std::string_view bytes, std::string_view label) {
  if (!tessal_core::json::is_valid_utf8(bytes)) {
    return Error(std::string(label) + " in git log output is not ASCII");
  }
  return std::string(bytes);
}

// A file whose path is not UTF-8 cannot be stored: it is skipped (with a warning naming the
// commit) rather than refusing the whole history.
GitSkipped non_utf8_path(std::string_view path) {
  // The path is made printable for the warning. The last flag marks the name as the reason, which
  // sets this apart from entries skipped for their mode.
  return GitSkipped{tessal_core::json::lossy_utf8(path), false, true};
}

// Git writes 120000 for a symbolic link and 160000 for a submodule. Neither is a plain file to
// import, so both are skipped, with the flag set for the submodule. Every other mode becomes a
// put, and only 100755 makes it executable.
GitFileChange put_or_skip(std::string path, std::string_view mode, std::string_view object_id) {
  if (mode == "120000") return GitSkipped{std::move(path), false};
  if (mode == "160000") return GitSkipped{std::move(path), true};
  return GitPut{std::move(path), std::string(object_id), mode == "100755"};
}

// Has to name the same modes that put_or_skip turns away: parse_tree_delta uses it to see when an
// old path needs a delete because nothing will replace it.
bool is_link_mode(std::string_view mode) { return mode == "120000" || mode == "160000"; }

// `-C` lets git work in dir without changing this process's directory. Input is null by default,
// so a command that reads it sees its end at once; callers that talk to git set a pipe afterwards.
platform::SpawnOptions git_options(const fs::path& dir, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.argv = {"git", "-C", dir.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kPipe;
  return options;
}

}  // namespace

// Waits for git to end and returns all it printed. A git that cannot be started and one that exits
// with an error give different messages, the second with git's own complaint.
Result<std::string> run_git(const fs::path& dir, const std::vector<std::string>& args) {
  platform::Output output = TRY_CTX("failed to run git; is git installed and on PATH?",
                                    platform::run(git_options(dir, args)));
  if (!output.status.success()) {
    // The first argument is used as the name of the command in the message, so callers put the
    // subcommand there and options after it.
    const std::string subcommand = args.empty() ? std::string() : args.front();
    return Error("git " + subcommand +
                 " failed: " + std::string(trim(tessal_core::json::lossy_utf8(output.err))));
  }
  return std::move(output.out);
}

Result<std::string> head_commit(const fs::path& dir) {
  // `--verify` demands a single object and `^{commit}` that it leads to a commit. On a branch with
  // no commits git exits with an error, and `--quiet` keeps it silent.
  platform::SpawnOptions options =
      git_options(dir, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  options.stderr_mode = platform::Stdio::kNull;
  platform::Output output =
      TRY_CTX("failed to run git; is git installed and on PATH?", platform::run(options));
  // The exit status alone decides, and the code NotFound lets a caller tell this from a git that
  // could not be started.
  if (!output.status.success()) {
    return Error(ErrorCode::NotFound,
                 "the git repository has no commits on HEAD; nothing to import");
  }
  if (!tessal_core::json::is_valid_utf8(output.out)) {
    return Error("invalid utf-8 sequence").context("git rev-parse printed non-UTF-8");
  }
  return std::string(trim(output.out));
}

// Each commit is seven fields, each ended by a NUL, in the order of the format string in
// commit_chain; the two have to change together. Git also ends every record with a line feed,
// which lands in front of the next hash and, after the last record, in the tail.
Result<std::vector<GitCommit>> parse_commit_records(std::string_view output) {
  std::vector<std::string_view> pieces = split(output, '\0');
  const std::string_view tail = pieces.back();
  if (tail.find_first_not_of(" \t\n\f\r") != std::string_view::npos) {
    return Error("unexpected trailing git log output: " + debug_quoted_lossy(tail));
  }
  // The tail is not a field. Once it is dropped, empty output leaves no pieces and so no commits,
  // and two commits leave 14.
  pieces.pop_back();
  if (pieces.size() % 7 != 0) {
    return Error("git log output had " + std::to_string(pieces.size()) +
                 " fields, expected a multiple of 7");
  }
  std::vector<GitCommit> commits;
  commits.reserve(pieces.size() / 7);
  for (std::size_t i = 0; i < pieces.size(); i += 7) {
    GitCommit commit;
    const std::string hash_text = TRY(utf8_field(pieces[i], "commit hash"));
    // Trimming removes the line feed that closed the record before.
    const std::string_view hash = trim(hash_text);
    if (!is_commit_hash(hash)) {
      return Error("expected a commit hash in git log output, got " + debug_quoted(hash));
    }
    commit.hash = std::string(hash);

    const std::string parents_text = TRY(utf8_field(pieces[i + 1], "parent hashes"));
    // A root commit has an empty field here and ends up without parents. For a merge the order is
    // kept, so the first parent stays first.
    std::string_view rest = trim(parents_text);
    while (!rest.empty()) {
      // The last hash has no whitespace behind it; the minimum turns the failed search into the
      // length of the rest.
      const std::size_t end = std::min(rest.find_first_of(" \t\n\f\r"), rest.size());
      const std::string_view parent = rest.substr(0, end);
      if (!is_commit_hash(parent)) {
        return Error("expected a commit hash in git log output, got " + debug_quoted(parent));
      }
      commit.parent_hashes.emplace_back(parent);
      rest.remove_prefix(end);
      const std::size_t next = rest.find_first_not_of(" \t\n\f\r");
      rest.remove_prefix(next == std::string_view::npos ? rest.size() : next);
    }

    // Transcoding replaces a refusal, since one old commit in another encoding should not stop the
    // import. The label is noted in the commit, from which a caller can tell which fields were
    // changed.
    auto text_field = [&](std::string_view bytes, const char* label) {
      if (tessal_core::json::is_valid_utf8(bytes)) return std::string(bytes);
      commit.transcoded_fields.emplace_back(label);
      return latin1_to_utf8(bytes);
    };
    commit.author_name = text_field(pieces[i + 2], "author name");
    commit.author_email = text_field(pieces[i + 3], "author email");

    const std::string author_time = TRY(utf8_field(pieces[i + 4], "author timestamp"));
    const std::string committer_time = TRY(utf8_field(pieces[i + 5], "committer timestamp"));
    // Parsed as a signed number, so a date before 1970 is accepted.
    commit.authored_at = TRY_CTX("bad author timestamp " + debug_quoted(trim(author_time)),
                                 parse_decimal<std::int64_t>(trim(author_time)));
    commit.committed_at = TRY_CTX("bad committer timestamp " + debug_quoted(trim(committer_time)),
                                  parse_decimal<std::int64_t>(trim(committer_time)));

    // Only line feeds at the very end are dropped; those between subject and body stay.
    commit.message = text_field(pieces[i + 6], "message");
    while (!commit.message.empty() && commit.message.back() == '\n') commit.message.pop_back();
    commits.push_back(std::move(commit));
  }
  return commits;
}

Result<std::vector<GitCommit>> commit_chain(const fs::path& dir, std::string_view head,
                                            bool first_parent) {
  // Topological order reversed puts every parent ahead of its children, so the list can be
  // replayed from front to back with the parents already there.
  std::vector<std::string> args = {"log", "--topo-order", "--reverse"};
  if (first_parent) args.emplace_back("--first-parent");
  // NUL cannot occur inside a name or message that git prints here, so it separates the fields
  // without any escaping. Both times are in seconds since the epoch.
  args.emplace_back("--format=%H%x00%P%x00%an%x00%ae%x00%at%x00%ct%x00%B%x00");
  args.emplace_back(head);
  const std::string output = TRY(run_git(dir, args));
  return parse_commit_records(output);
}

Result<std::vector<GitFileChange>> parse_tree_delta(std::string_view output) {
  // With `-z` an entry is `:mode mode id id status`, a NUL, the path and a NUL; a rename has a
  // second path and NUL.
  const std::vector<std::string_view> fields = split(output, '\0');
  std::vector<GitFileChange> changes;
  std::size_t i = 0;
  // Shares the index i with the loop below, so a path taken here is not looked at again as an
  // entry, even if it holds a colon.
  auto next_path = [&]() -> std::optional<std::string_view> {
    if (i >= fields.size()) return std::nullopt;
    return fields[i++];
  };
  while (i < fields.size()) {
    const std::string_view field = fields[i++];
    const std::size_t colon = field.find(':');
    // The commit id of the --root form and the empty field after the last NUL hold no colon.
    if (colon == std::string_view::npos) continue;
    if (!tessal_core::json::is_valid_utf8(field)) {
      return Error("invalid utf-8 sequence").context("non-UTF-8 diff-tree metadata");
    }
    const std::string_view meta = field.substr(colon + 1);
    // The five parts are old mode, new mode, old id, new id and status, as in `100644 100755 <id>
    // <id> M`.
    const std::vector<std::string_view> parts = splitn_space(meta, 5);
    if (parts.size() < 5) {
      return Error("malformed diff-tree record: " + debug_quoted(field.substr(colon)));
    }
    const std::string_view src_mode = parts[0];
    const std::string_view dst_mode = parts[1];
    const std::string_view dst_id = parts[3];
    const std::string_view status = parts[4];
    const std::optional<std::string_view> path_field = next_path();
    if (!path_field) {
      return Error("diff-tree record for status " + debug_quoted(status) + " is missing its path");
    }
    const bool path_ok = tessal_core::json::is_valid_utf8(*path_field);
    std::string path(*path_field);
    // A rename carries a score, as in `R100`; only the letter decides.
    const char letter = status.empty() ? '\0' : status.front();
    // A rename is left to its own case, because its second path must be consumed in any event and
    // may well be a name that can be stored.
    if (!path_ok && letter != 'R') {
      // Never imported, so its removal has nothing to remove.
      if (letter == 'A' || letter == 'M' || letter == 'T') changes.push_back(non_utf8_path(path));
      // Other letters go on to the switch and end in its error.
      if (letter == 'A' || letter == 'M' || letter == 'T' || letter == 'D') continue;
    }
    switch (letter) {
      case 'A':
      case 'M':
      case 'T':
        // A file that turns into a link leaves the tree as a file: its removal must come over,
        // or the imported head would keep a file that git's head no longer has.
        if (letter == 'T' && is_link_mode(dst_mode) && !is_link_mode(src_mode)) {
          // The path is copied here because the next statement moves it away.
          changes.push_back(GitDelete{path});
        }
        changes.push_back(put_or_skip(std::move(path), dst_mode, dst_id));
        break;
      case 'D':
        changes.push_back(GitDelete{std::move(path)});
        break;
      case 'R': {
        const std::optional<std::string_view> dest = next_path();
        if (!dest) {
          return Error("diff-tree rename record for " + path + " is missing its destination path");
        }
        if (!tessal_core::json::is_valid_utf8(*dest)) {
          // The old name leaves even though the new one cannot be stored. If the old one was not
          // UTF-8 either, it never came in and there is nothing to delete.
          if (path_ok) changes.push_back(GitDelete{std::move(path)});
          changes.push_back(non_utf8_path(*dest));
        } else if (!path_ok) {
          // The source was never imported: the destination arrives as a new file.
          changes.push_back(put_or_skip(std::string(*dest), dst_mode, dst_id));
        } else if (is_link_mode(dst_mode)) {
          // The destination is a link or a submodule and is only reported, so the rename shrinks
          // to a removal of the old path.
          changes.push_back(GitDelete{std::move(path)});
          changes.push_back(GitSkipped{std::string(*dest), dst_mode == "160000"});
        } else {
          // The executable bit is that of the destination, so a mode change made along with the
          // rename comes over.
          changes.push_back(GitRename{std::move(path), std::string(*dest), std::string(dst_id),
                                      dst_mode == "100755"});
        }
        break;
      }
      // Neither caller asks git for copies, so a letter such as `C` is an error and not a change
      // that vanishes unnoticed.
      default: {
        const std::string shown =
            status.empty() ? std::string("None")
                           : "Some('" + tessal_core::json::lossy_utf8(status.substr(0, 1)) + "')";
        return Error("unexpected diff-tree status " + shown + " for " + path);
      }
    }
  }
  return changes;
}

Result<std::vector<GitFileChange>> tree_delta(const fs::path& dir,
                                              const std::optional<std::string>& parent,
                                              std::string_view commit, bool find_renames) {
  // At 100% only files with identical content count as renamed; a file both moved and edited comes
  // as a delete and an add.
  std::vector<std::string> args = {"diff-tree", "-r", "-z",
                                   find_renames ? "--find-renames=100%" : "--no-renames"};
  // A commit without a parent is compared with the empty tree through `--root`, since diff-tree
  // would otherwise print nothing for it. Git then puts the commit id in front, which
  // parse_tree_delta passes over.
  args.push_back(parent ? *parent : std::string("--root"));
  args.emplace_back(commit);
  const std::string output = TRY(run_git(dir, args));
  return parse_tree_delta(output);
}

// A parse error goes to the sink like any other result. When the sink answers false the splitter
// is stopped for good, and later calls to feed and finish do nothing.
bool TreeDeltaSplitter::emit(std::string_view part) {
  if (!sink_(*commit_, parse_tree_delta(part))) stopped_ = true;
  return !stopped_;
}

// Input may be cut at any byte. Between calls the buffer holds the part of the current commit
// after its id, and the first parsed_ bytes of it are complete entries; whatever follows waits for
// more input. A part goes to the sink only when the next commit id shows that it has ended.
bool TreeDeltaSplitter::feed(std::string_view bytes) {
  if (stopped_) return false;
  buffer_.append(bytes);
  while (true) {
    const std::size_t end = buffer_.find('\0', parsed_);
    if (end == std::string::npos) return true;
    const std::string_view field = std::string_view(buffer_).substr(parsed_, end - parsed_);
    // An empty field is stepped over but stays in the buffer, where parse_tree_delta ignores it
    // because it holds no colon.
    if (field.empty()) {
      parsed_ = end + 1;
      continue;
    }
    // Paths are consumed together with their entry further down, so a field that starts here is an
    // entry with its colon or a commit id, and no file name can pass for either.
    if (field.front() != ':') {
      // The commit id that opens the next commit's part.
      if (commit_ && !emit(std::string_view(buffer_).substr(0, parsed_))) return false;
      // Copied before the erase, as field is a view into the buffer. The previous part had to be
      // emitted earlier still, because emit hands on the id that is replaced here.
      commit_ = std::string(field);
      buffer_.erase(0, end + 1);
      parsed_ = 0;
      continue;
    }
    // Entries can only be assigned to a commit already named, so this ends the stream with an
    // error and an empty id.
    if (!commit_) {
      stopped_ = true;
      (void)sink_("", Error("git diff-tree wrote an entry before any commit id"));
      return false;
    }
    // A rename or copy names two paths, every other entry one; wait until all are here.
    const std::size_t space = field.rfind(' ');
    // The status is the last word of the entry, so `... R100` gives `R`.
    const char status = space == std::string_view::npos ? '\0' : field[space + 1];
    std::size_t paths = status == 'R' || status == 'C' ? 2 : 1;
    std::size_t next = end + 1;
    while (paths > 0) {
      const std::size_t path_end = buffer_.find('\0', next);
      // parsed_ still points at the colon, so the entry is read again from its start when more
      // bytes have come.
      if (path_end == std::string::npos) return true;
      next = path_end + 1;
      --paths;
    }
    parsed_ = next;
  }
}

// Has to be called once git closes its output: no further id follows the last commit, so its part
// would otherwise stay in the buffer.
bool TreeDeltaSplitter::finish() {
  if (stopped_) return false;
  // No output at all is fine here; whether an answer was due is for stream_tree_deltas to judge.
  if (!commit_) return true;
  // Bytes beyond the last complete entry mean that git broke off, so the part is not delivered as
  // if it were whole.
  if (parsed_ < buffer_.size()) {
    stopped_ = true;
    (void)sink_(*commit_, Error("git diff-tree ended its output inside an entry"));
    return false;
  }
  return emit(buffer_);
}

namespace {

// One thread writes the requests and reads the answers and git's complaints, through poll, so
// that neither side waits on a full pipe: git answers each line before it reads the next. Runs
// until git closes its output or `done` says the caller has what it wants; git's error stream is
// kept in `err`.
Status pump_diff_tree(platform::Child& child, platform::UniqueFd& in, std::string_view input,
                      TreeDeltaSplitter& splitter, const std::function<bool()>& done,
                      std::string& err) {
  // Only the input is made non-blocking. Poll reports room for some bytes, not for all of them,
  // and a blocking write of the rest would wait while git waits for its output to be read.
  if (::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return platform::system_error(errno, "failed to set up the pipe to git diff-tree");
  }
  std::size_t written = 0;
  // With no requests the pipe is closed at once, so git sees the end of its input and finishes.
  if (input.empty()) in.reset();
  bool out_open = true;
  bool err_open = true;
  std::vector<char> chunk(1 << 16);
  // Both streams are read to their end, so the error text is complete when git stops by itself;
  // `done` is asked before every round to leave early.
  while ((out_open || err_open) && !done()) {
    pollfd fds[3] = {
        {child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    // poll ignores a negative descriptor and reports no events for it, which takes a closed stream
    // out of the set without moving the others.
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return platform::system_error(errno, "failed to wait for git diff-tree");
    }
    if (fds[2].revents != 0) {
      // A write may take only part of the input, so `written` keeps the place. After the last byte
      // the pipe is closed, which tells git that no more requests come.
      const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A git that stopped reading has failed; its status and complaint say why.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.reset();
    }
    // Index 0 is git's output and 1 its error stream. Any event leads to a read, a hangup too,
    // because data may still be waiting before the read that returns 0.
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return platform::system_error(errno, "failed to read from git diff-tree");
      const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
      if (k == 1) {
        if (n == 0) err_open = false;
        err.append(got);
      } else if (n == 0) {
        // Finishing may deliver the last commit. Its answer and that of feed are dropped here,
        // since a stop reaches this loop through `done`.
        out_open = false;
        (void)splitter.finish();
      } else {
        (void)splitter.feed(got);
      }
    }
  }
  return tessal_core::errors::ok_status();
}

}  // namespace

// Deltas reach `deliver` in the order of the requests, each with its index. When `deliver` returns
// false the rest is given up and the result is still a success.
Status stream_tree_deltas(
    const fs::path& dir, const std::vector<DeltaRequest>& requests, bool find_renames,
    const std::function<bool(std::size_t, std::vector<GitFileChange>)>& deliver) {
  // One process serves all requests, a line for each. `--always` makes git print a commit's id
  // even when its delta is empty; without it such a commit would give no answer and the count of
  // answers would fall behind the requests.
  platform::SpawnOptions options =
      git_options(dir, {"diff-tree", "--stdin", "--always", "--root", "-r", "-z",
                        find_renames ? "--find-renames=100%" : "--no-renames"});
  options.stdin_mode = platform::Stdio::kPipe;
  platform::Child child = TRY_CTX("failed to run git diff-tree; is git installed and on PATH?",
                                  platform::spawn(options));
  std::string input;
  for (const DeltaRequest& request : requests) {
    input += request.commit;
    // A line `commit parent` compares with that parent, whatever parents the commit itself
    // records; a root commit stands alone on its line and falls under `--root`.
    if (request.parent) input += ' ' + *request.parent;
    input += '\n';
  }

  // Counts the answers so far and is also the index of the request whose answer must come next.
  std::size_t next = 0;
  // The sink sets `failure` or `stopped` just before it answers false, and the pump's `done` looks
  // at the same two, so a stop in the splitter also ends the loop.
  std::optional<Error> failure;
  bool stopped = false;
  TreeDeltaSplitter splitter(
      [&](std::string_view commit, Result<std::vector<GitFileChange>> delta) -> bool {
        if (!delta.ok()) {
          // As tree_delta reports it, whichever way the delta was read.
          failure = std::move(delta).error();
          return false;
        }
        // git passes over a line that names no commit without a word: the answer then comes for
        // the next one.
        if (next >= requests.size()) {
          failure = Error("git diff-tree answered for " + debug_quoted_lossy(commit) + " unasked");
          return false;
        }
        if (commit != requests[next].commit) {
          failure = Error("git diff-tree gave no delta for " + requests[next].commit);
          return false;
        }
        if (!deliver(next++, std::move(*delta))) {
          stopped = true;
          return false;
        }
        return true;
      });

  // Taken out of the child, so that the pump can close this end as soon as the last request is
  // written.
  platform::UniqueFd in = child.take_stdin();
  std::string err;
  TRY(pump_diff_tree(
      child, in, input, splitter, [&] { return failure || stopped; }, err));
  // After an early stop git may still be writing to a pipe that nobody reads, and the wait below
  // would never return. Killing it first prevents that.
  if (failure || stopped) (void)child.kill(SIGKILL);
  in.reset();
  const platform::ExitStatus status = TRY_CTX("failed to wait for git diff-tree", child.wait());
  // A stop and a failure are looked at before the exit status, which after the kill says nothing
  // about the delta.
  if (stopped) return tessal_core::errors::ok_status();
  if (failure) return std::move(*failure);
  const std::string said(trim(tessal_core::json::lossy_utf8(err)));
  // git stops at a line that names no commit, in silence or not.
  if (next != requests.size()) {
    return Error("git diff-tree gave no delta for " + requests[next].commit +
                 (said.empty() ? std::string() : ": " + said));
  }
  // Comes after the count, because an error that names the commit left without an answer says more
  // than a bare failure.
  if (!status.success()) return Error("git diff-tree failed: " + said);
  return tessal_core::errors::ok_status();
}

// A record is `mode type id`, a tab and the path, such as `100644 blob <id>` and then `src/a`.
// Only the first tab separates, so a path may hold further tabs.
Result<std::vector<GitFileChange>> parse_full_tree(std::string_view output) {
  std::vector<GitFileChange> changes;
  for (std::string_view record : split(output, '\0')) {
    if (record.empty()) continue;
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) return Error("ls-tree record is missing its path separator");
    const std::string_view meta = record.substr(0, tab);
    const std::string_view path = record.substr(tab + 1);
    if (!tessal_core::json::is_valid_utf8(meta)) {
      return Error("invalid utf-8 sequence").context("non-UTF-8 ls-tree metadata");
    }
    const std::vector<std::string_view> parts = splitn_space(meta, 3);
    if (parts.size() < 3) return Error("malformed ls-tree record: " + debug_quoted(meta));
    if (!tessal_core::json::is_valid_utf8(path)) {
      // Only the path may be in another encoding; the file is then skipped and the rest of the
      // tree still comes in.
      changes.push_back(non_utf8_path(path));
      continue;
    }
    // The type in parts[1] is not needed, as links and submodules are told by their mode.
    changes.push_back(put_or_skip(std::string(path), parts[0], parts[2]));
  }
  return changes;
}

Result<std::vector<GitFileChange>> full_tree(const fs::path& dir, std::string_view commit) {
  // `-r` lists the files of all subdirectories, and `-z` keeps git from quoting unusual names.
  const std::string output = TRY(run_git(dir, {"ls-tree", "-r", "-z", std::string(commit)}));
  return parse_full_tree(output);
}

std::vector<std::string> parse_branch_names(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : split(output, '\n')) {
    // The line feed after the last name leaves an empty piece, which is not a branch.
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> unmerged_branches(
    const fs::path& dir, std::string_view head) {
  // `--no-merged` lists the branches whose tip cannot be reached from head, so these are the ones
  // with commits the import leaves out.
  const std::string output =
      TRY(run_git(dir, {"branch", "--no-merged", std::string(head), "--format=%(refname:short)"}));
  if (!tessal_core::json::is_valid_utf8(output)) {
    return Error("invalid utf-8 sequence").context("non-UTF-8 branch name");
  }
  std::vector<std::pair<std::string, std::uint64_t>> branches;
  for (std::string& branch : parse_branch_names(output)) {
    // `head..branch` counts what the branch reaches and head does not. A commit on two such
    // branches counts for both, so the numbers do not add up to a total.
    const std::string count_text =
        TRY(run_git(dir, {"rev-list", "--count", std::string(head) + ".." + branch}));
    if (!tessal_core::json::is_valid_utf8(count_text)) {
      return Error("invalid utf-8 sequence").context("non-UTF-8 rev-list count");
    }
    const std::uint64_t count =
        TRY_CTX("bad rev-list count", parse_decimal<std::uint64_t>(trim(count_text)));
    branches.emplace_back(std::move(branch), count);
  }
  return branches;
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> unmerged_remote_branches(
    const fs::path& dir, std::string_view head) {
  // A symbolic ref (origin/HEAD) names another branch of the list, never commits of its own.
  const std::string output = TRY(run_git(
      dir, {"branch", "-r", "--no-merged", std::string(head), "--format=%(symref)%09%(refname)"}));
  if (!tessal_core::json::is_valid_utf8(output)) {
    return Error("invalid utf-8 sequence").context("non-UTF-8 branch name");
  }
  std::vector<std::pair<std::string, std::uint64_t>> branches;
  for (std::string_view line : split(output, '\n')) {
    const std::size_t tab = line.find('\t');
    // The format puts the symbolic target before the tab. An ordinary branch has none, so its line
    // starts with the tab; any other position marks a symbolic ref, which is passed over.
    if (tab == std::string_view::npos || tab != 0) continue;
    std::string ref(trim(line.substr(tab + 1)));
    if (ref.empty()) continue;
    const std::string count_text =
        TRY(run_git(dir, {"rev-list", "--count", std::string(head) + ".." + ref}));
    if (!tessal_core::json::is_valid_utf8(count_text)) {
      return Error("invalid utf-8 sequence").context("non-UTF-8 rev-list count");
    }
    const std::uint64_t count =
        TRY_CTX("bad rev-list count", parse_decimal<std::uint64_t>(trim(count_text)));
    constexpr std::string_view kRemotes = "refs/remotes/";
    // The prefix goes only after the count, so that git was given the full and unambiguous name;
    // the caller gets `origin/topic`.
    if (ref.starts_with(kRemotes)) ref.erase(0, kRemotes.size());
    branches.emplace_back(std::move(ref), count);
  }
  return branches;
}

Result<std::optional<std::string>> config_value(const fs::path& dir, std::string_view key) {
  // `--default` keeps an unset key from being git's failure.
  const std::string output = TRY(run_git(dir, {"config", "--default=", "--get", std::string(key)}));
  std::string value(trim(output));
  // A key that is unset and one set to nothing look the same here, and both give no value.
  if (value.empty()) return std::optional<std::string>();
  return std::optional<std::string>(tessal_core::json::lossy_utf8(value));
}

Result<bool> is_shallow(const fs::path& dir) {
  const std::string output = TRY(run_git(dir, {"rev-parse", "--is-shallow-repository"}));
  // Anything but `true` counts as a complete repository; trimming takes off the line feed.
  return trim(output) == "true";
}

// Empty lines do not count and a carriage return before the line feed is ignored: `v1\r\nv2\n\n`
// gives 2.
std::uint64_t count_tag_lines(std::string_view output) {
  std::uint64_t count = 0;
  for (std::string_view line : split(output, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) ++count;
  }
  return count;
}

Result<std::uint64_t> tag_count(const fs::path& dir) {
  const std::string output = TRY(run_git(dir, {"tag", "--list"}));
  if (!tessal_core::json::is_valid_utf8(output)) {
    return Error("invalid utf-8 sequence").context("non-UTF-8 tag name");
  }
  return count_tag_lines(output);
}

std::vector<std::string> parse_gitignore_paths(std::string_view output) {
  std::vector<std::string> paths;
  for (std::string_view name : split(output, '\0')) {
    if (name.empty()) continue;
    std::string text = tessal_core::json::lossy_utf8(name);
    // The slash in the second test matters: `docs/.gitignore` is taken, `docs/my.gitignore` is
    // not.
    if (text == ".gitignore" || text.ends_with("/.gitignore")) paths.push_back(std::move(text));
  }
  return paths;
}

Result<std::vector<std::string>> tracked_gitignore_paths(const fs::path& dir,
                                                         std::string_view head) {
  const std::string output =
      TRY(run_git(dir, {"ls-tree", "-r", "-z", "--name-only", std::string(head)}));
  return parse_gitignore_paths(output);
}

// Every failure gives no value, be it a missing git, a directory outside any working tree or a
// path that cannot be resolved; the caller gets no reason.
std::optional<fs::path> git_toplevel(const fs::path& dir) {
  platform::SpawnOptions options = git_options(dir, {"rev-parse", "--show-toplevel"});
  options.stderr_mode = platform::Stdio::kNull;
  Result<platform::Output> output = platform::run(options);
  if (!output.ok() || !output->status.success()) return std::nullopt;
  if (!tessal_core::json::is_valid_utf8(output->out)) return std::nullopt;
  std::error_code ec;
  // The canonical form has its symbolic links resolved and compares with other canonical paths.
  // The error code overload keeps a vanished directory from throwing.
  fs::path canonical = fs::canonical(fs::path(std::string(trim_end(output->out))), ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::optional<std::string> lfs_pointer_summary(std::string_view bytes) {
  // The length is tested before the encoding, so a large blob is turned down without being
  // scanned.
  if (bytes.empty() || bytes.size() > 1024 || !tessal_core::json::is_valid_utf8(bytes)) {
    return std::nullopt;
  }
  std::vector<std::string_view> lines = split(bytes, '\n');
  // A final line feed leaves an empty last piece, which no rule below looks at.
  for (std::string_view& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  constexpr std::string_view kVersion = "version https://git-lfs.github.com/spec/v1";
  constexpr std::string_view kOldVersion = "version https://hawser.github.com/spec/v1";
  // The first line alone decides whether this is a pointer, and split always returns a first
  // piece.
  if (!lines[0].starts_with(kVersion) && !lines[0].starts_with(kOldVersion)) return std::nullopt;
  std::optional<std::string> oid;
  std::optional<std::string> size;
  // The order of the lines does not matter, and a repeated key keeps its last value. `oid
  // sha256:ab` with `size 12` gives `sha256:ab, 12 byte(s)`.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() <= 3) continue;
    if (line.starts_with("oid ")) {
      oid = std::string(trim(line.substr(4)));
    } else if (line.size() > 4 && line.starts_with("size ")) {
      size = std::string(trim(line.substr(5)));
    }
  }
  if (!oid) return std::nullopt;
  // A pointer without a size is still reported, by its id alone.
  if (!size) return oid;
  return *oid + ", " + *size + " byte(s)";
}

// The header reads `id type size`, as in `<id> blob 12`. For an object it does not have git
// answers `<id> missing`, so that word turns up in the error in place of the type.
Result<std::uint64_t> parse_blob_header(std::string_view line, std::string_view object_id) {
  const std::vector<std::string_view> parts = split(trim_end(line), ' ');
  if (parts.size() < 2 || parts[1] != "blob") {
    const std::string shown =
        parts.size() < 2 ? std::string("None")
                         : "Some(" + debug_quoted(tessal_core::json::lossy_utf8(parts[1])) + ")";
    return Error("git cat-file returned " + shown + " for blob " + std::string(object_id));
  }
  if (parts.size() < 3) {
    return Error("git cat-file header missing size for " + std::string(object_id));
  }
  return TRY_CTX("bad git cat-file size for " + std::string(object_id),
                 parse_decimal<std::uint64_t>(parts[2]));
}

// One `cat-file --batch` process answers for all blobs, which saves starting git for each. Its
// error stream goes nowhere, because a pipe that nobody reads could fill up and block git.
Result<GitBlobReader> GitBlobReader::open(const fs::path& dir) {
  platform::SpawnOptions options = git_options(dir, {"cat-file", "--batch"});
  options.stdin_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kNull;
  platform::Child child = TRY_CTX("failed to run git cat-file; is git installed and on PATH?",
                                  platform::spawn(options));
  return GitBlobReader(std::move(child));
}

GitBlobReader::GitBlobReader(GitBlobReader&& other) noexcept
    : child_(std::move(other.child_)),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_) {
  // A moved-from optional still holds a value. Resetting it leaves the other reader without a
  // child, so its destructor does not try to stop one.
  other.child_.reset();
}

GitBlobReader& GitBlobReader::operator=(GitBlobReader&& other) noexcept {
  if (this != &other) {
    // The child this reader already has must be stopped before its place is taken.
    stop();
    child_ = std::move(other.child_);
    other.child_.reset();
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
  }
  return *this;
}

GitBlobReader::~GitBlobReader() { stop(); }

// May be called repeatedly: without a child it does nothing, which covers readers that were moved
// from.
void GitBlobReader::stop() {
  if (!child_) return;
  // The child may be blocked on a request; it has nothing worth finishing.
  (void)child_->kill(SIGKILL);
  child_.reset();  // closes the pipes and reaps it
}

// Makes room and does a single read; false means that git closed its output. Unread data is moved
// to the front and the buffer may be reallocated, so a caller can keep offsets from begin_ across
// the call but no iterators or absolute positions.
Result<bool> GitBlobReader::fill() {
  if (begin_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  // Full at this point means that all of it is unread, as with a line longer than the buffer.
  // Without the growth the read would be given no space and return 0, which looks like the end of
  // the output.
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  while (true) {
    const ssize_t n = ::read(child_->stdout_fd(), buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::system_error(errno, "failed to read from git cat-file");
    }
    end_ += static_cast<std::size_t>(n);
    return n > 0;
  }
}

// Returns the line without its line feed; data after it stays in the buffer for read_exact.
Result<std::string> GitBlobReader::read_line() {
  // How far past begin_ the buffer has been searched; fill() moves the data to the front.
  std::size_t searched = 0;
  while (true) {
    // Made anew in each round, since fill() invalidates iterators into the buffer.
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + searched);
    const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto newline = std::find(first, last, '\n');
    if (newline != last) {
      std::string line(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_), newline);
      begin_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
      return line;
    }
    // After 10 unread bytes without a line feed the next search starts at the eleventh, so no byte
    // is scanned twice.
    searched = end_ - begin_;
    if (!TRY(fill())) return Error("git cat-file ended its output unexpectedly");
  }
}

// Appends exactly len bytes to out: buffered data first, the rest through the buffer or, if it is
// large, straight from the pipe.
Status GitBlobReader::read_exact(std::size_t len, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + len);
  while (len > 0) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // Large contents bypass the buffer once it is drained.
      if (len >= buffer_.size()) {
        const std::size_t old = out.size();
        out.resize(old + len);
        std::size_t got = 0;
        while (got < len) {
          // Asks for no more than what is missing, so the bytes after the blob stay in the pipe
          // for the next read.
          const ssize_t n = ::read(child_->stdout_fd(), out.data() + old + got, len - got);
          if (n < 0) {
            if (errno == EINTR) continue;
            return platform::system_error(errno, "failed to read from git cat-file");
          }
          if (n == 0) return Error("git cat-file ended its output in the middle of a blob");
          got += static_cast<std::size_t>(n);
        }
        return tessal_core::errors::ok_status();
      }
      if (!TRY(fill())) return Error("git cat-file ended its output in the middle of a blob");
    }
    // With 100 bytes wanted and 30 in the buffer this takes 30, and the next round goes on with
    // 70.
    const std::size_t take = std::min(len, end_ - begin_);
    out.insert(out.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
               buffer_.begin() + static_cast<std::ptrdiff_t>(begin_ + take));
    begin_ += take;
    len -= take;
  }
  return tessal_core::errors::ok_status();
}

// Request and answer strictly alternate: the header, the contents and the closing line feed must
// all be read before the next request, or the next header would be looked for in the wrong place.
Result<std::vector<std::uint8_t>> GitBlobReader::blob(std::string_view object_id) {
  if (!child_) return Error("git cat-file is no longer running");
  std::string request(object_id);
  request += '\n';
  if (Status written = platform::write_all(child_->stdin_fd(), request); !written.ok()) {
    return std::move(written).error().context("failed to write to git cat-file");
  }
  const std::string header = TRY(read_line());
  const std::uint64_t size = TRY(parse_blob_header(header, object_id));
  // The size comes from git as 64 bits; the limit keeps the cast below from cutting it off where
  // std::size_t is narrower.
  if (size > std::numeric_limits<std::size_t>::max() - 1) {
    return Error("git cat-file size for " + std::string(object_id) + " is too large");
  }
  std::vector<std::uint8_t> bytes;
  TRY(read_exact(static_cast<std::size_t>(size), bytes));
  // Git ends each blob with a line feed that its size does not count. Left unread, it would be
  // taken for an empty header by the next call.
  std::vector<std::uint8_t> newline;
  TRY(read_exact(1, newline));
  return bytes;
}

}  // namespace txq::git_import
