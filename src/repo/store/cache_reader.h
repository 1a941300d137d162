// A quick reader of the large cache files in the form their own writer gives them: the view
// snapshot caches and the stat caches, read by every status. It accepts a strict subset of JSON
// (strings without escapes, unsigned integers without sign, fraction or leading zero, keys in the
// writer's order) and gives up at anything else; the caller then reads the file with the general
// JSON reader, which accepts every form and reports the exact errors. So it never accepts what
// the general reader would refuse, and never reads what it accepts differently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace txq::repo {

class CanonicalCacheReader {
 public:
  explicit CanonicalCacheReader(std::string_view text) : text_(text) {}

  // Whether everything so far was in the expected form. Once false, every call fails.
  bool ok() const { return ok_; }
  // How far the reading has come, in bytes from the start of the text.
  std::size_t position() const { return i_; }

  // White space, then the character c.
  bool punct(char c);
  // White space; whether the next character is c (nothing consumed but the white space).
  bool next_is(char c);
  // White space and c, when c is next: whether it was.
  bool take(char c) { return next_is(c) && punct(c); }
  // `"name":`.
  bool key(std::string_view name);
  // A string without escapes or control characters, valid UTF-8, as a view into the text.
  bool string(std::string_view& out);
  bool uint64(std::uint64_t& out);
  bool uint128(unsigned __int128& out);
  bool boolean(bool& out);
  // A FileStamp object; or that or null.
  bool stamp(platform::FileStamp& out);
  bool stamp_or_null(std::optional<platform::FileStamp>& out);
  // Nothing but white space left.
  bool at_end();

  // An object whose keys ascend strictly in byte order, as the writer of a sorted map gives them:
  // value(key) reads each member's value and returns whether it could.
  template <typename F>
  bool sorted_object(F&& value) {
    if (!punct('{')) return false;
    if (take('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      std::string_view k;
      if (!string(k) || !punct(':')) return false;
      if (!first && !(previous < k)) return fail();
      if (!value(k)) return fail();
      previous = k;
      first = false;
    } while (take(','));
    return punct('}');
  }

  // An array: element() reads each element and returns whether it could.
  template <typename F>
  bool array(F&& element) {
    if (!punct('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return fail();
    } while (take(','));
    return punct(']');
  }

 private:
  bool fail() { return ok_ = false; }
  void skip_white_space();

  std::string_view text_;
  std::size_t i_ = 0;
  bool ok_ = true;
};

}  // namespace txq::repo
