// The SCIM bookkeeping of the identity provider, the default provider of a
// cloud directory, the certificate id and the automatic resource assignment.
#include <gtest/gtest.h>

#include "frame/cfgs/config_keys.h"
#include "idp/service/idp_world.h"
#include "lib/errors/errs.h"

namespace tavix::idp {
namespace TAVIX_TEST_UNIT {

using ::tavix::idp::testing::World;
using ::tavix::testing::PlatformHook;

// Exercises the provider service against a scripted World: each test stores a provider row through
// the DAO, calls the service or its implementation object, then reads back the row, the settings
// or the calls and events recorded by the platform doubles. The first test follows the last-sync
// and first-use records over two provider lifetimes, the second the default provider and its
// certificate id, the third the assignment calls. Rows, calls and logs carry over between steps,
// so the order within a test matters.
const Context kCtx = Context::Background();

TEST(IdpBookkeeping, FirstUseIsReportedOnceUntilTheProviderGoes) {
  World w;
  w.UseVqs(true);
  std::atomic<int> setuped{0};
  w.event_bus->Subscribe("directory.setuped", [&](const std::any&) { ++setuped; });
  EXPECT_EQ(w.impl->UpdateIdpLastSyncTime(kCtx).error().Text(), "idp not found");

  // The second round inserts a new provider after the first was removed, so setuped has to reach 1
  // again and the sync start has to be sent once more.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    po::IdpPO row = w.Row("idp-" + std::to_string(round));
    row.SystemKey = "office365";
    ASSERT_TRUE(w.idp_dao->Insert(kCtx, row).has_value());
    w.cloud.ClearCalls();
    setuped = 0;
    // A search first: the last-sync time and the set-up topic, no use yet.
    w.clock->Advance(std::chrono::seconds(100));
    ASSERT_TRUE(w.impl->UpdateIdpLastSyncTime(kCtx).has_value());
    EXPECT_EQ(setuped, 1);
    EXPECT_NE(w.idp_dao->GetLast(kCtx).value()->LastSyncTime, 0);
    EXPECT_TRUE(w.CallsOf(w.cloud, "user_idpSyncStarted").empty());
    // Two writes: the sync start and the set-up event once.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(w.impl->UpdateIdpLastSyncAndUsedTime(kCtx).has_value());
    }
    EXPECT_EQ(setuped, 1);
    auto started = w.CallsOf(w.cloud, "user_idpSyncStarted");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].params.find("entra-id"), std::string::npos) << started[0].params;
    // Published logs survive ClearCalls, so the total is 1 after round 0 and 2 after round 1. The
    // closing quote in the search text keeps longer event names with the same beginning out of the
    // count.
    int setups = 0;
    for (const auto& e : w.cloud.PublishedLogs()) {
      setups += e.dump().find("identity.directory.setup\"") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(setups, round + 1);
    // The last use is stored in whole seconds of the world's clock, so the expected value is cut
    // down in the same way.
    const auto used = w.cfg->GetInt64(cfgs::kIdpScimLastUsedAt).value();
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used,
              std::chrono::duration_cast<std::chrono::seconds>(w.clock->Now().time_since_epoch())
                  .count());
    // Removal starts the bookkeeping over.
    ASSERT_TRUE(w.service->DelSamlIdp(kCtx).has_value());
  }
}

TEST(IdpBookkeeping, DefaultProviderOfACloudDirectory) {
  World w;
  w.props->Set("cloud.env", "stg");
  po::IdpPO old = w.Row("old");
  ASSERT_TRUE(w.idp_dao->Insert(kCtx, old).has_value());
  ASSERT_TRUE(w.service->InitIdpByType(kCtx, "entra-id", "org9").has_value());
  auto row = w.idp_dao->GetLast(kCtx).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_NE(row->UniqueID, "old");
  EXPECT_FALSE(w.idp_dao->GetByUniqueId(kCtx, "old").value().has_value());
  // The type given and the key stored differ: entra-id is kept as office365, the reverse of what
  // the first test sees in the sync-start call.
  EXPECT_EQ(row->SystemKey, "office365");
  EXPECT_EQ(row->Domain.String(), "org9.idp.stg.tavixcloud.com");
  EXPECT_EQ(row->Protocol, "SAML 2.0");
  EXPECT_EQ(row->Status, 1);
  EXPECT_EQ(row->AutoAssignResource, 1);
  EXPECT_EQ(row->ApiKeyHash, po::ApiKeyHash(row->ApiKey.String()));
  EXPECT_TRUE(row->Metadata.String().empty());

  // The certificate id goes onto the current row; none fails.
  ASSERT_TRUE(w.service->UpdateIdPSSLCertID(kCtx, "cert-1").has_value());
  EXPECT_EQ(w.idp_dao->GetLast(kCtx).value()->CertID, "cert-1");
  ASSERT_TRUE(w.service->DelSamlIdp(kCtx).has_value());
  EXPECT_EQ(w.service->UpdateIdPSSLCertID(kCtx, "cert-2").error().Text(), "idp not found");

  // Inserts are refused from here on; the cause has to reach the log as well as failing the call.
  w.failing_idp_dao->fail_insert = true;
  auto failed = w.service->InitIdpByType(kCtx, "google-ldap", "org9");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(w.logger->Has("init idp failed: insert refused"));
}

TEST(IdpBookkeeping, AutoAssignGivesWifiAndVpnOnTheLocalPlatform) {
  // auto_assign goes onto the provider row as it stands; in these cases 1 leads to assignments on
  // the local platform and 2 to none. An empty assigned list means that no assignment call may be
  // made.
  struct Case {
    std::string name;
    bool vqs;
    int auto_assign;
    std::string listing;                // the platform's answer
    std::vector<std::string> assigned;  // resource types assigned, in order
  };
  const Case cases[] = {
      {"both",
       false,
       1,
       R"({"wifi":[{"unique_id":"w1"},{"unique_id":"w2"}],"vpn":[{"unique_id":"v1"}]})",
       {"wifi", "vpn"}},
      {"empty wifi", false, 1, R"({"wifi":[],"vpn":[{"unique_id":"v1"}]})", {"vpn"}},
      {"not asked for", false, 2, R"({"wifi":[{"unique_id":"w1"}]})", {}},
      {"cloud side", true, 1, R"({"wifi":[{"unique_id":"w1"}]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.UseVqs(c.vqs);
    po::IdpPO row = w.Row("idp");
    row.AutoAssignResource = c.auto_assign;
    ASSERT_TRUE(w.idp_dao->Insert(kCtx, row).has_value());
    PlatformHook listing;
    listing.kind = PlatformHook::Kind::kResult;
    listing.result = c.listing;
    w.local.AddHook("assignment_listByResourceTypes", listing);
    ASSERT_TRUE(w.impl->AutoAssignResource(kCtx, "up-1").has_value());
    auto assigned = w.CallsOf(w.local, "assignment_assignResourcesToSubject");
    // Assignments are grouped by resource type: the first case lists three resources but expects
    // two calls, wifi before vpn. The size is asserted first because the loop indexes c.assigned
    // with the same i.
    ASSERT_EQ(assigned.size(), c.assigned.size());
    for (size_t i = 0; i < assigned.size(); ++i) {
      EXPECT_NE(assigned[i].params.find("\"resource_type\":\"" + c.assigned[i] + "\""),
                std::string::npos)
          << assigned[i].params;
      EXPECT_NE(assigned[i].params.find("up-1"), std::string::npos);
    }
    if (c.name == "both") {
      EXPECT_NE(assigned[0].params.find(R"(["w1","w2"])"), std::string::npos) << assigned[0].params;
    }
  }
}

}  // namespace
}  // namespace tavix::idp
