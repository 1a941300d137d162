#include "sync/messages.h"

#include <cstring>

#include "core/crypto/seal.h"
#include "core/json/text.h"

namespace tessal_sync {

namespace json = tessal_core::json;

std::string_view Request::cmd() const { return json::Traits<Request>::tag_of(*this); }

ErrorFrame ErrorFrame::make(std::string_view code, std::string_view message) {
  return ErrorFrame{ErrorBody{std::string(code), std::string(message)}};
}

Status RealmIntro::validate() const {
  switch (kind) {
    case RealmKind::Public:
      if (!name) return Error("public realm introduction must carry its plaintext name");
      if (sealed_manifest) {
        return Error("public realm introduction must not carry a sealed manifest");
      }
      break;
    case RealmKind::Private:
      if (name) return Error("private realm introduction must not carry a plaintext name");
      if (realm_key) return Error("private realm introduction must not carry a realm key");
      break;
    case RealmKind::Local:
      return Error("local realms never leave a clone");
  }
  if (creator_sig) {
    std::string_view kind_text = json::Traits<RealmKind>::name_of(kind);
    Status checked = tessal_core::crypto::verify_realm_intro_sig(created_by, realm_id, kind_text,
                                                                 created_at, *creator_sig);
    if (!checked.ok()) {
      return std::move(checked).error().context("realm introduction signature failed verification");
    }
  }
  return {};
}

std::optional<std::string> RealmSummary::verified_creator() const {
  if (!created_by || !created_at || !creator_sig) return std::nullopt;
  std::string_view kind_text = json::Traits<RealmKind>::name_of(kind);
  // A failed check only means the creator is unknown: the reason is not the caller's concern.
  if (!tessal_core::crypto::verify_realm_intro_sig(*created_by, realm_id, kind_text, *created_at,
                                                   *creator_sig)
           .ok()) {
    return std::nullopt;
  }
  return *created_by;
}

bool is_error_frame(const json::Value& reply) {
  if (!reply.is_object()) return false;
  for (const auto& [key, value] : reply.as_object()) {
    if (key == "error") return true;
  }
  return false;
}

namespace detail {

Error too_many_elements(std::size_t count) {
  return Error(json::msg_invalid_length(count, "fewer elements in array"));
}

}  // namespace detail

namespace {

bool is_plain_ascii(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    plain &= u >= 0x20 && u < 0x7f && u != '"' && u != '\\';
  }
  return plain;
}

}  // namespace

Result<std::string> write_fetch_realm(std::string_view realm_id,
                                      std::span<const std::string_view> have) {
  std::size_t bytes = 64 + realm_id.size();
  for (std::string_view id : have) bytes += id.size() + 3;
  std::string line;
  line.reserve(bytes);
  line += R"({"cmd":"fetch_realm","realm_id":)";
  if (!tessal_core::json::is_valid_utf8(realm_id)) return Error("text is not valid UTF-8");
  tessal_core::json::append_quoted(line, realm_id);
  line += R"(,"have":[)";
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (i > 0) line.push_back(',');
    // A record id is printable ASCII: UTF-8 with nothing to escape, copied as it is. Any other
    // text goes the long way.
    if (is_plain_ascii(have[i])) {
      line.push_back('"');
      line.append(have[i]);
      line.push_back('"');
      continue;
    }
    if (!tessal_core::json::is_valid_utf8(have[i])) return Error("text is not valid UTF-8");
    tessal_core::json::append_quoted(line, have[i]);
  }
  line += "]}";
  return line;
}

namespace {

// Whether eight bytes hold printable ASCII only, no quote and no backslash.
bool plain_word(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // Whether any byte of x is below n (n <= 0x80), or equals b.
  const auto below = [](std::uint64_t v, std::uint64_t n) { return (v - kOnes * n) & ~v & kHighs; };
  const auto equal = [&](std::uint64_t v, std::uint64_t b) { return below(v ^ (kOnes * b), 1); };
  return ((x & kHighs) | below(x, 0x20) | equal(x, 0x7f) | equal(x, '"') | equal(x, '\\')) == 0;
}

// The quoted string at `at` (its opening quote) when it holds printable ASCII only, nothing to
// unescape; `at` moves past its closing quote. An id list runs to millions of strings: each is
// tested eight bytes at a time.
std::optional<std::string_view> plain_string_at(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t close = text.find('"', at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = text.substr(at + 1, close - at - 1);
  std::size_t i = 0;
  for (; i + 8 <= inner.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, inner.data() + i, 8);
    if (!plain_word(x)) return std::nullopt;
  }
  if (!is_plain_ascii(inner.substr(i))) return std::nullopt;
  at = close + 1;
  return inner;
}

}  // namespace

std::size_t HeldIdStream::feed(std::string_view t, const std::function<void(std::string_view)>& f) {
  if (state_ == State::kOther) return 0;
  std::size_t at = 0;
  const auto other = [&](std::size_t pos) {
    stopped_ = state_;
    state_ = State::kOther;
    return pos;
  };
  // Whether the text from `at` begins with `literal`; none while it is a cut-short beginning of
  // it, which the next call sees whole.
  const auto starts = [&](std::string_view literal) -> std::optional<bool> {
    const std::string_view rest = t.substr(at);
    if (rest.size() < literal.size()) {
      if (literal.substr(0, rest.size()) == rest) return std::nullopt;
      return false;
    }
    return rest.substr(0, literal.size()) == literal;
  };
  if (state_ == State::kOpening) {
    // The opening is read whole or not at all.
    constexpr std::string_view kHead = R"({"realm_id":")", kIds = R"(,"ids":[)";
    std::optional<bool> head = starts(kHead);
    if (!head) return 0;
    if (!*head) return other(0);
    const std::size_t close = t.find('"', kHead.size());
    if (close == std::string_view::npos) {
      // A realm id is short: a long text without its end is of another form.
      return t.size() > 4096 ? other(0) : 0;
    }
    at = kHead.size() - 1;
    std::optional<std::string_view> realm = plain_string_at(t, at);
    if (!realm) return other(0);
    std::optional<bool> ids = starts(kIds);
    if (!ids) return 0;
    if (!*ids) return other(0);
    realm_id_ = std::string(*realm);
    at += kIds.size();
    state_ = State::kFirst;
  }
  while (at < t.size()) {
    const char c = t[at];
    switch (state_) {
      case State::kFirst:
      case State::kNext: {
        if (c == ']' && state_ == State::kFirst) {
          ++at;
          state_ = State::kClose;
          break;
        }
        if (c != '"') return other(at);
        if (t.find('"', at + 1) == std::string_view::npos) return at;
        std::optional<std::string_view> id = plain_string_at(t, at);
        if (!id) return other(at);
        f(*id);
        state_ = State::kAfter;
        break;
      }
      case State::kAfter:
        if (c != ',' && c != ']') return other(at);
        ++at;
        state_ = c == ',' ? State::kNext : State::kClose;
        break;
      case State::kClose:
        if (c != '}') return other(at);
        ++at;
        state_ = State::kDone;
        break;
      default:
        return other(at);
    }
  }
  return at;
}

std::string HeldIdStream::restart() const {
  const State state = state_ == State::kOther ? stopped_ : state_;
  if (state == State::kOpening) return {};
  std::string out = R"({"realm_id":)";
  tessal_core::json::append_quoted(out, realm_id_);
  out += R"(,"ids":[)";
  switch (state) {
    case State::kNext:
      out += R"("",)";
      break;
    case State::kAfter:
      out += R"("")";
      break;
    case State::kClose:
      out += R"(])";
      break;
    case State::kDone:
      out += R"(]})";
      break;
    default:
      break;
  }
  return out;
}

}  // namespace tessal_sync
