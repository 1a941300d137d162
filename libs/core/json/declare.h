// Typed JSON forms. Each record, document and report type declares its form once, with one of the
// macros at the end of this file; readers (from text and from a buffered Value) and writers
// (compact, pretty, Value tree) are generated from that declaration.
//
//   struct Author { std::string name, email, verify_key; };
//   TXQ_JSON_STRUCT(Author, "Author", TXQ_REQ(name), TXQ_REQ(email), TXQ_REQ(verify_key));
//
// Field modes:
//   TXQ_REQ(m)   required on reading, always written. On a std::optional member: `null` and a
//                missing key read as absent, an absent value is written as `null`, and in the
//                array form the element must be present.
//   TXQ_DEF(m)   defaulted on reading (a missing key or trailing array element keeps the member's
//                default from the struct definition), always written.
//   TXQ_OMIT(m)  defaulted on reading, and left out on writing when absent / empty / 0 / false.
//   TXQ_REQ_AS(m, "key"), TXQ_DEF_AS(m, "key"), TXQ_OMIT_AS(m, "key"): the same with a JSON key
//                that differs from the member name.
// Readers start from a value-initialised object, so a defaulted field takes the default member
// initializer of its struct.
//
// TXQ_OMIT on a field whose type is a declared struct or enumeration needs that type to say when it
// is empty: declare `bool txq_json_is_empty(const T&)` beside it (found by argument-dependent
// lookup), e.g. a document left out while its map is empty, or an enumeration value that stands
// for "not declared".
//
// Enumerations:
//   enum class RealmKind { Public, Private, Local };
//   TXQ_JSON_ENUM(RealmKind, "RealmKind", "public", "private", "local");   // values 0..N-1
//
// Externally tagged enumerations with data, and internally tagged unions, are types deriving from
// std::variant whose alternatives are unit variants (TXQ_JSON_UNIT_VARIANT), struct variants
// (TXQ_JSON_STRUCT_VARIANT, named "Union::Variant" in messages) or plain structs (newtype
// variants, named by their own struct name):
//   struct ChangeOp : std::variant<PutFile, DeleteFile> { using variant::variant; };
//   TXQ_JSON_UNION(ChangeOp, "ChangeOp", "op", "put_file", "delete_file");
//   struct Mode : std::variant<Plain, Deflate, Delta> { using variant::variant; };
//   TXQ_JSON_EXTERNAL(Mode, "Mode", "plain", "deflate", "delta");
//
// A type with a form of its own can specialise Traits<T> directly (see the primitives in
// core/json/schema.h); to keep its header light, declare the members there and define them in a
// file that includes the engine (core/model/custody.h does).
//
// This header holds only the declarations and the macros, so that a header declaring a type's form
// costs its includers nothing of the engine; the readers and writers are in core/json/schema.h,
// included by the files that read or write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

namespace tessal_core::json {

class Cursor;
class Fail;
class Value;

// The form of a value of type T: specialised per kind in core/json/schema.h, or by a type with a
// form of its own.
template <typename T>
struct Traits;

// ---------------------------------------------------------------------------------------------
// Declarations

enum FieldFlags : unsigned { kRequired = 0, kDefaulted = 1, kOmitted = 2 | 1 };

template <typename C, typename M>
struct FieldDesc {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <typename C, typename M>
constexpr FieldDesc<C, M> field(std::string_view key, M C::*member, unsigned flags) {
  return FieldDesc<C, M>{key, member, flags};
}

enum class StructKind : std::uint8_t { Struct, StructVariant, Unit };

template <typename C, typename... Fs>
struct StructSchema {
  static constexpr std::size_t kSize = sizeof...(Fs);
  std::string_view name;
  StructKind kind;
  std::tuple<Fs...> fields;
};

template <typename C, typename... Fs>
constexpr auto make_struct_schema(std::string_view name, StructKind kind, Fs... fs) {
  return StructSchema<C, Fs...>{name, kind, std::tuple<Fs...>(fs...)};
}

template <typename E, std::size_t N>
struct EnumSchema {
  std::string_view name;
  std::array<std::string_view, N> names;
};

template <typename E, typename... Names>
constexpr auto make_enum_schema(std::string_view name, Names... names) {
  return EnumSchema<E, sizeof...(Names)>{name, {std::string_view(names)...}};
}

enum class TagStyle : std::uint8_t { External, Internal };

template <typename W, std::size_t N>
struct VariantSchema {
  std::string_view name;
  TagStyle style;
  std::string_view tag;  // internally tagged unions only
  std::array<std::string_view, N> names;
};

template <typename W, typename... Names>
constexpr auto make_variant_schema(std::string_view name, TagStyle style, std::string_view tag,
                                   Names... names) {
  return VariantSchema<W, sizeof...(Names)>{name, style, tag, {std::string_view(names)...}};
}

}  // namespace tessal_core::json

// ---------------------------------------------------------------------------------------------
// Declaration macros (use them in the namespace of the type, after its definition).

#define TXQ_REQ(m) ::tessal_core::json::field(#m, &Self::m, ::tessal_core::json::kRequired)
#define TXQ_DEF(m) ::tessal_core::json::field(#m, &Self::m, ::tessal_core::json::kDefaulted)
#define TXQ_OMIT(m) ::tessal_core::json::field(#m, &Self::m, ::tessal_core::json::kOmitted)
#define TXQ_REQ_AS(m, key) ::tessal_core::json::field(key, &Self::m, ::tessal_core::json::kRequired)
#define TXQ_DEF_AS(m, key) \
  ::tessal_core::json::field(key, &Self::m, ::tessal_core::json::kDefaulted)
#define TXQ_OMIT_AS(m, key) ::tessal_core::json::field(key, &Self::m, ::tessal_core::json::kOmitted)

#define TXQ_JSON_STRUCT_KIND_(T, NAME, KIND, ...)                                \
  [[maybe_unused]] constexpr auto txq_json_schema(const T*) {                    \
    using Self [[maybe_unused]] = T;                                             \
    return ::tessal_core::json::make_struct_schema<T>(                           \
        NAME, ::tessal_core::json::StructKind::KIND __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                              \
  static_assert(true, "")

#define TXQ_JSON_STRUCT(T, NAME, ...) TXQ_JSON_STRUCT_KIND_(T, NAME, Struct, __VA_ARGS__)
#define TXQ_JSON_STRUCT_VARIANT(T, NAME, ...) \
  TXQ_JSON_STRUCT_KIND_(T, NAME, StructVariant, __VA_ARGS__)
#define TXQ_JSON_UNIT_VARIANT(T) TXQ_JSON_STRUCT_KIND_(T, #T, Unit)

#define TXQ_JSON_ENUM(E, NAME, ...)                                     \
  [[maybe_unused]] constexpr auto txq_json_schema(const E*) {           \
    return ::tessal_core::json::make_enum_schema<E>(NAME, __VA_ARGS__); \
  }                                                                     \
  static_assert(true, "")

#define TXQ_JSON_EXTERNAL(W, NAME, ...)                                  \
  [[maybe_unused]] constexpr auto txq_json_schema(const W*) {            \
    return ::tessal_core::json::make_variant_schema<W>(                  \
        NAME, ::tessal_core::json::TagStyle::External, "", __VA_ARGS__); \
  }                                                                      \
  static_assert(true, "")

#define TXQ_JSON_UNION(W, NAME, TAG, ...)                                 \
  [[maybe_unused]] constexpr auto txq_json_schema(const W*) {             \
    return ::tessal_core::json::make_variant_schema<W>(                   \
        NAME, ::tessal_core::json::TagStyle::Internal, TAG, __VA_ARGS__); \
  }                                                                       \
  static_assert(true, "")
