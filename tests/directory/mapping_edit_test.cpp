// Editing the attribute mapping and the import scope, with the change events
// on the substitute user platform.
#include <gtest/gtest.h>

#include "directory/codes.h"
#include "directory/directory_world.h"
#include "lib/errors/errs.h"

namespace tavix::directory {
namespace TAVIX_TEST_UNIT {

using testing::V;
using testing::World;

// Edits the directory's attribute mapping and import scope through the service, then reads back
// what is in use and what was posted. A Fixture first sets up the "ldap" kind and keeps its
// starting mapping as the baseline; tests change copies of it, hand them to the service and
// compare through InUse. Form fills an edit form from a mapping, so a test overrides just the
// fields it is about, and fields left out keep their defaults. Changes reduces the logs to pairs
// in posting order, so a test can check the order of events too.
model::UpdateLdapIntegrationConfig Form(const model::LdapIntegrationConfig& m) {
  model::UpdateLdapIntegrationConfig f;
  f.GroupObjectClass = m.GroupObjectClass;
  f.GroupObjectFilter = m.GroupObjectFilter;
  f.GroupSearchBase = m.GroupSearchBaseDn;
  f.LdapImpl = m.LdapImpl;
  f.MemberAttribute = m.MemberAttr;
  f.UniqueIdentifierAttribute = m.UniqueIdentifierAttribute;
  f.UserObjectClass = m.UserObjectClass;
  f.UserObjectFilter = m.UserObjectFilter;
  f.UserSearchBase = m.UserSearchBaseDn;
  return f;
}

// Returns a reference into the given mapping, so the mapping must outlive its use. A key that is
// not mapped throws from at(); tests that expect an absent entry use contains() instead.
const model::FieldAttribute& Attr(const model::LdapIntegrationConfig& m, const char* object,
                                  const char* key) {
  return m.AttributeSchema->Find(object)->Attributes.at(key);
}

// The change events as (directory name, field label).
std::vector<std::pair<std::string, std::string>> Changes(const std::vector<nlohmann::json>& logs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : logs) {
    // Other events on the platform are passed over. Both keys must be present, because operator[]
    // on a const json has no defined result for a missing key.
    if (l["event"]["type"] != "identity.directory.config.change") continue;
    out.emplace_back(l["target"][0]["display_name"], l["target"][1]["display_name"]);
  }
  return out;
}

struct Fixture : World {
  Fixture() {
    // EXPECT is used because ASSERT_* returns from its function, which a constructor does not
    // allow. The set-up has to come first: without it the service refuses edits, as the bare World
    // in ImportScope shows.
    EXPECT_TRUE(svc->InitLdapByType(ctx, "ldap").has_value());
    auto m = svc->GetLdapIntegrationConfig(ctx);
    EXPECT_TRUE(m.has_value());
    mapping = *m;
  }
  // Reads the mapping anew on each call, so it shows the state after the latest edit, while the
  // mapping field stays as it was at construction.
  model::LdapIntegrationConfig InUse() { return *svc->GetLdapIntegrationConfig(ctx); }
  model::LdapIntegrationConfig mapping;
};

TEST(MappingEdit, TheFormChangesACopyOfTheMappingInUse) {
  Fixture f;
  struct Case {
    std::string member;
    model::UserGroupAssociationType want;
  };
  // The form sets no association type here; the transfer derives it from the member attribute, so
  // "memberUid" gives kMemberUid.
  for (const Case& c : {Case{"memberOf", model::UserGroupAssociationType::kMemberOf},
                        Case{"memberUid", model::UserGroupAssociationType::kMemberUid},
                        Case{"member", model::UserGroupAssociationType::kMember}}) {
    auto form = Form(f.mapping);
    form.MemberAttribute = c.member;
    auto m = f.svc->TransferIntegrationConfig(f.ctx, form);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->UserGroupAssociation, c.want) << c.member;
  }

  // Empty mail, name, surname and disable attributes: "id", "update_time"
  // and both group entries are still written, the others keep their values.
  auto form = Form(f.mapping);
  form.UniqueIdentifierAttribute = "objectGUID";
  form.UpdateTimeAttribute = "whenChanged";
  form.GroupNameAttribute = "name";
  form.AccountDisableValue = "514";
  form.TestEmail = "probe@tavix.test";
  auto m = f.svc->TransferIntegrationConfig(f.ctx, form);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(Attr(*m, "user", "id").AttributeName, "objectGUID");
  // A changed identifier takes its new attribute's type, for users and groups.
  EXPECT_EQ(Attr(*m, "user", "id").Type, "guid");
  EXPECT_EQ(Attr(*m, "group", "id").Type, "guid");
  EXPECT_EQ(Attr(*m, "user", "update_time").AttributeName, "whenChanged");
  EXPECT_EQ(Attr(*m, "group", "update_time").Title, "ldap.group.name");
  EXPECT_EQ(Attr(*m, "group", "update_time").AttributeName, "name");
  EXPECT_EQ(Attr(*m, "group", "id").AttributeName, "objectGUID");
  EXPECT_EQ(Attr(*m, "user", "email").AttributeName, "mail");
  EXPECT_EQ(Attr(*m, "user", "last_name").AttributeName, "sn");
  // The disable value is given but the disable attribute is empty, and that must not create a
  // "status" entry.
  EXPECT_FALSE(m->AttributeSchema->Find("user")->Attributes.contains("status"));
  EXPECT_EQ(m->UserDisable, (model::UserDisableValue{"514", model::AttrValueOperation::kEqual}));
  EXPECT_EQ(m->TestEmail, "probe@tavix.test");
  EXPECT_EQ(f.InUse(), f.mapping);  // nothing stored or put in use

  // An identifier whose attribute stays keeps its stored type; a new entry
  // takes its attribute's type.
  auto bytes = f.mapping;
  auto& id = bytes.AttributeSchema->Find("user")->Attributes["id"];
  id.AttributeName = "objectGUID";
  id.Type = "bytes";
  // The transfer starts from the mapping in use, so the prepared one has to be put in use before
  // the form is applied again.
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, bytes).has_value());
  // The form names the same "objectGUID" that is now stored, so the attribute counts as unchanged
  // and "bytes" is not replaced by "guid".
  EXPECT_EQ(Attr(*f.svc->TransferIntegrationConfig(f.ctx, form), "user", "id").Type, "bytes");
  auto without = f.mapping;
  without.AttributeSchema->Find("user")->Attributes.erase("id");
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, without).has_value());
  EXPECT_EQ(Attr(*f.svc->TransferIntegrationConfig(f.ctx, form), "user", "id").Type, "guid");
}

TEST(MappingEdit, EachChangedFieldPostsOneEventInOrder) {
  Fixture f;
  auto one = f.mapping;
  one.UserObjectClass = "person";
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, one).has_value());
  EXPECT_EQ(f.InUse().UserObjectClass, "person");
  auto logs = World::AwaitLogs(f.local, 1);
  // ASSERT stops the test here if the event is absent, since the next checks index logs[0].
  ASSERT_EQ(Changes(logs),
            (std::vector<std::pair<std::string, std::string>>{{"LDAP's", "User Object Class"}}));
  EXPECT_EQ(logs[0]["actor"]["id"], "admin-1");
  EXPECT_EQ(logs[0]["event"]["result"], "SUCCESS");

  // Starts from the mapping just stored, not from the baseline, so the user object class is
  // unchanged and posts no second event.
  auto three = one;
  three.MemberAttr = "uniqueMember";
  three.UniqueIdentifierAttribute = "uid";
  three.GroupSearchBaseDn = "ou=groups";
  // The test address changes too, but no event is expected for it.
  three.TestEmail = "not-logged@tavix.test";
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, three).has_value());
  // Logs add up over the test: one from the first update and three from this one. The expected
  // order is the service's own, as the member attribute is assigned first above but comes last in
  // the list.
  logs = World::AwaitLogs(f.local, 4);
  EXPECT_EQ(Changes(logs), (std::vector<std::pair<std::string, std::string>>{
                               {"LDAP's", "User Object Class"},
                               {"LDAP's", "Unique Identifier Attribute"},
                               {"LDAP's", "Group Search Base"},
                               {"LDAP's", "Member Attribute"}}));
}

TEST(MappingEdit, AFailedStoreKeepsTheMappingInUse) {
  Fixture f;
  // Makes the settings store refuse writes to this one key, so the update fails at the storing
  // step.
  f.cfg->refuse_set = "ldap.config.attr-mapping";
  auto changed = f.mapping;
  changed.UserObjectClass = "person";
  auto s = f.svc->UpdateLdapIntegrationConfig(f.ctx, changed);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errs::IsCode(s.error(), kCodeDB));
  EXPECT_EQ(f.InUse(), f.mapping);
  // The import scope is kept under the same refused key, so this edit fails with the same code.
  s = f.svc->UpdateAdImportScope(f.ctx, true, {}, {}, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errs::IsCode(s.error(), kCodeDB));
  // Neither failed edit may post an event, since an event would report a change that was not
  // stored.
  EXPECT_TRUE(f.local.PublishedLogs().empty());
}

TEST(MappingEdit, AttributeByAttribute) {
  Fixture f;
  // Only "email" mapped: seven sorted entries, six without attribute names.
  auto only_email = f.mapping;
  auto& attrs = only_email.AttributeSchema->Find("user")->Attributes;
  // The braced list copies the "email" entry before the assignment replaces the map, so reading
  // from attrs on the right side is sound.
  attrs = {{"email", attrs.at("email")}};
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, only_email).has_value());
  auto listed = f.svc->GetLdapAttrMapping(f.ctx);
  ASSERT_TRUE(listed.has_value());
  V titles;
  for (const auto& e : *listed) titles.push_back(e.Title);
  EXPECT_EQ(titles,
            (V{"ldap.user.email", "ldap.user.first_name", "ldap.user.id", "ldap.user.last_name",
               "ldap.user.name", "ldap.user.status", "ldap.user.update_time"}));
  EXPECT_EQ((*listed)[0].AttributeName, "mail");
  // Index 5 is "ldap.user.status" in the sorted list. It has a type although no attribute is
  // mapped to it.
  EXPECT_EQ((*listed)[5].Type, "integer");
  EXPECT_EQ((*listed)[5].AttributeName, "");
  // Required only as a mapped attribute: "ldap.user.id" is required by the
  // kind but no longer mapped.
  EXPECT_FALSE((*listed)[2].Required);
  EXPECT_EQ((*listed)[2].AttributeName, "");

  // An empty attribute name clears a title only when it is not required;
  // titles outside the editing table are ignored.
  auto edit = [&](std::vector<model::AttributeSchema> items) {
    auto s = f.svc->UpdateLdapAttrMapping(f.ctx, items);
    // ASSERT in a lambda leaves just the lambda, so the test goes on after a failed edit; the
    // failure is still recorded.
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  };
  // One item for each rule: an empty name for a title that is not required, a new name for an
  // unmapped title, and a group title sent under "user".
  edit({{"user", "ldap.user.email", "", "string", false, true},
        {"user", "ldap.user.status", "userAccountControl", "string", false, true},
        {"user", "ldap.group.name", "cn", "string", false, true}});
  auto m = f.InUse();
  EXPECT_EQ(Attr(m, "user", "email").AttributeName, "");
  EXPECT_EQ(Attr(m, "user", "status").AttributeName, "userAccountControl");
  // The item was sent with type "string", yet the entry gets "integer", the same type the listing
  // gave for this title.
  EXPECT_EQ(Attr(m, "user", "status").Type, "integer");
  EXPECT_FALSE(m.AttributeSchema->Find("user")->Attributes.contains("name"));
  EXPECT_EQ(m.AttributeSchema->Find("group")->Attributes,
            f.mapping.AttributeSchema->Find("group")->Attributes);

  // The name cleared above is put back and the title marked as required, so that the next edit has
  // a value to keep.
  auto required = f.InUse();
  required.AttributeSchema->Metadata.RequiredField = V{"ldap.user.email"};
  required.AttributeSchema->Find("user")->Attributes["email"].AttributeName = "mail";
  ASSERT_TRUE(f.svc->UpdateLdapIntegrationConfig(f.ctx, required).has_value());
  edit({{"user", "ldap.user.email", "", "string", false, true}});
  EXPECT_EQ(Attr(f.InUse(), "user", "email").AttributeName, "mail");
}

TEST(MappingEdit, ImportScope) {
  Fixture f;
  ASSERT_TRUE(f.svc->UpdateAdImportScope(f.ctx, false, {"o1"}, {"g1", "g2", "g3"}, {"u1"}));
  auto scope = f.svc->GetAdImportScope(f.ctx);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(*scope, (model::ImportScopeResp{false, {"o1"}, {"g1", "g2", "g3"}, {"u1"}}));

  // The local platform keeps every group; the cloud-side one drops them.
  ASSERT_TRUE(f.svc->RemoveGroupFromImportScope(f.ctx, {"g2"}));
  EXPECT_EQ(f.svc->GetAdImportScope(f.ctx)->GroupIds, (V{"g1", "g2", "g3"}));
  f.UseVqs(true);
  // "gx" is not in the scope; an unknown id is passed over and does not make the removal fail.
  ASSERT_TRUE(f.svc->RemoveGroupFromImportScope(f.ctx, {"g2", "gx"}));
  EXPECT_EQ(f.svc->GetAdImportScope(f.ctx)->GroupIds, (V{"g1", "g3"}));

  // Replaces the units, {"o1"} by {"o2", "o3"}, and must leave the groups as they are.
  ASSERT_TRUE(f.svc->UpdateAdConnectOus(f.ctx, false, {"o2", "o3"}));
  EXPECT_EQ(f.svc->GetAdImportScope(f.ctx)->OuIds, (V{"o2", "o3"}));
  EXPECT_EQ(f.svc->GetAdImportScope(f.ctx)->GroupIds, (V{"g1", "g3"}));
  ASSERT_TRUE(f.svc->UpdateAdImportScope(f.ctx, true, {"o1"}, {"g1"}, {"u1"}));
  // Connecting everything makes the single ids meaningless, so the lists sent along with the flag
  // come back empty.
  EXPECT_EQ(*f.svc->GetAdImportScope(f.ctx), (model::ImportScopeResp{true, {}, {}, {}}));
  auto calls = testing::Methods(f.cloud);
  // Three edits ran since the switch to the cloud side, but two such calls are expected, so one
  // call per edit would fail here.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "system_idpScopeSelected"), 2);

  // Nothing set up: every edit is refused and nothing is stored.
  World none;
  // A bare World skips the set-up that Fixture does, so no directory kind is registered.
  auto s = none.svc->UpdateAdConnectOus(none.ctx, true, {});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errs::IsCode(s.error(), kCodeNotRegistered));
  EXPECT_TRUE(none.cfg->Writes().empty());
}

}  // namespace
}  // namespace tavix::directory
