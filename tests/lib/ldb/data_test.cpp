// The typed readers of a stored key-value record.
#include <gtest/gtest.h>

#include "lib/ldb/level_db.h"

namespace tavix::ldb {
namespace TAVIX_TEST_UNIT {

TEST(Data, BooleanReaders) {
  struct Case {
    const char* text;
    std::optional<bool> want;  // nothing: a parse error
  };
  // The spellings are a fixed set, not a comparison without case: true, True and TRUE are read but
  // tRUE is not. Blanks are not trimmed.
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"t", true},
                                         {"T", true},
                                         {"TRUE", true},
                                         {"true", true},
                                         {"True", true},
                                         {"0", false},
                                         {"f", false},
                                         {"FALSE", false},
                                         {"False", false},
                                         {"yes", std::nullopt},
                                         {"tRUE", std::nullopt},
                                         {"", std::nullopt},
                                         {" true", std::nullopt}}) {
    Data d("k", c.text);
    auto got = d.GetBool();
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
      // The default is the opposite of the expected value, so falling back to it would be noticed:
      // for "1" the default is false and true must come back.
      EXPECT_EQ(d.GetBoolD(!*c.want), *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
      // Both defaults are tried on unreadable text, so a reader with a fixed answer would fail one
      // of them.
      EXPECT_TRUE(d.GetBoolD(true)) << c.text;
      EXPECT_FALSE(d.GetBoolD(false)) << c.text;
    }
  }
}

TEST(Data, IntegerReaders) {
  EXPECT_EQ(*Data("k", "-42").GetInt(), -42);
  EXPECT_EQ(*Data("k", "+7").GetInt64(), 7);
  EXPECT_EQ(*Data("k", "9223372036854775807").GetInt64(), INT64_MAX);
  // The last text is one more than the largest 64-bit integer; it must be an error and not wrap to
  // a negative number.
  for (const char* bad : {"", "-", "1.5", " 1", "1 ", "0x10", "abc", "9223372036854775808"}) {
    EXPECT_FALSE(Data("k", bad).GetInt64()) << bad;
    EXPECT_EQ(Data("k", bad).GetInt64D(-1), -1) << bad;
    EXPECT_EQ(Data("k", bad).GetIntD(-1), -1) << bad;
  }
  // Beyond 32 bits a 64-bit reading still works, the plain integer does not.
  Data big("k", "4294967296");
  EXPECT_EQ(*big.GetInt64(), 4294967296);
  // 4294967296 is 2 to the power 32, and cutting it to 32 bits would quietly give 0, so GetInt has
  // to fail.
  EXPECT_FALSE(big.GetInt());
  EXPECT_EQ(big.GetIntD(3), 3);
  EXPECT_EQ(NewDataInt("n", -12).Value(), "-12");
}

TEST(Data, ARecordWithAnErrorAnswersItFirst) {
  // The text "1" reads well as string, integer and boolean, so the errors below can only come from
  // the error set on the record.
  Data d("k", "1");
  d.SetErr(ErrNotFound());
  EXPECT_TRUE(IsNotFound(d.Get().error()));
  EXPECT_TRUE(IsNotFound(d.GetString().error()));
  EXPECT_TRUE(IsNotFound(d.GetInt().error()));
  EXPECT_TRUE(IsNotFound(d.GetBool().error()));
  EXPECT_EQ(d.GetStringD("def"), "def");
  EXPECT_EQ(d.GetIntD(5), 5);
  EXPECT_EQ(d.GetInt64D(6), 6);
  // The stored "1" would read as true, so false can only be the default.
  EXPECT_FALSE(d.GetBoolD(false));
}

}  // namespace
}  // namespace tavix::ldb
