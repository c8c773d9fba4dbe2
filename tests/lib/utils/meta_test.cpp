/*
 * Exercises a string-to-string map with typed reads and writes on top. Values are held as text, so
 * a typed read parses on demand and gives the caller's default when the key is missing or the text
 * does not parse. Writers return the map for chaining, and JSON conversion keeps the values as
 * strings.
 */
#include "lib/utils/meta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavix::utils {
namespace TAVIX_TEST_UNIT {

TEST(Meta, TypedReadsFallBackToTheDefault) {
  struct Case {
    const char* text;
    int64_t int_def;
    int64_t want_int;
    bool bool_def;
    bool want_bool;
  };
  // Each text is read as a number and as a boolean, independently: "1" is 1 and true, while "t"
  // gives the number default but true. The whole text must parse, so "12a", " 1" and a number
  // beyond 64 bits give the default.
  const Case cases[] = {
      {"12", 7, 12, false, false},  {"12a", 7, 7, true, true},
      {"-5", 7, -5, false, false},  {"+5", 7, 5, false, false},
      {"+-5", 7, 7, false, false},  {"", 7, 7, true, true},
      {" 1", 7, 7, false, false},   {"99999999999999999999", 7, 7, false, false},
      {"1", 0, 1, false, true},     {"t", 0, 0, false, true},
      {"True", 0, 0, false, true},  {"TRUE", 0, 0, false, true},
      {"0", 3, 0, true, false},     {"F", 3, 3, true, false},
      {"False", 3, 3, true, false}, {"yes", 3, 3, true, true},
      {"tRuE", 3, 3, false, false},
  };
  for (const auto& c : cases) {
    Meta m;
    m.Set("k", c.text);
    EXPECT_EQ(m.GetInt("k", c.int_def), c.want_int) << c.text;
    EXPECT_EQ(m.GetInt64("k", c.int_def), c.want_int) << c.text;
    EXPECT_EQ(m.GetBool("k", c.bool_def), c.want_bool) << c.text;
  }
  Meta empty;
  EXPECT_EQ(empty.GetInt("missing", 9), 9);
  EXPECT_TRUE(empty.GetBool("missing", true));
  EXPECT_EQ(empty.Get("missing"), "");
  EXPECT_EQ(empty.Len(), 0);
}

TEST(Meta, ByteKeepsTheLowEightBits) {
  Meta m;
  m.Set("a", "300").Set("b", "-1").Set("c", "x");
  // 300 is 256 + 44, so 44 remains; -1 has all bits set and gives 255.
  EXPECT_EQ(m.GetByte("a", 0), 44);
  EXPECT_EQ(m.GetByte("b", 0), 255);
  EXPECT_EQ(m.GetByte("c", 9), 9);
}

TEST(Meta, WritesChainAndRoundTripThroughJson) {
  Meta m;
  // 1 << 40 does not fit in 32 bits, so a narrowing writer would show here.
  m.SetInt("i", -3).SetInt64("l", 1LL << 40).SetByte("b", 200).SetBool("f", false).Set("s", "x");
  EXPECT_EQ(m.Len(), 5);
  EXPECT_EQ(m.Get("l"), "1099511627776");
  EXPECT_EQ(m.Get("f"), "false");
  EXPECT_TRUE(m.Delete("s").Delete("missing").Has("i"));
  EXPECT_FALSE(m.Has("s"));

  nlohmann::json j = m;
  EXPECT_EQ(j.dump(), R"({"b":"200","f":"false","i":"-3","l":"1099511627776"})");
  EXPECT_EQ(j.get<Meta>(), m);
  EXPECT_EQ(nlohmann::json(nullptr).get<Meta>().Len(), 0);
  // A JSON number is not turned into text; a value that is not a string throws.
  EXPECT_THROW(nlohmann::json::parse(R"({"n":1})").get<Meta>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace tavix::utils
