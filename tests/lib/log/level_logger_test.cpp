/*
 * Checks the path of a log call from a LevelLogger through its StructuredLogger to the hooks and
 * the output, with an output that keeps lines in memory and hooks that note and change each entry.
 * A call builds its text only if the level has somewhere to go; the hooks then see the entry in
 * the order they were attached, and the text line is made from what they leave. The last test
 * covers the process-wide logger factory, which must be unset when it starts and is cleared again
 * at its end.
 */
#include "lib/log/level_logger.h"

#include <gtest/gtest.h>

namespace tavix::log {
namespace TAVIX_TEST_UNIT {

class CaptureOutput : public Output {
 public:
  Status Write(std::string_view line) override {
    // Copies the text, because the view need not stay valid after the call while the tests read
    // the lines later.
    lines.emplace_back(line);
    return Ok();
  }
  std::vector<std::string> lines;
};

// Notes each call as name:level:message in a list the test owns, which must outlive the hook. It
// changes the message after noting it, so a hook shows its change only to those behind it: "x"
// reaches the hook after "first" as "x+first", with the line prefix before it.
class RecordingHook : public Hook {
 public:
  RecordingHook(std::string name, std::vector<std::string>* calls, bool fail = false,
                std::vector<Level> levels = {Level::kWarning, Level::kInfo, Level::kDebug})
      : name_(std::move(name)), calls_(calls), fail_(fail), levels_(std::move(levels)) {}
  std::vector<Level> Levels() const override { return levels_; }
  Status Fire(Entry& entry) override {
    calls_->push_back(name_ + ":" + std::string(LevelText(entry.level)) + ":" + entry.message);
    entry.message += "+" + name_;
    // Fails only after the note and the change, so a failing hook still appears in the list of
    // calls.
    if (fail_) return Fail("hook " + name_ + " broke");
    return Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  bool fail_;
  std::vector<Level> levels_;
};

// Both thresholds are at debug, so no level is held back here and the outcome rests on the output
// and the hooks.
std::shared_ptr<LevelLogger> MakeLogger(const std::string& name, std::shared_ptr<Output> out) {
  return std::make_shared<LevelLogger>(name, Level::kDebug,
                                       std::make_shared<StructuredLogger>(out, Level::kDebug));
}

}  // namespace TAVIX_TEST_UNIT
}  // namespace tavix::log

// Counts how often it is turned into text (named for this file: the
// formatter below names it from outside the file's namespace).
namespace tavix::log::level_logger_test {
struct Costly {
  // A pointer, so that the const formatter can count and copies of the argument share one counter.
  int* formatted;
};
}  // namespace tavix::log::level_logger_test

// A specialization of an fmt template cannot be declared inside tavix::log, which is why that
// namespace is closed above and opened again below.
template <>
struct fmt::formatter<tavix::log::level_logger_test::Costly> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tavix::log::level_logger_test::Costly& c, Ctx& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace tavix::log {
namespace TAVIX_TEST_UNIT {

using level_logger_test::Costly;

TEST(LevelLogger, DebugTextIsBuiltOnlyWhenDebugGoesSomewhere) {
  auto out = std::make_shared<CaptureOutput>();
  std::vector<std::string> calls;
  auto info_hook = [&] {
    // Debug is left out of the levels, so this hook gives debug text nowhere to go.
    return std::make_shared<RecordingHook>("info", &calls, false,
                                           std::vector{Level::kWarning, Level::kInfo});
  };
  struct Case {
    const char* name;
    std::shared_ptr<LevelLogger> logger;
    bool debug_written;
  };
  auto below_threshold = std::make_shared<LevelLogger>(
      "Default", Level::kInfo, std::make_shared<StructuredLogger>(out, Level::kInfo));
  // The output follows the hooks' level: debug is written nowhere.
  auto output_at_info = std::make_shared<LevelLogger>(
      "Default", Level::kDebug,
      std::make_shared<StructuredLogger>(out, Level::kDebug, Level::kInfo));
  output_at_info->structured().AddHook(info_hook());
  auto hook_only = MakeLogger("Default", DiscardOutput());
  hook_only->structured().AddHook(info_hook());
  const std::vector<Case> cases = {
      {"threshold info", below_threshold, false},
      {"output at info, an info hook", output_at_info, false},
      {"discarding output, an info hook", hook_only, false},
      {"output at debug", MakeLogger("Default", out), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share this output, so the lines of the case before must go before any are counted.
    out->lines.clear();
    int formatted = 0;
    EXPECT_EQ(c.logger->Enabled(Level::kDebug), c.debug_written);
    c.logger->Debugf("{}", Costly{&formatted});
    c.logger->Debug("record", Costly{&formatted});
    c.logger->WithField("k", int64_t{1})->Debugf("{}", Costly{&formatted});
    // Debugf, Debug and the field logger make one call each: 3 conversions if debug is written,
    // otherwise 0. Exactly 3 also shows that the text is built once per call.
    EXPECT_EQ(formatted, c.debug_written ? 3 : 0);
    EXPECT_EQ(out->lines.size(), c.debug_written ? 3u : 0u);
    c.logger->Infof("shown");
    EXPECT_EQ(out->lines.size() - (c.debug_written ? 3u : 0u), c.logger == hook_only ? 0u : 1u);
  }
}

TEST(LevelLogger, PrefixNameAndJoinRule) {
  auto out = std::make_shared<CaptureOutput>();
  std::vector<std::string> calls;
  auto logger = MakeLogger("Default-App", out);
  logger->structured().AddHook(std::make_shared<RecordingHook>("h", &calls));
  // The six calls must directly follow this line, one per line: the expected prefixes are computed
  // as line to line + 5, so a comment or blank line among them breaks the test.
  int line = __LINE__ + 1;
  logger->Infof("started");
  logger->Info("count", 3);
  logger->Info(3, 4);
  logger->Warn("a", "b", 1, 2, "c");
  logger->Printf("n={}", 5);
  logger->Debugf("q={:?}", std::string("x y"));
  auto prefix = [](int l) { return fmt::format("[level_logger_test.cpp:{:3d}] Default-App: ", l); };
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "h:info:" + prefix(line) + "started");
  // A blank goes between two neighbours only when neither is a string: "count", 3 gives count3,
  // while 3, 4 gives 3 4, and "a", "b", 1, 2, "c" gives ab1 2c.
  EXPECT_EQ(calls[1], "h:info:" + prefix(line + 1) + "count3");
  EXPECT_EQ(calls[2], "h:info:" + prefix(line + 2) + "3 4");
  EXPECT_EQ(calls[3], "h:warning:" + prefix(line + 3) + "ab1 2c");
  EXPECT_EQ(calls[4], "h:info:" + prefix(line + 4) + "n=5");
  EXPECT_EQ(calls[5], "h:debug:" + prefix(line + 5) + "q=\"x y\"");
  const auto here = std::source_location::current();
  EXPECT_EQ(LinePrefix(here), fmt::format("[level_logger_test.cpp:{:3d}] ", here.line()));
  // The text line sees the hook's change to the message.
  ASSERT_EQ(out->lines.size(), 6u);
  const std::string& text = out->lines[0];
  // time="MM-DD hh:mm:ss.mmm" is 25 characters.
  EXPECT_TRUE(text.starts_with("time=\"")) << text;
  // The opening time=" fills indexes 0 to 5, so the dash after the month is at 8, the dot before
  // the milliseconds at 6 + 14 = 20 and the closing quote at 24.
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[20], '.');
  EXPECT_EQ(text.substr(24), "\" level=info msg=\"" + prefix(line) + "started+h\"\n");
}

TEST(LevelLogger, TextLineQuotingAndFields) {
  Entry e{std::chrono::system_clock::now(), Level::kInfo, "plain-msg.ok", {}};
  // Set as b, then a, but expected as a, then b: the fields are written in the order of their
  // names.
  e.fields["b"] = int64_t{7};
  e.fields["a"] = std::string("needs quoting");
  std::string line = FormatTextLine(e, false);
  EXPECT_NE(line.find(" level=info msg=plain-msg.ok a=\"needs quoting\" b=7\n"), std::string::npos)
      << line;
  e.message.clear();
  // An empty message drops the msg key altogether instead of writing an empty value.
  EXPECT_EQ(FormatTextLine(e, false).find("msg="), std::string::npos);
}

TEST(LevelLogger, HooksRunInAttachOrderAndStopAtFirstFailure) {
  auto logger = MakeLogger("L", DiscardOutput());
  std::vector<std::string> calls;
  // The failing hook stands between two others, so the test sees both that the one before it ran
  // and that those behind it did not.
  logger->structured().AddHook(std::make_shared<RecordingHook>("first", &calls));
  logger->structured().AddHook(std::make_shared<RecordingHook>("second", &calls, /*fail=*/true));
  logger->structured().AddHook(std::make_shared<RecordingHook>("third", &calls));
  logger->structured().AddHook(
      std::make_shared<RecordingHook>("warn-only", &calls, false, std::vector{Level::kWarning}));
  ::testing::internal::CaptureStderr();
  logger->Info("x");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("first:info:"));
  // The second hook sees the first hook's change.
  EXPECT_TRUE(calls[1].ends_with("x+first")) << calls[1];
  EXPECT_EQ(err, "Failed to fire hook: hook second broke\n");
  calls.clear();
  ::testing::internal::CaptureStderr();
  logger->Warn("w");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.size(), 2u);  // third and warn-only are behind the failing hook
}

TEST(LevelLogger, ChildAndFieldLoggers) {
  auto out = std::make_shared<CaptureOutput>();
  auto logger = MakeLogger("Default", out);
  auto child = logger->CreateChildLogger("App");
  EXPECT_EQ(child->Name(), "Default-App");
  EXPECT_EQ(child->CreateChildLogger("X")->Name(), "Default-App-X");
  auto fields = logger->WithField("k", std::string("v"))->WithField("n", int64_t{1});
  EXPECT_EQ(fields->Name(), "Default");
  fields->Info("with fields");
  ASSERT_EQ(out->lines.size(), 1u);
  // Both fields appear, so the second WithField kept what the first had added.
  EXPECT_NE(out->lines[0].find(" k=v n=1\n"), std::string::npos) << out->lines[0];
  auto field_child = fields->CreateChildLogger("C");
  EXPECT_EQ(field_child->Name(), "Default-C");
  EXPECT_EQ(std::dynamic_pointer_cast<LevelEntry>(field_child), nullptr);  // no fields carried
  auto replaced = std::dynamic_pointer_cast<LevelEntry>(fields->WithField("k", std::string("w")));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(std::get<std::string>(replaced->fields().at("k")), "w");
}

TEST(LoggerFactory, WritesNowhereUntilInstalled) {
  // The factory is shared by the whole process, so this holds only if no earlier test has left one
  // installed.
  ASSERT_FALSE(HasLoggerFactory());
  auto before = CreateDebugLogger("X");
  EXPECT_EQ(before->Name(), "X");
  EXPECT_FALSE(before->Enabled(Level::kInfo));
  ::testing::internal::CaptureStdout();
  before->Info("nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  auto out = std::make_shared<CaptureOutput>();
  std::vector<std::pair<std::string, Level>> asked;
  auto made = MakeLogger("X", out);
  SetLoggerFactory([&](const std::string& name, Level level) -> LoggerPtr {
    asked.emplace_back(name, level);
    return made;
  });
  // The factory's logger comes back as the very same object, without a wrapper.
  EXPECT_EQ(CreateDebugLogger("X"), made);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(std::string("X"), Level::kDebug));
  // Children of a logger go through the factory too.
  made->CreateChildLogger("Y");
  // The factory returns the same logger whatever it is asked for, so the recorded name is what
  // shows that the child was requested as "X-Y".
  EXPECT_EQ(asked.back().first, "X-Y");
  // The factory refers to local variables of this test; left installed, it would use them after
  // they are gone.
  SetLoggerFactory(nullptr);
}

}  // namespace TAVIX_TEST_UNIT
}  // namespace tavix::log
