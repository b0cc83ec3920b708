#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Result<std::string> value() { return std::string("valore"); }
Result<std::string> failure() { return Error("guasto"); }

TEST(ResultTest, EachSideReadsAsItself) {
  auto v = value();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "valore");
  EXPECT_EQ(v->size(), 6u);
  auto f = failure();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "guasto");
  Result<void> ok;
  EXPECT_TRUE(ok);
  Result<void> bad = Error("no");
  EXPECT_EQ(bad.error().message(), "no");
}

// Reading the wrong side is a fault of the program: it aborts with a
// message in every build, also where assert() is compiled out.
TEST(ResultDeathTest, WrongSideAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)*failure(), "Result: valore di un errore");
  EXPECT_DEATH((void)failure()->size(), "Result: valore di un errore");
  EXPECT_DEATH((void)value().error(), "Result: error\\(\\) di un valore");
  EXPECT_DEATH((void)Result<void>().error(), "Result: error\\(\\) di un successo");
}

}  // namespace
