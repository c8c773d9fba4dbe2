/*
 * Reads, writes and validates records through their Schema, a table of field descriptions that
 * works on untyped record pointers. Each of the three walks a record in parts: the base record,
 * embedded records whose keys lie flat in the same JSON object, and the record's own fields;
 * reading and writing also handle an optional map of free attributes. The work on a single value
 * goes through the field's ops, and the codec functions convert or check the basic types. The
 * pointer passed in must point to a record of the type that the schema describes.
 */
#include "data/apitypes/schema.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "lib/strings/ascii.h"

namespace tavix::models {
namespace {

Status TypeMismatch(const Any& v, std::string_view want) {
  return Failf("cannot read {} into a {} field", v.KindName(), want);
}

template <typename Int>
Status ReadInteger(const Any& v, Int& out, std::string_view type) {
  // Null leaves the field as it was, as in the other scalar readers below.
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return TypeMismatch(v, type);
  const std::string& t = v.NumberText();
  // Parsing into a local keeps the field unchanged when the number is rejected.
  Int parsed = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), parsed);
  if (r.ec == std::errc::result_out_of_range) {
    return Failf("number {} overflows a {} field", t, type);
  }
  // from_chars stops at the first character that is no digit, so 1.5 parses as 1 with ".5" left
  // over and is refused here; 1e3 is refused the same way.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return Failf("cannot read number {} into a {} field", t, type);
  }
  out = parsed;
  return Ok();
}

// An exact key wins over one that differs only in ASCII case, wherever the two stand in the
// schema, hence two passes. Embedded fields are skipped because their members are matched through
// their own schema.
const FieldDesc* FindField(const Schema& schema, std::string_view key) {
  for (const auto& f : schema.fields) {
    if (f.key == key && !(f.flags & kEmbedded)) return &f;
  }
  for (const auto& f : schema.fields) {
    if (strings::AsciiEqualFold(f.key, key) && !(f.flags & kEmbedded)) return &f;
  }
  return nullptr;
}

const EmbedOps* EmbedOf(const FieldDesc& f) {
  return (f.flags & kEmbedded) && f.ops.embed != nullptr ? f.ops.embed() : nullptr;
}

// Re-reads every number of `v` as a 64-bit float, in place.
void UseFloatNumbers(Any& v) {
  if (v.IsNumber()) {
    auto d = v.ToDouble();
    // A number that cannot be converted to a double becomes null.
    v = d ? Any(*d) : Any();
  } else if (v.IsArray()) {
    for (auto& item : v.AsArray()) UseFloatNumbers(item);
  } else if (v.IsObject()) {
    for (auto& [key, item] : v.AsObject()) UseFloatNumbers(item);
  }
}

bool HasKey(const Schema& schema, std::string_view key) {
  for (const auto& f : schema.fields) {
    if (f.key == key) return true;
  }
  return false;
}

// Writes the members without the braces, so that base and embedded records can add theirs to the
// same object. The shared `first` keeps the commas right across these nested calls.
Status WriteFields(const Schema& schema, const void* record, JsonWriter& w, bool& first) {
  if (schema.attributes_of != nullptr) {
    for (const auto& [key, item] : *schema.attributes_of(record)) {
      if (HasKey(schema, key)) continue;  // the field's own value wins
      if (!first) w.Raw(',');
      first = false;
      w.Key(key);
      w.Value(item);
    }
  }
  if (schema.base != nullptr) {
    if (auto s = WriteFields(*schema.base, schema.base_of(record), w, first); !s) return s;
  }
  for (const auto& f : schema.fields) {
    if (const EmbedOps* e = EmbedOf(f)) {
      const void* inner = e->get(record);
      // An absent embedded record adds no keys, not even null ones.
      if (inner == nullptr) continue;
      if (auto s = WriteFields(e->schema(), inner, w, first); !s) return s;
      continue;
    }
    if ((f.flags & kOmitEmpty) && f.ops.is_empty(record)) continue;
    if (!first) w.Raw(',');
    first = false;
    w.Key(f.key);
    if (auto s = f.ops.write(record, w); !s) return s;
  }
  return Ok();
}

}  // namespace

Status WriteRecord(const Schema& schema, const void* record, JsonWriter& w) {
  w.Raw('{');
  bool first = true;
  if (auto s = WriteFields(schema, record, w, first); !s) return s;
  w.Raw('}');
  return Ok();
}

// Null leaves the record untouched. Reading stops at the first failure, and parts read before it
// keep their new values.
Status ReadRecord(const Schema& schema, void* record, const Any& value, const ReadContext& ctx) {
  if (value.IsNull()) return Ok();
  if (!value.IsObject()) return Failf("cannot read {} into {}", value.KindName(), schema.name);
  ReadContext fields_ctx = ctx;
  if (schema.attributes_of != nullptr) {
    // Every member goes into the map, then the fields read the same object;
    // numbers of both are read as floats, whatever the caller asked for.
    auto* attributes = const_cast<Any::Object*>(schema.attributes_of(record));
    *attributes = value.AsObject();
    for (auto& [key, item] : *attributes) UseFloatNumbers(item);
    fields_ctx.numbers = NumberMode::kFloat;
  }
  if (schema.base != nullptr) {
    // The base part reads the same object on its own.
    void* base = const_cast<void*>(schema.base_of(record));
    // Takes the caller's ctx, not fields_ctx, so the switch to float numbers made for attributes
    // does not reach the base.
    if (auto s = ReadRecord(*schema.base, base, value, ctx); !s) return s;
  }
  for (const auto& f : schema.fields) {
    // An embedded record is there when any of its keys is.
    const EmbedOps* e = EmbedOf(f);
    if (e == nullptr) continue;
    const Schema& inner = e->schema();
    bool present = false;
    for (const auto& [key, item] : value.AsObject()) {
      // A key counts even when its value is null, so the embedded record is then created with
      // nothing read into that field.
      if (FindField(inner, key) != nullptr) present = true;
    }
    if (!present) continue;
    if (auto s = ReadRecord(inner, e->emplace(record), value, fields_ctx); !s) return s;
  }
  for (const auto& [key, item] : value.AsObject()) {
    const FieldDesc* f = FindField(schema, key);
    // Unknown keys are ignored, and a null member leaves the field's present value in place.
    if (f == nullptr || item.IsNull()) continue;
    if (auto s = f->ops.read(record, item, fields_ctx); !s) {
      return Fail(Error::Wrapf(s.error(), "{}.{}", schema.name, f->key));
    }
  }
  return Ok();
}

// Unlike reading, validation goes on after a failure and reports all of them together; a failed
// base counts as one entry in that list.
Status ValidateRecord(const Schema& schema, const void* record, const FormatRegistry& formats) {
  std::vector<Error> failures;
  if (schema.base != nullptr) {
    if (auto s = ValidateRecord(*schema.base, schema.base_of(record), formats); !s) {
      failures.push_back(s.error());
    }
  }
  for (const auto& f : schema.fields) {
    if (auto e = f.ops.validate(record, f, formats)) failures.push_back(std::move(*e));
  }
  if (failures.empty()) return Ok();
  return Fail(CompositeError(std::move(failures)));
}

// Strips NUL bytes at both ends only and keeps those in between. The result points into the
// caller's data, which must outlive it.
std::string_view TrimNulBytes(std::string_view data) {
  while (!data.empty() && data.front() == '\0') data.remove_prefix(1);
  while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  return data;
}

namespace codec {

Status Read(const Any& v, int64_t& out, const ReadContext&) { return ReadInteger(v, out, "int64"); }
Status Read(const Any& v, int32_t& out, const ReadContext&) { return ReadInteger(v, out, "int32"); }

Status Read(const Any& v, double& out, const ReadContext&) {
  if (v.IsNull()) return Ok();
  if (!v.IsNumber()) return TypeMismatch(v, "number");
  auto d = v.ToDouble();
  if (!d) return Failf("number {} does not fit a 64-bit float", v.NumberText());
  out = *d;
  return Ok();
}

Status Read(const Any& v, bool& out, const ReadContext&) {
  if (v.IsNull()) return Ok();
  if (!v.IsBool()) return TypeMismatch(v, "boolean");
  out = v.AsBool();
  return Ok();
}

Status Read(const Any& v, std::string& out, const ReadContext&) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return TypeMismatch(v, "text");
  out = v.AsString();
  return Ok();
}

Status Read(const Any& v, DateTime& out, const ReadContext&) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return TypeMismatch(v, "date-time");
  auto t = DateTime::Parse(v.AsString());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

// A null is assigned here rather than skipped. Numbers keep their exact form only in kExact mode.
Status Read(const Any& v, Any& out, const ReadContext& ctx) {
  out = ctx.numbers == NumberMode::kExact ? v : v.WithFloatNumbers();
  return Ok();
}

// Null is refused too, so a caller that accepts null has to handle it before this check.
Status ExpectArray(const Any& v) {
  if (!v.IsArray()) return TypeMismatch(v, "list");
  return Ok();
}

Status ExpectObject(const Any& v) {
  if (!v.IsObject()) return TypeMismatch(v, "map");
  return Ok();
}

// The comparison is case-sensitive, and an empty allowed list rejects every text.
std::optional<Error> CheckText(std::string_view v, std::string_view name, const FieldDesc& f) {
  for (auto a : f.allowed) {
    if (a == v) return std::nullopt;
  }
  return EnumError(name, "body", v, f.allowed);
}

std::optional<Error> CheckDateTime(const DateTime& v, std::string_view name,
                                   const FormatRegistry& formats) {
  // An unset date passes, so this check does not make a field required.
  if (v.IsUnset()) return std::nullopt;
  std::string text = v.String();
  if (formats.Validates("date-time", text)) return std::nullopt;
  return InvalidTypeError(name, "body", "date-time", text);
}

// Item 2 of "users" is named "users.2", which lets a failure point at the single item.
std::string ItemName(std::string_view name, size_t index) {
  return fmt::format("{}.{}", name, index);
}

}  // namespace codec
}  // namespace tavix::models
