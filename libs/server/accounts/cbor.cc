/*
 * Checks, reads and writes CBOR in stages that callers combine. The depth scan stands alone: the
 * read functions do not call it, so a caller that wants a nesting limit runs it first. Reading a
 * prefix first compares announced counts with the bytes left, then lets libcbor build the item,
 * and reading a whole input adds the rule that nothing may follow. Both walks share one header
 * decoder and pass over malformed input without complaint, because the reader reports it. Items
 * are held by owning pointers, while the writing and describing functions only borrow them.
 */
#include "server/accounts/cbor.h"

#include <cstdlib>
#include <limits>
#include <vector>

namespace tessal_server::accounts {

using tessal_core::Error;

namespace {

constexpr std::uint8_t kBreak = 0xff;

// The values equal the top three bits of an initial byte, so `initial >> 5` can be compared with
// them directly.
enum Major : std::uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kByteString = 2,
  kTextString = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

// The argument of a header: the value of the low five bits, or of the bytes after the initial
// byte. `fits` is false when those bytes run over the end; `indefinite` for 31; `reserved` for
// 28 to 30.
struct Argument {
  std::uint64_t value = 0;
  bool fits = true;
  bool indefinite = false;
  bool reserved = false;
};

// Expects `pos` just past the initial byte and moves it over the argument bytes only when they all
// fit. For 0x19 0x01 0x00 the low bits are 25, so two big-endian bytes are read and the value is
// 256.
Argument read_argument(ByteView bytes, std::uint8_t initial, std::size_t& pos) {
  Argument a;
  std::uint8_t low = initial & 0x1f;
  if (low < 24) {
    a.value = low;
  } else if (low <= 27) {
    std::size_t n = std::size_t{1} << (low - 24);
    // Subtracting from the size cannot wrap, since `pos` is never past the end.
    if (bytes.size() - pos < n) {
      a.fits = false;
      return a;
    }
    for (std::size_t i = 0; i < n; ++i) a.value = (a.value << 8) | bytes[pos + i];
    pos += n;
  } else if (low < 31) {
    a.reserved = true;
  } else {
    a.indefinite = true;
  }
  return a;
}

}  // namespace

bool cbor_depth_within(ByteView bytes, std::size_t limit) {
  struct Frame {
    bool counted;
    std::uint64_t remaining;  // items still expected by a counted frame
  };
  // The bottom frame stands for the input itself and expects one item. It encloses nothing, which
  // is why the depth below is the stack size minus one.
  std::vector<Frame> stack{{true, 1}};
  std::size_t pos = 0;
  for (;;) {
    // Finished frames are popped before the depth test, so siblings do not add up: after [[1], the
    // inner frame is gone when the next element is looked at.
    if (stack.back().counted && stack.back().remaining == 0) {
      stack.pop_back();
      if (stack.empty()) return true;
      continue;
    }
    // With a limit of 32, 32 open arrays make 33 frames and pass; one more makes 34 and answers
    // false.
    if (stack.size() - 1 > limit) return false;
    if (pos >= bytes.size()) return true;
    std::uint8_t initial = bytes[pos++];
    if (initial == kBreak) {
      // A break closes the innermost indefinite frame and drops counted frames left unfinished
      // above it. With no indefinite frame open the input is malformed, which is the reader's to
      // report.
      std::size_t open = stack.size();
      while (open > 0 && stack[open - 1].counted) --open;
      if (open == 0) return true;
      stack.resize(open - 1);
      if (stack.empty()) return true;
      continue;
    }
    // The item is charged to its parent before its own frame is pushed, so the parent's count is
    // already right when the walk returns to it.
    if (stack.back().counted) --stack.back().remaining;
    Argument arg = read_argument(bytes, initial, pos);
    if (!arg.fits || arg.reserved) return true;
    switch (initial >> 5) {
      case kByteString:
      case kTextString:
        if (arg.indefinite) {
          stack.push_back({false, 0});
        } else {
          // A length beyond the end is clamped, which keeps `pos + arg.value` from wrapping. The
          // next pass then ends the scan.
          pos = arg.value >= bytes.size() - pos ? bytes.size() : pos + arg.value;
        }
        break;
      case kArray:
        if (arg.indefinite) {
          stack.push_back({false, 0});
        } else if (arg.value != 0) {
          stack.push_back({true, arg.value});
        }
        break;
      case kMap:
        if (arg.indefinite) {
          stack.push_back({false, 0});
        } else if (arg.value != 0) {
          constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
          // Each entry is a key and a value, hence twice the count. A count of 2^63 would double
          // to 0 and make the map look empty, so large counts saturate.
          stack.push_back({true, arg.value > kMax / 2 ? kMax : arg.value * 2});
        }
        break;
      case kTag:
        stack.push_back({true, 1});
        break;
      default:  // integers, simple values and floats enclose nothing
        break;
    }
  }
}

namespace {

// Refuses a definite array or map that announces more items than bytes remain (each item takes at
// least one byte), before the reader allocates room for them. The headers are walked in order;
// whatever else is wrong is left to the reader.
tessal_core::Status counts_fit(ByteView bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::uint8_t initial = bytes[pos++];
    Argument arg = read_argument(bytes, initial, pos);
    if (!arg.fits || arg.reserved) return {};
    // A break byte also lands here, because its low five bits are 31.
    if (arg.indefinite) continue;
    std::uint64_t left = bytes.size() - pos;
    switch (initial >> 5) {
      case kByteString:
      case kTextString:
        // An overlong string is no error at this stage; libcbor reports it as input that ends too
        // early.
        if (arg.value > left) return {};
        pos += arg.value;
        break;
      case kArray:
      case kMap: {
        std::uint64_t per = (initial >> 5) == kMap ? 2 : 1;
        // Dividing what is left avoids doubling a count that could overflow. With 5 bytes left a
        // map may announce at most 2 entries; for 0x83 0x01 0x02, 3 items against 2 bytes is
        // refused.
        if (arg.value > left / per) {
          return Error("CBOR at byte " + std::to_string(pos) + " announces " +
                       std::to_string(arg.value) + (per == 2 ? " map entries" : " array items") +
                       " but only " + std::to_string(left) + " bytes follow");
        }
        break;
      }
      default:
        break;
    }
  }
  return {};
}

std::string load_error_text(const cbor_load_result& r) {
  std::string at = " at byte " + std::to_string(r.error.position);
  switch (r.error.code) {
    case CBOR_ERR_NOTENOUGHDATA:
      return "CBOR ends in the middle of an item";
    case CBOR_ERR_NODATA:
      return "no CBOR data";
    case CBOR_ERR_MALFORMATED:
      return "malformed CBOR" + at;
    case CBOR_ERR_MEMERROR:
      return "CBOR nests too deeply or is too large to read";
    case CBOR_ERR_SYNTAXERROR:
      return "CBOR syntax error" + at;
    default:
      return "CBOR could not be read";
  }
}

}  // namespace

Result<CborPrefix> cbor_read_prefix(ByteView bytes) {
  if (bytes.empty()) return Error("no CBOR data");
  TRY(counts_fit(bytes));
  cbor_load_result result{};
  cbor_item_t* raw = cbor_load(bytes.data(), bytes.size(), &result);
  if (raw == nullptr || result.error.code != CBOR_ERR_NONE) {
    // The reference is not in a CborItem yet, so this path has to release it by hand.
    if (raw != nullptr) cbor_decref(&raw);
    return Error(load_error_text(result));
  }
  return CborPrefix{CborItem(raw), result.read};
}

Result<CborItem> cbor_read_whole(ByteView bytes) {
  CborPrefix prefix = TRY(cbor_read_prefix(bytes));
  if (prefix.length != bytes.size()) {
    return Error(std::to_string(bytes.size() - prefix.length) +
                 " bytes follow the CBOR item at byte " + std::to_string(prefix.length));
  }
  // The move is required: a member of a local is not moved implicitly on return, and the owning
  // pointer cannot be copied.
  return std::move(prefix.item);
}

Result<Bytes> cbor_write(const cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  std::size_t allocated = 0;
  std::size_t length = cbor_serialize_alloc(item, &buffer, &allocated);
  if (length == 0) {
    // libcbor allocates the buffer with malloc, so free matches it, and a null buffer is fine to
    // free.
    std::free(buffer);
    return Error("CBOR could not be written");
  }
  Bytes out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

std::string cbor_kind(const cbor_item_t* item) {
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_UINT:
      return "an unsigned integer";
    case CBOR_TYPE_NEGINT:
      return "a negative integer";
    case CBOR_TYPE_BYTESTRING:
      return "a byte string";
    case CBOR_TYPE_STRING:
      return "a text string";
    case CBOR_TYPE_ARRAY:
      return "an array";
    case CBOR_TYPE_MAP:
      return "a map";
    case CBOR_TYPE_TAG:
      return "a tag";
    case CBOR_TYPE_FLOAT_CTRL:
      // Floats share major type 7 with false, true and null, so the type alone does not tell them
      // apart.
      return cbor_is_float(item) ? "a float" : "a simple value";
  }
  return "an unknown item";
}

// The item must be a byte or text string; anything else would go to the byte string accessors
// unchecked.
Bytes cbor_string_bytes(const cbor_item_t* item) {
  Bytes out;
  auto append = [&](const cbor_item_t* piece, bool text) {
    const unsigned char* data = text ? cbor_string_handle(piece) : cbor_bytestring_handle(piece);
    std::size_t n = text ? cbor_string_length(piece) : cbor_bytestring_length(piece);
    if (data != nullptr) out.insert(out.end(), data, data + n);
  };
  bool text = cbor_isa_string(item);
  bool definite = text ? cbor_string_is_definite(item) : cbor_bytestring_is_definite(item);
  if (definite) {
    append(item, text);
    return out;
  }
  cbor_item_t** chunks =
      text ? cbor_string_chunks_handle(item) : cbor_bytestring_chunks_handle(item);
  std::size_t count = text ? cbor_string_chunk_count(item) : cbor_bytestring_chunk_count(item);
  // Chunks have the same major type as the string around them, so `text` holds for each of them
  // too.
  for (std::size_t i = 0; i < count; ++i) append(chunks[i], text);
  return out;
}

}  // namespace tessal_server::accounts
