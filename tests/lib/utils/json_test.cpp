/*
 * Pins down how JSON text is decoded into typed values and how values are printed, with malformed
 * text, wrong types, absent values and broken UTF-8 among the inputs. Decoding reports failure
 * through its result, with the input at the end of the message, while printing hands back the text
 * directly.
 */
#include "lib/utils/json.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace tavix::utils {
namespace TAVIX_TEST_UNIT {

TEST(StringToJson, DecodesOrNamesTheWholeInput) {
  std::map<std::string, int> target;
  ASSERT_TRUE(StringToJson(R"({"a":1,"b":2})", target));
  EXPECT_EQ(target.at("b"), 2);

  auto bad = StringToJson("not json", target);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().ends_with(": not json")) << bad.error().Text();
  EXPECT_NE(bad.error().Text().find("parse error"), std::string::npos);

  // A type mismatch is a failure too, not an exception.
  auto mismatch = StringToJson(R"({"a":"text"})", target);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().Text().ends_with(R"(: {"a":"text"})"));
}

TEST(ToJsonOrFatal, IndentsByOneBlankAndSaysNilForNothing) {
  // Lists of pairs that start with a string become objects, while {1, 2} stays an array. Objects
  // keep their keys sorted, so "a" prints before "b".
  nlohmann::json v = {{"b", {1, 2}}, {"a", {{"x", true}}}};
  EXPECT_EQ(ToJsonOrFatal(v), "{\n \"a\": {\n  \"x\": true\n },\n \"b\": [\n  1,\n  2\n ]\n}");
  EXPECT_EQ(ToJsonOrFatalS(v), R"({"a":{"x":true},"b":[1,2]})");
  EXPECT_EQ(ToJsonOrFatal(nullptr), "nil");
  EXPECT_EQ(ToJsonOrFatalS(std::optional<int>()), "nil");
  EXPECT_EQ(ToJsonOrFatalS(std::shared_ptr<int>()), "nil");
  EXPECT_EQ(ToJsonOrFatalS(std::optional<int>(4)), "4");
  EXPECT_EQ(ToJsonOrFatalS(std::make_shared<std::string>("s")), "\"s\"");
  EXPECT_EQ(ToJsonOrFatal(nlohmann::json::object()), "{}");
}

TEST(ToJsonOrFatal, InvalidUtf8IsReplacedNotFatal) {
  std::string bad = "ab\xff\xfe";
  EXPECT_EQ(ToJsonOrFatalS(bad), "\"ab\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // The byte C3 opens a two-byte character that never ends; keys get the same replacement as
  // values.
  EXPECT_EQ(ToJsonOrFatalS(std::map<std::string, std::string>{{"k\xc3", "v"}}),
            "{\"k\xEF\xBF\xBD\":\"v\"}");
}

}  // namespace
}  // namespace tavix::utils
