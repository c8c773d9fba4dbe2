// The API records in code and the definitions of the carried description
// agree property by property: key, order, type, required list and allowed values.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/description/description.h"
#include "data/apitypes/catalog.h"
#include "data/apitypes/envelopes.h"

namespace tavix::api {
namespace TAVIX_TEST_UNIT {

using nlohmann::ordered_json;

// Record names that differ from their definition's name.
const std::map<std::string, std::string> kRenamed = {
    {"StandardAPIResponse", "StandardApiResponse"}, {"StandardPageAPIResponse", "StandardPageApiResponse"},
    {"GetIDPsResp", "GetIdPsResp"},                 {"IDPConfig", "IdPConfig"},
    {"IDPConfigCheck", "IdPConfigCheck"},           {"SAMLSsoURL", "SAMLSsoUrl"}};

// Record names that aren't in the map are the definition's name already.
std::string DefinitionName(const std::string& record) {
  auto it = kRenamed.find(record);
  return it == kRenamed.end() ? record : it->second;
}
// The map is keyed by record name, so the way back is a scan: "IdPConfig" gives "IDPConfig". It
// needs each definition to appear at most once among the values.
std::string RecordName(const std::string& definition) {
  for (const auto& [r, d] : kRenamed) {
    if (d == definition) return r;
  }
  return definition;
}

// The common form to which both sides are brought, so that records and definitions can be compared
// as plain lists.
struct Property {
  std::string key;
  // The type as text, for example "string:date-time" or "array<ref:IDPConfig>". Both sides must
  // spell it alike.
  std::string shape;
  bool required = false;
  std::vector<std::string> allowed;
  // Compares all members, and the allowed values in their order as well.
  bool operator==(const Property&) const = default;
};

// GoogleTest finds this by its name and uses it to print a mismatch readably instead of as raw
// bytes.
void PrintTo(const Property& p, std::ostream* os) {
  *os << p.key << ":" << p.shape << (p.required ? " required" : "");
  for (const auto& a : p.allowed) *os << " |" << a;
}

std::string DescriptionShape(const ordered_json& p, const ordered_json& defs) {
  // Handled first, since a reference has no type of its own. The definition is looked up only to
  // tell a string enumeration from a record, and its name is turned into the record's name to
  // match the code side.
  if (p.contains("$ref")) {
    std::string name = p["$ref"].get<std::string>().substr(std::string("#/definitions/").size());
    const auto& def = defs[name];
    bool is_enum = def.value("type", "") == "string" && def.contains("enum");
    return (is_enum ? "enum:" : "ref:") + RecordName(name);
  }
  std::string type = p.value("type", "");
  // An integer without a format counts as int64; only int32 is told apart.
  if (type == "integer") return p.value("format", "") == "int32" ? "integer:int32" : "integer:int64";
  if (type == "string") return p.value("format", "") == "date-time" ? "string:date-time" : "string";
  // Arrays nest by recursion: items of type integer with format int32 give "array<integer:int32>".
  if (type == "array") return "array<" + DescriptionShape(p["items"], defs) + ">";
  if (type == "object" && !p.contains("properties")) return "any";
  return type;
}

void FlattenDefinition(const ordered_json& def, const ordered_json& defs, std::vector<Property>& out) {
  // The members are appended in their listed order, so an envelope's properties come before those
  // that follow it. With "allOf" present, only its members are read.
  if (def.contains("allOf")) {
    for (const auto& member : def["allOf"]) {
      if (member.contains("$ref")) {
        std::string name = member["$ref"].get<std::string>().substr(std::string("#/definitions/").size());
        FlattenDefinition(defs[name], defs, out);
      } else {
        FlattenDefinition(member, defs, out);
      }
    }
    return;
  }
  std::vector<std::string> required = def.value("required", std::vector<std::string>{});
  // A named copy, because value() returns a temporary that items() would outlive in the loop. The
  // ordered type keeps the properties in document order, which the comparison relies on.
  const ordered_json props = def.value("properties", ordered_json::object());
  for (const auto& [key, p] : props.items()) {
    Property prop{key, DescriptionShape(p, defs)};
    prop.required = std::find(required.begin(), required.end(), key) != required.end();
    // For an array the allowed values stand on its items, not on the property.
    const auto& item = p.value("type", "") == "array" ? p["items"] : p;
    if (item.contains("enum")) prop.allowed = item["enum"].get<std::vector<std::string>>();
    out.push_back(prop);
  }
}

void FlattenRecord(const models::Schema& schema, std::vector<Property>& out) {
  // The base goes first, to match the order in which "allOf" lists its members.
  if (schema.base != nullptr) FlattenRecord(*schema.base, out);
  for (const auto& f : schema.fields) {
    Property prop{std::string(f.key), f.ops.shape(), (f.flags & models::kRequired) != 0};
    for (auto a : f.allowed) prop.allowed.emplace_back(a);
    out.push_back(prop);
  }
}

struct RecordCase {
  const models::Schema& schema;
};

// The parameter is one record's schema, so each record passes or fails as a test of its own.
class DescriptionRecordsTest : public ::testing::TestWithParam<const models::Schema*> {};

TEST_P(DescriptionRecordsTest, PropertiesMatch) {
  auto d = LoadDescription();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  const auto& defs = (*d->working)["definitions"];
  const models::Schema& schema = *GetParam();
  std::string name = DefinitionName(std::string(schema.name));
  // Guards the lookups below, which need the definition to exist.
  ASSERT_TRUE(defs.contains(name)) << "no definition " << name;
  std::vector<Property> want, got;
  FlattenDefinition(defs[name], defs, want);
  FlattenRecord(schema, got);
  EXPECT_EQ(got, want) << name;
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, so
// schema names have to be as well.
std::string CaseName(const ::testing::TestParamInfo<const models::Schema*>& info) {
  return std::string(info.param->name);
}

std::vector<const models::Schema*> AllRecords() {
  std::vector<const models::Schema*> out;
  for (auto types : {models::ApiTypes(), models::InlineApiTypes()}) {
    for (const auto& t : types) {
      // Catalog entries without a schema have no properties to compare.
      if (t.schema != nullptr) out.push_back(t.schema);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Records, DescriptionRecordsTest, ::testing::ValuesIn(AllRecords()),
                         CaseName);

// The comparison itself notices a renamed property.
TEST(DescriptionRecordsCheckTest, RenamedPropertyIsCaught) {
  auto d = LoadDescription();
  ASSERT_TRUE(d.has_value());
  // A copy, so the change below doesn't touch the loaded description.
  auto defs = (*d->working)["definitions"];
  auto& props = defs["StandardApiResponse"]["properties"];
  ordered_json renamed = ordered_json::object();
  // The object is built anew in the same order, so the key "code_s" in place of "codeS" is the
  // only difference left to notice.
  for (const auto& [k, v] : props.items()) renamed[k == "codeS" ? "code_s" : k] = v;
  props = renamed;
  std::vector<Property> want, got;
  FlattenDefinition(defs["StandardApiResponse"], defs, want);
  FlattenRecord(models::StandardAPIResponse::GetSchema(), got);
  EXPECT_NE(got, want);
}

}  // namespace
}  // namespace tavix::api
