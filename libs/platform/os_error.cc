#include "platform/os_error.h"

#include <string.h>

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

std::string file_error_text(FileOp op, const std::filesystem::path& path) {
  std::string_view prefix;
  switch (op) {
    case FileOp::kRead: prefix = "failed to read "; break;
    case FileOp::kParse: prefix = "failed to parse "; break;
    case FileOp::kCreate: prefix = "failed to create "; break;
    case FileOp::kWrite: prefix = "failed to write "; break;
    case FileOp::kSync: prefix = "failed to sync "; break;
    case FileOp::kReplace: prefix = "failed to replace "; break;
    case FileOp::kOpen: prefix = "failed to open "; break;
    case FileOp::kAppend: prefix = "failed to append to "; break;
    case FileOp::kLock: prefix = "failed to lock "; break;
    case FileOp::kRemove: prefix = "failed to remove "; break;
    case FileOp::kStat: prefix = "failed to stat "; break;
    case FileOp::kStatModified: prefix = "failed to stat modified time for "; break;
    case FileOp::kSetPermissions: prefix = "failed to set permissions on "; break;
  }
  std::string out(prefix);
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
