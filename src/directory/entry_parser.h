// Reading directory entries by the attribute schema of the mapping in use.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "data/directory/attribute_schema.h"
#include "data/directory/entry.h"
#include "data/directory/settings.h"
#include "data/directory/users.h"
#include "lib/errors/error.h"

namespace tavix::directory {

// The first text value and the first raw value of one attribute.
struct AttributeValue {
  std::string text;
  std::string raw;
  // The Microsoft GUID text of the raw value; "" unless it is 16 bytes.
  std::string GUIDStr() const { return model::GuidText(raw); }
};

// Reads the mapped attributes of one entry for one object type ("user", or
// "group" for groups and units).
class AttributeParser {
 public:
  AttributeParser(const model::ImportSchemeDefinition* schema, const model::LDAPEntry& entry,
                  std::string_view target_type);

  // Fills the record: each mapped value by its title, then the entry's DN.
  // False without an error when the schema lacks the object type; the error
  // "attribute <name> not found" when a required title has no value.
  Result<bool> Parse(model::ParsedModel& target) const;
  Result<std::vector<model::FieldValue>> readFieldVal(
      const std::map<std::string, model::FieldAttribute>& attributes) const;
  // Whether the field of that title has no readable value in the entry
  // (also when the schema maps no such field).
  bool Lacks(std::string_view title) const;

 private:
  const model::ImportSchemeDefinition* schema_;
  const model::LDAPEntry& entry_;
  std::string target_type_;
  std::unordered_set<std::string> required_fields_;
};

// The value text of a field type: "bytes" standard base64 of the raw value,
// "guid" its GUID text, "md5" the raw bytes in lower-case hexadecimal
// followed by the 32 hexadecimal digits of the MD5 of empty input (the form
// stored identifiers depend on), anything else the text unchanged.
std::string ConvertFieldValue(std::string_view type, const AttributeValue& value);

// The text of one field in an entry, read as the parser reads it; "" when
// the entry has no readable value.
std::string ReadFieldText(const model::LDAPEntry& entry, const model::FieldAttribute& field);

// The entry's object classes: every value of each attribute named
// "objectclass" in any letter case, without surrounding double quotes.
std::vector<std::string> ObjectClasses(const model::LDAPEntry& entry);
bool objectIsUser(const model::LDAPEntry& entry, const model::LdapIntegrationConfig& mapping);
bool objectIsGroup(const model::LDAPEntry& entry, const model::LdapIntegrationConfig& mapping);
bool objectIsOu(const model::LDAPEntry& entry, const model::LdapIntegrationConfig& mapping);

}  // namespace tavix::directory
