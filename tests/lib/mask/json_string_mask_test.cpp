/*
 * Pins which strings of a JSON document are masked, how much of each stays readable and how the
 * document is written back. Mask parses the text, picks strings by the key they stand under and
 * writes the result indented by one blank a level, with members sorted by name. Text that is not
 * JSON or is nested too deep gives an error instead.
 */
#include "lib/mask/json_string_mask.h"

#include <gtest/gtest.h>

namespace tavix::mask {
namespace TAVIX_TEST_UNIT {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(JsonStringMaskTest, DefaultMaskByKeySuffix) {
  const std::vector<Case> cases = {
      {"mixed members",
       R"({"user_id": "abcdefghijk", "count": 3, "display_name": "Al", "valid": "yes"})",
       "{\n \"count\": 3,\n \"display_name\": \"A***\",\n \"user_id\": \"abcd***hijk\",\n"
       " \"valid\": \"y***s\"\n}"},
      {"array elements take the array's key", R"({"ids": ["abcdefghij", 5, "ab", null]})",
       "{\n \"ids\": [\n  \"abcd***ghij\",\n  5,\n  \"a***\",\n  null\n ]\n}"},
      {"objects are walked by member name",
       R"({"user_name": {"x": "secretvalue", "email": "a@b.cd"}})",
       "{\n \"user_name\": {\n  \"email\": \"a@***cd\",\n  \"x\": \"secretvalue\"\n }\n}"},
      {"top-level string has the empty key", R"("abcdefghij")", R"("abcdefghij")"},
      {"null", "null", "nil"},
      {"empty containers", R"({"a": {}, "b": []})", "{\n \"a\": {},\n \"b\": []\n}"},
      {"numbers as doubles",
       R"({"a": 1e21, "b": 0.0000001, "c": 1.5, "d": 12345678901234567890, "e": 100, "f": -0.000001})",
       "{\n \"a\": 1e+21,\n \"b\": 1e-7,\n \"c\": 1.5,\n \"d\": 12345678901234567000,\n"
       " \"e\": 100,\n \"f\": -0.000001\n}"},
      {"html characters escaped", R"({"note": "<b>&"})",
       "{\n \"note\": \"\\u003cb\\u003e\\u0026\"\n}"},
      {"cut inside a multi-byte character", "{\"name\": \"a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}",
       "{\n \"name\": \"a\xc3\xa9\\ufffd***\xc3\xa9\xc3\xa9\"\n}"},
  };
  auto m = NewDefaultJsonStringMask();
  for (const auto& c : cases) {
    auto got = m->Mask(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.out) << c.name;
  }
}

TEST(JsonStringMaskTest, NamedKeysMatchExactly) {
  // Keys given here replace the defaults and must match whole, so neither "my_secret" nor "name"
  // is masked.
  auto m = NewJsonStringMask({"secret"});
  auto got = m->Mask(R"({"secret": "abcdefghi", "my_secret": "abcdefghi", "name": "abcdefghi"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "{\n \"my_secret\": \"abcdefghi\",\n \"name\": \"abcdefghi\",\n"
            " \"secret\": \"abcd***fghi\"\n}");
}

TEST(JsonStringMaskTest, TextThatIsNotJsonIsAnError) {
  for (const char* doc : {"not json", "{\"a\": ", ""}) {
    EXPECT_FALSE(NewDefaultJsonStringMask()->Mask(doc)) << doc;
  }
}

// The walk and the writer recurse, so a document from outside nested past the
// bound is refused before either runs.
TEST(JsonStringMaskTest, DeeplyNestedDocumentIsAnError) {
  auto m = NewDefaultJsonStringMask();
  // Exactly 64 levels are still accepted; the bound refuses only what goes deeper.
  std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(m->Mask(ok));
  // 300000 levels could exhaust the stack if a recursive step ran before the check, which would
  // crash the test instead of failing it.
  std::string deep = R"({"x": ")" + std::string(100, '[') + R"(", "y": )" +
                     std::string(300000, '[') + std::string(300000, ']') + "}";
  auto got = m->Mask(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "JSON nested deeper than 64 levels");
}

TEST(JsonStringMaskTest, BrokenUtf8InTheDocumentIsReadAsReplacement) {
  auto got = NewDefaultJsonStringMask()->Mask("{\"note\": \"a\xff\"}");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{\n \"note\": \"a\xef\xbf\xbd\"\n}");
}

TEST(JsonStringMaskTest, StringLengthRules) {
  // Lengths 3 and 4 keep one character at each end, 5 and 8 keep two and 9 keeps four. Lengths 1
  // and 2 keep only the first, so "ab" does not show its end.
  const std::vector<Case> cases = {
      {"0", "", ""},
      {"1", "a", "a***"},
      {"2", "ab", "a***"},
      {"3", "abc", "a***c"},
      {"4", "abcd", "a***d"},
      {"5", "abcde", "ab***de"},
      {"8", "abcdefgh", "ab***gh"},
      {"9", "abcdefghi", "abcd***fghi"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskJsonString(c.in), c.out) << c.name;
}

TEST(MaskPiiTest, LengthRules) {
  // Stricter than MaskJsonString on short text: lengths 1 and 4 show nothing, and 5 and 8 show the
  // first four but no end. At 9 both rules give the same result.
  const std::vector<Case> cases = {
      {"0", "", ""},
      {"1", "a", "***"},
      {"4", "abcd", "***"},
      {"5", "abcde", "abcd***"},
      {"8", "abcdefgh", "abcd***"},
      {"9", "abcdefghi", "abcd***fghi"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPii(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace tavix::mask
