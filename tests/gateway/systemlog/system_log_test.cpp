/*
 * Posts events through the system log publisher and compares what arrives at a substitute user
 * platform, with a fake clock and chosen time zones making the text exact. A builder collects the
 * parts of an event, looking users up by id on the way, and Post hands the finished record to the
 * publisher, which sends it through the strategy manager as a "logs_syncPublish" call. Some tests
 * stop at Build and inspect the record itself. Failed look-ups and failed sends are provoked with
 * hooks on the platform's methods.
 */
#include "gateway/systemlog/system_log.h"

#include <gtest/gtest.h>

#include "frame/cfgs/config_keys.h"
#include "gateway/strategy/strategy_doubles.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_local_configs.h"
#include "support/local_zone.h"
#include "support/temp_dir.h"
#include "support/user_platform.h"

namespace tavix::systemlog {
namespace TAVIX_TEST_UNIT {

using ::tavix::testing::CaptureLogger;
using ::tavix::testing::LocalZone;
using ::tavix::testing::PlatformHook;

// A publisher over the strategy manager, reaching the local substitute.
struct World {
  World() {
    platform.AddUser({{"unique_id", "u1"}, {"full_name", "Ada Lovelace"}});
    platform.ListenUnix(socket);
    auto props = std::make_shared<props::AppPropsImpl>();
    // No environment setting is made in cfg, so the manager picks the strategy that uses this
    // socket.
    props->Set("path.qrv_go.jsonrpc_sock", socket);
    auto cfg = std::make_shared<::tavix::testing::FakeLocalConfigs>();
    manager =
        gateway::NewServiceStrategyManager(cfg, props, logger, env::NewEnvManager(cfg, logger),
                                           std::make_shared<gateway::testing::NoSettings>());
    // The manager refuses every call until it has its providers, so this must come before the
    // first look-up or post.
    manager->SetProviders(std::make_shared<gateway::testing::FakeDirectoryImport>(),
                          std::make_shared<gateway::testing::FakeShadow>());
    publisher = NewSystemLogImpl(logger, manager, clock);
  }
  // The raw params of each "logs_syncPublish" call.
  std::vector<std::string> Published() {
    std::vector<std::string> out;
    for (const auto& c : platform.Calls()) {
      if (c.method == "logs_syncPublish") out.push_back(c.params);
    }
    return out;
  }
  size_t LookUps() {
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& c : platform.Calls()) n += c.method == "user_getUserInfoByUniqueId";
    return n;
  }

  ::tavix::testing::TempDir dir{"systemlog"};
  // Built from dir, so it must stay declared after it; the constructor body then finds both ready.
  std::string socket = (dir / "qrv.sock").string();
  ::tavix::testing::SubstituteUserPlatform platform;
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  // 2024-05-01T08:30:00Z
  std::shared_ptr<::tavix::testing::FakeClock> clock =
      std::make_shared<::tavix::testing::FakeClock>(
          std::chrono::system_clock::time_point(std::chrono::seconds(1714552200)));
  std::shared_ptr<gateway::ServiceStrategyManager> manager;
  std::unique_ptr<SystemLog> publisher;
};

TEST(SystemLog, AnEventPostedAtOnceIsSentInTheRecordsKeyOrder) {
  // The timestamp follows the local zone, so the exact text below holds only with the zone fixed.
  LocalZone utc("UTC");
  World w;
  w.publisher->ToBuilder().Post();
  // The platform gets an array holding one record. Steps that were not called leave null for
  // actor, authentication and target, while the event part is there with the result "SUCCESS".
  EXPECT_EQ(w.Published(),
            std::vector<std::string>{
                R"([{"actor":null,"event":{"type":"","display_message":"","result":"SUCCESS",)"
                R"("reason":"","published":0},"authentication":null,"target":null,)"
                R"("timestamp":"2024-05-01T08:30:00Z","tag":""}])"});
  // The debug line is indented one space per level.
  EXPECT_TRUE(w.logger->Has("publish log: {\n \"actor\": null,\n \"event\": {\n  \"type\": \"\","));
}

TEST(SystemLog, TheTimestampIsInLocalTime) {
  World w;
  {
    LocalZone utc("UTC");
    EXPECT_EQ(NewBuilder(w.clock).Build().Timestamp, "2024-05-01T08:30:00Z");
  }
  // In this zone notation the sign is reversed: -5:30 lies east of Greenwich. The same instant,
  // 08:30 in UTC, therefore reads 14:00 with the offset +05:30.
  LocalZone india("<+0530>-5:30");
  EXPECT_EQ(w.publisher->ToBuilder().Build().Timestamp, "2024-05-01T14:00:00+05:30");
}

TEST(SystemLog, UsersAreLookedUpByIdOrStandInAsPlaceholders) {
  LocalZone utc("UTC");
  World w;
  w.publisher->ToBuilder()
      .Tag("directory")
      .EventType(std::string(kEventConfigTest))
      .ActorUserByID("u1")
      .TargetUserByID("nobody")
      .TargetUserByID("")
      .Target({"ldap", "", "Microsoft Active Directory", "", "", "c1"})
      .Post();
  // One look-up for "u1" and one for "nobody", which finds no record and gives the display name
  // "unknown".
  EXPECT_EQ(w.LookUps(), 2u);  // none for the empty id
  auto sent = w.Published();
  // The size is checked first because sent[0] would be out of range if nothing had arrived.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      R"([{"actor":{"type":"user","id":"u1","display_name":"Ada Lovelace","alternate_id":"",)"
      R"("alternate_name":"","company_id":""},"event":{"type":"identity.directory.config.test",)"
      R"("display_message":"","result":"SUCCESS","reason":"","published":0},)"
      R"("authentication":null,"target":[)"
      R"({"type":"user","id":"nobody","display_name":"unknown","alternate_id":"","alternate_name":"","company_id":""},)"
      R"({"type":"user","id":"","display_name":"unknown","alternate_id":"","alternate_name":"","company_id":""},)"
      R"({"type":"ldap","id":"","display_name":"Microsoft Active Directory","alternate_id":"",)"
      R"("alternate_name":"","company_id":"c1"}],"timestamp":"2024-05-01T08:30:00Z",)"
      R"("tag":"directory"}])");

  // An empty id makes no call; a failed look-up gives the placeholder too.
  w.platform.ClearCalls();
  // The recorded calls were just cleared, so the count of zero below speaks for this builder
  // alone.
  auto empty = w.publisher->ToBuilder().ActorUserByID("").Build();
  EXPECT_EQ(*empty.Actor, PlaceholderUser(""));
  EXPECT_EQ(w.platform.CallCount(), 0u);
  PlatformHook refuse;
  refuse.message = "down";
  // "u1" exists on the platform, so only the refused call can explain the placeholder, which still
  // carries the id that was asked for.
  w.platform.AddHook("user_getUserInfoByUniqueId", refuse);
  auto failed = w.publisher->ToBuilder().ActorUserByID("u1").Build();
  EXPECT_EQ(*failed.Actor, PlaceholderUser("u1"));
  // Without a target step the record holds an empty list, which the JSON in the first test shows
  // as null.
  EXPECT_EQ(failed.Target, std::vector<model::Entity>{});
}

TEST(SystemLog, BuilderSteps) {
  World w;
  // An error sets both fields of the outcome: the result becomes "FAILURE" and the reason takes
  // the error's text.
  auto event = w.publisher->ToBuilder()
                   .EventResultByError(Error::New("bind refused"))
                   .EventMessage("m")
                   .Authentication("ldap")
                   .Actor({"service", "s1", "Directory", "a", "b", "company"})
                   .Build();
  EXPECT_EQ(event.Event->Result, "FAILURE");
  EXPECT_EQ(event.Event->Reason, "bind refused");
  EXPECT_EQ(event.Authentication->CredentialProvider, "ldap");
  // Actor drops the company id: "company" goes in as the sixth field and comes out empty. Target
  // keeps it, as "c1" does in the look-up test.
  EXPECT_EQ(*event.Actor, (model::Entity{"service", "s1", "Directory", "a", "b", ""}));
  // The last outcome wins: the error "x" sets a failure, then nullopt restores "SUCCESS" and
  // clears the reason.
  auto again = w.publisher->ToBuilder()
                   .EventResultByError(Error::New("x"))
                   .EventResultByError(std::nullopt)
                   .ActorQrvService()
                   .Build();
  EXPECT_EQ(again.Event->Result, "SUCCESS");
  EXPECT_EQ(again.Event->Reason, "");
  EXPECT_EQ(*again.Actor, (model::Entity{"service", "", "Tavix OS", "", "", ""}));
}

TEST(SystemLog, NothingFailsTheEmitter) {
  World w;
  // A builder without a publisher sends nothing.
  NewBuilder(w.clock).Tag("directory").Post();
  EXPECT_EQ(w.platform.CallCount(), 0u);

  PlatformHook refuse;
  refuse.message = "log store full";
  // This hook refuses both sends below, the one from Post and the one from Publish.
  w.platform.AddHook("logs_syncPublish", refuse);
  // Post has no result to check, so a refused send can be seen only in the log.
  w.publisher->ToBuilder().Tag("directory").Post();
  EXPECT_TRUE(w.logger->Has("publish log failed: log store full"));
  // Publish, called directly, returns the platform's message to its caller instead.
  EXPECT_EQ(w.publisher->Publish(Context::Background(), NewBuilder().Build()).error().Text(),
            "log store full");
}

}  // namespace
}  // namespace tavix::systemlog
