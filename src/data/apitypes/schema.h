// The field tables behind every API type. A record is a plain struct whose
// fields are listed once, with their JSON keys and rules, by TAVIX_API_RECORD
// (or TAVIX_API_COMPOSED for an all-of of a base record and more fields,
// TAVIX_API_WITH_ATTRIBUTES for an all-of of a free attribute map and fields):
//
//   struct SystemBackupReq {
//     Ref<std::string> Dir;
//     TAVIX_API_RECORD(SystemBackupReq, TAVIX_FIELD(Dir, "dir", kRequired));
//   };
//
// and built by `TAVIX_API_SCHEMA(SystemBackupReq);` in the schemas.cpp of the
// record's folder.
//
// The table gives the record its JSON form (keys in field order, every key
// written unless marked kOmitEmpty), its reading (exact key, else letter case
// aside; unknown keys ignored; strict integers and booleans), its binary form
// and its validation (required 602, enumerations 606, date-times 601, nested
// records and lists of records renamed by their property and index).
//
// Every data member is listed; a member kept out of the JSON form on purpose
// is counted by `static constexpr size_t kMembersNotInJson` in the record.
//
// Field types: int64_t, int32_t, double, bool, std::string, DateTime, Any, a
// string enumeration (TAVIX_API_STRING_ENUM), another record, Ref<T> (held by
// reference: null when unset), List<T> (null when unset, [] when empty) and a
// map keyed by text (an object in key order). Other types take part through
// Write/Read/IsEmpty found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "data/apitypes/any.h"
#include "data/apitypes/date_time.h"
#include "data/apitypes/direct_read.h"
#include "data/apitypes/json_writer.h"
#include "data/apitypes/validation.h"
#include "lib/errors/error.h"

namespace tavix::models {

template <typename T>
using Ref = std::optional<T>;
template <typename T>
using List = std::optional<std::vector<T>>;

// Field rules.
inline constexpr unsigned kOmitEmpty = 1;  // left out of the JSON form when empty
inline constexpr unsigned kRequired = 2;   // 602 when unset or zero (a list: when unset)
// A Ref<record> whose keys stand at the top level of the owner's object: all
// of them when it is set, none when unset; read when any of its keys is there.
inline constexpr unsigned kEmbedded = 4;

struct ReadContext {
  NumberMode numbers = NumberMode::kFloat;
};

struct FieldDesc;
struct Schema;

// The operations of an embedded record field (kEmbedded).
struct EmbedOps {
  const Schema& (*schema)();
  const void* (*get)(const void* record);  // the embedded record, nullptr when unset
  void* (*emplace)(void* record);          // sets a fresh embedded record and answers it
};

// The type-erased operations of one field, made by Field<&T::member>.
struct FieldOps {
  Status (*write)(const void* record, JsonWriter& w);
  Status (*read)(void* record, const Any& value, const ReadContext& ctx);
  bool (*is_empty)(const void* record);
  std::optional<Error> (*validate)(const void* record, const FieldDesc& field,
                                   const FormatRegistry& formats);
  // The field's type as a short text ("integer:int64", "array<ref:AdOu>",
  // "enum:LdapImplStringType"), so the field tables can be checked against
  // the API description.
  std::string (*shape)();
  // Ref<record> fields only, else nullptr.
  const EmbedOps* (*embed)();
  // How the field is read straight from the parser; nullptr when it is not.
  const DirectOps* (*direct)();
};

struct FieldDesc {
  std::string_view key;
  unsigned flags = 0;
  std::span<const std::string_view> allowed;  // enumeration of a text or text list
  FieldOps ops;
};

struct Schema {
  std::string_view name;
  std::span<const FieldDesc> fields;
  // A composed record: the base record's schema, and the base part of a record.
  const Schema* base = nullptr;
  const void* (*base_of)(const void* record) = nullptr;
  // A record composed with a free attribute map (TAVIX_API_WITH_ATTRIBUTES):
  // the map of a record.
  const Any::Object* (*attributes_of)(const void* record) = nullptr;
};

// The generic operations over a schema.
Status WriteRecord(const Schema& schema, const void* record, JsonWriter& w);
Status ReadRecord(const Schema& schema, void* record, const Any& value, const ReadContext& ctx);
Status ValidateRecord(const Schema& schema, const void* record, const FormatRegistry& formats);

template <typename T>
concept ApiRecord = requires {
  { T::GetSchema() } -> std::same_as<const Schema&>;
};

// A string enumeration held as its text; D::kAllowed lists the values.
template <typename D>
struct StringEnum {
  StringEnum() = default;
  StringEnum(std::string v) : value(std::move(v)) {}
  StringEnum(std::string_view v) : value(v) {}
  StringEnum(const char* v) : value(v) {}

  // 606 with an empty name unless the value is one of the allowed values.
  Status Validate(const FormatRegistry& = DefaultFormats()) const {
    for (auto a : D::kAllowed) {
      if (a == value) return Ok();
    }
    return Fail(EnumError("", "body", value, D::kAllowed));
  }
  Status ContextValidate(const ValidationContext&, const FormatRegistry& = DefaultFormats()) const {
    return Ok();
  }
  bool empty() const { return value.empty(); }
  bool operator==(const StringEnum&) const = default;
  bool operator==(std::string_view v) const { return value == v; }

  std::string value;
};

template <typename T>
concept ApiStringEnum = std::derived_from<T, StringEnum<T>>;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsRecordRef : std::false_type {};
template <ApiRecord T>
struct IsRecordRef<std::optional<T>> : std::true_type {};
template <typename T>
struct IsTextMap : std::false_type {};
template <typename T, typename C>
struct IsTextMap<std::map<std::string, T, C>> : std::true_type {};

namespace codec {

// The direct reading of a value of type T (see direct_read.h).
template <typename T>
constexpr DirectKind DirectKindOf() {
  if constexpr (IsOptional<T>::value) {
    if constexpr (IsOptional<typename T::value_type>::value) {
      return DirectKind::kNone;
    } else {
      return DirectKindOf<typename T::value_type>();
    }
  } else if constexpr (IsVector<T>::value) {
    if constexpr (std::same_as<typename T::value_type, std::string>) {
      return DirectKind::kTextList;
    } else if constexpr (ApiRecord<typename T::value_type>) {
      return DirectKind::kRecordList;
    } else {
      return DirectKind::kNone;
    }
  } else if constexpr (std::same_as<T, std::string>) {
    return DirectKind::kText;
  } else if constexpr (std::same_as<T, int64_t>) {
    return DirectKind::kInt64;
  } else if constexpr (std::same_as<T, int32_t>) {
    return DirectKind::kInt32;
  } else if constexpr (std::same_as<T, bool>) {
    return DirectKind::kBool;
  } else if constexpr (ApiRecord<T>) {
    return DirectKind::kRecord;
  } else {
    return DirectKind::kNone;
  }
}

// The value itself: a Ref emplaced, a list emptied.
template <typename T>
auto& FreshValue(T& v) {
  if constexpr (IsOptional<T>::value) {
    return FreshValue(v.emplace());
  } else {
    if constexpr (IsVector<T>::value) v.clear();
    return v;
  }
}

template <typename L>
void* AppendRecord(void* list) {
  return &static_cast<L*>(list)->emplace_back();
}

template <typename T>
DirectOps MakeDirectOps(void* (*target)(void*)) {
  constexpr DirectKind kind = DirectKindOf<T>();
  using V = std::remove_reference_t<decltype(FreshValue(std::declval<T&>()))>;
  if constexpr (kind == DirectKind::kRecord) {
    return DirectOps{kind, target, &V::GetSchema, nullptr};
  } else if constexpr (kind == DirectKind::kRecordList) {
    return DirectOps{kind, target, &V::value_type::GetSchema, &AppendRecord<V>};
  } else {
    return DirectOps{kind, target, nullptr, nullptr};
  }
}

// Writing one value.
inline Status Write(JsonWriter& w, int64_t v) { return w.Int(v), Ok(); }
inline Status Write(JsonWriter& w, int32_t v) { return w.Int(v), Ok(); }
inline Status Write(JsonWriter& w, double v) { return w.Double(v); }
inline Status Write(JsonWriter& w, bool v) { return w.Bool(v), Ok(); }
inline Status Write(JsonWriter& w, const std::string& v) { return w.String(v), Ok(); }
inline Status Write(JsonWriter& w, const DateTime& v) { return w.String(v.String()), Ok(); }
inline Status Write(JsonWriter& w, const Any& v) { return w.Value(v), Ok(); }
template <ApiStringEnum E>
Status Write(JsonWriter& w, const E& v) {
  return w.String(v.value), Ok();
}
template <ApiRecord R>
Status Write(JsonWriter& w, const R& v) {
  return WriteRecord(R::GetSchema(), &v, w);
}
template <typename T>
Status Write(JsonWriter& w, const std::optional<T>& v);
template <typename T>
Status Write(JsonWriter& w, const std::vector<T>& v);
template <typename T, typename C>
Status Write(JsonWriter& w, const std::map<std::string, T, C>& m);

template <typename T>
Status Write(JsonWriter& w, const std::optional<T>& v) {
  if (!v) return w.Null(), Ok();
  return Write(w, *v);
}
template <typename T>
Status Write(JsonWriter& w, const std::vector<T>& v) {
  w.Raw('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) w.Raw(',');
    if (auto s = Write(w, v[i]); !s) return s;
  }
  w.Raw(']');
  return Ok();
}
template <typename T, typename C>
Status Write(JsonWriter& w, const std::map<std::string, T, C>& m) {
  w.Raw('{');
  bool first = true;
  for (const auto& [key, item] : m) {
    if (!first) w.Raw(',');
    first = false;
    w.Key(key);
    if (auto s = Write(w, item); !s) return s;
  }
  w.Raw('}');
  return Ok();
}

// Reading one value; null leaves the target as it is (optional: unset).
Status Read(const Any& v, int64_t& out, const ReadContext& ctx);
Status Read(const Any& v, int32_t& out, const ReadContext& ctx);
Status Read(const Any& v, double& out, const ReadContext& ctx);
Status Read(const Any& v, bool& out, const ReadContext& ctx);
Status Read(const Any& v, std::string& out, const ReadContext& ctx);
Status Read(const Any& v, DateTime& out, const ReadContext& ctx);
Status Read(const Any& v, Any& out, const ReadContext& ctx);
template <ApiStringEnum E>
Status Read(const Any& v, E& out, const ReadContext& ctx) {
  return Read(v, out.value, ctx);
}
template <ApiRecord R>
Status Read(const Any& v, R& out, const ReadContext& ctx) {
  if (v.IsNull()) return Ok();
  return ReadRecord(R::GetSchema(), &out, v, ctx);
}
template <typename T>
Status Read(const Any& v, std::optional<T>& out, const ReadContext& ctx);
template <typename T>
Status Read(const Any& v, std::vector<T>& out, const ReadContext& ctx);
template <typename T, typename C>
Status Read(const Any& v, std::map<std::string, T, C>& out, const ReadContext& ctx);

template <typename T>
Status Read(const Any& v, std::optional<T>& out, const ReadContext& ctx) {
  if (v.IsNull()) {
    out.reset();
    return Ok();
  }
  out.emplace();
  return Read(v, *out, ctx);
}
Status ExpectArray(const Any& v);
Status ExpectObject(const Any& v);
template <typename T>
Status Read(const Any& v, std::vector<T>& out, const ReadContext& ctx) {
  if (auto s = ExpectArray(v); !s) return s;
  const auto& items = v.AsArray();
  out.clear();
  out.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto s = Read(items[i], out[i], ctx); !s) return Fail(Error::Wrapf(s.error(), "[{}]", i));
  }
  return Ok();
}
template <typename T, typename C>
Status Read(const Any& v, std::map<std::string, T, C>& out, const ReadContext& ctx) {
  if (v.IsNull()) return Ok();
  if (auto s = ExpectObject(v); !s) return s;
  out.clear();
  for (const auto& [key, item] : v.AsObject()) {
    T value{};
    if (auto s = Read(item, value, ctx); !s) return Fail(Error::Wrapf(s.error(), "[{}]", key));
    out.emplace(key, std::move(value));
  }
  return Ok();
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsTextMap<T>::value || std::same_as<T, std::string> ||
                       ApiStringEnum<T>) {
    return v.empty();
  } else if constexpr (std::same_as<T, Any>) {
    return v.IsNull();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;  // date-times and records are never empty
  }
}

// Whether a required value counts as missing: unset, or the zero of a scalar.
template <typename T>
bool IsMissing(const std::optional<T>& v) {
  if (!v) return true;
  if constexpr (std::is_arithmetic_v<T> || std::same_as<T, std::string> || ApiStringEnum<T>) {
    return IsEmpty(*v);
  } else {
    return false;
  }
}
template <typename T>
bool IsMissing(const T&) {
  return false;
}

std::optional<Error> CheckText(std::string_view v, std::string_view name, const FieldDesc& f);
std::optional<Error> CheckDateTime(const DateTime& v, std::string_view name,
                                   const FormatRegistry& formats);
std::string ItemName(std::string_view name, size_t index);

// The rules of one value; `in_list` checks enumerated texts also when empty.
template <typename T>
std::optional<Error> Check(const T& v, std::string_view name, const FieldDesc& f,
                           const FormatRegistry& formats, bool in_list) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return std::nullopt;
    return Check(*v, name, f, formats, in_list);
  } else if constexpr (IsVector<T>::value) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto e = Check(v[i], ItemName(name, i), f, formats, true)) return e;
    }
    return std::nullopt;
  } else if constexpr (std::same_as<T, std::string>) {
    if (f.allowed.empty() || (v.empty() && !in_list)) return std::nullopt;
    return CheckText(v, name, f);
  } else if constexpr (ApiStringEnum<T>) {
    if (v.empty() && !in_list) return std::nullopt;
    if (auto s = v.Validate(formats); !s) return PrefixFailure(s.error(), name);
    return std::nullopt;
  } else if constexpr (std::same_as<T, DateTime>) {
    return CheckDateTime(v, name, formats);
  } else if constexpr (ApiRecord<T>) {
    if (auto s = ValidateRecord(T::GetSchema(), &v, formats); !s) {
      return PrefixFailure(s.error(), name);
    }
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

template <typename T>
std::string Shape() {
  if constexpr (IsOptional<T>::value) {
    return Shape<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "array<" + Shape<typename T::value_type>() + ">";
  } else if constexpr (IsTextMap<T>::value) {
    return "map<" + Shape<typename T::mapped_type>() + ">";
  } else if constexpr (std::same_as<T, int64_t>) {
    return "integer:int64";
  } else if constexpr (std::same_as<T, int32_t>) {
    return "integer:int32";
  } else if constexpr (std::same_as<T, double>) {
    return "number";
  } else if constexpr (std::same_as<T, bool>) {
    return "boolean";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, DateTime>) {
    return "string:date-time";
  } else if constexpr (std::same_as<T, Any>) {
    return "any";
  } else if constexpr (ApiStringEnum<T>) {
    return "enum:" + std::string(T::kName);
  } else if constexpr (ApiRecord<T>) {
    return "ref:" + std::string(T::GetSchema().name);
  } else {
    return "unknown";
  }
}

template <auto Member>
struct FieldImpl {
  template <typename P>
  struct Split;
  template <typename T, typename M>
  struct Split<M T::*> {
    using Record = T;
    using Type = M;
  };
  using Record = typename Split<decltype(Member)>::Record;
  using Type = typename Split<decltype(Member)>::Type;

  static Status DoWrite(const void* r, JsonWriter& w) {
    return Write(w, static_cast<const Record*>(r)->*Member);
  }
  static Status DoRead(void* r, const Any& v, const ReadContext& ctx) {
    return Read(v, static_cast<Record*>(r)->*Member, ctx);
  }
  static bool DoIsEmpty(const void* r) { return IsEmpty(static_cast<const Record*>(r)->*Member); }
  static std::string DoShape() { return Shape<Type>(); }
  static const EmbedOps* DoEmbed() {
    if constexpr (IsRecordRef<Type>::value) {
      using Inner = typename Type::value_type;
      static const EmbedOps ops{
          &Inner::GetSchema,
          [](const void* r) -> const void* {
            const Type& v = static_cast<const Record*>(r)->*Member;
            return v ? &*v : nullptr;
          },
          [](void* r) -> void* { return &(static_cast<Record*>(r)->*Member).emplace(); }};
      return &ops;
    } else {
      return nullptr;
    }
  }
  static void* DoTarget(void* r) { return &FreshValue(static_cast<Record*>(r)->*Member); }
  static const DirectOps* DoDirect() {
    static const DirectOps ops = MakeDirectOps<Type>(&DoTarget);
    return ops.kind == DirectKind::kNone ? nullptr : &ops;
  }
  static std::optional<Error> DoValidate(const void* r, const FieldDesc& f,
                                         const FormatRegistry& formats) {
    const Type& v = static_cast<const Record*>(r)->*Member;
    if ((f.flags & kRequired) && IsMissing(v)) return RequiredError(f.key, "body");
    return Check(v, f.key, f, formats, false);
  }
};

// Counts the data members of an aggregate: the largest number of values it
// can be brace-initialised from. Keeps the field tables complete.
struct AnyMember {
  template <typename U>
  operator U() const;
};
template <typename T, typename... A>
consteval size_t CountMembers() {
  if constexpr (requires { T{A{}..., AnyMember{}}; }) {
    return CountMembers<T, A..., AnyMember>();
  } else {
    return sizeof...(A);
  }
}
// Whether a record of `tabled` fields (and `bases` base records) lists every
// data member, apart from the ones it declares as kept out of its JSON form
// (`static constexpr size_t kMembersNotInJson`); records that are not
// aggregates are not counted.
template <typename T>
consteval bool TableIsComplete(size_t tabled, size_t bases) {
  if constexpr (std::is_aggregate_v<T>) {
    size_t untabled = 0;
    if constexpr (requires { T::kMembersNotInJson; }) untabled = T::kMembersNotInJson;
    return CountMembers<T>() == tabled + bases + untabled;
  } else {
    return true;
  }
}

}  // namespace codec

// One entry of a field table.
template <auto Member>
constexpr FieldDesc Field(std::string_view key, unsigned flags = 0,
                          std::span<const std::string_view> allowed = {}) {
  using Impl = codec::FieldImpl<Member>;
  return FieldDesc{key, flags, allowed,
                   FieldOps{&Impl::DoWrite, &Impl::DoRead, &Impl::DoIsEmpty, &Impl::DoValidate,
                            &Impl::DoShape, &Impl::DoEmbed, &Impl::DoDirect}};
}

// The JSON form of a record.
template <ApiRecord T>
Result<std::string> EncodeJSON(const T& record, EncodeOptions options = {}) {
  JsonWriter w(options);
  if (auto s = WriteRecord(T::GetSchema(), &record, w); !s) return Fail(s.error());
  return w.Take();
}

// A record read from its JSON form; nothing is kept when the read fails.
template <ApiRecord T>
Result<T> DecodeJSON(std::string_view json, NumberMode numbers = NumberMode::kFloat) {
  {
    T record{};
    if (DirectReadRecord(T::GetSchema(), &record, json)) return record;
  }
  auto value = Any::Parse(json, NumberMode::kExact);
  if (!value) return Fail(value.error());
  T record{};
  if (auto s = ReadRecord(T::GetSchema(), &record, *value, ReadContext{numbers}); !s) {
    return Fail(s.error());
  }
  return record;
}

// The JSON form of any value the field tables can write (a list of records,
// a map, a text ...).
template <typename T>
Result<std::string> EncodeValue(const T& value, EncodeOptions options = {}) {
  using codec::Write;
  JsonWriter w(options);
  if (auto s = Write(w, value); !s) return Fail(s.error());
  return w.Take();
}

// A value read from its JSON form; nothing is kept when the read fails.
// Records and lists of records are read straight from the parser when the
// input allows it (direct_read.h), else through the tree of Any values.
template <typename T>
Result<T> DecodeValue(std::string_view json, NumberMode numbers = NumberMode::kFloat) {
  using codec::Read;
  if constexpr (ApiRecord<T>) {
    T value{};
    if (DirectReadRecord(T::GetSchema(), &value, json)) return value;
  } else if constexpr (IsVector<T>::value && ApiRecord<typename T::value_type>) {
    T value{};
    if (DirectReadList(T::value_type::GetSchema(), &value, &codec::AppendRecord<T>, json)) {
      return value;
    }
  }
  auto parsed = Any::Parse(json, NumberMode::kExact);
  if (!parsed) return Fail(parsed.error());
  T value{};
  if (auto s = Read(*parsed, value, ReadContext{numbers}); !s) return Fail(s.error());
  return value;
}

// The binary form: the JSON form; null records give no bytes.
template <ApiRecord T>
Result<std::string> MarshalBinary(const T* record) {
  if (record == nullptr) return std::string();
  return EncodeJSON(*record);
}

// Strips NUL bytes at both ends, reads the rest into a fresh record and only
// then replaces `target` with it.
std::string_view TrimNulBytes(std::string_view data);
template <ApiRecord T>
Status UnmarshalBinary(T& target, std::string_view data) {
  auto fresh = DecodeJSON<T>(TrimNulBytes(data));
  if (!fresh) return Fail(fresh.error());
  target = std::move(*fresh);
  return Ok();
}

}  // namespace tavix::models

// A field of the record being declared: its member, JSON key and rules
// (kOmitEmpty, kRequired) and, for texts, the allowed values.
#define TAVIX_FIELD(member, key, ...) \
  ::tavix::models::Field<&Self::member>(key __VA_OPT__(, ) __VA_ARGS__)

#define TAVIX_API_METHODS_(Type)                                                          \
  ::tavix::Status Validate(const ::tavix::models::FormatRegistry& formats =               \
                               ::tavix::models::DefaultFormats()) const {                 \
    return ::tavix::models::ValidateRecord(GetSchema(), this, formats);                   \
  }                                                                                       \
  ::tavix::Status ContextValidate(                                                        \
      const ::tavix::models::ValidationContext&,                                          \
      const ::tavix::models::FormatRegistry& = ::tavix::models::DefaultFormats()) const { \
    return ::tavix::Ok();                                                                 \
  }                                                                                       \
  ::tavix::Result<std::string> MarshalBinary() const {                                    \
    return ::tavix::models::EncodeJSON(*this);                                            \
  }                                                                                       \
  ::tavix::Status UnmarshalBinary(std::string_view data) {                                \
    return ::tavix::models::UnmarshalBinary(*this, data);                                 \
  }

// The field tables are built where the record's TAVIX_API_SCHEMA stands (in
// one .cpp file of the record's folder), not in every file that includes the
// record: the table is a member template, so it is only compiled where it is
// called. `GetSchema` is declared here and defined by TAVIX_API_SCHEMA.
#define TAVIX_API_SCHEMA_DECL_(Type)                 \
  static const ::tavix::models::Schema& GetSchema(); \
  TAVIX_API_METHODS_(Type)

// Declares a record's field table, in field order, and its operations.
#define TAVIX_API_RECORD(Type, ...)                                                     \
  template <typename Self = Type>                                                       \
  static const ::tavix::models::Schema& BuildSchema() {                                 \
    static const ::tavix::models::FieldDesc kFields[] = {__VA_ARGS__};                  \
    static_assert(::tavix::models::codec::TableIsComplete<Self>(std::size(kFields), 0), \
                  "every data member of " #Type " must be listed in its field table");  \
    static const ::tavix::models::Schema kSchema{#Type, kFields};                       \
    return kSchema;                                                                     \
  }                                                                                     \
  TAVIX_API_SCHEMA_DECL_(Type)

// Declares a composed record (an all-of of the base record Base, from which
// Type derives, and the fields listed here): written as one object with the
// base's keys first, read twice from the same object, validated with the
// base's result as one member.
#define TAVIX_API_COMPOSED(Type, Base, ...)                                             \
  template <typename Self = Type>                                                       \
  static const ::tavix::models::Schema& BuildSchema() {                                 \
    static const ::tavix::models::FieldDesc kFields[] = {__VA_ARGS__};                  \
    static_assert(::tavix::models::codec::TableIsComplete<Self>(std::size(kFields), 1), \
                  "every data member of " #Type " must be listed in its field table");  \
    static const ::tavix::models::Schema kSchema{                                       \
        #Type, kFields, &Base::GetSchema(), [](const void* r) -> const void* {          \
          return static_cast<const Base*>(static_cast<const Self*>(r));                 \
        }};                                                                             \
    return kSchema;                                                                     \
  }                                                                                     \
  TAVIX_API_SCHEMA_DECL_(Type)

// Declares a record composed with the free attribute map in its member
// `attributes` (an Any::Object) and the fields listed here. Writing gives one
// object: the map's members in ascending byte order of their names, leaving
// out a member named exactly like a field, then the fields. Reading puts every
// member of the object into the map, then reads the fields from the same
// object; both read numbers as 64-bit floats.
#define TAVIX_API_WITH_ATTRIBUTES(Type, attributes, ...)               \
  template <typename Self = Type>                                      \
  static const ::tavix::models::Schema& BuildSchema() {                \
    static const ::tavix::models::FieldDesc kFields[] = {__VA_ARGS__}; \
    static const ::tavix::models::Schema kSchema{                      \
        #Type, kFields, nullptr, nullptr,                              \
        [](const void* r) -> const ::tavix::models::Any::Object* {     \
          return &static_cast<const Self*>(r)->attributes;             \
        }};                                                            \
    return kSchema;                                                    \
  }                                                                    \
  TAVIX_API_SCHEMA_DECL_(Type)

// Defines the `GetSchema` of a record declared by one of the macros above
// (at namespace scope, in one .cpp file; `inline TAVIX_API_SCHEMA(T);` in a
// header that only tests or benchmarks include).
#define TAVIX_API_SCHEMA(Type)                                                       \
  const ::tavix::models::Schema& Type::GetSchema() { return Type::BuildSchema<>(); } \
  static_assert(true)

// Declares a string enumeration type and its allowed values, in order.
#define TAVIX_API_STRING_ENUM(Type, ...)                          \
  struct Type : ::tavix::models::StringEnum<Type> {               \
    using StringEnum::StringEnum;                                 \
    static constexpr std::string_view kName = #Type;              \
    static constexpr std::string_view kAllowed[] = {__VA_ARGS__}; \
  }
