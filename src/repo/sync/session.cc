#include "repo/sync/session.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "platform/os_error.h"
#include "sync/ids.h"
#include "sync/payloads.h"

namespace txq::sync_client {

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
  // input (or a broken pipe) and stops by itself; reaping it then takes no longer than that.
  stdin_.reset();
  stdout_.reset();
  child_.reset();
}

Result<Session> Session::connect(const ParsedUrl& url, std::string_view repo_id) {
  // The id becomes a word of the server's command line, and of a remote shell's for ssh.
  if (!tessal_sync::valid_id(repo_id, "repo-")) {
    return Error("invalid repository id " + json::debug_quote(repo_id) +
                 "; a repository id is repo- followed by letters, digits, - or _");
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
  tessal_sync::ClientHello hello{std::string(tessal_sync::kProtocol), std::string(repo_id),
                                 tessal_sync::v1_caps(), s.nonce_};
  TRY(s.send(hello));
  s.hello_ = TRY(s.recv<tessal_sync::ServerHello>());
  if (s.hello_.proto != tessal_sync::kProtocol) {
    return Error(ErrorCode::Unsupported, "remote speaks " + s.hello_.proto + ", this txq speaks " +
                                             std::string(tessal_sync::kProtocol));
  }
  return s;
}

bool Session::has_cap(std::string_view cap) const {
  return std::find(hello_.caps.begin(), hello_.caps.end(), cap) != hello_.caps.end();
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
  if (!written.ok() && written.error().os_errno() == EPIPE) {
    return Error("remote closed the connection");
  }
  return written;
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

namespace {

// A line this long is a large realm's id list or record: it grows in steps of four and asks for
// huge pages, since filling tens of megabytes in pages of the usual size costs a fault every few
// kilobytes, more than the bytes cost to copy.
constexpr std::size_t kLongLine = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void grow_long_line(std::string& bytes) {
  bytes.reserve(bytes.capacity() * 4);
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes.capacity()) & ~(kHugePage - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace

Result<bool> Session::append_line(std::string& bytes) {
  const std::size_t begin = bytes.size();
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      bytes.append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
    if (bytes.size() + (buf_.size() - pos_) > bytes.capacity() && bytes.size() >= kLongLine) {
      grow_long_line(bytes);
    }
    bytes.append(buf_, pos_, std::string::npos);
    if (!TRY(fill())) return bytes.size() > begin;
  }
}

Result<std::optional<std::string>> Session::read_line() {
  std::string line;
  if (!TRY(append_line(line))) return std::optional<std::string>();
  if (!json::is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(line));
}

namespace {

// Bytes in an anonymous mapping that grows where it lies or is moved by its page tables, never
// copied: the id list of a large realm runs to tens of megabytes, read straight into it.
class GrowingBytes {
 public:
  GrowingBytes() = default;
  GrowingBytes(const GrowingBytes&) = delete;
  GrowingBytes& operator=(const GrowingBytes&) = delete;
  ~GrowingBytes() {
    if (data_ != nullptr) ::munmap(data_, cap_);
  }
  // Room for at least `n` more bytes after size(); false when no memory is left.
  bool make_room(std::size_t n) {
    if (cap_ - size_ >= n) return true;
    std::size_t cap = std::max(cap_ * 2, std::max<std::size_t>(kHugePage, size_ + n));
    cap = (cap + kHugePage - 1) & ~(kHugePage - 1);
    void* at = data_ == nullptr ? ::mmap(nullptr, cap, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                                : ::mremap(data_, cap_, cap, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) return false;
    // Filling tens of megabytes in pages of the usual size costs a fault every few kilobytes.
    (void)::madvise(at, cap, MADV_HUGEPAGE);
    data_ = static_cast<char*>(at);
    cap_ = cap;
    return true;
  }
  char* end() { return data_ + size_; }
  std::size_t room() const { return cap_ - size_; }
  void grew(std::size_t n) { size_ += n; }
  void append(std::string_view bytes) {
    std::memcpy(end(), bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  void cut(std::size_t n) { size_ = n; }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace

Result<tessal_sync::HeldIdList> Session::recv_held_ids() {
  if (buf_.find('\n', pos_) != std::string::npos) {
    // The whole reply is in the buffer already: a small realm's list, or an error.
    std::optional<std::string> line = TRY(read_line());
    if (!line) return Error("remote closed the connection");
    trim_line_end(*line);
    if (std::optional<tessal_sync::HeldIdList> held = tessal_sync::HeldIdList::in_place(*line)) {
      return std::move(*held);
    }
    return tessal_sync::HeldIdList::of(TRY(parse_valid_reply<tessal_sync::IdListResponse>(*line)));
  }
  // A long reply is read from the pipe straight into one growing mapping, in reads as large as
  // the pipe gives; a larger pipe lets the server write its pieces without waiting on each.
  constexpr std::size_t kRead = std::size_t{1} << 20;
  (void)::fcntl(stdout_.get(), F_SETPIPE_SZ, static_cast<int>(kRead));
  auto bytes = std::make_shared<GrowingBytes>();
  const auto no_memory = [] { return Error("out of memory reading the remote's id list"); };
  if (!bytes->make_room(std::max(kRead, buf_.size() - pos_))) return no_memory();
  bytes->append(std::string_view(buf_).substr(pos_));
  buf_.clear();
  pos_ = 0;
  std::size_t line_end = std::string_view::npos;
  while (line_end == std::string_view::npos && !eof_) {
    if (!bytes->make_room(kRead)) return no_memory();
    ssize_t n;
    do {
      n = ::read(stdout_.get(), bytes->end(), bytes->room());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return platform::system_error(errno);
    if (n == 0) {
      eof_ = true;
      break;
    }
    const char* fresh = bytes->end();
    bytes->grew(static_cast<std::size_t>(n));
    if (const void* nl = std::memchr(fresh, '\n', static_cast<std::size_t>(n))) {
      line_end = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes->view().data());
    }
  }
  if (line_end != std::string_view::npos) {
    // What came after the line is the start of the next reply.
    buf_.assign(bytes->view().substr(line_end + 1));
    bytes->cut(line_end + 1);
  }
  if (bytes->size() == 0) return Error("remote closed the connection");
  const std::string_view line = trimmed_line_end(bytes->view());
  if (std::optional<tessal_sync::HeldIdList> held =
          tessal_sync::HeldIdList::in_place(line, bytes)) {
    return std::move(*held);
  }
  if (!json::is_valid_utf8(line)) return Error("stream did not contain valid UTF-8");
  return tessal_sync::HeldIdList::of(TRY(parse_valid_reply<tessal_sync::IdListResponse>(line)));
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

void Session::bye() && {
  (void)send_request(tessal_sync::Request(tessal_sync::Request::Bye{}));
  if (child_) (void)child_->wait();
  stdin_.reset();
  stdout_.reset();
  child_.reset();
}

}  // namespace txq::sync_client
