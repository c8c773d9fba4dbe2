/*
 * Checks how error texts are composed: a wrapper reads as its own message, a colon and the cause,
 * and Errors joins several messages with commas.
 */
#include "lib/errors/error.h"

#include <gtest/gtest.h>

namespace tavix {
namespace TAVIX_TEST_UNIT {

TEST(Error, WrapReadsTextColonCause) {
  Error root = Error::New("boom");
  Error wrapped = Error::Wrapf(root, "step {} failed", 2);
  EXPECT_EQ(wrapped.Text(), "step 2 failed: boom");
  EXPECT_TRUE(wrapped.Is(root));
  // Is looks from the wrapper towards its cause, not the other way round.
  EXPECT_FALSE(root.Is(wrapped));
  EXPECT_EQ(wrapped.Root().Text(), "boom");
  EXPECT_NE(wrapped.Verbose().find("boom"), std::string::npos);
}

TEST(Errors, JoinRule) {
  EXPECT_EQ(Errors().Text(), "Multiple Errors: ");
  EXPECT_FALSE(Errors().ToError().has_value());
  Errors one({Error::New("a")});
  EXPECT_EQ(one.Text(), "a");
  EXPECT_EQ(one.ToError()->Text(), "a");
  Errors two({Error::New("a"), Error::New("b")});
  EXPECT_EQ(two.ToError()->Text(), "Multiple Errors: a,b");
}

}  // namespace
}  // namespace tavix
