// The directory settings over the real local settings on PostgreSQL.
#include "directory/directory_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/local_configs_provider.h"
#include "data/db/database_service.h"
#include "data/db/db_test_env.h"
#include "directory/codes.h"
#include "directory/kind_defaults.h"
#include "frame/cfgs/config_keys.h"
#include "lib/errors/errs.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using tavix::testing::CaptureLogger;
using V = std::vector<std::string>;

// The static directory of the source tree, so tests that use it check the schema files as shipped.
// Tests that need other files pass a temporary directory.
const std::string kShippedStatic = std::string(TAVIX_SOURCE_DIR) + "/static";

// Creates the parent directories first, since opening the stream would not. Binary mode writes the
// text byte for byte.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds a small schema file. The value of required lands inside a YAML list, so several names
// need commas; user_attrs must carry its own six-space indent and end with a newline, or the group
// section after it no longer parses.
std::string SchemaYaml(const std::string& required, const std::string& user_attrs) {
  return "metadata:\n  required_field: [" + required +
         "]\nattribute_schema:\n  user:\n    attributes:\n" + user_attrs +
         "  group:\n    attributes:\n      id: {title: ldap.group.id, attribute_name: "
         "entryUUID, type: string}\n";
}

// Checks how the kind is chosen from LdapImpl and Type and which defaults follow from it. Each
// failure message carries the kind, to tell the rows apart.
TEST(KindDefaultsTest, OneTablePerKind) {
  auto logger = std::make_shared<CaptureLogger>("Default");
  // impl and type are the inputs, kind is the expected choice, and the remaining fields are the
  // defaults expected for it.
  struct Case {
    std::string impl, type, kind, user_class, group_class, group_filter, user_filter, member;
    V ou_class;
    model::UserDisableValue disable;
  };
  const model::UserDisableValue none{};
  // LdapImpl wins whenever it is set: "jumpcloud" with Type "AD" stays jumpcloud, and "ad" with
  // Type "LDAP" stays ad. Only an empty LdapImpl falls back to Type, where the comparison is
  // case-sensitive: "LDAP" gives ldap, but "ldap" gives ad.
  const Case cases[] = {
      {"ldap",
       "",
       "ldap",
       "inetOrgPerson",
       "groupOfNames",
       "objectClass=groupOfNames",
       "objectClass=inetOrgPerson",
       "member",
       {"organizationalUnit"},
       none},
      {"jumpcloud",
       "AD",
       "jumpcloud",
       "inetOrgPerson",
       "groupOfNames",
       "objectClass=groupOfNames",
       "objectClass=inetOrgPerson",
       "member",
       {"organizationalUnit"},
       none},
      {"google-ldap",
       "",
       "google-ldap",
       "inetOrgPerson",
       "groupOfNames",
       "objectClass=groupOfNames",
       "objectClass=inetOrgPerson",
       "member",
       {"organizationalUnit"},
       none},
      {"okta-ldap",
       "",
       "okta-ldap",
       "inetOrgPerson",
       "groupofUniqueNames",
       "objectClass=groupofUniqueNames",
       "objectClass=inetOrgPerson",
       "uniqueMember",
       {"organizationalUnit"},
       none},
      {"ad",
       "LDAP",
       "ad",
       "organizationalPerson",
       "group",
       "(&(objectClass=group)(!(groupType=-2147483643)))",
       "objectClass=organizationalPerson",
       "member",
       {"organizationalUnit", "container"},
       {"2", model::AttrValueOperation::kBitwiseAnd}},
      {"",
       "LDAP",
       "ldap",
       "inetOrgPerson",
       "groupOfNames",
       "objectClass=groupOfNames",
       "objectClass=inetOrgPerson",
       "member",
       {"organizationalUnit"},
       none},
      {"",
       "ldap",
       "ad",
       "organizationalPerson",
       "group",
       "(&(objectClass=group)(!(groupType=-2147483643)))",
       "objectClass=organizationalPerson",
       "member",
       {"organizationalUnit", "container"},
       {"2", model::AttrValueOperation::kBitwiseAnd}},
      // The base record only.
      {"entra-id", "", "entra-id", "", "", "", "", "member", {}, none},
      {"other", "", "other", "", "", "", "", "member", {}, none},
  };
  for (const auto& c : cases) {
    model::LdapBaseConfig base;
    base.LdapImpl = c.impl;
    base.Type = c.type;
    base.RootDn = "dc=ex";
    // The first extra base repeats the root DN on purpose, for the check on duplicates below.
    base.ExternalBaseDNs = V{"dc=ex", "ou=x,dc=ex"};
    auto m = DefaultAttrMapping(base, kShippedStatic, *logger);
    EXPECT_EQ(m.LdapImpl, c.kind) << c.impl << "/" << c.type;
    EXPECT_EQ(m.UserObjectClass, c.user_class) << c.kind;
    EXPECT_EQ(m.GroupObjectClass, c.group_class) << c.kind;
    EXPECT_EQ(m.GroupObjectFilter, c.group_filter) << c.kind;
    EXPECT_EQ(m.UserObjectFilter, c.user_filter) << c.kind;
    EXPECT_EQ(m.MemberAttr, c.member) << c.kind;
    // An absent list is compared as an empty one, so the rows with only the base record need no
    // special case.
    EXPECT_EQ(m.OuClass.value_or(V{}), c.ou_class) << c.kind;
    EXPECT_EQ(m.UserDisable, c.disable) << c.kind;
    EXPECT_EQ(m.UserGroupAssociation, model::UserGroupAssociationType::kMember) << c.kind;
    EXPECT_EQ(m.GroupSearchBaseDn, "dc=ex") << c.kind;
    EXPECT_EQ(m.UserSearchBaseDn, "dc=ex") << c.kind;
    // The root DN repeated among the extra bases counts once.
    EXPECT_EQ(m.UserSearchBaseDNS, (V{"dc=ex", "ou=x,dc=ex"})) << c.kind;
    // A kind without a table of its own can still have a schema: entra-id gets one here, while
    // other gets none.
    EXPECT_EQ(m.AttributeSchema.has_value(), c.kind != "other") << c.kind;
  }
  EXPECT_TRUE(logger->Has("getDefaultAttrMapping, exist true, defaultAttr {")) << logger->All();
  EXPECT_TRUE(logger->Has("getDefaultAttrMapping, exist false")) << logger->All();
}

// Lays out one file per way a schema can fail to load. No case may abort the mapping as a whole;
// the schema is just left out.
TEST(KindDefaultsTest, SchemaFileOnlyFromTheKindTable) {
  tavix::testing::TempDir dir("dirsvc-static");
  const std::string valid = SchemaYaml(
      "ldap.user.id", "      id: {title: ldap.user.id, attribute_name: uid, type: string}\n");
  WriteFile(dir / "configs/ldap.yaml", valid);
  WriteFile(dir / "ldap.yaml", valid);  // what "../ldap" would reach
  WriteFile(dir / "configs/okta-ldap.yaml", "");
  // The list is never closed, so the text is not valid YAML.
  WriteFile(dir / "configs/jumpcloud.yaml", "metadata: [broken");
  // Ten bytes over one mebibyte, 1048586 in all. The content is a single YAML comment, as harmless
  // as the empty file above, so only the size can be why no schema is loaded.
  WriteFile(dir / "configs/google-ldap.yaml", std::string((1 << 20) + 10, '#'));
  // A directory under the expected name: the path exists but cannot be read as a file.
  std::filesystem::create_directories(dir / "configs/ad.yaml");  // not a file
  auto logger = std::make_shared<CaptureLogger>("Default");
  struct Case {
    std::string kind;
    bool has_schema;
  };
  // The last two kinds contain path parts. A valid schema does lie one directory up, so the
  // missing result shows that the kind is looked up in a table and not joined into a path.
  for (const auto& c : std::vector<Case>{{"ldap", true},
                                         {"okta-ldap", true},  // empty file: empty schema
                                         {"jumpcloud", false},
                                         {"google-ldap", false},
                                         {"ad", false},
                                         {"entra-id", false},  // missing
                                         {"../ldap", false},
                                         {"configs/../ldap", false}}) {
    model::LdapBaseConfig base;
    base.LdapImpl = c.kind;
    auto m = DefaultAttrMapping(base, dir.path().string(), *logger);
    EXPECT_EQ(m.AttributeSchema.has_value(), c.has_schema) << c.kind;
  }
  model::LdapBaseConfig base;
  base.LdapImpl = "okta-ldap";
  // has_value alone cannot tell an empty schema from a filled one, so the empty file's result is
  // compared with a default record.
  EXPECT_EQ(DefaultAttrMapping(base, dir.path().string(), *logger).AttributeSchema,
            model::ImportSchemeDefinition{});
  // Kind names are matched in their exact case. The next line shows that a known kind has a file
  // name whether or not the file exists.
  EXPECT_FALSE(SchemaFileOf("LDAP").has_value());
  EXPECT_EQ(SchemaFileOf("entra-id"), "configs/entra-id.yaml");
}

// Gives each test its own database and the real local settings on it. Tests talk to the service,
// look at the stored text through Stored, and reach the table itself through peek_ to make it
// fail.
class DirectoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = tavix::testing::CreateTestDatabase("dirsvc");
    props_ = db::testing::TestProps(name_);
    props_->Set("path.static", kShippedStatic);
    props_->Set("db.encrypted", "false");
    logger_ = std::make_shared<CaptureLogger>("Default");
    auto s = db::NewDatabaseService(logger_, props_, vault_);
    ASSERT_TRUE(s) << s.error().Text();
    db_ = std::move(*s);
    auto c = app::ProvideLocalConfigs(logger_, db::ProvideOrmDB(*db_), *props_, *vault_);
    ASSERT_TRUE(c) << c.error().Text();
    cfg_ = *c;
    // Opened by database name, apart from the settings object, so tests can alter the table
    // without going through the code under test.
    peek_ = std::make_unique<db::testing::Peek>(name_);
  }

  // Each call returns a new service with empty caches over the same store. Tests use this to read
  // stored records again without clearing caches by hand.
  std::unique_ptr<DirectoryService> Service(const std::string& static_path = kShippedStatic) {
    return NewDirectoryService(
        {.configs = cfg_, .logger = logger_, .ldap_dialer = NewDialer(logger_)},
        DirectoryServiceOptions{static_path});
  }
  template <typename T>
  void Store(cfgs::JsonConfigKey key, const T& record) {
    auto json = models::EncodeJSON(record);
    ASSERT_TRUE(json.has_value());
    ASSERT_TRUE(cfg_->SetJsonText(key, *json));
  }
  // Returns the exact stored text. "<absent>" stands for a missing key; a failed read gives the
  // same string but also marks the test as failed.
  std::string Stored(cfgs::JsonConfigKey key) {
    auto text = cfg_->GetJsonText(key);
    EXPECT_TRUE(text.has_value());
    return text && *text ? **text : "<absent>";
  }
  // Renaming the table makes every read and write of settings fail while the connection stays up
  // and the rows stay intact. MendStore must run before the store is used again.
  void BreakStore() { peek_->Run("ALTER TABLE leveldb RENAME TO leveldb_away"); }
  void MendStore() { peek_->Run("ALTER TABLE leveldb_away RENAME TO leveldb"); }

  // Destruction runs from the bottom up, so peek_ and the settings go before the database service
  // beneath them.
  std::string name_;
  std::shared_ptr<props::AppPropsImpl> props_;
  std::shared_ptr<CaptureLogger> logger_;
  std::shared_ptr<db::testing::FixedVault> vault_ = std::make_shared<db::testing::FixedVault>();
  std::unique_ptr<db::DatabaseService> db_;
  std::shared_ptr<cfgs::LocalConfigs> cfg_;
  std::unique_ptr<db::testing::Peek> peek_;
  Context ctx_ = Context::Background();
};

// All three getters must answer with the same code when there is no base record, and none may
// write defaults as a side effect.
TEST_F(DirectoryServiceTest, NothingStoredIsNotRegistered) {
  auto svc = Service();
  auto base = svc->GetLdapBaseConfig(ctx_);
  ASSERT_FALSE(base.has_value());
  EXPECT_TRUE(errs::IsCode(base.error(), kCodeNotRegistered));
  EXPECT_EQ(base.error().Text(), "CODE_DIRECTORY_NOT_REGISTERED: not registered");
  auto mapping = svc->GetLdapIntegrationConfig(ctx_);
  ASSERT_FALSE(mapping.has_value());
  EXPECT_TRUE(errs::IsCode(mapping.error(), kCodeNotRegistered));
  auto deploy = svc->GetDeployConfig(ctx_);
  ASSERT_FALSE(deploy.has_value());
  EXPECT_TRUE(errs::IsCode(deploy.error(), kCodeNotRegistered));
  // Nothing was stored on the way.
  EXPECT_EQ(Stored(cfgs::kLdapConfigAttrMapping), "<absent>");
  // A record that does not decode counts as absent.
  ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapConfigBase, "{not json"));
  base = svc->GetLdapBaseConfig(ctx_);
  ASSERT_FALSE(base.has_value());
  EXPECT_TRUE(errs::IsCode(base.error(), kCodeNotRegistered));
}

// The record names only a kind, as before any connection is set up. The test then changes the
// store behind the service's back to tell cached values from fresh ones.
TEST_F(DirectoryServiceTest, InitialKindRecordReadsWithDefaultsAndCachesTheMapping) {
  model::LdapBaseConfig initial;
  initial.LdapImpl = "ad";
  initial.Type = "AD";
  initial.Platform = 2;
  Store(cfgs::kLdapConfigBase, initial);
  // The import time has its own key outside the base record and is merged in when the record is
  // read.
  ASSERT_TRUE(cfg_->SetInt64(cfgs::kLdapLastImportedAt, 1700000000));
  auto svc = Service();

  auto base = svc->GetLdapBaseConfig(ctx_);
  ASSERT_TRUE(base.has_value()) << base.error().Text();
  // Not stored anywhere: the activation flag is missing, and that reads as deactivated.
  EXPECT_EQ(base->Status, "DEACTIVATED");
  EXPECT_EQ(base->LastImportedAt, 1700000000);
  EXPECT_EQ(base->Host, "");

  auto mapping = svc->GetLdapIntegrationConfig(ctx_);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Text();
  // A logger of its own for the reference call, so the service's log holds only what the service
  // wrote.
  auto logger = std::make_shared<CaptureLogger>("x");
  auto defaults = DefaultAttrMapping(initial, kShippedStatic, *logger);
  EXPECT_EQ(*mapping, defaults);
  EXPECT_EQ(mapping->UserSearchBaseDn, "");
  // The record has no root DN, so the list holds one empty string and is not empty itself. Code
  // that walks the list must expect that.
  EXPECT_EQ(mapping->UserSearchBaseDNS, (V{""}));
  // The first read stored the defaults.
  EXPECT_EQ(Stored(cfgs::kLdapConfigAttrMapping), *models::EncodeJSON(defaults));

  // The second read answers the cached record without reading the key again.
  ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapConfigAttrMapping, R"({"member_attr":"changed"})"));
  auto again = svc->GetLdapIntegrationConfig(ctx_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, defaults);
  // The cached connection settings still get fresh state on every read.
  ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsActivated, true));
  ASSERT_TRUE(cfg_->SetInt64(cfgs::kLdapLastImportedAt, 5));
  // The base record is replaced by an empty one while both state keys change. Status and
  // LastImportedAt below must be the new values, but LdapImpl must still be "ad" from the cache.
  ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapConfigBase, "{}"));
  base = svc->GetLdapBaseConfig(ctx_);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->Status, "ACTIVATED");
  EXPECT_EQ(base->LastImportedAt, 5);
  EXPECT_EQ(base->LdapImpl, "ad");
}

// Merges a stored mapping with the schema file of its kind. Stored choices win, and only
// attributes missing from a section that is already stored are added.
TEST_F(DirectoryServiceTest, StoredMappingIsCompletedOnce) {
  tavix::testing::TempDir dir("dirsvc-complete");
  // The file knows id, email and name but requires only id. The group section comes with
  // SchemaYaml.
  WriteFile(dir / "configs/ldap.yaml",
            SchemaYaml("ldap.user.id",
                       "      id: {title: ldap.user.id, attribute_name: entryUUID, type: string}\n"
                       "      email: {title: ldap.user.email, attribute_name: mail, type: string}\n"
                       "      name: {title: ldap.user.name, attribute_name: uid, type: string}\n"));
  model::LdapBaseConfig base;
  base.LdapImpl = "ldap";
  base.RootDn = "dc=ex";
  Store(cfgs::kLdapConfigBase, base);

  model::LdapIntegrationConfig stored;
  stored.LdapImpl = "ldap";
  stored.MemberAttr = "uniqueMember";
  stored.UserObjectClass = "person";
  model::ImportSchemeDefinition schema;
  // One name for each case: email is in the file but not required there, id is required there, and
  // custom is unknown to the file.
  schema.Metadata.RequiredField = V{"ldap.user.email", "ldap.user.id", "ldap.user.custom"};
  // Mapped differently from the file, which uses mail, so an overwrite would show.
  schema.AttributeSchema["user"].Attributes["email"] = {"ldap.user.email", "userPrincipalName",
                                                        "string"};
  schema.AttributeSchema["user"].Attributes["id"] = {"ldap.user.id", "objectGUID", "guid"};
  stored.AttributeSchema = schema;
  Store(cfgs::kLdapConfigAttrMapping, stored);

  auto mapping = Service(dir.path().string())->GetLdapIntegrationConfig(ctx_);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Text();
  const auto& s = *mapping->AttributeSchema;
  // email is dropped because the file no longer requires it, and id stays. custom stays too, since
  // the file says nothing about it. The stored order is kept.
  EXPECT_EQ(s.Metadata.RequiredField, (V{"ldap.user.id", "ldap.user.custom"}));
  const auto& attrs = s.Find("user")->Attributes;
  // Existing attributes keep their mapping; the missing one is added.
  EXPECT_EQ(attrs.at("email").AttributeName, "userPrincipalName");
  EXPECT_EQ(attrs.at("id").Type, "guid");
  EXPECT_EQ(attrs.at("name").AttributeName, "uid");
  // The stored schema has no group section, and the one in the file is not added.
  EXPECT_EQ(s.Find("group"), nullptr);
  EXPECT_EQ(mapping->MemberAttr, "uniqueMember");
  EXPECT_EQ(mapping->UserObjectClass, "person");
  // The completed mapping is written back, so the store holds exactly what was answered.
  EXPECT_EQ(Stored(cfgs::kLdapConfigAttrMapping), *models::EncodeJSON(*mapping));

  // A stored mapping without schema is used as stored and not written again.
  model::LdapIntegrationConfig plain;
  plain.MemberAttr = "memberOf";
  // Written as raw text because an encoded record would hold more fields. The check below can then
  // prove that the text was not rewritten.
  ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapConfigAttrMapping, R"({"member_attr":"memberOf"})"));
  auto read = Service(dir.path().string())->GetLdapIntegrationConfig(ctx_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, plain);
  EXPECT_EQ(Stored(cfgs::kLdapConfigAttrMapping), R"({"member_attr":"memberOf"})");

  // A stored mapping that does not decode is replaced by the defaults.
  ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapConfigAttrMapping, "[1,2"));
  read = Service(dir.path().string())->GetLdapIntegrationConfig(ctx_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->UserObjectClass, "inetOrgPerson");
  EXPECT_EQ(Stored(cfgs::kLdapConfigAttrMapping), *models::EncodeJSON(*read));
}

// Checks both the exact text and the decoded record, since the stored form decides which empty
// fields are written and which are left out.
TEST_F(DirectoryServiceTest, ConnectionSettingsRoundTrip) {
  model::LdapBaseConfig c;
  c.Host = "ldap.ex.com";
  c.Port = 636;
  c.BindDn = "cn=admin,dc=ex";
  c.BindPassword = "secret";
  c.RootDn = "dc=ex";
  c.ExternalBaseDNs = V{"dc=other"};
  c.Version = "2.4.18+418";
  c.Platform = 2;
  c.Type = "LDAP";
  c.LdapImpl = "ldap";
  c.SSL = true;
  c.AgentId = "a";
  c.AgentConfigID = "b";
  c.CreatedAt = 1700000000;
  // An empty list, not an absent one. It must be stored as [] and come back as an empty list.
  c.GoogleDomains = V{};
  Store(cfgs::kLdapConfigBase, c);
  const std::string raw = Stored(cfgs::kLdapConfigBase);
  // The two file names are left out while empty, but other empty fields such as identifier are
  // written as "". The text check in the second half shows both names once they are set.
  EXPECT_EQ(raw.find("key_name"), std::string::npos);
  EXPECT_EQ(raw.find("crt_name"), std::string::npos);
  for (std::string_view key : {"\"identifier\":\"\"", "\"entra_client_secret\":\"\"",
                               "\"google_domains\":[]", "\"extern_base_dns\":[\"dc=other\"]"}) {
    EXPECT_NE(raw.find(key), std::string::npos) << key;
  }
  auto back = Service()->GetLdapBaseConfig(ctx_);
  ASSERT_TRUE(back.has_value());
  // Status was empty when stored and is filled in on reading, so the expected record has to be
  // adjusted before the comparison.
  c.Status = "DEACTIVATED";
  EXPECT_EQ(*back, c);

  c.KeyName = "client.key";
  c.CrtName = "client.crt";
  Store(cfgs::kLdapConfigBase, c);
  EXPECT_NE(
      Stored(cfgs::kLdapConfigBase).find(R"("key_name":"client.key","crt_name":"client.crt")"),
      std::string::npos);
  back = Service()->GetLdapBaseConfig(ctx_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

// Checks how the deploy settings are derived from the base record and the mapping, once for groups
// that list their members and once for users that list their groups.
TEST_F(DirectoryServiceTest, DeployConfigByAssociation) {
  model::LdapBaseConfig base;
  base.LdapImpl = "ldap";
  base.RootDn = "dc=ex";
  base.ExternalBaseDNs = V{"dc=more"};
  Store(cfgs::kLdapConfigBase, base);
  struct Case {
    std::string member, group_base, user_base;
    V user_field, group_field;
    std::string type, group_dn, user_dn;
  };
  // Search DNs are given relative to the root DN "dc=ex": "ou=groups,dc=ex" becomes "ou=groups".
  // The root itself becomes empty, and so does "dc=elsewhere", which does not lie below it. The
  // member attribute is requested for groups in both rows, but for users only with memberOf.
  const Case cases[] = {
      {"member",
       "ou=groups,dc=ex",
       "ou=people,dc=ex",
       {"objectClass"},
       {"objectClass", "member"},
       "member",
       "ou=groups",
       "ou=people"},
      {"memberOf",
       "dc=ex",
       "dc=elsewhere",
       {"objectClass", "memberOf"},
       {"objectClass", "memberOf"},
       "memberOf",
       "",
       ""},
  };
  for (const auto& c : cases) {
    auto logger = std::make_shared<CaptureLogger>("x");
    // Starts from the defaults and changes only what the row is about, so fields such as OuClass
    // keep the values checked below.
    auto mapping = DefaultAttrMapping(base, kShippedStatic, *logger);
    mapping.MemberAttr = c.member;
    mapping.UserGroupAssociation = model::AssociationOfMemberAttr(c.member);
    mapping.GroupSearchBaseDn = c.group_base;
    mapping.UserSearchBaseDn = c.user_base;
    mapping.AttributeSchema.reset();  // used as stored, nothing appended
    Store(cfgs::kLdapConfigAttrMapping, mapping);
    // A new service for each row, as the mapping cached for the first row would otherwise answer
    // the second.
    auto d = Service()->GetDeployConfig(ctx_);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    const auto& im = d->ImportConfig;
    EXPECT_EQ(im.UserField, c.user_field) << c.member;
    EXPECT_EQ(im.GroupField, c.group_field) << c.member;
    EXPECT_EQ(d->ImportRuleConfig.UserGroupType, c.type);
    EXPECT_EQ(d->ImportRuleConfig.MemberField, c.member);
    EXPECT_EQ(im.GroupSearchDn, c.group_dn) << c.member;
    EXPECT_EQ(im.UserSearchDn, c.user_dn) << c.member;
    EXPECT_EQ(im.BaseDn, "dc=ex");
    EXPECT_EQ(im.ExternalBaseDNs, (V{"dc=more"}));
    EXPECT_EQ(im.OuClass, (V{"organizationalUnit"}));
  }
  EXPECT_TRUE(logger_->Has("GetDeployConfig: dc=ex, dc=ex")) << logger_->All();
}

// Flags that were never stored read as false and not as errors. CheckActivated turns that false
// into a coded error.
TEST_F(DirectoryServiceTest, StateFlags) {
  auto svc = Service();
  EXPECT_TRUE(svc->IsInstalled());
  EXPECT_EQ(*svc->IsConfigured(), false);
  EXPECT_EQ(*svc->IsRegistered(), false);
  auto s = svc->CheckActivated();
  ASSERT_FALSE(s.has_value());
  // Finds the coded error inside the result, so that code and reason can be checked apart from the
  // full text.
  auto coded = errs::FindCoded(s.error());
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ(coded->GetErrorCode(), "CODE_DIRECTORY_U_LDAP_DEACTIVATED");
  EXPECT_EQ(coded->GetReason(), "directory not activated");
  // A stored false must be refused just like a missing flag.
  ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsActivated, false));
  EXPECT_FALSE(svc->CheckActivated().has_value());
  ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsActivated, true));
  EXPECT_TRUE(svc->CheckActivated().has_value());
  ASSERT_TRUE(cfg_->SetBool(cfgs::kLdapIsRegistered, true));
  EXPECT_EQ(*svc->IsRegistered(), true);
}

// A store that cannot be read must not look like an empty one. Otherwise the service would take
// the settings as unregistered, or write defaults over an administrator's mapping.
TEST_F(DirectoryServiceTest, FailingStoreIsNeitherAbsentNorOverwritten) {
  model::LdapBaseConfig base;
  base.LdapImpl = "ldap";
  base.RootDn = "dc=ex";
  Store(cfgs::kLdapConfigBase, base);
  // A member attribute that no default uses, so it can be recognised if it survives.
  ASSERT_TRUE(cfg_->SetJsonText(cfgs::kLdapConfigAttrMapping,
                                R"({"member_attr":"admin's choice","attribute_schema":{}})"));
  // Created before the store breaks and used again after the repair, so anything wrongly cached
  // during the failure would show up.
  auto svc = Service();

  BreakStore();
  auto read = svc->GetLdapBaseConfig(ctx_);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(errs::IsCode(read.error(), kCodeDB)) << read.error().Text();
  EXPECT_FALSE(errs::IsCode(read.error(), kCodeNotRegistered));
  // The base record is passed in directly, so the error can only come from reading the mapping.
  auto mapping = svc->GetAttrMappingConfig(base);
  ASSERT_FALSE(mapping.has_value());
  EXPECT_TRUE(errs::IsCode(mapping.error(), kCodeDB));
  auto check = svc->CheckActivated();
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(errs::IsCode(check.error(), kCodeDB));
  EXPECT_FALSE(svc->IsConfigured().has_value());
  MendStore();

  // Nothing was written or cached while the store was away.
  EXPECT_EQ(Stored(cfgs::kLdapConfigAttrMapping),
            R"({"member_attr":"admin's choice","attribute_schema":{}})");
  mapping = svc->GetAttrMappingConfig(base);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Text();
  EXPECT_EQ(mapping->MemberAttr, "admin's choice");
}

TEST_F(DirectoryServiceTest, FailedWriteOfTheMappingIsLoggedAndTheMappingStillAnswered) {
  model::LdapBaseConfig base;
  base.LdapImpl = "ad";
  // Reads work, writes fail.
  peek_->Run(
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'read only'; END $$ "
      "LANGUAGE plpgsql");
  peek_->Run(
      "CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON leveldb FOR EACH ROW "
      "EXECUTE FUNCTION refuse()");
  // No mapping is stored, so the service builds the defaults and tries to save them. The failed
  // save must cost only a warning, and the caller still gets the mapping.
  auto mapping = Service()->GetAttrMappingConfig(base);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Text();
  EXPECT_EQ(mapping->UserObjectClass, "organizationalPerson");
  EXPECT_TRUE(logger_->Has("warning")) << logger_->All();
  EXPECT_TRUE(logger_->Has("store attribute mapping failed")) << logger_->All();
  EXPECT_EQ(Stored(cfgs::kLdapConfigAttrMapping), "<absent>");
}

// Shows that setting a cached record touches only memory and that clearing it brings back the
// stored one. The last part checks the cache under concurrent use.
TEST_F(DirectoryServiceTest, CachedRecordsAreReplacedWhole) {
  model::LdapBaseConfig base;
  base.LdapImpl = "ldap";
  base.Host = "stored";
  Store(cfgs::kLdapConfigBase, base);
  auto svc = Service();
  base.Host = "set";
  // Only the cache gets "set"; the store keeps "stored", which is how the next reads tell where
  // the answer came from.
  svc->SetCachedConfigBase(base);
  EXPECT_EQ(svc->GetLdapBaseConfig(ctx_)->Host, "set");
  svc->ClearCachedConfigBase();
  EXPECT_EQ(svc->GetLdapBaseConfig(ctx_)->Host, "stored");

  model::LdapIntegrationConfig m;
  m.MemberAttr = "set";
  svc->SetCachedAttrMapping(m);
  EXPECT_EQ(svc->GetAttrMappingConfig(base)->MemberAttr, "set");
  // SetCachedAttrMapping wrote nothing, so after clearing the cache there is no stored mapping and
  // the next call has to build the defaults.
  EXPECT_EQ(Stored(cfgs::kLdapConfigAttrMapping), "<absent>");
  svc->ClearCachedAttrMapping();
  EXPECT_EQ(svc->GetAttrMappingConfig(base)->MemberAttr, "member");

  // Readers and writers side by side: every reader sees one whole record.
  std::vector<std::jthread> threads;
  // Atomic because three readers may write it at the same time.
  std::atomic<bool> torn{false};
  // Thread 0 writes and the other three read, 200 rounds each.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          model::LdapBaseConfig b;
          // Both fields get the same text, "v7" in round 7 for example. A reader that finds them
          // different has seen parts of two records.
          b.Host = b.RootDn = "v" + std::to_string(i);
          svc->SetCachedConfigBase(b);
        } else {
          auto got = svc->GetLdapBaseConfig(ctx_);
          // Before the first write a reader may still get the record cached above, with Host
          // "stored" and an empty RootDn. That mismatch is expected and must not count as torn.
          if (got && got->Host != got->RootDn && got->Host != "stored") torn = true;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so all rounds are over before the flag is checked and
  // before svc and the other captured locals go away.
  threads.clear();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace tavix::directory
