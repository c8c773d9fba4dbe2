// The replay store over the real schema: what one process consumed stays
// consumed for the next until its instant, a refusal records nothing, and a
// store that cannot answer refuses.
#include "idp/saml/replay_store.h"

#include <gtest/gtest.h>

#include "data/po/schema_env.h"
#include "support/fake_clock.h"

namespace tavix::idp::saml {
namespace TAVIX_TEST_UNIT {

using std::chrono::minutes;
using std::chrono::seconds;

// 2024-01-02T03:00:00Z, the instant the tests start at.
const clock::WallTime kStart{std::chrono::seconds(1704164400)};

::tavix::saml::AssertionInfo Assertions(
    std::vector<std::pair<std::string, std::optional<std::string>>> list) {
  ::tavix::saml::AssertionInfo info;
  for (auto& [id, until] : list) info.Assertions.push_back({id, until});
  return info;
}

TEST(ReplayStoreAcrossProcesses, ConsumedIdsStayConsumedUntilTheirInstant) {
  auto db = po::testing::NewSchemaDb("replay");
  auto service = std::shared_ptr<db::DatabaseService>(std::move(db.service));
  auto clock = std::make_shared<testing::FakeClock>(kStart);
  std::shared_ptr<dao::ConsumedAssertionDao> store = dao::NewConsumedAssertionDao(service);
  db::testing::Peek peek(db.name);
  auto process = [&] { return std::make_unique<ReplayStore>(clock, store); };
  auto consume =
      [&](ReplayStore& s,
          std::vector<std::pair<std::string, std::optional<std::string>>> list) -> std::string {
    auto r = s.CheckAndRecord(Assertions(std::move(list)));
    return r ? "" : r.error().Text();
  };

  auto first = process();
  EXPECT_EQ(consume(*first, {{"a", "2024-01-02T03:00:10Z"}, {"b", std::nullopt}}), "");
  EXPECT_EQ(consume(*first, {{"a", std::nullopt}}), "assertion \"a\" already consumed");

  // A restart: the new process's memory is empty, the database is not.
  auto second = process();
  EXPECT_EQ(consume(*second, {{"b", std::nullopt}}), "assertion \"b\" already consumed");
  // A refused response records none of its other assertions.
  EXPECT_EQ(consume(*second, {{"fresh", std::nullopt}, {"a", std::nullopt}}),
            "assertion \"a\" already consumed");
  EXPECT_EQ(peek.One("SELECT count(*) FROM saml_consumed_assertion WHERE assertion_id = 'fresh'"),
            "0");
  clock->Advance(seconds(9));
  EXPECT_EQ(consume(*process(), {{"a", std::nullopt}}), "assertion \"a\" already consumed");
  // At its instant an id can be used again, and is held anew.
  clock->Advance(seconds(1));
  EXPECT_EQ(consume(*process(), {{"a", std::nullopt}}), "");
  EXPECT_EQ(consume(*process(), {{"a", std::nullopt}}), "assertion \"a\" already consumed");

  // Without Conditions: 30 minutes; expired ids are cleared from the table.
  clock->SetWall(kStart + minutes(30) - seconds(1));
  EXPECT_EQ(consume(*process(), {{"b", std::nullopt}}), "assertion \"b\" already consumed");
  clock->SetWall(kStart + minutes(61));
  EXPECT_EQ(consume(*process(), {{"c", std::nullopt}}), "");
  EXPECT_EQ(peek.Column("SELECT assertion_id FROM saml_consumed_assertion"),
            std::vector<std::string>{"c"});

  // A table that cannot be read refuses the sign-on; nothing is held then.
  peek.Run("ALTER TABLE saml_consumed_assertion RENAME TO gone");
  auto third = process();
  EXPECT_NE(consume(*third, {{"d", std::nullopt}}).find("cannot be read"), std::string::npos);
  EXPECT_EQ(third->Size(), 0u);
}

}  // namespace
}  // namespace tavix::idp::saml
