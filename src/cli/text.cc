/*
 * Checks, repairs and quotes UTF-8 held in byte strings. The three public functions walk their
 * input with decode_one, which reports a code point and how far to advance. They differ on a bad
 * sequence: is_valid_utf8 stops, while lossy_utf8 and debug_quote put in U+FFFD and go on. The
 * reported length is at least 1, so the loops end.
 */
#include "cli/text.h"

#include <cstdint>
#include <cstdio>

namespace txq::cli {

namespace {

struct Decoded {
  char32_t code_point;
  // Bytes consumed; for an ill-formed sequence, the length of its longest well-formed prefix (at
  // least 1), so that one replacement character stands for one maximal bad subpart.
  std::size_t length;
  bool ok;
};

// pos must lie inside s. The first byte fixes how many bytes follow and how narrow the range of
// the second one is; a stray continuation byte, C0, C1 or F5 and above cannot start a sequence and
// is bad on its own. The bytes E2 82 AC give 0x2, then 0x82, then 0x20AC, with length 3.
Decoded decode_one(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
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
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return {0, k, false};
    const auto b = static_cast<unsigned char>(s[pos + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed, so the caller decodes it afresh as a possible start: E2
    // 82 41 gives one bad sequence of length 2, then the letter A.
    if (b < min || b > max) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Expects a valid code point, as decode_one yields; surrogates and values above U+10FFFF are not
// rejected here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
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

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_one(bytes, pos);
    if (!d.ok) return false;
    pos += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Exact for valid input; a single bad byte turns into three, so the string may still have to
  // grow.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Decoded d = decode_one(bytes, pos);
    if (d.ok) {
      out.append(bytes.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_one(text, pos);
    // The test must be on ok, not on a code point of 0, because a real NUL byte decodes well and
    // is written as its own escape.
    const char32_t cp = d.ok ? d.code_point : kReplacement;
    pos += d.length;
    // Each continue belongs to the while loop, so a character with a short escape skips the
    // general output below.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace txq::cli
