/*
 * Checks the two written forms of a system log entry, a short line of text and a JSON object, and
 * the timestamp in local time. The first two tests build entries in memory, while the last one
 * changes the process-wide time zone and has to put it back.
 */
#include "data/platform/system_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/fake_clock.h"

namespace tavix::model {
namespace TAVIX_TEST_UNIT {

TEST(SystemLogTest, TextForLogLines) {
  SystemLog log;
  log.Tag = "directory";
  log.Target = std::vector<Entity>{Entity{"ldap", "", "LDAP", "", "", ""}};
  // Each part brings its own trailing separator, and the missing actor and event add nothing. An
  // empty entry therefore still gives ", " from its tag.
  EXPECT_EQ(log.String(), "directory, LDAP(ldap), ");

  log.Actor = Entity{"user", "u1", "Ann", "", "", ""};
  log.Event = Event{"identity.directory.manage", "Directory activated", "", "", 0};
  log.Target->push_back(Entity{"action", "", "activated", "", "", ""});
  EXPECT_EQ(log.String(),
            "directory, Ann(user), Directory activated, LDAP(ldap), activated(action), ");
  EXPECT_EQ(SystemLog{}.String(), ", ");
}

TEST(SystemLogTest, JsonWritesEveryKey) {
  SystemLog log;
  log.Tag = "directory";
  log.Timestamp = "2024-01-02T03:04:05Z";
  EXPECT_EQ(*models::EncodeJSON(log),
            R"({"actor":null,"event":null,"authentication":null,"target":null,)"
            R"("timestamp":"2024-01-02T03:04:05Z","tag":"directory"})");
  log.Authentication = Authentication{"saml", "idp"};
  // An empty list is written as [], while the unset one above gave null.
  log.Target = std::vector<Entity>{};
  EXPECT_EQ(*models::EncodeJSON(log),
            R"({"actor":null,"event":null,)"
            R"("authentication":{"credential_provider":"saml","issuer":"idp"},"target":[],)"
            R"("timestamp":"2024-01-02T03:04:05Z","tag":"directory"})");
}

// Local time with whole seconds and its offset; POSIX zone rules so that no
// zone database is needed.
TEST(SystemLogTest, TimestampInTheLocalZone) {
  // The extra 750 ms are cut off in the expected texts, not rounded up.
  testing::FakeClock clock(clock::WallTime(std::chrono::milliseconds(1714545000750)));
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old ? old : "";
  // POSIX rules count hours west of UTC as positive, so CET-1 lies east and 3:30 gives -03:30. The
  // first of May falls in summer time, hence +02:00.
  const std::pair<const char*, std::string_view> zones[] = {
      {"UTC0", "2024-05-01T06:30:00Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-01T08:30:00+02:00"},
      {"<-0330>3:30", "2024-05-01T03:00:00-03:30"},
  };
  for (const auto& [tz, want] : zones) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed variable.
    tzset();
    EXPECT_EQ(Timestamp(clock), want) << tz;
  }
  // An unset variable must be removed again, since an empty one is not the same.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tavix::model
