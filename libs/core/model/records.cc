/*
 * Converts lines of the record log to SegmentRecord values and back. Parsing tries the typed
 * StoreRecord read first and moves the result across by index; only a refused line is parsed again
 * generically, to keep an unknown kind with its raw text. Writing dispatches on the same index or
 * copies the stored line. Both directions rely on the two variants listing the known kinds in the
 * same order.
 */
#include "core/model/records.h"

#include <utility>

#include "core/json/json.h"

namespace tessal_core::model {

namespace {

constexpr std::size_t kKnownKinds = std::variant_size_v<StoreRecord::variant>;
// Adding a kind to StoreRecord without moving kUnknown stops the build here.
static_assert(SegmentRecord::kUnknown == kKnownKinds);

constexpr const auto& kStoreRecordSchema = json::schema_of<StoreRecord>;

const SegmentRecord::variant& base(const SegmentRecord& r) { return r; }

}  // namespace

SegmentRecord SegmentRecord::from_store_record(StoreRecord&& record) {
  SegmentRecord out;
  StoreRecord::variant& in = record;
  json::detail::dispatch<kKnownKinds>(in.index(), [&](auto I) {
    // The alternative is chosen by index because ContentEnvelope occurs three times, so its type
    // alone would be ambiguous.
    out.emplace<I()>(std::move(std::get<I()>(in)));
    return true;
  });
  return out;
}

std::string_view SegmentRecord::id() const {
  return std::visit([](const auto& r) -> std::string_view { return r.id; }, base(*this));
}

std::string_view SegmentRecord::realm_id() const {
  return std::visit([](const auto& r) -> std::string_view { return r.realm_id; }, base(*this));
}

std::string_view SegmentRecord::record_type() const {
  if (is_unknown()) return std::get<kUnknown>(*this).record_type;
  return kStoreRecordSchema.names[index()];
}

Result<SegmentRecord> parse_segment_line(std::string_view line) {
  auto typed = json::from_str<StoreRecord>(line);
  if (typed.ok()) return SegmentRecord::from_store_record(std::move(typed).value());

  // The typed read refused the line: is it a kind this build does not know?
  auto generic = json::parse(line);
  // The typed error is returned, not the generic one.
  if (!generic.ok()) return std::move(typed).error();
  json::Value& value = generic.value();
  json::Value* kind = value.find("record_type");  // null unless an object with that key
  if (kind == nullptr || !kind->is_string()) return std::move(typed).error();
  if (json::detail::find_name(kind->as_string(), kStoreRecordSchema.names.data(), kKnownKinds) >=
      0) {
    return std::move(typed).error();  // a known kind that is malformed
  }
  json::Value* id = value.find("id");
  json::Value* realm_id = value.find("realm_id");
  if (id == nullptr || !id->is_string() || realm_id == nullptr || !realm_id->is_string()) {
    return Error("record kind " + json::debug_quote(kind->as_string()) +
                 " is missing the plaintext id and realm_id fields every record kind must carry");
  }
  // The three texts are moved out of the parsed value, which is not used again; the line is copied
  // unchanged.
  return SegmentRecord(std::in_place_index<SegmentRecord::kUnknown>,
                       UnknownRecord{std::move(id->as_string()), std::move(realm_id->as_string()),
                                     std::move(kind->as_string()), std::string(line)});
}

Status append_segment_line(std::string& out, const SegmentRecord& record) {
  if (record.is_unknown()) {
    out.append(std::get<SegmentRecord::kUnknown>(record).line);
    return {};
  }
  // The buffer may already hold earlier lines, so a write that fails partway is cut back to this
  // size.
  std::size_t mark = out.size();
  json::CompactWriter w(out);
  bool ok = json::detail::dispatch<kKnownKinds>(record.index(), [&](auto I) {
    return json::Traits<StoreRecord>::write_alt<I()>(w, std::get<I()>(base(record)));
  });
  if (!ok) {
    out.resize(mark);
    return json::invalid_utf8_error();
  }
  return {};
}

Result<std::string> segment_line(const SegmentRecord& record) {
  std::string out;
  TRY(append_segment_line(out, record));
  return out;
}

}  // namespace tessal_core::model
