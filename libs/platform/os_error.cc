/*
 * Turns error numbers and failed file operations into Error values with fixed wording. file_error
 * looks up the operation's prefix, appends the path and lays that text as context over the system
 * error, so the error number travels along beneath the message.
 */
#include "platform/os_error.h"

#include <string.h>

#include <iterator>

namespace txq::platform {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text != nullptr ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

Error system_error(int err) { return Error::from_errno(err, errno_text(err)); }

Error system_error(int err, std::string message) {
  return system_error(err).context(std::move(message));
}

namespace {

// Indexed by FileOp.
constexpr std::string_view kFileErrorPrefixes[] = {
    "failed to read ",
    "failed to parse ",
    "failed to create ",
    "failed to write ",
    "failed to sync ",
    "failed to replace ",
    "failed to open ",
    "failed to append to ",
    "failed to lock ",
    "failed to remove ",
    "failed to stat ",
    "failed to stat modified time for ",
    "failed to set permissions on ",
};
// kSetPermissions must stay the last FileOp: its value 12 plus one is compared with the 13
// prefixes. Only the count is checked, so a new operation needs its prefix at the same position.
static_assert(std::size(kFileErrorPrefixes) == static_cast<size_t>(FileOp::kSetPermissions) + 1);

}  // namespace

std::string file_error_text(FileOp op, const std::filesystem::path& path) {
  std::string out(kFileErrorPrefixes[static_cast<size_t>(op)]);
  out += path.native();
  return out;
}

Error file_error(FileOp op, const std::filesystem::path& path, int err) {
  return system_error(err, file_error_text(op, path));
}

Error no_file_name_error(const std::filesystem::path& path) {
  return Error(path.native() + " has no file name");
}

}  // namespace txq::platform
