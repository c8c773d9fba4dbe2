// The attribute schema of a directory kind: which LDAP attribute of an entry
// is read for which field of a user or group, and which fields must have a
// value. Shipped as "configs/<kind>.yaml" and kept inside the attribute
// mapping.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "data/apitypes/schema.h"
#include "data/directory/json_codec.h"

namespace tavix::model {

// Object types of the schema.
inline constexpr std::string_view kObjectTypeUser = "user";
inline constexpr std::string_view kObjectTypeGroup = "group";

// How a raw value becomes the field's text.
inline constexpr std::string_view kFieldTypeString = "string";
inline constexpr std::string_view kFieldTypeInteger = "integer";
inline constexpr std::string_view kFieldTypeMd5 = "md5";
inline constexpr std::string_view kFieldTypeGuid = "guid";
inline constexpr std::string_view kFieldTypeBytes = "bytes";

struct FieldAttribute {
  std::string Title;          // the field tag the value is delivered under
  std::string AttributeName;  // the LDAP attribute read from the entry
  std::string Type;           // one of the field types above
  bool operator==(const FieldAttribute&) const = default;
  TAVIX_API_RECORD(FieldAttribute, TAVIX_FIELD(Title, "title"),
                   TAVIX_FIELD(AttributeName, "attribute_name"), TAVIX_FIELD(Type, "type"));
};

struct ObjectSchema {
  std::map<std::string, FieldAttribute> Attributes;  // by field key ("email", "id")
  bool operator==(const ObjectSchema&) const = default;
  TAVIX_API_RECORD(ObjectSchema, TAVIX_FIELD(Attributes, "attributes"));
};

struct SchemaMetadata {
  models::List<std::string> RequiredField;  // titles that must have a value
  bool operator==(const SchemaMetadata&) const = default;
  TAVIX_API_RECORD(SchemaMetadata, TAVIX_FIELD(RequiredField, "required_field"));
};

struct ImportSchemeDefinition {
  SchemaMetadata Metadata;
  std::map<std::string, ObjectSchema> AttributeSchema;  // by object type

  // The object schema of a type, or null.
  const ObjectSchema* Find(std::string_view object_type) const;
  ObjectSchema* Find(std::string_view object_type);
  bool IsRequired(std::string_view title) const;
  // The schema as YAML with the JSON keys.
  Result<std::string> Bytes() const;

  bool operator==(const ImportSchemeDefinition&) const = default;
  TAVIX_API_RECORD(ImportSchemeDefinition, TAVIX_FIELD(Metadata, "metadata"),
                   TAVIX_FIELD(AttributeSchema, "attribute_schema"));
};

// Reads a YAML document whose keys are the JSON keys above. Every scalar is
// read as text; a document that is not YAML, not of this shape, or larger
// than 1 MiB fails.
Result<ImportSchemeDefinition> LoadImportSchemeSchemaYAML(std::string_view bytes);

// One row of the mapping as the HTTP layer lists it.
struct AttributeSchema {
  std::string ObjectType;
  std::string Title;
  std::string AttributeName;
  std::string Type;
  bool Required = false;
  bool Support = false;
  bool operator==(const AttributeSchema&) const = default;
};

// A built-in field and its value type.
struct AttributeTagAndType {
  std::string Tag;
  std::string Type;
  bool operator==(const AttributeTagAndType&) const = default;
};

}  // namespace tavix::model
