// The Model Context Protocol tool server: JSON-RPC 2.0 over standard input and output, one message
// per line, offering the service operations as tools.
#pragma once

#include <optional>

#include "core/errors.h"
#include "core/json/value.h"
#include "repo/store/repository.h"

namespace txq::mcp {

using tessal_core::json::Value;

// The error of a tool call made without a repository.
inline constexpr std::string_view kNoRepositoryMessage =
    "no Tessal repository here; run inside a repository or pass --repo";

// The reply to one request line, or none for a line that gets no reply (blank, a notification).
// Never fails: every failure is a reply.
std::optional<Value> handle_line(const repo::Repository* repo, std::string_view line);

// Writes `message` compact with one line feed in a single write.
tessal_core::Status write_message(int fd, const Value& message);

// Serves requests from standard input until it ends (success) or cannot be read, or a reply
// cannot be written (that error). Without a repository it lists no tools and fails every call.
tessal_core::Status serve(std::optional<repo::Repository> repo);

}  // namespace txq::mcp
