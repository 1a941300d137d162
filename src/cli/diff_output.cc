/*
 * Turns old and new file bytes into a diff on standard output. An entry's header goes out first;
 * then either the built-in path splits both sides into lines, gets hunks from the core differ and
 * paints them, or the configured program runs on two temporary files. If that program cannot be
 * started or waited for, control returns to the built-in path after a warning. The printer keeps
 * its private directory and the directory's descriptor between entries, so later external runs
 * reuse what the first one made.
 */
#include "cli/diff_output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "cli/output.h"
#include "cli/render.h"
#include "core/crypto/blake3.h"
#include "core/crypto/clock.h"
#include "core/diff.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "platform/process.h"

namespace txq::cli {

namespace {

using platform::FileOp;
using style::Style;

constexpr std::size_t kContextLines = 3;
constexpr std::size_t kNameHashDigits = 16;

// The system's temporary directory: TMPDIR when set, else /tmp.
std::filesystem::path system_temp_dir() {
  const char* tmpdir = ::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir)
                                              : std::filesystem::path("/tmp");
}

// One temporary file of a diff inside the private directory: created only if nothing is at its
// name (not even a link), readable by the owner alone.
Status write_temp_file(int dir_fd, const std::filesystem::path& path, std::string_view bytes) {
  // Opened by name relative to dir_fd, so the file lands in the directory that was opened, even if
  // its path has come to name something else since.
  platform::UniqueFd fd(::openat(dir_fd, path.filename().c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return platform::file_error(FileOp::kCreate, path, errno);
  Status written = platform::write_all(fd.get(), bytes);
  // close can report a write error that write did not, so it counts too; trying it only after a
  // good write keeps the first error.
  if (written.ok()) written = fd.close();
  if (!written.ok()) {
    return std::move(written).error().context(platform::file_error_text(FileOp::kWrite, path));
  }
  return {};
}

// Removes a temporary file; a failure leaves it for the directory's removal.
void remove_temp_file(int dir_fd, const std::filesystem::path& path) {
  (void)::unlinkat(dir_fd, path.filename().c_str(), 0);
}

}  // namespace

// The views point into text, whose bytes must outlive them. "a\r\nb\r" gives "a" and "b\r": the
// first round cuts at "\n" and drops the "\r" before it, the second finds no "\n" and takes the
// rest unchanged.
std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Only appends to out, and computes the hunks before the first append, so a failed comparison
// leaves out as it was. An absent side and an empty one give the same empty line list, so adding
// an empty file shows no hunk.
Status render_text_diff(std::string& out, std::optional<std::string_view> old_bytes,
                        std::optional<std::string_view> new_bytes, const Style& style) {
  auto is_text = [](const std::optional<std::string_view>& side) {
    return !side || tessal_core::json::is_valid_utf8(*side);
  };
  if (!is_text(old_bytes) || !is_text(new_bytes)) {
    out +=
        style.dim("  binary content differs (" + std::to_string(old_bytes ? old_bytes->size() : 0) +
                  " -> " + std::to_string(new_bytes ? new_bytes->size() : 0) + " byte(s))");
    out += '\n';
    return {};
  }
  const std::vector<std::string_view> old_lines =
      old_bytes ? split_diff_lines(*old_bytes) : std::vector<std::string_view>();
  const std::vector<std::string_view> new_lines =
      new_bytes ? split_diff_lines(*new_bytes) : std::vector<std::string_view>();
  const std::vector<tessal_core::diff::Hunk> hunks =
      TRY(tessal_core::diff::hunks(old_lines, new_lines, kContextLines));
  for (const tessal_core::diff::Hunk& h : hunks) {
    out += style.paint(Style::kCyan, "@@ -" + std::to_string(h.old_start) + "," +
                                         std::to_string(h.old_count) + " +" +
                                         std::to_string(h.new_start) + "," +
                                         std::to_string(h.new_count) + " @@");
    out += '\n';
    for (const tessal_core::diff::DiffLine& l : h.lines) {
      switch (l.kind) {
        case tessal_core::diff::DiffLineKind::Equal:
          out += "  " + l.text;
          break;
        case tessal_core::diff::DiffLineKind::Delete:
          out += style.paint(Style::kRed, "- " + l.text);
          break;
        case tessal_core::diff::DiffLineKind::Insert:
          out += style.paint(Style::kGreen, "+ " + l.text);
          break;
      }
      out += '\n';
    }
  }
  return {};
}

Status print_text_diff(std::optional<std::string_view> old_bytes,
                       std::optional<std::string_view> new_bytes, const Style& style) {
  std::string out;
  TRY(render_text_diff(out, old_bytes, new_bytes, style));
  return write_stdout(out);
}

std::string render_diff_header(std::string_view path, model::StatusEntryState state,
                               const Style& style) {
  return style.paint(Style::kBold, "diff") + "  " + state_code(style, state) + "  " +
         style.paint(Style::kBold, tessal_core::json::escape_controls(path)) + "\n";
}

std::string render_external_diff_fallback(std::string_view program, std::string_view os_error,
                                          const Style& style) {
  return style.dim("  external diff " + tessal_core::json::debug_quote(program) + " failed (" +
                   std::string(os_error) + "); falling back to built-in") +
         "\n";
}

std::string diff_name_form(std::string_view path) {
  std::string form;
  form.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    // Read before next_code_point advances i. The first byte decides for the whole character,
    // because the bytes of a multi-byte UTF-8 character all lie outside ASCII.
    const char c = path[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    tessal_core::json::next_code_point(path, i);  // one "_" per character, whatever its length
    form.push_back(keep ? c : '_');
  }
  if (form.size() > kMaxDiffNameForm) {
    const std::string hash = tessal_core::crypto::blake3_hex(path).substr(0, kNameHashDigits);
    // Keeps 96 - 16 - 1 = 79 characters, then "_" and 16 digits bring the form back to 96. The
    // hash is taken from the path, not from the form, so deep paths with the same first 79
    // characters still get different names.
    form.resize(kMaxDiffNameForm - kNameHashDigits - 1);
    form += "_" + hash;
  }
  return form;
}

DiffPrinter::DiffPrinter(Style style, std::optional<std::string> external_command)
    : style_(style), external_command_(std::move(external_command)) {}

DiffPrinter::~DiffPrinter() {
  temp_dir_fd_.reset();
  if (!temp_dir_.empty()) {
    // The error_code overload is needed here: an exception leaving a destructor would end the
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir_, ignored);
  }
}

Status DiffPrinter::ensure_temp_dir() {
  if (temp_dir_fd_) return {};
  const std::filesystem::path pattern = system_temp_dir() / "txq-diff-XXXXXX";
  // mkdtemp picks a fresh name and creates it with mode 0700.
  std::string name = pattern.string();
  // mkdtemp replaces the six X's in place, so it works on a writable copy while pattern stays
  // whole for the error message.
  if (::mkdtemp(name.data()) == nullptr) {
    return platform::file_error(FileOp::kCreate, pattern, errno);
  }
  // Stored before the open, so that the destructor removes the directory even when the open fails.
  temp_dir_ = name;
  temp_dir_fd_.reset(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!temp_dir_fd_) return platform::file_error(FileOp::kOpen, temp_dir_, errno);
  return {};
}

// The header must be written before the external program starts, because the child writes to the
// same standard output by itself and its text has to follow.
Status DiffPrinter::print_diff_entry(const DiffEntry& entry) {
  TRY(write_stdout(render_diff_header(entry.path, entry.state, style_)));
  if (external_command_) {
    const std::vector<std::string_view> words =
        tessal_core::json::split_white_space(*external_command_);
    // Tested on the words, not the text, since a command of blanks has characters but no word;
    // run_external relies on words.front().
    if (words.empty()) {
      return Error(tessal_core::errors::ErrorCode::Usage, "external diff command is empty");
    }
    return run_external(entry, words);
  }
  return print_text_diff(entry.old_bytes, entry.new_bytes, style_);
}

Status DiffPrinter::run_external(const DiffEntry& entry,
                                 const std::vector<std::string_view>& words) {
  TRY(ensure_temp_dir());
  // For "new.txt" the names are "txq-diff-", the time, "-new_txt" and the suffix. With a ten-digit
  // time the longest has 9 + 10 + 1 + 96 + 7 = 123 bytes.
  const std::string stem = "txq-diff-" + std::to_string(tessal_core::crypto::now_unix()) + "-" +
                           diff_name_form(entry.path);
  const std::filesystem::path old_file = temp_dir_ / (stem + ".before");
  const std::filesystem::path new_file = temp_dir_ / (stem + ".after");
  const int dir_fd = temp_dir_fd_.get();

  // An absent side is an empty file.
  auto bytes = [](const std::optional<std::string>& side) {
    return side ? std::string_view(*side) : std::string_view();
  };
  TRY(write_temp_file(dir_fd, old_file, bytes(entry.old_bytes)));
  if (Status w = write_temp_file(dir_fd, new_file, bytes(entry.new_bytes)); !w.ok()) {
    remove_temp_file(dir_fd, old_file);
    return w;
  }

  platform::SpawnOptions options;
  options.argv.assign(words.begin(), words.end());
  options.argv.push_back(old_file.string());
  options.argv.push_back(new_file.string());
  // Set only when the program could not be started or waited for. The exit status is left out,
  // since diff itself exits with 1 for files that differ.
  std::optional<Error> failure;
  tessal_core::Result<platform::Child> child = platform::spawn(options);
  if (!child.ok()) {
    failure = std::move(child).error();
  } else if (auto status = child->wait(); !status.ok()) {
    failure = std::move(status).error();
  }

  // Both files can go before the outcome is looked at: the fallback below works from the bytes in
  // entry, not from the files.
  remove_temp_file(dir_fd, old_file);
  remove_temp_file(dir_fd, new_file);

  if (!failure) return {};
  // The warning is advisory: a closed standard error must not stop the diff itself.
  write_warnings(render_external_diff_fallback(words.front(), failure->message(), style_));
  return print_text_diff(entry.old_bytes, entry.new_bytes, style_);
}

// TRY returns at the first failure, and the printer's destructor still removes the directory on
// that way out.
Status print_diff_entries(std::span<const DiffEntry> entries, const Style& style,
                          std::optional<std::string> external_command) {
  DiffPrinter printer(style, std::move(external_command));
  for (const DiffEntry& entry : entries) TRY(printer.print_diff_entry(entry));
  return {};
}

}  // namespace txq::cli
