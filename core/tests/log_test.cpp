/*
 * Checks how a filter text such as "pagewick_core=warn" turns into a level for each module, and
 * how that level reaches loggers. The parameterized cases ask a parsed filter for one module's
 * level, and the other tests cover refused texts, the environment variable and installing a
 * filter. Both the variable and the installed filter are process-wide, so the tests that change
 * them put them back at the end.
 */
#include "pagewick_core/log.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace pagewick_core::log {
namespace {

using spdlog::level::level_enum;

struct LevelCase {
  const char* filter;
  const char* module;
  level_enum expected;
};

class FilterLevelTest : public testing::TestWithParam<LevelCase> {};

// The longest matching target wins wherever it stands in the list, so the crawler cases appear in
// both orders. A bare level applies to modules no target matches, and without one those are off.
TEST_P(FilterLevelTest, LongestMatchingTargetDecides) {
  const auto& c = GetParam();
  auto f = Filter::parse(c.filter);
  ASSERT_TRUE(f.has_value()) << c.filter << ": " << f.error().chain();
  EXPECT_EQ(f->level_for(c.module), c.expected) << c.filter << " / " << c.module;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterLevelTest,
    testing::Values(
        LevelCase{"pagewick_core=warn,pagewick_app=info", "pagewick_core", level_enum::warn},
        LevelCase{"pagewick_core=warn,pagewick_app=info", "pagewick_core::crawler::fetcher", level_enum::warn},
        LevelCase{"pagewick_core=warn,pagewick_app=info", "pagewick_app::commands", level_enum::info},
        // Not named: nothing is logged, the service library included.
        LevelCase{"pagewick_core=warn,pagewick_app=info", "pagewick_service::state", level_enum::off},
        // A target matches whole path segments only.
        LevelCase{"pagewick_core=warn", "pagewick_core_extra", level_enum::off},
        LevelCase{"pagewick_core=warn,pagewick_core::crawler=debug", "pagewick_core::crawler::robots",
                  level_enum::debug},
        LevelCase{"pagewick_core::crawler=debug,pagewick_core=warn", "pagewick_core::crawler::robots",
                  level_enum::debug},
        LevelCase{"pagewick_core::crawler=debug,pagewick_core=warn", "pagewick_core::storage", level_enum::warn},
        LevelCase{" pagewick_core = TRACE ", "pagewick_core::url", level_enum::trace},
        LevelCase{"info", "anything::at::all", level_enum::info},
        LevelCase{"error,pagewick_core=off", "pagewick_core::x", level_enum::off}));

TEST(FilterParseTest, RefusesMalformedFilters) {
  // In turn: nothing at all, only separators, an unknown level, an empty target, a blank inside a
  // target, and a lone word that is no level and is not taken for a target.
  for (const char* bad : {"", " , ", "pagewick_core=loud", "=warn", "pagewick core=warn", "verbose"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(FilterEnvTest, ValidVariableReplacesTheDefaultInvalidOneKeepsIt) {
  ::setenv(kFilterEnvVar, "pagewick_service=debug", 1);
  auto f = filter_from_env();
  EXPECT_EQ(f.level_for("pagewick_service::state"), level_enum::debug);
  // The variable replaces the default as a whole: pagewick_core, which the default sets to warn,
  // is now off.
  EXPECT_EQ(f.level_for("pagewick_core"), level_enum::off);

  ::setenv(kFilterEnvVar, "pagewick_service=chatty", 1);
  // The bad level is not reported to the caller. The default filter comes back instead, with its
  // levels for core and app.
  f = filter_from_env();
  EXPECT_EQ(f.level_for("pagewick_core"), level_enum::warn);
  EXPECT_EQ(f.level_for("pagewick_app"), level_enum::info);

  ::unsetenv(kFilterEnvVar);
  EXPECT_EQ(filter_from_env().level_for("pagewick_service"), level_enum::off);
}

TEST(LoggerTest, InstallUpdatesExistingLoggers) {
  auto logger = get("pagewick_core::log_test");
  // Asking twice for a name gives the same logger, so a level set later reaches every holder.
  EXPECT_EQ(get("pagewick_core::log_test"), logger);
  install(Filter::parse("pagewick_core::log_test=debug").value());
  EXPECT_EQ(logger->level(), level_enum::debug);
  // Brings the held logger back to warn through the pagewick_core target, and restores the default
  // for tests that follow.
  install(Filter::default_filter());
  EXPECT_EQ(logger->level(), level_enum::warn);
}

}  // namespace
}  // namespace pagewick_core::log
