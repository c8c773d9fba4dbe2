// A Microsoft Entra ID source through the import engine: the directory
// service and its import service read the substitute Graph, the engine
// stages what they fetch and confirms it onto the substitute user platform.
#include <gtest/gtest.h>

#include "directory/entra/entra_service.h"
#include "importer/fetch_world.h"
#include "support/fake_graph.h"

namespace tavix::importer::testing {
namespace TAVIX_TEST_UNIT {

// The fetch world with its directory replaced by an Entra ID one over `graph`.
void UseEntra(FetchWorld& w, ::tavix::testing::FakeGraph& graph) {
  // Sign-in and Graph requests both go to the one substitute server, whose CA file is handed over
  // for the connection. The clock is the world's own, so all services agree on the time.
  directory::EntraOptions entra{.endpoints = {.login_base = graph.BaseUrl(),
                                              .graph_base = graph.BaseUrl(),
                                              .ca_file = graph.CaFile()},
                                .clock = w.clock};
  // One instance serves both the directory service and the import service built below.
  auto entra_service = directory::NewEntraService(w.cfg, w.logger, entra);
  // Replaced before the import service, which takes `w.directory`; the other way round it would
  // keep working on the old directory.
  w.directory = directory::NewDirectoryService({.configs = w.cfg,
                                                .logger = w.logger,
                                                .ldap_dialer = directory::NewDialer(w.logger),
                                                .strategy_manager = w.manager,
                                                .import_rule_dao = w.rules,
                                                .entry_service = w.entries,
                                                .ad_ou_dao = w.ous,
                                                .system_log = w.system_log,
                                                .env_manager = w.env,
                                                .entra_service = entra_service},
                                               {FetchWorld::kStatic, entra});
  directory::DirectoryImportServiceOptions options;
  options.clock = w.clock;
  w.directory_import = directory::NewImportDirectoryService({.configs = w.cfg,
                                                             .logger = w.logger,
                                                             .env_manager = w.env,
                                                             .directory_service = w.directory,
                                                             .entry_service = w.entries,
                                                             .import_rule_dao = w.rules,
                                                             .ad_ou_dao = w.ous,
                                                             .entra_service = entra_service,
                                                             .strategy_manager = w.manager,
                                                             .system_log = w.system_log},
                                                            options);
  // The tenant goes into the Domain field, and the client id and secret are those of the
  // substitute Graph. The type stays "AD", and the test fetches under the source kAd accordingly;
  // "entra-id" is what tells the implementation apart.
  model::LdapBaseConfig b;
  b.AgentId = "pm-entra";
  b.LdapImpl = "entra-id";
  b.Type = "AD";
  b.Domain = graph.tenant;
  b.ClientID = graph.client_id;
  b.ClientSecret = graph.client_secret;
  ASSERT_TRUE(w.cfg->SetJsonText(cfgs::kLdapConfigBase, *models::EncodeJSON(b)));
  // The default mapping is derived from the base configuration just filled in. Connecting all
  // units puts the whole directory in scope until the test narrows it.
  auto m = directory::DefaultAttrMapping(b, FetchWorld::kStatic, *w.logger);
  m.ConnectAllOus = true;
  ASSERT_TRUE(w.cfg->SetJsonText(cfgs::kLdapConfigAttrMapping, *models::EncodeJSON(m)));
  // Switched on last, once the base configuration and the mapping are both stored.
  ASSERT_TRUE(w.cfg->SetBool(cfgs::kLdapIsActivated, true));
}

TEST(EntraSource, OneFetchAndConfirmThenAnEmptyScopeMarksNobodyGone) {
  ::tavix::testing::FakeGraph graph;
  // Users e0 and e1 are enabled and e2 is not, so a fetch of the whole directory counts 2 of the
  // 3.
  for (int i = 0; i < 3; ++i) {
    const std::string id = "e" + std::to_string(i);
    graph.AddUser({{"id", id},
                   {"userPrincipalName", id + "@contoso.example"},
                   {"mail", id + "@mail.example"},
                   {"givenName", "Given"},
                   {"surname", id},
                   {"accountEnabled", i != 2}});
  }
  // The group does have a member, but only the disabled e2, so a scope of this group alone yields
  // no user to import.
  graph.AddGroup("g-empty", "Nobody enabled");
  graph.AddUserMember("g-empty", "e2");
  FetchWorld w(nullptr);
  // Has to come before Build, so that the engine is built on the replaced directory services.
  UseEntra(w, graph);
  w.Build();
  w.SetOptions(Source::kAd, nullptr);

  auto fetched = w.FetchAndWait(Source::kAd, FetchWorld::Query("auto", "t-1"));
  EXPECT_TRUE(fetched.Finished);
  EXPECT_EQ(fetched.Error, "");
  EXPECT_EQ(fetched.Total, 2);
  auto rows = w.Rows(Source::kAd);
  ASSERT_EQ(rows.size(), 2u);
  // The staged rows are keyed by the Graph id of the user.
  EXPECT_TRUE(rows.contains("e0"));
  EXPECT_TRUE(rows.contains("e1"));

  models::ConfirmParams all;
  all.AllUsers = true;
  all.AllMatchingUsers = true;
  auto run = w.service->ImportConfirm(w.ctx, Source::kAd, all);
  ASSERT_TRUE(run) << run.error().Text();
  // ImportConfirm only starts the run and gives its task id; the result is read once the
  // background tasks have ended.
  w.svc().WaitTasks();
  auto result = w.service->GetImportResult(w.ctx, run->TaskID);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->NewUsers, 2);
  // The platform users are looked up by the `mail` value, which differs from the principal name in
  // its domain (mail.example against contoso.example).
  for (const std::string email : {"e0@mail.example", "e1@mail.example"}) {
    EXPECT_TRUE(w.platform.UserByEmail(email).has_value()) << email;
  }

  // The scope narrowed to a group without an enabled member: the fetch
  // fails and the users it brought stay as they are.
  auto units = w.directory_import->ListAdOus(w.ctx, true, define::LdapImplType("entra-id"), {});
  ASSERT_TRUE(units.has_value()) << units.error().Text();
  // The one group of the substitute Graph is listed as a unit, and its row id is what the scope
  // takes.
  ASSERT_EQ(units->size(), 1u);
  // The `false` ends the connection of all units, leaving the group as the whole scope.
  ASSERT_TRUE(w.directory->UpdateAdImportScope(w.ctx, false, {units->front().UniqueID}, {}, {}));
  // Taken after the confirm, so the comparison covers the statuses that the confirm left.
  const auto before = w.Rows(Source::kAd);
  auto empty = w.FetchAndWait(Source::kAd, FetchWorld::Query("auto", "t-2"));
  // An empty answer is an error, not a successful fetch of zero users, which would make e0 and e1
  // look as if they had left the directory.
  EXPECT_EQ(empty.ErrorCode, "CODE_DIRECTORY_ENTRIES_EMPTY");
  auto after = w.Rows(Source::kAd);
  ASSERT_EQ(after.size(), before.size());
  // With equal sizes, finding each earlier id again proves that the set of rows is the same; `at`
  // throws if one is missing.
  for (const auto& [id, row] : before) EXPECT_EQ(after.at(id).Status, row.Status) << id;
}

}  // namespace
}  // namespace tavix::importer::testing
