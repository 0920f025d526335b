/*
 * Pins how library errors become AppError values, with their code and context chain, and how those
 * are written as JSON.
 */
#include "pagewick_service/error.h"

#include <gtest/gtest.h>

namespace pagewick_service::error {
namespace {

using pagewick_core::Error;

TEST(AppErrorTest, LibraryErrorBecomesInternalWithItsWholeChain) {
  auto e = Error::io("permission denied").context("creating crawl file");
  auto app = AppError::from(std::move(e));
  EXPECT_EQ(app.code, "internal");
  // The context added last comes first, joined to its cause by a colon and a space.
  EXPECT_EQ(app.message, "creating crawl file: permission denied");

  auto single = AppError::from(Error::io("disk full"));
  EXPECT_EQ(single.message, "disk full");
}

TEST(AppErrorTest, CallerMistakesKeepTheirCode) {
  EXPECT_EQ(AppError::from(Error::not_found("crawl file not found: /x").context("opening")).code, "not_found");
  EXPECT_EQ(AppError::from(Error::invalid("not a crawl file: /x")).code, "invalid");
  EXPECT_EQ(AppError::from(Error::busy("another crawl or audit is writing /x")).code, "busy");
  // A storage failure keeps no code of its own and becomes internal, as the io errors above do.
  EXPECT_EQ(AppError::from(Error::storage("database disk image is malformed")).code, "internal");
}

TEST(AppErrorTest, JsonKeepsKeyOrderAndUtf8) {
  auto app = AppError::busy("a crawl is already running \u2014 stop it before starting another");
  // Comparing the dumped text rather than parsed values also pins code before message, and the
  // dash as raw UTF-8 instead of an escape.
  EXPECT_EQ(app.to_json().dump(),
            "{\"code\":\"busy\",\"message\":\"a crawl is already running \u2014 stop it before "
            "starting another\"}");
  auto quoted = AppError::invalid("bad \"x\"").to_json().dump();
  EXPECT_EQ(quoted, R"({"code":"invalid","message":"bad \"x\""})");
}

}  // namespace
}  // namespace pagewick_service::error
