/*
 * Checks how failures and values travel through Result and Status. parse_positive fails at the
 * bottom, doubled and outer each add a phrase on the way up, and the tests read the chain, root
 * message and kind at the top.
 */
#include "pagewick_core/error.h"

#include <gtest/gtest.h>

namespace pagewick_core {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::invalid("not positive");
  return v;
}

Result<int> doubled(int v) {
  PW_TRY(auto x, parse_positive(v), "reading the count");
  return x * 2;
}

Status outer(int v) {
  // The value of doubled is dropped and only a failure is passed on, so outer(3) is simply ok.
  PW_TRY_VOID(doubled(v), "loading settings");
  return ok();
}

TEST(ErrorTest, ContextChainsOutermostFirst) {
  auto r = outer(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "loading settings: reading the count: not positive");
  EXPECT_EQ(r.error().root_message(), "not positive");
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid);
}

TEST(ErrorTest, ValuesPassThroughUntouched) {
  auto r = doubled(21);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(outer(3).has_value());
}

TEST(ErrorTest, EmptyPhrasesAddNothing) {
  auto e = Error::storage("disk I/O error").context("").context("writing");
  EXPECT_EQ(e.chain(), "writing: disk I/O error");
  auto r = Result<std::string>(Error::io("x")).context("reading");
  EXPECT_EQ(r.error().chain(), "reading: x");
}

TEST(ErrorTest, ResultHoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.has_value());
  // Taking the value from an rvalue moves the pointer out; a unique_ptr cannot be copied.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace pagewick_core
