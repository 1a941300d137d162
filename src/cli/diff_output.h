// Diff output: per changed path a header line and the difference between the path's baseline in
// the view and its working-tree bytes, shown by the built-in line differ or by an external diff
// program the user configured.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/style.h"
#include "core/errors.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "platform/fd.h"

namespace txq::cli {

// The lines the differ compares: a line ends at "\n" (a "\r" before it dropped), a last line
// without "\n" counts, and nothing follows a final "\n".
std::vector<std::string_view> split_diff_lines(std::string_view text);

// The built-in diff of two versions (none: the side has no file): the binary notice when a
// present side is not UTF-8, else unified hunks with three lines of context; nothing for equal
// sides. Fails only when the versions are too large to compare.
tessal_core::Status render_text_diff(std::string& out, std::optional<std::string_view> old_bytes,
                                     std::optional<std::string_view> new_bytes,
                                     const style::Style& style);
tessal_core::Status print_text_diff(std::optional<std::string_view> old_bytes,
                                    std::optional<std::string_view> new_bytes,
                                    const style::Style& style);

// "diff  {code}  {path}" with "diff" and the path bold and the code coloured by state.
std::string render_diff_header(std::string_view path, model::StatusEntryState state,
                               const style::Style& style);

// The warning printed on standard error when the external program could not be run.
std::string render_external_diff_fallback(std::string_view program, std::string_view os_error,
                                          const style::Style& style);

// The form of a path inside the temporary file names: ASCII letters and digits kept, every other
// character one "_". A form longer than kMaxDiffNameForm keeps its first part and ends in "_" and
// 16 hex digits of the path's hash, so that a deep path never makes a name too long to create.
inline constexpr std::size_t kMaxDiffNameForm = 96;
std::string diff_name_form(std::string_view path);

// One changed path as the diff command has it from the status report and the diff baseline.
struct DiffEntry {
  std::string path;  // store path
  model::StatusEntryState state = model::StatusEntryState::Modified;
  std::optional<std::string> old_bytes;  // the view's bytes; none when the view has no such file
  std::optional<std::string> new_bytes;  // the working tree's bytes; none for a deleted path
};

// Prints changed paths to standard output, one after the other, for one command. With an
// external command, its program runs in the foreground on the terminal's streams with its own
// arguments, then the old and the new file. Those files hold decrypted content, so they live in
// one private directory per printer (created on first use, mode 0700, removed with the printer),
// are created exclusively with mode 0600 without following links, and are removed as soon as the
// program has ended.
class DiffPrinter {
 public:
  // external_command: the configured command text, none for the built-in diff. It is split into
  // words at white space, without quoting.
  DiffPrinter(style::Style style, std::optional<std::string> external_command);
  ~DiffPrinter();
  DiffPrinter(const DiffPrinter&) = delete;
  DiffPrinter& operator=(const DiffPrinter&) = delete;

  // The header, then the difference. A command with no words fails with the code `usage` after
  // the header; a program that cannot be started or waited for gets a warning on standard error
  // and the built-in diff instead; its exit status is not looked at. A temporary file that cannot
  // be written fails the call.
  tessal_core::Status print_diff_entry(const DiffEntry& entry);

 private:
  tessal_core::Status run_external(const DiffEntry& entry,
                                   const std::vector<std::string_view>& words);
  tessal_core::Status ensure_temp_dir();

  style::Style style_;
  std::optional<std::string> external_command_;
  std::filesystem::path temp_dir_;
  platform::UniqueFd temp_dir_fd_;
};

// Prints every entry in order with one printer; the first failure ends the run.
tessal_core::Status print_diff_entries(std::span<const DiffEntry> entries,
                                       const style::Style& style,
                                       std::optional<std::string> external_command);

}  // namespace txq::cli
