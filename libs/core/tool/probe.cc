#include "core/tool/probe.h"

#include "core/json/json.h"
#include "core/json/test_types.h"
#include "core/model/change.h"
#include "core/model/records.h"

namespace tessal_core::probe {

namespace {

using Checker = Result<Rewritten> (*)(std::string_view, bool);

template <typename T>
Result<Rewritten> check(std::string_view input, bool direct_unions) {
  T value = TRY(json::from_str<T>(input, json::ReadOptions{direct_unions}));
  Rewritten out;
  out.compact = TRY(json::to_compact(value));
  out.pretty = TRY(json::to_pretty(value));
  return out;
}

struct Entry {
  std::string_view name;
  Checker checker;
};

// Every type with a JSON form, by its declared name.
constexpr Entry kEntries[] = {
    {"Value", &check<json::Value>},
    // Record model.
    {"Author", &check<model::Author>},
    {"ContentEnvelope", &check<model::ContentEnvelope>},
    {"ChangeEnvelope", &check<model::ChangeEnvelope>},
    {"ReviewEnvelope", &check<model::ReviewEnvelope>},
    {"AttestationEnvelope", &check<model::AttestationEnvelope>},
    {"StoreRecord", &check<model::StoreRecord>},
    {"ChangeOrigin", &check<model::ChangeOrigin>},
    {"ChangeOp", &check<model::ChangeOp>},
    {"ChangePlaintext", &check<model::ChangePlaintext>},
    // Shapes of the JSON engine's own tests.
    {"Membership", &check<json::testing::Membership>},
    {"Kinds", &check<json::testing::Kinds>},
    {"Modes", &check<json::testing::Modes>},
    {"RealmKind", &check<json::testing::RealmKind>},
    {"Mode", &check<json::testing::Mode>},
    {"KeyMode", &check<json::testing::KeyMode>},
    {"Solo", &check<json::testing::Solo>},
    {"PlainBody", &check<json::testing::PlainBody>},
    {"TestRecord", &check<json::testing::TestRecord>},
    {"ListOfChangeOp", &check<json::testing::ListOfChangeOp>},
    {"MapOfU32", &check<json::testing::MapOfU32>},
    {"SetOfText", &check<json::testing::SetOfText>},
};

}  // namespace

Result<Rewritten> json_check(std::string_view type, std::string_view input,
                             bool direct_unions) {
  for (const auto& e : kEntries) {
    if (e.name == type) return e.checker(input, direct_unions);
  }
  return Error(ErrorCode::Usage, "unknown type `" + std::string(type) +
                                     "`; run `txq-core-tool types` for the known names");
}

std::vector<std::string_view> json_type_names() {
  std::vector<std::string_view> out;
  for (const auto& e : kEntries) out.push_back(e.name);
  return out;
}

}  // namespace tessal_core::probe
