// One session with a started sync server: the child process, the hello exchange, requests and
// replies one line each. The operation that opens a session owns it; dropping it without bye()
// closes the child's pipes, and the server stops at the end of its input: the transport is then
// given kTransportEndDeadline to end, and stopped when it has not.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/json.h"
#include "core/json/text.h"
#include "core/json/value.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "repo/sync/url.h"
#include "sync/id_ranges.h"
#include "sync/manifest_buckets.h"
#include "sync/messages.h"
#include "sync/pack_stream.h"

namespace txq::repo {

// The line buffer over the child's output: a clone's pack and a large realm's id list arrive
// through it.
inline constexpr std::size_t kReadBufferSize = 64 * 1024;

// Removes the line feed and any white space before it from the end of a reply line.
void trim_line_end(std::string& line);
std::string_view trimmed_line_end(std::string_view line);

// How long a transport may take to end once the session closed its input. A server ends at the
// end of its input, and ssh with it: one still running then is stuck (a live server the last
// request never reached, a hung connection), and waiting on would wait for good.
inline constexpr std::chrono::seconds kTransportEndDeadline{10};

class Session {
 public:
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session();

  // Starts the server for the repository id, sends the client hello and reads the server's.
  // The hello's key is not trusted yet: the caller checks it (checked_remote_key) and then the
  // server's proof of it (verify_server_auth).
  static Result<Session> connect(const ParsedUrl& url, std::string_view repo_id);
  // connect in two steps: start spawns the server and sends the client hello without waiting for
  // an answer, so that the transport (an ssh handshake) gets going while the caller does other
  // work; await_hello then reads the server's hello.
  static Result<Session> start(const ParsedUrl& url, std::string_view repo_id);
  Status await_hello();

  const tessal_sync::ServerHello& hello() const { return hello_; }
  const std::string& nonce() const { return nonce_; }
  bool has_cap(std::string_view cap) const;
  // The form of the manifest digests the remote's summaries and receipts carry, and that this
  // session's push certificates sign: bucketed when the remote announces it.
  tessal_sync::ManifestForm manifest_form() const;

  // One compact JSON line, written whole before the call returns.
  Status send_line(std::string_view line);
  // One line written as `produce` hands its pieces to the sink it is given, then its line feed: a
  // large realm's request is never held whole. A failure of `produce` after its first piece
  // leaves the line cut: the session is then not to be used again.
  Status send_line_pieces(
      const std::function<Status(const std::function<Status(std::string_view)>&)>& produce);
  template <typename T>
  Status send(const T& message) {
    std::string line = TRY(tessal_sync::write_message(message));
    return send_line(line);
  }
  Status send_request(const tessal_sync::Request& request) { return send(request); }
  // Several requests in one write: the server answers them in order, and the replies are read
  // after it, so they cost one round trip instead of one each.
  Status send_requests(std::span<const tessal_sync::Request> requests);

  // The next reply as a generic value; an error frame becomes the error it carries.
  Result<tessal_core::json::Value> recv_value();
  // The next reply read as T. It is read straight from its text when that works and the text
  // names no error (a large realm's id list is tens of megabytes); otherwise through the generic
  // value, which recognises an error frame and words a failure as it always has.
  template <typename T>
  Result<T> recv() {
    std::optional<std::string> line = TRY(read_line());
    if (!line) return Error("remote closed the connection");
    return parse_valid_reply<T>(*line);
  }

  // The reply to push_realm, read as it arrives: the ids of `have` (ascending, each once) that
  // it does not list, in the same order.
  Result<std::vector<std::string>> recv_missing_ids(std::span<const std::string_view> have);
  // The reply to push_realm, read as it arrives, each id it lists handed to `each` in the order
  // listed; the list is never held.
  Status recv_ids(const std::function<void(std::string_view)>& each);

  // Appends the next reply line whole (its terminator included; a last line may lack it) to
  // `bytes` without looking into it; false, with nothing appended, at the end of the stream. What
  // recv<T> would make of the line, parse_reply<T> makes of it later, on any thread: a pack's
  // frames are read here and parsed where they are checked.
  Result<bool> append_line(std::string& bytes);

  // Appends the next `n` bytes of the server's output, whatever they hold, to `bytes` (a
  // streamed pack's chunk); the stream ending first fails with "remote closed the connection".
  Status read_bytes(std::size_t n, std::string& bytes);

  // One reply line (as read_line gives it) read as T, as recv<T> reads it.
  template <typename T>
  static Result<T> parse_reply(std::string_view line) {
    if (!tessal_core::json::is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
    return parse_valid_reply<T>(line);
  }

  // Sends bye, closes the pipes and waits for the transport to end. A bye that cannot be written
  // ends the session all the same (the server stops at the end of its input); the error is a
  // transport still running kTransportEndDeadline after that, which is then stopped.
  Status bye() &&;

 private:
  Session() = default;
  // parse_reply of a line known to be UTF-8.
  template <typename T>
  static Result<T> parse_valid_reply(std::string_view line) {
    line = trimmed_line_end(line);
    if (line.find("\"error\"") == std::string_view::npos) {
      if (Result<T> direct = tessal_sync::read_message<T>(line); direct.ok()) return direct;
    }
    tessal_core::json::Value value = TRY(value_of_line(line));
    Result<T> read = tessal_sync::read_message_value<T>(std::move(value));
    if (read.ok()) return read;
    // A reader's message alone ("missing field `id`") does not say what the server got wrong.
    const Error& failed = read.error();
    return Error(tessal_core::errors::error_code(failed),
                 std::string(reply_name<T>()) + ": " + failed.message());
  }
  // What a reply is, for the messages of replies that cannot be read.
  template <typename T>
  static constexpr std::string_view reply_name() {
    namespace s = tessal_sync;
    if constexpr (std::is_same_v<T, s::ServerHello>) return "server hello";
    if constexpr (std::is_same_v<T, s::PackHeader>) return "server pack header";
    if constexpr (std::is_same_v<T, s::PackFrame>) return "server pack record";
    if constexpr (std::is_same_v<T, s::PackEnd>) return "server pack end";
    if constexpr (std::is_same_v<T, s::PackChunk>) return "server pack chunk";
    if constexpr (std::is_same_v<T, s::SummariesResponse>) return "server realm summaries";
    if constexpr (std::is_same_v<T, s::IdListResponse>) return "server id list";
    if constexpr (std::is_same_v<T, s::IdRangesResponse>) return "server id ranges";
    if constexpr (std::is_same_v<T, s::IdsSinceResponse>) return "server ids since";
    if constexpr (std::is_same_v<T, s::PushReceipt>) return "server push receipt";
    if constexpr (std::is_same_v<T, s::SignedLogHead>) return "server log head";
    if constexpr (std::is_same_v<T, s::LogResponse>) return "server push log";
    return "server reply";
  }
  // One line with its terminator (a last line may lack it), checked to be UTF-8; none at the end
  // of the stream.
  Result<std::optional<std::string>> read_line();
  // Why a server stopped reading: the error reply it sent before it ended, when there is one,
  // else "remote closed the connection".
  Error closed_error();
  // Fills the buffer from the child's output; false at the end of the stream.
  Result<bool> fill();
  // A reply line, its line end trimmed, as a generic value; an error frame becomes the error it
  // carries.
  static Result<tessal_core::json::Value> value_of_line(std::string_view line);

  // Closes our ends of the pipes and reaps the transport, stopping it at the deadline; the error
  // says so, with `why_ended` (how the session's last request went) when there is one.
  Status end_transport(const Status& why_ended);

  std::optional<platform::Child> child_;
  platform::UniqueFd stdin_;
  platform::UniqueFd stdout_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  tessal_sync::ServerHello hello_;
  std::string nonce_;
};

// Which of a clone's ids a server's list leaves out, the list compared as it arrives. The clone's
// ids are two ascending lists: a text of ids each ended by a line feed (a realm's ids cache) and
// a list of views (ids appended since, or all of them); an id in both counts once. The server's
// list is expected ascending, each id once; one out of that order, repeated or unknown to the
// clone changes nothing of the answer, which is always the clone's ids the list does not hold.
class MissingIds {
 public:
  MissingIds(std::string_view lines, std::span<const std::string_view> more);
  // An id of the server's list.
  void see(std::string_view id);
  // The clone's ids the list left out, ascending.
  std::vector<std::string> finish() &&;

 private:
  // The clone's next id not yet passed, from whichever list holds the lower; false at the end.
  bool head(std::string_view& id) const;
  // Passes the head, id, in each list that holds it.
  void pass(std::string_view id);

  std::string_view lines_;  // the text's ids not yet passed
  std::span<const std::string_view> more_;
  std::string_view last_;  // the last id passed, none yet while empty
  bool passed_ = false;
  // Ids passed without being listed, and listed ids that came after one they do not follow.
  std::vector<std::string_view> unlisted_;
  std::vector<std::string> late_;
};

// The error of an error frame: its code when it names one a server may send, else `error`, and
// "remote: " with its message.
Error error_from_frame(const tessal_core::json::Value& frame);

}  // namespace txq::repo
