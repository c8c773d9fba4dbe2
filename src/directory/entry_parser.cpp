/*
 * Turns a raw directory entry into titled field values by following a mapping schema, and tells
 * from its object classes whether it is a user, a group or a unit. Parse looks up the fields of
 * its object type, and readFieldVal takes each one through ReadAttribute and then
 * ConvertFieldValue before the record is filled. ReadFieldText takes a single field down the same
 * path without a parser. The class tests share ObjectClasses. A parser holds no state that changes
 * after construction.
 */
#include "directory/entry_parser.h"

#include <algorithm>

#include "lib/strings/ascii.h"
#include "lib/strings/base64.h"
#include "lib/strings/hex.h"
#include "lib/utils/digest.h"

namespace tavix::directory {
namespace {

bool IsObjectClassName(std::string_view name) {
  return strings::AsciiEqualFold(name, "objectclass");
}

// The digest is computed on the first call and reused. Two raw bytes give 4 + 32 = 36 characters.
std::string HexWithEmptyDigest(std::string_view raw) {
  static const std::string kEmptyDigest = utils::Md5String("");
  return strings::LowerHex(raw) + kEmptyDigest;
}

// An absent attribute and one with an empty first value both come back as empty strings, so
// callers cannot tell them apart. Values after the first are ignored.
AttributeValue ReadAttribute(const model::LDAPEntry& entry, std::string_view name) {
  AttributeValue v;
  if (const auto* a = entry.FindAttribute(name)) {
    if (!a->Values.empty()) v.text = a->Values.front();
    if (!a->ByteValues.empty()) v.raw = a->ByteValues.front();
  }
  return v;
}

// Class names are compared exactly, letter case included; only the attribute name is matched
// without regard to case.
bool HasClass(const model::LDAPEntry& entry, const std::vector<std::string>& wanted) {
  for (const auto& c : ObjectClasses(entry)) {
    if (std::find(wanted.begin(), wanted.end(), c) != wanted.end()) return true;
  }
  return false;
}

}  // namespace

// The schema and the entry are kept by pointer and reference, so both must outlive the parser; the
// target type is copied.
AttributeParser::AttributeParser(const model::ImportSchemeDefinition* schema,
                                 const model::LDAPEntry& entry, std::string_view target_type)
    : schema_(schema), entry_(entry), target_type_(target_type) {
  if (schema_ != nullptr && schema_->Metadata.RequiredField) {
    required_fields_.insert(schema_->Metadata.RequiredField->begin(),
                            schema_->Metadata.RequiredField->end());
  }
}

Result<bool> AttributeParser::Parse(model::ParsedModel& target) const {
  if (schema_ == nullptr) return false;
  const auto* object = schema_->Find(target_type_);
  if (object == nullptr) return false;
  // All values are read before the target is touched, so a missing required attribute leaves the
  // record as it was. An error from SetFieldValue can come after earlier fields were set, and then
  // the DN is not set.
  auto values = readFieldVal(object->Attributes);
  if (!values) return Fail(values.error());
  for (const auto& v : *values) {
    if (auto s = target.SetFieldValue(v); !s) return Fail(s.error());
  }
  target.SetSourceDN(entry_.DN);
  return true;
}

Result<std::vector<model::FieldValue>> AttributeParser::readFieldVal(
    const std::map<std::string, model::FieldAttribute>& attributes) const {
  std::vector<model::FieldValue> out;
  out.reserve(attributes.size());
  for (const auto& [key, field] : attributes) {
    AttributeValue value = ReadAttribute(entry_, field.AttributeName);
    // Required titles are checked only while walking the mapped fields, so a required title that
    // this object type does not map raises no error here.
    const bool required = required_fields_.count(field.Title) > 0;
    // Presence is judged by the text value even for types that are converted from the raw bytes.
    if (value.text.empty()) {
      if (required) return Failf("attribute {} not found", field.AttributeName);
      continue;
    }
    std::string text = ConvertFieldValue(field.Type, value);
    // A required value that its type cannot read (a "guid" that is not 16
    // bytes) is as good as missing: an empty identifier would match nobody.
    if (text.empty() && required) {
      return Failf("attribute {} has no value of type {}", field.AttributeName, field.Type);
    }
    // An optional field that has text but cannot be converted still goes out, with empty text: a
    // "guid" of 5 bytes gives its title and "".
    out.push_back({field.Title, std::move(text)});
  }
  return out;
}

bool AttributeParser::Lacks(std::string_view title) const {
  if (schema_ == nullptr) return false;
  const auto* object = schema_->Find(target_type_);
  if (object == nullptr) return false;
  for (const auto& [key, field] : object->Attributes) {
    // Fields are matched by title, not by map key; if two share a title, the first in key order
    // decides.
    if (field.Title != title) continue;
    return ConvertFieldValue(field.Type, ReadAttribute(entry_, field.AttributeName)).empty();
  }
  return true;
}

std::string ConvertFieldValue(std::string_view type, const AttributeValue& value) {
  if (type == model::kFieldTypeBytes) return strings::Base64Encode(value.raw);
  if (type == model::kFieldTypeGuid) return value.GUIDStr();
  if (type == model::kFieldTypeMd5) return HexWithEmptyDigest(value.raw);
  return value.text;
}

std::string ReadFieldText(const model::LDAPEntry& entry, const model::FieldAttribute& field) {
  AttributeValue value = ReadAttribute(entry, field.AttributeName);
  // Without this test an absent "md5" attribute would come out as the bare digest suffix instead
  // of as no value.
  if (value.text.empty()) return {};
  return ConvertFieldValue(field.Type, value);
}

std::vector<std::string> ObjectClasses(const model::LDAPEntry& entry) {
  std::vector<std::string> out;
  for (const auto& a : entry.Attributes) {
    if (!IsObjectClassName(a.Name)) continue;
    for (const auto& v : a.Values) {
      size_t b = v.find_first_not_of('"');
      size_t e = v.find_last_not_of('"');
      // For a quoted value such as "person", 8 characters long, b is 1 and e is 6, so substr(1, 6)
      // yields the bare word. A value that is empty or all quotes has no such position and is kept
      // as an empty string.
      out.push_back(b == std::string::npos ? std::string() : v.substr(b, e - b + 1));
    }
  }
  return out;
}

bool objectIsUser(const model::LDAPEntry& entry, const model::LdapIntegrationConfig& mapping) {
  return HasClass(entry, {mapping.UserObjectClass});
}

bool objectIsGroup(const model::LDAPEntry& entry, const model::LdapIntegrationConfig& mapping) {
  return HasClass(entry, {mapping.GroupObjectClass});
}

bool objectIsOu(const model::LDAPEntry& entry, const model::LdapIntegrationConfig& mapping) {
  // A mapping without OuClass recognises no units; otherwise one match among the listed classes is
  // enough.
  return mapping.OuClass && HasClass(entry, *mapping.OuClass);
}

}  // namespace tavix::directory
