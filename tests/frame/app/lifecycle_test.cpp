// The process lifecycle, run as child processes: the real App with a test
// double of the HTTP front, and the real binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/build_paths.h"
#include "support/process.h"
#include "support/thread_sanitizer.h"

namespace tavix::app {
namespace TAVIX_TEST_UNIT {

using tavix::testing::ChildProcess;

const std::string kHelper = std::string(TAVIX_TEST_BIN_DIR) + "/app_lifecycle_main";

// ThreadSanitizer runs a signal handler at its own later safe point, and now
// and then a stop signal sent right after start-up never reaches the App's
// handler: the stop pipe stays empty and the sequence never starts (a second
// signal gets through).
constexpr const char* kTsanSignals =
    "under ThreadSanitizer: the sanitizer now and then drops the stop signal";

// Asserts that the texts appear in `out` in this order.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& texts) {
  size_t pos = 0;
  for (const auto& t : texts) {
    size_t found = out.find(t, pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << out;
    pos = found + t.size();
  }
}

TEST(Lifecycle, SigtermRunsTheShutdownSequenceOnce) {
  if (tavix::testing::kThreadSanitizer) GTEST_SKIP() << kTsanSignals;
  ChildProcess child({kHelper, "ok"});
  ASSERT_TRUE(child.WaitForOutput("APP STARTED")) << child.output();
  ASSERT_TRUE(child.WaitForOutput("request started")) << child.output();
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.WaitForOutput("stopping app(middlewares)...done")) << child.output();
  child.Signal(SIGINT);  // during the sequence: absorbed
  EXPECT_EQ(child.Wait(), 0) << child.output();
  const std::string& out = child.output();
  ExpectInOrder(
      out,
      {"App started", "==========> APP SHUTTING DOWN (signal:terminated)... <==========",
       "wevlo update middleware stopped", "shutting down...", "stopping app(middlewares)...done",
       "request finished", "stopping http server ...done"});
  EXPECT_NE(out.find("==========> APP STOPPED <=========="), std::string::npos);
  EXPECT_EQ(out.find("APP SHUTTING DOWN", out.find("APP SHUTTING DOWN") + 1), std::string::npos);
}

TEST(Lifecycle, FailingUnitEndsStartUp) {
  ChildProcess child({kHelper, "fail-unit"});
  EXPECT_EQ(child.Wait(), 1);
  const std::string& out = child.output();
  EXPECT_NE(out.find("App failed to run middlewares: unit broke"), std::string::npos) << out;
  EXPECT_NE(out.find("run Directory failed unit broke\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("APP STARTED"), std::string::npos) << out;
}

TEST(Lifecycle, TwoFailingShutdownsAreListed) {
  if (tavix::testing::kThreadSanitizer) GTEST_SKIP() << kTsanSignals;
  ChildProcess child({kHelper, "fail-shutdown"});
  ASSERT_TRUE(child.WaitForOutput("APP STARTED")) << child.output();
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_NE(child.output().find("Shutdown middlewares failed Multiple Errors: a,b"),
            std::string::npos)
      << child.output();
  EXPECT_NE(child.output().find("(signal:interrupt)"), std::string::npos);
}

TEST(Binary, CommandLine) {
  auto missing = tavix::testing::RunCommand({TAVIX_BINARY, "-prop", "/missing"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.output,
            "run Directory failed init from /missing failed: stat /missing failed: No such file "
            "or directory\n");
  for (const char* flag : {"-h", "--help"}) {
    auto help = tavix::testing::RunCommand({TAVIX_BINARY, flag});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("Tavix Directory Backend"), std::string::npos);
  }
  auto bad_flag = tavix::testing::RunCommand({TAVIX_BINARY, "-nope"});
  EXPECT_EQ(bad_flag.exit_code, 1);
  EXPECT_TRUE(bad_flag.output.starts_with("run Directory failed ")) << bad_flag.output;
  for (auto form : std::vector<std::vector<std::string>>{
           {"-prop=/missing"},
           {"--prop", "/missing"},
           {"--prop=/missing", "-procs", "0"},
           {"-procs", "-1", "-prop", "/missing"}}) {  // below 1: the default stays
    std::vector<std::string> argv = {TAVIX_BINARY};
    argv.insert(argv.end(), form.begin(), form.end());
    auto r = tavix::testing::RunCommand(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("stat /missing failed"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace tavix::app
