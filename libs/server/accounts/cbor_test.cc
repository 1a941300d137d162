// The nesting scan that runs before any passkey CBOR is parsed, and the reader behind it.
#include "server/accounts/cbor.h"

#include <gtest/gtest.h>

#include <random>

namespace tessal_server::accounts {
namespace {

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

// Joins the parts in order, so a case can write its openers, its innermost item and its closers
// separately.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(CborDepth, CountsArraysMapsTagsAndIndefiniteStrings) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool within;
  };
  const Bytes zero{0x00};
  // Every case runs with a limit of 32. The openers are 0x81 for an array of one, 0xa1 for a map
  // of one pair, 0xc1 for a tag, and 0x9f and 0x5f for an indefinite array and byte string.
  // Malformed and truncated inputs expect true, because the scan leaves them to the reader.
  const Case cases[] = {
      {"empty input", {}, true},
      {"one integer", zero, true},
      {"32 arrays", cat({repeat(0x81, 32), zero}), true},
      {"33 arrays", cat({repeat(0x81, 33), zero}), false},
      {"32 tags", cat({repeat(0xc1, 32), zero}), true},
      {"31 arrays and 2 tags", cat({repeat(0x81, 31), repeat(0xc1, 2), zero}), false},
      // A map of one pair counts once for the value it encloses.
      {"32 maps",
       cat({repeat(0xa1, 0),
            [] {
              Bytes b;
              // Each 0xa1 0x00 opens a map with the key 0, and its value is the next map. The last
              // zero therefore lies 32 maps deep, exactly at the limit.
              for (int i = 0; i < 32; ++i) b.insert(b.end(), {0xa1, 0x00});
              return b;
            }(),
            zero}),
       true},
      {"33 maps",
       [] {
         Bytes b;
         // One more map than above puts the closing zero at depth 33.
         for (int i = 0; i < 33; ++i) b.insert(b.end(), {0xa1, 0x00});
         b.push_back(0x00);
         return b;
       }(),
       false},
      {"an indefinite byte string encloses its chunks",
       cat({repeat(0x81, 32), Bytes{0x5f, 0x41, 'a', 0xff}}), false},
      {"indefinite arrays closed by breaks", cat({repeat(0x9f, 32), zero, repeat(0xff, 32)}), true},
      {"indefinite arrays too deep", cat({repeat(0x9f, 33), zero, repeat(0xff, 33)}), false},
      {"a deep second item is not looked at", cat({zero, repeat(0x81, 40), zero}), true},
      {"depth after the first item of an array", cat({Bytes{0x82, 0x00}, repeat(0x81, 32), zero}),
       false},
      {"a string longer than the input", cat({Bytes{0x5a, 0xff, 0xff, 0xff, 0xff}, zero}), true},
      {"a string's bytes are not items", cat({Bytes{0x58, 40}, repeat(0x81, 40)}), true},
      {"reserved argument", Bytes{0x1c}, true},
      {"argument cut short", Bytes{0x19, 0x01}, true},
      {"break with nothing open", Bytes{0xff}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(cbor_depth_within(c.bytes, 32), c.within) << c.name;
}

TEST(CborDepth, HostileNestingCostsNoStack) {
  // Far deeper than any call stack would take, in definite and indefinite containers.
  for (std::uint8_t opener : {0x81, 0x9f, 0xc1, 0xa1}) {
    Bytes deep = repeat(opener, 1 << 18);
    // Decided after 33 openers, without walking the rest.
    EXPECT_FALSE(cbor_depth_within(deep, 32));
    // The limit of 524288 is above the 262144 openers, so this call walks the whole input and
    // keeps a frame for each opener. The input ends with all of them open, which answers true.
    EXPECT_TRUE(cbor_depth_within(deep, std::size_t{1} << 19));
  }
}

TEST(CborRead, RefusesWhatCannotBeOneItem) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // the beginning of the message
  };
  // The array header spells 2^40 and the map header 2^60, each in eight bytes after the initial
  // one. That is why both messages name byte 9, where nothing is left.
  const Case cases[] = {
      {"nothing", {}, "no CBOR data"},
      {"cut short", Bytes{0x62, 'a'}, "CBOR ends in the middle of an item"},
      {"reserved", Bytes{0x1c}, "malformed CBOR at byte 0"},
      {"trailing bytes", Bytes{0x01, 0x02}, "1 bytes follow the CBOR item at byte 1"},
      // Announced counts are checked before the reader makes room for them.
      {"huge array", Bytes{0x9b, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
       "CBOR at byte 9 announces 1099511627776 array items but only 0 bytes follow"},
      {"huge map", Bytes{0xbb, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "CBOR at byte 9 announces 1152921504606846976 map entries"},
      {"array larger than the rest", Bytes{0x83, 0x01, 0x02}, "CBOR at byte 1 announces 3"},
      {"deeper than the reader's stack", cat({repeat(0x81, 100000), Bytes{0x00}}),
       "CBOR nests too deeply"},
  };
  for (const Case& c : cases) {
    Result<CborItem> item = cbor_read_whole(c.bytes);
    ASSERT_FALSE(item.ok()) << c.name;
    // Only the beginning is compared, so a case can leave out the tail of a long message.
    EXPECT_TRUE(item.error().message().starts_with(c.error))
        << c.name << ": " << item.error().message();
  }
  // The array of 1 and "a" takes four bytes. The trailing 0xf6 is a null outside it, so the prefix
  // reader must stop before that byte and not refuse it.
  Result<CborPrefix> prefix = cbor_read_prefix(Bytes{0x82, 0x01, 0x61, 'a', 0xf6});
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(prefix->length, 4u);
  EXPECT_EQ(*cbor_write(prefix->item.get()), (Bytes{0x82, 0x01, 0x61, 'a'}));
}

TEST(CborRead, IndefiniteStringsJoinTheirChunks) {
  Bytes text{0x7f, 0x62, 'a', 'b', 0x61, 'c', 0xff};
  // The chunk 0x40 is empty and must add nothing between its neighbours.
  Bytes bytes{0x5f, 0x42, 1, 2, 0x40, 0x41, 3, 0xff};
  EXPECT_EQ(cbor_string_bytes(cbor_read_whole(text)->get()), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(cbor_string_bytes(cbor_read_whole(bytes)->get()), (Bytes{1, 2, 3}));
}

// Random and mutated inputs never crash the scan or the reader (run under the sanitizers too).
TEST(CborRead, ArbitraryBytesAreRefusedCleanly) {
  // A constant seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937 rng(42);
  // A well-formed map shaped like a WebAuthn attestation object: fmt "none", an empty attStmt and
  // five bytes of authData.
  const Bytes seed{0xa3, 0x63, 'f', 'm', 't',  0x64, 'n',  'o',  'n', 'e', 0x67, 'a',
                   't',  't',  'S', 't', 'm',  't',  0xa0, 0x68, 'a', 'u', 't',  'h',
                   'D',  'a',  't', 'a', 0x45, 1,    2,    3,    4,   5};
  for (int round = 0; round < 20000; ++round) {
    Bytes b = seed;
    // Even rounds are pure noise of 0 to 63 bytes, the empty input included. Odd rounds overwrite
    // up to three bytes of the seed, which stays close enough to valid CBOR to reach deeper into
    // the reader.
    if (round % 2 == 0) {
      b.resize(rng() % 64);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    } else {
      for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    }
    (void)cbor_depth_within(b, 32);
    Result<CborItem> item = cbor_read_whole(b);
    if (item.ok()) {
      // Whatever the reader accepts must also be writable. The bytes are not compared.
      EXPECT_TRUE(cbor_write(item->get()).ok());
    }
  }
}

}  // namespace
}  // namespace tessal_server::accounts
