// Small types with the shapes the JSON engine must handle, for its table tests and for the
// developer probe `txq-core-tool json-check`. The record types among the test cases are the
// system's own (model/records.h, model/change.h), and so is RealmKind (model/documents.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/records.h"

namespace tessal_core::json::testing {

using model::Author;

// An object with a single member that is itself keyed by free text, so text chosen by the document
// stands where field names otherwise do.
struct Membership {
  std::map<std::string, std::uint32_t> realms;
};
TXQ_JSON_STRUCT(Membership, "Membership", TXQ_REQ(realms));

// One member of each basic shape, with both unsigned widths and a signed integer. `set` and `map`
// hold one entry per key and iterate in sorted order, whereas `list` keeps its order and its
// repeats.
struct Kinds {
  std::string text;
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  std::int64_t signed_ = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::set<std::string> set;
  std::map<std::string, std::uint32_t> map;
  Author author;
};
// `signed` is a C++ keyword, so the member is `signed_` and the macro is given the JSON name
// separately.
TXQ_JSON_STRUCT(Kinds, "Kinds", TXQ_REQ(text), TXQ_REQ(small), TXQ_REQ(big),
                TXQ_REQ_AS(signed_, "signed"), TXQ_REQ(flag), TXQ_REQ(list), TXQ_REQ(set),
                TXQ_REQ(map), TXQ_REQ(author));

// Contrasts the two field declarations: `id` and `note` are TXQ_REQ, the rest TXQ_OMIT. `note` and
// `parents` are both optionals but fall on different sides, so an empty optional is met under each
// rule.
struct Modes {
  std::string id;
  std::optional<std::string> note;
  std::uint32_t generation = 0;
  std::uint64_t size = 0;
  std::int64_t offset = 0;
  std::string label;
  bool executable = false;
  std::optional<std::vector<std::string>> parents;
  std::vector<std::string> items;
  std::set<std::string> tags;
  std::map<std::string, std::string> attrs;
  std::optional<Author> author;
};
TXQ_JSON_STRUCT(Modes, "Modes", TXQ_REQ(id), TXQ_REQ(note), TXQ_OMIT(generation), TXQ_OMIT(size),
                TXQ_OMIT(offset), TXQ_OMIT(label), TXQ_OMIT(executable), TXQ_OMIT(parents),
                TXQ_OMIT(items), TXQ_OMIT(tags), TXQ_OMIT(attrs), TXQ_OMIT(author));

using model::RealmKind;

struct ModePlain {};
TXQ_JSON_UNIT_VARIANT(ModePlain);
struct ModeDeflate {};
TXQ_JSON_UNIT_VARIANT(ModeDeflate);
struct ModeDelta {
  std::string base;
  std::uint32_t depth = 0;
};
TXQ_JSON_STRUCT_VARIANT(ModeDelta, "Mode::Delta", TXQ_REQ(base), TXQ_REQ(depth));
// A struct derived from the variant, not an alias, so it is a type of its own that the macro below
// can name. The inherited constructors let it be built straight from an alternative.
struct Mode : std::variant<ModePlain, ModeDeflate, ModeDelta> {
  using variant::variant;
};
// The names pair with the variant's alternatives by position: `delta` is ModeDelta, the third.
// Reordering one list without the other would change which type a name stands for.
TXQ_JSON_EXTERNAL(Mode, "Mode", "plain", "deflate", "delta");

struct KeyModePlaintext {};
TXQ_JSON_UNIT_VARIANT(KeyModePlaintext);
struct KeyModeAgeSsh {
  std::vector<std::string> recipients;
};
TXQ_JSON_STRUCT_VARIANT(KeyModeAgeSsh, "KeyMode::AgeSsh", TXQ_REQ(recipients));
struct KeyMode : std::variant<KeyModePlaintext, KeyModeAgeSsh> {
  using variant::variant;
};
TXQ_JSON_EXTERNAL(KeyMode, "KeyMode", "plaintext", "age_ssh");

struct SoloOnly {};
TXQ_JSON_UNIT_VARIANT(SoloOnly);
// The smallest variant, with one alternative that carries no data.
struct Solo : std::variant<SoloOnly> {
  using variant::variant;
};
TXQ_JSON_EXTERNAL(Solo, "Solo", "only");

// Nests an enum and two further model shapes in one body. A default `mode` holds ModePlain, since
// a variant starts with its first alternative.
struct PlainBody {
  std::string id;
  RealmKind kind = RealmKind::Public;
  Mode mode;
  model::ChangeOp op;
  std::uint64_t size = 0;
};
TXQ_JSON_STRUCT(PlainBody, "PlainBody", TXQ_REQ(id), TXQ_REQ(kind), TXQ_REQ(mode), TXQ_REQ(op),
                TXQ_OMIT(size));

// Mixes two of the system's own records with the local PlainBody, which gives a tagged union a
// member that itself contains a variant.
struct TestRecord : std::variant<model::ContentEnvelope, PlainBody, model::ChangePlaintext> {
  using variant::variant;
};
// `record_type` is the tag's field name; the three values after it follow the order of the
// alternatives, so `batch` selects ChangePlaintext.
TXQ_JSON_UNION(TestRecord, "TestRecord", "record_type", "content", "plain", "batch");

using ListOfChangeOp = std::vector<model::ChangeOp>;
using MapOfU32 = std::map<std::string, std::uint32_t>;
using SetOfText = std::set<std::string>;

}  // namespace tessal_core::json::testing
