#include "repo/store/cache_reader.h"

#include "core/bytescan.h"
#include "core/json/plain.h"
#include "core/json/text.h"

namespace txq::repo {

void CanonicalCacheReader::skip_white_space() {
  const char* p = text_.data() + i_;
  const char* end = text_.data() + text_.size();
  // Most calls find none at all: tokens of the writer's form mostly follow each other directly.
  if (p == end || (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r')) return;
  // The writer's line ends and indentation, many bytes at a time.
  p = text_.data() + tessal_core::bytescan::skip_pair(text_, i_, ' ', '\n');
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
  i_ = static_cast<std::size_t>(p - text_.data());
}

bool CanonicalCacheReader::punct(char c) {
  if (!ok_) return false;
  skip_white_space();
  if (i_ >= text_.size() || text_[i_] != c) return fail();
  ++i_;
  return true;
}

bool CanonicalCacheReader::next_is(char c) {
  if (!ok_) return false;
  skip_white_space();
  return i_ < text_.size() && text_[i_] == c;
}

bool CanonicalCacheReader::key(std::string_view name) {
  // The name compared in place: keys hold no escapes.
  if (!punct('"')) return false;
  if (text_.size() - i_ < name.size() + 1 || text_.compare(i_, name.size(), name) != 0 ||
      text_[i_ + name.size()] != '"') {
    return fail();
  }
  i_ += name.size() + 1;
  return punct(':');
}

bool CanonicalCacheReader::string(std::string_view& out) {
  if (!punct('"')) return false;
  const std::size_t start = i_;
  const char* data = text_.data();
  const std::size_t n = text_.size();
  bool ascii = true;
  for (;;) {
    // Plain bytes many at a time, then a look at the one that is not.
    i_ = tessal_core::json::find_not_plain(text_, i_);
    if (i_ >= n) return fail();
    const auto c = static_cast<unsigned char>(data[i_]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return fail();
    if (c >= 0x80) ascii = false;
    ++i_;
  }
  out = text_.substr(start, i_ - start);
  ++i_;
  if (!ascii && !tessal_core::json::is_valid_utf8(out)) return fail();
  return true;
}

bool CanonicalCacheReader::uint128(unsigned __int128& out) {
  if (!ok_) return false;
  skip_white_space();
  const std::size_t start = i_;
  while (i_ < text_.size() && text_[i_] >= '0' && text_[i_] <= '9') ++i_;
  const std::size_t len = i_ - start;
  // No digits, a leading zero, or more digits than the largest value has (39) are not the
  // writer's; nor is a fraction or an exponent.
  if (len == 0 || len > 39 || (len > 1 && text_[start] == '0')) return fail();
  if (i_ < text_.size() && (text_[i_] == '.' || text_[i_] == 'e' || text_[i_] == 'E')) {
    return fail();
  }
  // Nineteen digits always fit 64 bits; the rest, at most twenty, are added in 128.
  const std::size_t head = len < 19 ? len : 19;
  std::uint64_t low = 0;
  for (std::size_t k = 0; k < head; ++k)
    low = low * 10 + static_cast<unsigned>(text_[start + k] - '0');
  unsigned __int128 value = low;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (std::size_t k = head; k < len; ++k) {
    const unsigned digit = static_cast<unsigned>(text_[start + k] - '0');
    if (value > (kMax - digit) / 10) return fail();
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool CanonicalCacheReader::uint64(std::uint64_t& out) {
  unsigned __int128 wide = 0;
  if (!uint128(wide)) return false;
  if (wide > UINT64_MAX) return fail();
  out = static_cast<std::uint64_t>(wide);
  return true;
}

bool CanonicalCacheReader::boolean(bool& out) {
  if (!ok_) return false;
  skip_white_space();
  const std::string_view rest = text_.substr(i_);
  if (rest.starts_with("true")) {
    out = true;
    i_ += 4;
  } else if (rest.starts_with("false")) {
    out = false;
    i_ += 5;
  } else {
    return fail();
  }
  return true;
}

bool CanonicalCacheReader::stamp(platform::FileStamp& out) {
  return punct('{') && key("len") && uint64(out.len) && punct(',') && key("modified_ns") &&
         uint128(out.modified_ns) && punct('}');
}

bool CanonicalCacheReader::stamp_or_null(std::optional<platform::FileStamp>& out) {
  if (!ok_) return false;
  skip_white_space();
  if (text_.substr(i_).starts_with("null")) {
    i_ += 4;
    out.reset();
    return true;
  }
  out.emplace();
  return stamp(*out);
}

bool CanonicalCacheReader::at_end() {
  if (!ok_) return false;
  skip_white_space();
  return i_ == text_.size() || fail();
}

}  // namespace txq::repo
