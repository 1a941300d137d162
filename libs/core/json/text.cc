/*
 * Works through UTF-8 text by bytes or by code points, and lays out floats for messages. The
 * display and white space functions share one decoder, next_code_point, which moves the index on
 * by at least one byte per call, so their loops end. is_valid_utf8 tests the same byte ranges on
 * its own, and the two must agree because lossy_utf8 uses both. append_quoted does no validation,
 * so its callers validate first.
 */
#include "core/json/text.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "core/bytescan.h"
#include "core/json/plain.h"

namespace tessal_core::json {

namespace {
#include "core/json/unicode_tables.inc"

bool is_escaped_code_point(std::uint32_t cp) {
  // Binary search over the sorted, disjoint ranges.
  auto it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                             [](std::uint32_t v, const std::uint32_t(&r)[2]) { return v < r[0]; });
  // upper_bound gives the first range that starts above cp, so only the range before it can hold
  // cp. At the first range there is nothing to step back to.
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp >= (*it)[0] && cp <= (*it)[1];
}

constexpr char kHex[] = "0123456789abcdef";

// The bytes that are not plain, as the byte kernels take a class: all but ASCII from the space up,
// and the two that are escaped there.
constexpr bytescan::Stops kNotPlain{0x20, 0x7f, '"', '\\'};
// The class given to the byte scanner and is_plain_string_byte are two definitions of one set.
// Comparing them on all 256 byte values makes a change to only one of them fail to build.
static_assert([] {
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    if (bytescan::stops_at(kNotPlain, b) == is_plain_string_byte(b)) return false;
  }
  return true;
}());
constexpr std::uint32_t kReplacementChar = 0xFFFD;

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+FFFD, for example, gives EF, BF, BD: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = begin + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      // A run of ASCII, many bytes at a time.
      p = begin + bytescan::find_non_ascii(s, static_cast<std::size_t>(p - begin));
      continue;
    }
    // Each branch tests `left` before it reads p[1] and beyond, so a sequence cut off at the end
    // is refused without reading past it.
    std::size_t left = static_cast<std::size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;   // overlong
      if (c == 0xED && p[1] >= 0xA0) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
        return false;
      }
      if (c == 0xF0 && p[1] < 0x90) return false;   // overlong
      if (c == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
      p += 4;
    } else {
      // A continuation byte with no lead, C0 and C1 (which could only begin overlong forms), or F5
      // and up.
      return false;
    }
  }
  return true;
}

std::size_t find_not_plain(std::string_view s, std::size_t at) {
  return bytescan::find_stop(s, at, kNotPlain);
}

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // `start` is the first byte not yet copied. Runs without escapes are appended whole: for a,
  // newline, b the loop appends "a" and the escape, and the tail "b" follows after it.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Needs i < s.size(), since the first byte is read unchecked.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need;
  std::uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return kReplacementChar;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input ended inside the sequence: i lands on s.size(), and the whole truncated tail counts as
    // one replacement.
    if (i + k >= s.size()) {
      i += k;
      return kReplacementChar;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      // The offending byte is not consumed, as it may start a character of its own. In E2 80 'b'
      // the step is 2 and 'b' is decoded next; in ED A0 80 the step is 1, and A0 and 80 then give
      // a replacement each.
      i += k;
      return kReplacementChar;
    }
    // Each continuation byte adds 6 bits: C3 A9 starts with 3 and ends as (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += need + 1;
  return cp;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    std::string_view part = s.substr(start, i - start);
    // The decoder returns the same value for a bad subpart and for a real U+FFFD in the text, so
    // the bytes decide which it was. EF BF BD is written either way.
    if (cp == kReplacementChar && !is_valid_utf8(part)) {
      append_utf8(out, cp);
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    // Each named escape continues the outer loop, so only the other code points reach the tests
    // below.
    switch (cp) {
      case 0:
        out.append("\\0");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      default:
        break;
    }
    if (cp == kReplacementChar) {
      append_utf8(out, cp);
    } else if (is_escaped_code_point(cp)) {
      char buf[16];
      auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out.append("\\u{");
      out.append(buf, res.ptr);
      out.push_back('}');
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  out.push_back('"');
  return out;
}

std::string escape_controls(std::string_view s) {
  // A fixed set, unlike the table debug_quote uses. With the backslash left alone, a tab and the
  // two characters \t come out alike, so the result cannot be decoded back.
  const auto escaped = [](std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e ||
           cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
  };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(s, i);
    if (!escaped(cp)) {
      if (cp == kReplacementChar) {
        append_utf8(out, cp);
      } else {
        out.append(s.data() + start, i - start);
      }
      continue;
    }
    switch (cp) {
      case 0:
        out.append("\\0");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      default: {
        char buf[16];
        auto res = std::to_chars(buf, buf + sizeof buf, cp, 16);
        out.append("\\u{");
        out.append(buf, res.ptr);
        out.push_back('}');
      }
    }
  }
  return out;
}

std::string format_float(double d) {
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07", then laid out again.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t pos = 0;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over. Leading zeros do no
  // harm: "-07" reads as -7.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  // Value = 0.d1d2...dn x 10^kk
  int length = static_cast<int>(digits.size());
  int kk = exp10 + 1;
  int k = kk - length;  // exponent of the last digit
  // An integer: 100 has digits "1", kk = 3 and k = 2, so two zeros and ".0" follow. 1e15 (kk = 16)
  // is the last power of ten written this way; 1e16 becomes "1e+16".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 1.5 has digits "15" and kk = 1.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.001 has kk = -2, giving two zeros after the point. 0.00001 (kk = -4) still fits, while
    // 0.000001 (kk = -5) becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    int e = kk - 1;
    // to_string writes a minus sign but no plus.
    if (e >= 0) out.push_back('+');
    out += std::to_string(e);
  }
  return out;
}

bool is_white_space(std::uint32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x2000) return cp == 0x85 || cp == 0xA0 || cp == 0x1680;
  // cp is at least 0x2000 here, so the first test covers U+2000 to U+200A and leaves out the
  // zero-width space U+200B.
  return cp <= 0x200A || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // begin == s.size() means no other character seen yet. With end at 0, text that is all white
  // space or empty fails begin < end and gives an empty view.
  std::size_t begin = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (is_white_space(next_code_point(s, i))) continue;
    if (begin == s.size()) begin = start;
    // i is already past the character, so `end` follows the last one that is not white space.
    end = i;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

// The words are views into the caller's text, which must outlive them. npos in word_start means
// the scan is between words.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t word_start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (is_white_space(next_code_point(s, i))) {
      if (word_start != std::string_view::npos)
        words.push_back(s.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  // A word that runs to the end has no white space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string join(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Empty items keep their separators: "a", "", "b" joined by "," give "a,,b".
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace tessal_core::json
