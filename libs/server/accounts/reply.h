// The answer to one HTTP request of the web host, whichever layer makes it: the public pages, the
// asset routes and the account calls all answer with a Reply, and the HTTP side sends it as it is.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_range.h"

namespace tessal_core::json {
class Value;
}  // namespace tessal_core::json

namespace tessal_server {

// The content types the host sends; a reply's type is always one of these static texts.
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
inline constexpr std::string_view kWasm = "application/wasm";

// Work one request has begun that others wait for (a realm being opened). Each waiter is called
// once, when the work is done (at once when it is done already), on the thread that finished it.
class Completion {
 public:
  void then(std::function<void()> waiter);
  // Blocks the calling thread until the work is done.
  void wait();
  // Marks the work done and calls the waiters.
  void finish();

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::vector<std::function<void()>> waiters_;
};

struct Reply {
  std::uint16_t status = 200;
  std::string_view content_type = kHtml;
  std::string body;
  std::optional<std::string> set_cookie;  // a Set-Cookie value that starts or ends the session
  bool no_store = false;                  // Cache-Control: no-store (account answers)
  // Computed for the reader its session names (what it may see, its account): Cache-Control:
  // private and Vary: Cookie, so that no cache in front hands it to another reader.
  bool for_reader = false;
  // Not an answer yet: the request waits for this work of another request, without a serving
  // thread, and is answered afresh once it is done.
  std::shared_ptr<Completion> wait_for = nullptr;
  // Named by a digest of its bytes (an asset): any cache may keep it for good.
  bool immutable = false;
  // A body shared with other answers (a file's bytes), sent in place of `body` when set: every
  // pending answer of the same file holds the one copy.
  std::shared_ptr<const std::string> shared_body = nullptr;
  // A range of an open file, sent from the file in place of `body` and `shared_body` when set: a
  // large answer (the record file) is neither copied nor held in memory per pending answer.
  std::optional<txq::platform::FileRange> file_body = std::nullopt;

  // The status with `value` as pretty-printed JSON; an empty body when it cannot be written.
  static Reply json(const tessal_core::json::Value& value, std::uint16_t status = 200);
  // The given status with {"error": message}.
  static Reply json_error(std::uint16_t status, std::string_view message);
  // The status with the text as plain text.
  static Reply text(std::uint16_t status, std::string text);
  // 404 with the message as plain text.
  static Reply not_found(std::string_view message);
  // The reply with the session cookie set to `token` (Secure when asked), or cleared.
  static Reply with_session(Reply reply, std::string_view token, bool secure);
  static Reply with_cleared_session(Reply reply);
};

}  // namespace tessal_server
