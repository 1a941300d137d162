#include "repo/sync/session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "platform/os_error.h"
#include "sync/id_ranges.h"
#include "sync/ids.h"
#include "sync/pack.h"
#include "sync/payloads.h"

namespace txq::repo {

namespace json = tessal_core::json;

namespace {

// The codes a server's error frame may carry through to the user.
constexpr std::array<std::pair<std::string_view, ErrorCode>, 9> kFrameCodes{{
    {"usage", ErrorCode::Usage},
    {"not_found", ErrorCode::NotFound},
    {"conflict", ErrorCode::Conflict},
    {"policy", ErrorCode::Policy},
    {"locked", ErrorCode::Locked},
    {"busy", ErrorCode::Busy},
    {"corrupt", ErrorCode::Corrupt},
    {"verification", ErrorCode::Verification},
    {"unsupported", ErrorCode::Unsupported},
}};

bool is_unicode_space_tail(std::string_view s) {
  return !s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' ||
                        s.back() == '\t' || s.back() == '\v' || s.back() == '\f');
}

}  // namespace

Error error_from_frame(const json::Value& frame) {
  ErrorCode code = ErrorCode::Error;
  std::string message = "remote error";
  if (const json::Value* inner = frame.find("error"); inner != nullptr && inner->is_object()) {
    if (const json::Value* c = inner->find("code"); c != nullptr && c->is_string()) {
      for (const auto& [name, value] : kFrameCodes) {
        if (c->as_string() == name) code = value;
      }
    }
    if (const json::Value* m = inner->find("message"); m != nullptr && m->is_string()) {
      message = m->as_string();
    }
  }
  return Error(code, "remote: " + message);
}

Session::~Session() {
  // Dropped without bye: our ends of the pipes close first, so the server sees the end of its
  // input (or a broken pipe) and stops by itself; reaping it then takes no longer than that, and
  // never longer than the deadline.
  (void)end_transport(Status());
}

Status Session::end_transport(const Status& why_ended) {
  stdin_.reset();
  stdout_.reset();
  if (!child_ || child_->pid() <= 0) {
    child_.reset();
    return {};
  }
  Result<std::optional<platform::ExitStatus>> ended = child_->wait_for(kTransportEndDeadline);
  if (ended.ok() && ended->has_value()) {
    child_.reset();
    return {};
  }
  (void)child_->kill(SIGKILL);
  child_.reset();  // reaps it
  std::string message = "the remote's transport did not end within " +
                        std::to_string(kTransportEndDeadline.count()) +
                        " s of the session's end and was stopped";
  if (!why_ended.ok())
    message += " (the session's last request failed: " + why_ended.error().message() + ")";
  return Error(message + "; check the remote host and its ssh connection");
}

Result<Session> Session::connect(const ParsedUrl& url, std::string_view repo_id) {
  Session s = TRY(start(url, repo_id));
  TRY(s.await_hello());
  return s;
}

Result<Session> Session::start(const ParsedUrl& url, std::string_view repo_id) {
  // The id becomes a word of the server's command line, and of a remote shell's for ssh.
  if (!tessal_sync::valid_id(repo_id, "repo-")) {
    return Error("invalid repository id " + json::debug_quote(repo_id) +
                 "; a repository id is repo- followed by letters, digits, - or _");
  }
  if (url.local_root) {
    // The server would only say it has no authz.json; a root that is not there is a wrong path.
    std::error_code ec;
    if (!fs::is_directory(*url.local_root, ec)) {
      std::string message = "server root " + url.local_root->native() + " does not exist";
      if (url.local_root->is_relative()) {
        message +=
            " (local:// followed by a path without a leading / names a directory relative "
            "to the current one, here " +
            (fs::current_path(ec) / *url.local_root).lexically_normal().native() +
            "; write local:///" + url.local_root->native() + " for an absolute one)";
      }
      return Error(ErrorCode::NotFound,
                   message + "; check the path in the URL (txq remote list shows each remote's)");
    }
  }
  Session s;
  platform::SpawnOptions options;
  options.argv = session_command(url, repo_id);
  options.stdin_mode = platform::Stdio::kPipe;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kInherit;
  (void)platform::ignore_sigpipe();
  Result<platform::Child> child = platform::spawn(options);
  if (!child.ok()) {
    return std::move(child).error().context("failed to spawn transport " +
                                            json::debug_quote(options.argv.front()));
  }
  s.child_.emplace(std::move(child).value());
  s.stdin_ = s.child_->take_stdin();
  s.stdout_ = s.child_->take_stdout();

  tessal_core::crypto::SymmetricKey nonce = tessal_core::crypto::random_key();
  s.nonce_ = tessal_core::crypto::encode(tessal_core::crypto::ByteView(nonce.data(), nonce.size()));
  std::vector<std::string> caps = tessal_sync::v1_caps();
  caps.emplace_back(tessal_sync::kIdRangesCap);
  caps.emplace_back(tessal_sync::kIdsSinceCap);
  caps.emplace_back(tessal_sync::kManifestBucketsCap);
  caps.emplace_back(tessal_sync::kPackStreamCap);
  caps.emplace_back(tessal_sync::kRealmGenerationsCap);
  caps.emplace_back(tessal_sync::kRealmRevocationsCap);
  tessal_sync::ClientHello hello{std::string(tessal_sync::kProtocol), std::string(repo_id),
                                 std::move(caps), s.nonce_};
  TRY(s.send(hello));
  return s;
}

Status Session::await_hello() {
  hello_ = TRY(recv<tessal_sync::ServerHello>());
  if (hello_.proto != tessal_sync::kProtocol) {
    return Error(ErrorCode::Unsupported, "remote speaks " + hello_.proto + ", this txq speaks " +
                                             std::string(tessal_sync::kProtocol));
  }
  return {};
}

bool Session::has_cap(std::string_view cap) const {
  return std::find(hello_.caps.begin(), hello_.caps.end(), cap) != hello_.caps.end();
}

tessal_sync::ManifestForm Session::manifest_form() const {
  return has_cap(tessal_sync::kManifestBucketsCap) ? tessal_sync::ManifestForm::kBuckets
                                                   : tessal_sync::ManifestForm::kFlat;
}

Status Session::send_line(std::string_view line) {
  Status written;
  if (line.size() < kReadBufferSize) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    written = platform::write_all(stdin_.get(), bytes);
  } else {
    // A long request (a large realm's id list) is not copied to add its line feed.
    written = platform::write_all(stdin_.get(), line);
    if (written.ok()) written = platform::write_all(stdin_.get(), "\n");
  }
  // A server that has already exited closed its end of the pipe: that is the same failure as
  // one that ends before answering, whichever of the two the client happens to notice first.
  if (!written.ok() && written.error().os_errno() == EPIPE) return closed_error();
  return written;
}

Status Session::send_line_pieces(
    const std::function<Status(const std::function<Status(std::string_view)>&)>& produce) {
  Status written = produce(
      [&](std::string_view piece) -> Status { return platform::write_all(stdin_.get(), piece); });
  if (written.ok()) written = platform::write_all(stdin_.get(), "\n");
  // As in send_line: a server that has exited is one that ended before answering.
  if (!written.ok() && written.error().os_errno() == EPIPE) return closed_error();
  return written;
}

Error Session::closed_error() {
  // A server that refuses a pack half-way answers and ends while the client is still writing:
  // its answer waits in the pipe behind any reply not yet read.
  for (;;) {
    Result<std::optional<std::string>> line = read_line();
    if (!line.ok() || !*line) break;
    Result<json::Value> value = json::parse(trimmed_line_end(**line));
    if (value.ok() && tessal_sync::is_error_frame(*value)) return error_from_frame(*value);
  }
  return Error("remote closed the connection");
}

Status Session::send_requests(std::span<const tessal_sync::Request> requests) {
  std::string lines;
  for (const tessal_sync::Request& request : requests) {
    if (!lines.empty()) lines.push_back('\n');
    lines += TRY(tessal_sync::write_message(request));
  }
  return send_line(lines);
}

Result<bool> Session::fill() {
  buf_.clear();
  pos_ = 0;
  if (eof_) return false;
  buf_.resize(kReadBufferSize);
  ssize_t n;
  do {
    n = ::read(stdout_.get(), buf_.data(), buf_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    buf_.clear();
    return platform::system_error(errno);
  }
  buf_.resize(static_cast<std::size_t>(n));
  if (n == 0) eof_ = true;
  return n > 0;
}

Result<bool> Session::append_line(std::string& bytes) {
  const std::size_t begin = bytes.size();
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      bytes.append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
    // A large realm's id list or record grows in steps of four on huge pages: filling tens of
    // megabytes in pages of the usual size costs a fault every few kilobytes.
    if (bytes.size() + (buf_.size() - pos_) > bytes.capacity() &&
        bytes.size() >= tessal_sync::kLongLine) {
      tessal_sync::reserve_long_line(bytes, bytes.capacity() * 4);
    }
    bytes.append(buf_, pos_, std::string::npos);
    if (!TRY(fill())) return bytes.size() > begin;
  }
}

Status Session::read_bytes(std::size_t n, std::string& bytes) {
  while (n > 0) {
    if (pos_ == buf_.size() && !TRY(fill())) return Error("remote closed the connection");
    const std::size_t take = std::min(n, buf_.size() - pos_);
    bytes.append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
  return {};
}

Result<std::optional<std::string>> Session::read_line() {
  std::string line;
  if (!TRY(append_line(line))) return std::optional<std::string>();
  if (!json::is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

Result<std::vector<std::string>> Session::recv_missing_ids(std::span<const std::string_view> have) {
  MissingIds missing({}, have);
  TRY(recv_ids([&](std::string_view id) { missing.see(id); }));
  return std::move(missing).finish();
}

Status Session::recv_ids(const std::function<void(std::string_view)>& each) {
  // The reply is read a piece at a time through one reused buffer, each id compared as it
  // arrives: a realm's list of tens of megabytes is never held, and a larger pipe lets the server
  // write its pieces without waiting on each.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  (void)::fcntl(stdout_.get(), F_SETPIPE_SZ, static_cast<int>(kPiece));
  tessal_sync::HeldIdStream stream;
  std::size_t cap = std::max(2 * kPiece, buf_.size() - pos_);
  std::unique_ptr<char[]> work(new char[cap]);
  std::size_t used = buf_.size() - pos_, start = 0, scanned = 0;
  std::memcpy(work.get(), buf_.data() + pos_, used);
  buf_.clear();
  pos_ = 0;
  for (;;) {
    const void* nl = std::memchr(work.get() + scanned, '\n', used - scanned);
    const std::size_t end =
        nl == nullptr ? used : static_cast<std::size_t>(static_cast<const char*>(nl) - work.get());
    std::string_view text(work.get() + start, end - start);
    if (nl != nullptr) text = trimmed_line_end(text);
    start += stream.feed(text, each);
    if (stream.state() == tessal_sync::HeldIdStream::State::kOther) break;
    if (nl != nullptr) {
      if (stream.state() != tessal_sync::HeldIdStream::State::kDone ||
          start != static_cast<std::size_t>(text.data() + text.size() - work.get())) {
        break;
      }
      // What came after the line is the start of the next reply.
      buf_.assign(work.get() + end + 1, used - end - 1);
      return {};
    }
    if (eof_) break;
    // The part of an id not yet whole moves to the front; a longer one than the buffer holds
    // makes it grow.
    std::memmove(work.get(), work.get() + start, used - start);
    used -= start;
    start = 0;
    scanned = used;
    if (cap - used < kPiece) {
      cap = 2 * cap;
      std::unique_ptr<char[]> larger(new char[cap]);
      std::memcpy(larger.get(), work.get(), used);
      work = std::move(larger);
    }
    ssize_t n;
    do {
      n = ::read(stdout_.get(), work.get() + used, cap - used);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return platform::system_error(errno);
    if (n == 0) eof_ = true;
    used += static_cast<std::size_t>(n);
  }

  // Any other form (an error frame, a list written otherwise) goes to the general reader: the
  // ids already compared are left out of what it reads.
  std::string line = stream.restart();
  buf_.assign(work.get() + start, used - start);
  work.reset();
  if (!TRY(append_line(line)) && line.empty()) return Error("remote closed the connection");
  if (!json::is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
  tessal_sync::IdListResponse rest = TRY(parse_valid_reply<tessal_sync::IdListResponse>(line));
  for (const std::string& id : rest.ids) each(id);
  return {};
}

MissingIds::MissingIds(std::string_view lines, std::span<const std::string_view> more)
    : lines_(lines), more_(more) {}

bool MissingIds::head(std::string_view& id) const {
  if (lines_.empty()) {
    if (more_.empty()) return false;
    id = more_.front();
    return true;
  }
  id = lines_.substr(0, lines_.find('\n'));
  if (!more_.empty() && more_.front() < id) id = more_.front();
  return true;
}

void MissingIds::pass(std::string_view id) {
  if (!lines_.empty() && lines_.starts_with(id) &&
      (lines_.size() == id.size() || lines_[id.size()] == '\n')) {
    lines_.remove_prefix(std::min(lines_.size(), id.size() + 1));
  }
  if (!more_.empty() && more_.front() == id) more_ = more_.subspan(1);
  last_ = id;
  passed_ = true;
}

void MissingIds::see(std::string_view id) {
  // Most ids are the next line of the text: that is learned without finding the line's end. An
  // id that holds a line feed would match several lines at once; it is never one of the text's.
  if (lines_.size() > id.size() && lines_[id.size()] == '\n' &&
      std::memcmp(lines_.data(), id.data(), id.size()) == 0 &&
      (more_.empty() || id < more_.front()) && std::memchr(id.data(), '\n', id.size()) == nullptr) {
    last_ = lines_.substr(0, id.size());
    passed_ = true;
    lines_.remove_prefix(id.size() + 1);
    return;
  }
  // An id at or before the last one passed may be one passed unlisted: settled at the end.
  if (passed_ && id <= last_) {
    late_.emplace_back(id);
    return;
  }
  std::string_view next;
  while (head(next) && next < id) {
    unlisted_.push_back(next);
    pass(next);
  }
  if (head(next) && next == id) pass(next);
}

std::vector<std::string> MissingIds::finish() && {
  std::string_view next;
  while (head(next)) {
    unlisted_.push_back(next);
    pass(next);
  }
  std::sort(late_.begin(), late_.end());
  std::vector<std::string> out;
  out.reserve(unlisted_.size());
  for (std::string_view id : unlisted_) {
    if (!std::binary_search(late_.begin(), late_.end(), id)) out.emplace_back(id);
  }
  return out;
}

Result<json::Value> Session::recv_value() {
  std::optional<std::string> line = TRY(read_line());
  if (!line) return Error("remote closed the connection");
  return value_of_line(std::move(*line));
}

void trim_line_end(std::string& line) {
  while (is_unicode_space_tail(line)) line.pop_back();
}

std::string_view trimmed_line_end(std::string_view line) {
  while (is_unicode_space_tail(line)) line.remove_suffix(1);
  return line;
}

Result<json::Value> Session::value_of_line(std::string_view line) {
  line = trimmed_line_end(line);
  json::Value value = TRY(json::parse(line));
  if (tessal_sync::is_error_frame(value)) return error_from_frame(value);
  return value;
}

Status Session::bye() && {
  // Whether or not bye went out, the pipes close before the wait: a server the line never reached
  // is still reading, and would wait for it for good.
  const Status sent = send_request(tessal_sync::Request(tessal_sync::Request::Bye{}));
  return end_transport(sent);
}

}  // namespace txq::repo
