/*
 * Loads import schema definitions from YAML and checks both the shipped files and the loader
 * itself. For each listed directory kind the shipped text is read from the source tree and parsed,
 * and its user and group attributes are held against the titles and types allowed here. Other
 * tests write a definition out with Bytes and load it again, expecting an equal value, and feed
 * the loader empty, malformed, oversized and deeply nested text.
 */
#include "data/directory/attribute_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include "support/build_paths.h"

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

std::string ReadShipped(std::string_view kind) {
  std::ifstream in(std::string(TAVIX_SOURCE_DIR) + "/static/configs/" + std::string(kind) +
                   ".yaml");
  // A file that cannot be opened leaves the stream empty, so the result is an empty string and no
  // error.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ShippedSchemaTest, EveryKindLoadsWithKnownTitlesAndTypes) {
  const std::set<std::string> user_titles = {"ldap.user.id",           "ldap.user.uid",
                                             "ldap.user.name",         "ldap.user.email",
                                             "ldap.user.first_name",   "ldap.user.last_name",
                                             "ldap.user.display_name", "ldap.user.update_time",
                                             "ldap.user.status",       "ldap.user.accountExpires",
                                             "ldap.user.suspended"};
  const std::set<std::string> group_titles = {"ldap.group.id", "ldap.group.name"};
  const std::set<std::string> types = {"string", "integer", "md5", "guid", "bytes"};
  for (std::string_view kind :
       {"ldap", "jumpcloud", "google-ldap", "ad", "okta-ldap", "entra-id"}) {
    std::string text = ReadShipped(kind);
    // Needed because empty text loads successfully as an empty definition; a missing file would
    // otherwise show up only as a missing user object.
    ASSERT_FALSE(text.empty()) << kind;
    auto def = LoadImportSchemeSchemaYAML(text);
    ASSERT_TRUE(def.has_value()) << kind << ": " << def.error().Text();
    const auto* user = def->Find(kObjectTypeUser);
    const auto* group = def->Find(kObjectTypeGroup);
    ASSERT_NE(user, nullptr) << kind;
    ASSERT_NE(group, nullptr) << kind;
    std::set<std::string> mapped;
    for (const auto& [key, f] : user->Attributes) {
      EXPECT_TRUE(user_titles.count(f.Title)) << kind << " " << f.Title;
      EXPECT_TRUE(types.count(f.Type)) << kind << " " << f.Type;
      EXPECT_FALSE(f.AttributeName.empty()) << kind << " " << key;
      // Collected so that the required fields can be checked below: a required title that no user
      // attribute maps to fails the test.
      mapped.insert(f.Title);
    }
    for (const auto& [key, f] : group->Attributes) {
      EXPECT_TRUE(group_titles.count(f.Title)) << kind << " " << f.Title;
      EXPECT_TRUE(types.count(f.Type)) << kind << " " << f.Type;
    }
    // The editing operations address the user attributes by these keys.
    EXPECT_EQ(user->Attributes.at("email").Title, "ldap.user.email") << kind;
    EXPECT_EQ(user->Attributes.at("id").Title, "ldap.user.id") << kind;
    ASSERT_TRUE(def->Metadata.RequiredField.has_value()) << kind;
    for (const auto& t : *def->Metadata.RequiredField) EXPECT_TRUE(mapped.count(t)) << kind << t;
    EXPECT_TRUE(def->IsRequired("ldap.user.id")) << kind;
    EXPECT_FALSE(def->IsRequired("ldap.user.email")) << kind;
  }
  auto ad = LoadImportSchemeSchemaYAML(ReadShipped("ad"));
  ASSERT_TRUE(ad.has_value());
  EXPECT_EQ(ad->Find("user")->Attributes.at("id").Type, "guid");
  EXPECT_EQ(ad->Find("user")->Attributes.at("status").AttributeName, "userAccountControl");
}

TEST(SchemaYamlTest, LoadAndBytesRoundTrip) {
  auto def = LoadImportSchemeSchemaYAML(R"(
metadata:
  required_field: [ldap.user.id]
attribute_schema:
  user:
    attributes:
      id: {title: ldap.user.id, attribute_name: objectGUID, type: guid}
      status: {title: ldap.user.status, attribute_name: "123", type: integer}
      odd: {title: "a: b # c", attribute_name: "'quoted'", type: yes}
)");
  ASSERT_TRUE(def.has_value()) << def.error().Text();
  // Scalars are read as texts, whatever YAML would resolve them to.
  EXPECT_EQ(def->Find("user")->Attributes.at("status").AttributeName, "123");
  // Under YAML 1.1 rules a bare yes would resolve to a boolean.
  EXPECT_EQ(def->Find("user")->Attributes.at("odd").Type, "yes");
  // An object type the document does not define gives a null pointer, so the result of Find needs
  // a check before it is used.
  EXPECT_EQ(def->Find("group"), nullptr);
  auto bytes = def->Bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  auto back = LoadImportSchemeSchemaYAML(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text() << "\n" << *bytes;
  // The odd title holds a colon and a hash and its attribute name holds quotes, so Bytes has to
  // write them in a form that reads back as the same text.
  EXPECT_EQ(*back, *def);

  ImportSchemeDefinition empty_def;
  bytes = empty_def.Bytes();
  ASSERT_TRUE(bytes.has_value());
  back = LoadImportSchemeSchemaYAML(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, empty_def);
}

TEST(SchemaYamlTest, EmptyAndBrokenDocuments) {
  auto empty = LoadImportSchemeSchemaYAML("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ImportSchemeDefinition{});
  for (std::string_view broken : {"metadata: [1", "attribute_schema: just text",
                                  "metadata:\n  required_field: {a: b}", "- a\n- b", "\t: :"}) {
    EXPECT_FALSE(LoadImportSchemeSchemaYAML(broken).has_value()) << broken;
  }
  // One byte more than 1 MiB. The text is only blanks, so it is refused for its size and not for
  // its syntax.
  EXPECT_FALSE(LoadImportSchemeSchemaYAML(std::string((1 << 20) + 1, ' ')).has_value());
  // The brackets balance, 200 deep, so the syntax is well formed, yet the load has to return an
  // error.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  EXPECT_FALSE(LoadImportSchemeSchemaYAML(deep).has_value());
}

}  // namespace
}  // namespace tavix::model
