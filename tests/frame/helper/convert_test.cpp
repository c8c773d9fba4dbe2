/*
 * Pins the conversion helpers with exact expected values: rounding, the text and truth of JSON
 * values, set lookups, defaults for empty optionals and the splitting of names. Doubles are
 * compared exactly too, so a change in rounding or number format shows up at once. The two name
 * tests share ExpectNames, handing it the splitter to run and their own table.
 */
#include "frame/helper/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>

namespace tavix::helper {
namespace TAVIX_TEST_UNIT {

TEST(IntDivTo4Precision, RoundsToFourDecimals) {
  struct Case {
    int64_t a, b;
    double want;
  };
  // A zero divisor gives 0, not infinity. Scaled by 10,000, 1/32 is 312.5 and goes to the even
  // 312, while 3/32 is 937.5 and goes to 938; rounding half up would break the first of these.
  const Case cases[] = {
      {5, 0, 0},       {1, 8, 0.125},    {1, 3, 0.3333},
      {2, 3, 0.6667},  {-2, 3, -0.6667}, {1, 32, 0.0312},  // 0.03125 is exact: the tie goes to even
      {3, 32, 0.0938},                                     // 0.09375 likewise
      {7, 7, 1},       {0, 5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IntDivTo4Precision(c.a, c.b), c.want) << c.a << "/" << c.b;
}

TEST(AnyToString, ByKindOfValue) {
  struct Case {
    nlohmann::json value;
    const char* want;
  };
  // Null and empty text give the same result. Doubles are written without an exponent however
  // large or small they are, and 5.0 loses its point. The largest uint64_t must not pass through a
  // signed type, which would print it as -1. An array falls back to compact JSON.
  const Case cases[] = {
      {nullptr, ""},
      {"text", "text"},
      {"", ""},
      {true, "true"},
      {false, "false"},
      {42, "42"},
      {-7, "-7"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {2.5, "2.5"},
      {5.0, "5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {nlohmann::json::array({1, "a"}), R"([1,"a"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnyToString(c.value), c.want) << c.value.dump();
}

TEST(AnyToBool, ByKindOfValue) {
  struct Case {
    nlohmann::json value;
    bool want;
  };
  // Numbers are compared with zero, so NaN, which is unequal to everything, counts as true. Text
  // is judged by length and not parsed, hence "false" is true. Binary goes by its size, but an
  // array is false even with an element in it.
  const Case cases[] = {
      {nullptr, false},
      {true, true},
      {false, false},
      {0, false},
      {3, true},
      {0.0, false},
      {-0.5, true},
      {std::numeric_limits<double>::quiet_NaN(), true},
      {"false", true},  // any non-empty text
      {"", false},
      {nlohmann::json::binary({1}), true},
      {nlohmann::json::binary({}), false},
      {nlohmann::json::array({1}), false},
      {nlohmann::json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(AnyToBool(c.value), c.want) << c.value.dump();
}

TEST(ToJson, CompactNilOrEmpty) {
  EXPECT_EQ(ToJson(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");
  // A null pointer and an empty optional give the bare text nil, which is not JSON's null.
  EXPECT_EQ(ToJson(nullptr), "nil");
  EXPECT_EQ(ToJson(std::optional<std::string>()), "nil");
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD, bytes EF BF BD, where the JSON
  // library's default dump would throw.
  EXPECT_EQ(ToJson(std::string("bad \xff")), "\"bad \xEF\xBF\xBD\"");
}

TEST(Sets, IsInSetAndRemoveRepByMap) {
  EXPECT_TRUE(IsInSet("b", "a,b,c"));
  // Pieces are compared as they stand: the second one here is " b", with its blank.
  EXPECT_FALSE(IsInSet("b", "a, b"));
  EXPECT_FALSE(IsInSet("B", "a,b"));
  // An empty list text still counts as one empty piece, so the empty string is found in it.
  EXPECT_TRUE(IsInSet("", ""));
  EXPECT_TRUE(IsInSet("", "a,"));
  EXPECT_FALSE(IsInSet("a", ""));
  // The first occurrence fixes the order and empty strings are dropped, so seven entries shrink to
  // three.
  EXPECT_EQ(RemoveRepByMap({"b", "", "a", "b", "c", "a", ""}),
            (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(RemoveRepByMap({}).empty());
}

TEST(Optionals, BlankAndDefaults) {
  EXPECT_TRUE(StringIsBlank(std::nullopt));
  EXPECT_TRUE(StringIsBlank(std::string("")));
  // The Unicode blanks U+3000 and U+00A0 count as white space too, not just the ASCII ones.
  EXPECT_TRUE(StringIsBlank(std::string(" \t\n\u3000\u00a0")));
  EXPECT_FALSE(StringIsBlank(std::string(" x ")));
  EXPECT_EQ(StringPtrValDef(std::nullopt), "");
  EXPECT_EQ(StringPtrValDef(std::string("v")), "v");
  EXPECT_FALSE(BoolPtrValDef(std::nullopt));
  EXPECT_TRUE(BoolPtrValDef(true));
  EXPECT_EQ(DefaultIfNil(std::optional<int>()), 0);
  EXPECT_EQ(DefaultIfNil(std::optional<int>(9)), 9);
}

struct NameCase {
  const char* in;
  const char* first;
  const char* last;
};

// Taking the table by reference lets N be deduced. `split` must return something that unpacks into
// two parts, first name and last name.
template <typename F, size_t N>
void ExpectNames(F split, const NameCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto [first, last] = split(c.in);
    EXPECT_EQ(first, c.first) << c.in;
    EXPECT_EQ(last, c.last) << c.in;
  }
}

TEST(Names, FromEmail) {
  // The text before the first "@" is cut at dots, and its first and last pieces are capitalized;
  // "m" in the first row is lost. Without an "@" both names are empty.
  const NameCase cases[] = {
      {"john.m.smith@example.com", "John", "Smith"},
      {"admin@example.com", "Admin", ""},
      {"no-at-sign", "", ""},
      {"", "", ""},
      {"john.@example.com", "John", ""},
      {".smith@x", "", "Smith"},
      {"a@b@c", "A", ""},
      {"élodie.b@x", "Élodie", "B"},  // the first character, not the first byte
      {"@x", "", ""},
  };
  ExpectNames(GetFirstAndLastNameFromEmail, cases);
}

TEST(Names, FromDisplayNameSplitsAtUnicodeWhiteSpace) {
  // A run of blanks is one break, so no empty words arise. The first and last words are taken, and
  // a single word leaves the last name empty. Bytes that are not valid UTF-8 stay in the word they
  // are found in.
  const NameCase cases[] = {
      {"  Ada   King   Lovelace  ", "Ada", "Lovelace"},
      {"Ada Lovelace", "Ada", "Lovelace"},
      {"Ada", "Ada", ""},
      {"   ", "", ""},
      {"", "", ""},
      {"\u3000Ada\u3000Lovelace\u3000", "Ada", "Lovelace"},  // ideographic space
      {"Ada\u00a0Lovelace", "Ada", "Lovelace"},              // no-break space
      {"Ada\u2003B\tC\nLovelace", "Ada", "Lovelace"},        // em space, tab, line feed
      {"Ada\u200bLovelace", "Ada\u200bLovelace", ""},        // zero width space is not white space
      {"ada lovelace", "ada", "lovelace"},                   // case stays
      {"bad\xff name", "bad\xff", "name"},
      {"\xc0\xa0"
       "Ada\xe0\x80\xa0Lovelace",  // overlong forms of a blank are no white space
       "\xc0\xa0"
       "Ada\xe0\x80\xa0Lovelace",
       ""},
  };
  ExpectNames(GetFirstAndLastNameFromDisplayName, cases);
}

TEST(Names, Capitalize) {
  EXPECT_EQ(Capitalize(""), "");
  EXPECT_EQ(Capitalize("ada"), "Ada");
  EXPECT_EQ(Capitalize("Ada"), "Ada");
  EXPECT_EQ(Capitalize("1ada"), "1ada");
  // "é" is the bytes C3 A9 and "É" is C3 89, so upper-casing the first byte alone would change
  // nothing.
  EXPECT_EQ(Capitalize("élodie"), "Élodie");
  // The literal is in two parts because a hex escape takes all hex digits after it, and "ab" would
  // join it.
  EXPECT_EQ(Capitalize("\xff" "ab"), "\xff" "ab");  // not UTF-8: left as it is
}

}  // namespace
}  // namespace tavix::helper
