#include "sync/messages.h"

#include <sys/mman.h>

#include <cstdint>
#include <functional>

#include "core/json/plain.h"
#include "core/json/text.h"
#include "core/sealing/envelopes.h"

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
    Status checked = tessal_core::sealing::verify_realm_intro_sig(created_by, realm_id, kind_text,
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
  if (!tessal_core::sealing::verify_realm_intro_sig(*created_by, realm_id, kind_text, *created_at,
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

// Whether text goes into a JSON string as it is, with nothing to escape and nothing to check.
bool is_plain_ascii(std::string_view text) { return json::find_not_plain(text) == text.size(); }

}  // namespace

Status write_fetch_realm_to(std::string_view realm_id, std::span<const std::string_view> have,
                            const std::function<Status(std::string_view)>& sink) {
  if (!tessal_core::json::is_valid_utf8(realm_id)) return Error("text is not valid UTF-8");
  // A record id is printable ASCII: UTF-8 with nothing to escape, copied as it is. Any other
  // text goes the long way. Every id is looked at before the first piece goes out, so that a
  // failure sends nothing.
  for (std::string_view id : have) {
    if (!is_plain_ascii(id) && !tessal_core::json::is_valid_utf8(id)) {
      return Error("text is not valid UTF-8");
    }
  }
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string piece = R"({"cmd":"fetch_realm","realm_id":)";
  tessal_core::json::append_quoted(piece, realm_id);
  piece += R"(,"have":[)";
  piece.reserve(kPiece + 256);
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (i > 0) piece.push_back(',');
    if (is_plain_ascii(have[i])) {
      piece.push_back('"');
      piece.append(have[i]);
      piece.push_back('"');
    } else {
      tessal_core::json::append_quoted(piece, have[i]);
    }
    if (piece.size() >= kPiece) {
      TRY(sink(piece));
      piece.clear();
    }
  }
  piece += "]}";
  return sink(piece);
}

Result<std::string> write_fetch_realm(std::string_view realm_id,
                                      std::span<const std::string_view> have) {
  std::string line;
  TRY(write_fetch_realm_to(realm_id, have, [&](std::string_view piece) -> Status {
    line.append(piece);
    return {};
  }));
  return line;
}

namespace {

// The quoted string at `at` (its opening quote) when it holds plain bytes only, nothing to
// unescape or check; `at` moves past its closing quote. An id list runs to millions of strings:
// each is looked at many bytes at a time.
std::optional<std::string_view> plain_string_at(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t close = json::find_not_plain(text, at + 1);
  if (close == text.size() || text[close] != '"') return std::nullopt;
  std::string_view inner = text.substr(at + 1, close - at - 1);
  at = close + 1;
  return inner;
}

// Whether `literal` lies at `at`; `at` moves past it when it does.
bool take(std::string_view text, std::size_t& at, std::string_view literal) {
  if (text.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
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
        // One pass finds the id's end: a quote ends a plain id, any other byte that is not plain
        // ends the form, and the text's end means the rest comes with the next call.
        const std::size_t close = json::find_not_plain(t, at + 1);
        if (close == t.size()) return at;
        if (t[close] != '"') return other(at);
        f(t.substr(at + 1, close - at - 1));
        at = close + 1;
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

// ---- A fetch_realm request read where it arrived ----------------------------------------------

void reserve_long_line(std::string& line, std::size_t n) {
  constexpr std::size_t kPage = std::size_t{4} << 10;
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (n <= line.capacity()) return;
  if (n < kLongLine) {
    line.reserve(n);
    return;
  }
  // The larger string is prepared before the line is copied into it: the copy is its first
  // touch. Both requests are advice; the line is the same without them.
  std::string grown;
  grown.reserve(n);
  const auto start = reinterpret_cast<std::uintptr_t>(grown.data());
  const std::uintptr_t end = start + grown.capacity();
  const std::uintptr_t huge_first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t huge_end = end & ~(kHugePage - 1);
  if (huge_end > huge_first) {
    (void)::madvise(reinterpret_cast<void*>(huge_first), huge_end - huge_first, MADV_HUGEPAGE);
  }
  const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = end & ~(kPage - 1);
#ifdef MADV_POPULATE_WRITE
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
#endif
  grown.append(line);
  line.swap(grown);
}

std::optional<HeldFetchRealm> HeldFetchRealm::in_place(std::string_view line) {
  std::size_t at = 0;
  if (!take(line, at, R"({"cmd":"fetch_realm","realm_id":)")) return std::nullopt;
  std::optional<std::string_view> realm = plain_string_at(line, at);
  if (!realm || !take(line, at, R"(,"have":[)")) return std::nullopt;
  HeldFetchRealm held;
  if (!take(line, at, "]")) {
    // A record id with its quotes and comma takes 71 bytes: room for as many, grown if need be.
    held.have_.reserve((line.size() - at) / 71 + 1);
    for (;;) {
      std::optional<std::string_view> id = plain_string_at(line, at);
      if (!id) return std::nullopt;
      held.have_.push_back(*id);
      if (take(line, at, ",")) continue;
      if (take(line, at, "]")) break;
      return std::nullopt;
    }
  }
  if (!take(line, at, "}") || at != line.size()) return std::nullopt;
  held.realm_id_ = std::string(*realm);
  return held;
}

HeldFetchRealm HeldFetchRealm::of(request::FetchRealm request) {
  HeldFetchRealm held;
  held.realm_id_ = std::move(request.realm_id);
  held.owned_ = std::move(request.have);
  held.have_.assign(held.owned_.begin(), held.owned_.end());
  return held;
}

}  // namespace tessal_sync
