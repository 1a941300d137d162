#include "repo/workspace/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/json/text.h"

namespace txq::repo {

namespace {

#include "repo/workspace/unicode_lower.inc"

constexpr std::uint32_t kCapitalIWithDot = 0x130;
constexpr std::uint32_t kCombiningDotAbove = 0x307;
constexpr std::uint32_t kCapitalSigma = 0x3A3;
constexpr std::uint32_t kSmallSigma = 0x3C3;
constexpr std::uint32_t kFinalSigma = 0x3C2;

template <std::size_t N>
bool in_ranges(const std::uint32_t (&ranges)[N][2], std::uint32_t cp) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                             [](std::uint32_t v, const std::uint32_t(&r)[2]) { return v < r[0]; });
  if (it == std::begin(ranges)) return false;
  --it;
  return cp <= (*it)[1];
}

std::uint32_t lower_of(std::uint32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  auto it = std::lower_bound(std::begin(kLowerMap), std::end(kLowerMap), cp,
                             [](const std::uint32_t(&m)[2], std::uint32_t v) { return m[0] < v; });
  return it != std::end(kLowerMap) && (*it)[0] == cp ? (*it)[1] : cp;
}

// One decoded character: its code point, or the byte it stands for when it is not UTF-8.
struct Char {
  std::uint32_t cp = 0;
  std::string_view bytes;
  bool valid = true;
};

bool cased(const Char& c) { return c.valid && in_ranges(kCasedRanges, c.cp); }
bool ignorable(const Char& c) { return c.valid && in_ranges(kCaseIgnorableRanges, c.cp); }

// Final_Sigma: a cased letter (then case-ignorables) before, and no cased letter after the
// case-ignorables that follow.
bool final_sigma(const std::vector<Char>& chars, std::size_t at) {
  std::size_t i = at;
  bool cased_before = false;
  while (i > 0) {
    --i;
    if (ignorable(chars[i])) continue;
    cased_before = cased(chars[i]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t j = at + 1; j < chars.size(); ++j) {
    if (ignorable(chars[j])) continue;
    return !cased(chars[j]);
  }
  return true;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Plain ASCII, the usual path, needs no decoding.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  std::vector<Char> chars;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::uint32_t cp = tessal_core::json::next_code_point(text, i);
    std::string_view bytes = text.substr(start, i - start);
    // A replacement character that was not written as one stands for bytes that are not UTF-8.
    const bool valid = cp != 0xFFFD || bytes == "\xEF\xBF\xBD";
    chars.push_back(Char{cp, bytes, valid});
  }
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Char& c = chars[i];
    if (!c.valid) {
      out += c.bytes;
    } else if (c.cp == kCapitalIWithDot) {
      out.push_back('i');
      tessal_core::json::append_utf8(out, kCombiningDotAbove);
    } else if (c.cp == kCapitalSigma) {
      tessal_core::json::append_utf8(out, final_sigma(chars, i) ? kFinalSigma : kSmallSigma);
    } else {
      tessal_core::json::append_utf8(out, lower_of(c.cp));
    }
  }
  return out;
}

}  // namespace txq::repo
