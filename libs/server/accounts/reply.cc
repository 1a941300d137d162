/*
 * Builds the host's replies and lets requests wait for work that another one has begun. A waiter
 * is queued under the mutex or, once `done_` is set, run at once; `finish` empties the queue, and
 * `done_` never returns to false.
 */
#include "server/accounts/reply.h"

#include <utility>

#include "core/json/writer.h"
#include "server/accounts/web_accounts.h"

namespace tessal_server {

namespace json = tessal_core::json;

Reply Reply::json(const json::Value& value, std::uint16_t status) {
  Reply reply{status, kJson, {}, {}};
  std::string out;
  json::PrettyWriter writer(out);
  // On failure the partial text is dropped, while the status and JSON type stay.
  if (writer.value(value)) reply.body = std::move(out);
  return reply;
}

Reply Reply::json_error(std::uint16_t status, std::string_view message) {
  json::Value value = json::Value::object();
  value.push("error", std::string(message));
  return json(value, status);
}

Reply Reply::text(std::uint16_t status, std::string text) {
  return Reply{status, kPlainText, std::move(text), {}};
}

Reply Reply::not_found(std::string_view message) { return text(404, std::string(message)); }

void Completion::then(std::function<void()> waiter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  waiter();
}

void Completion::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_cv_.wait(lock, [&] { return done_; });
}

void Completion::finish() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    // Taken under the same lock that sets `done_`: a concurrent `then` either joins this batch or
    // sees the work done, so no waiter is lost or run twice.
    waiters.swap(waiters_);
  }
  done_cv_.notify_all();
  for (auto& waiter : waiters) waiter();
}

Reply Reply::with_session(Reply reply, std::string_view token, bool secure) {
  reply.set_cookie = accounts::session_cookie(token, secure);
  return reply;
}

Reply Reply::with_cleared_session(Reply reply) {
  reply.set_cookie = std::string(accounts::kClearedSessionCookie);
  return reply;
}

}  // namespace tessal_server
