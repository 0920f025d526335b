/*
 * Checks which validation rules a schema type name leads to and whether the name counts as a rich
 * result type. Tables of names run through rules_for and is_rich_result_type, which answer
 * separately: Restaurant borrows the LocalBusiness rules, yet is not rich. A name without rules
 * must give a null pointer.
 */
#include "pagewick_core/parser/schema_rules.h"

#include <optional>

#include <gtest/gtest.h>

namespace pagewick_core::parser::schema_rules {
namespace {

// A name with no entry of its own falls back to LocalBusiness when its ending fits. That is why
// the full LocalBusiness address matches and the full Product one does not, and why Cafeteria,
// which merely starts like CafeOrCoffeeShop, finds nothing.
TEST(RulesForTest, FindsTheEntryByExactNameOrBusinessSuffix) {
  struct Case {
    std::string_view type;
    std::optional<std::string_view> entry;  // nullopt: no rules
  };
  const Case cases[] = {
      {"Product", "Product"},
      {"product", std::nullopt},
      {"Product ", std::nullopt},
      {"", std::nullopt},
      {"WebPage", "WebPage"},
      {"SearchAction", "SearchAction"},
      {"LocalBusiness", "LocalBusiness"},
      {"Restaurant", "LocalBusiness"},
      {"CafeOrCoffeeShop", "LocalBusiness"},
      {"DaySpaService", "LocalBusiness"},
      {"CocktailBar", "LocalBusiness"},
      {"Bar", "LocalBusiness"},
      {"AutoRepair", "LocalBusiness"},
      {"Cafeteria", std::nullopt},
      {"restaurant", std::nullopt},
      {"https://schema.org/LocalBusiness", "LocalBusiness"},
      {"https://schema.org/Product", std::nullopt},
      {"Organization", "Organization"},
      {"MusicStore", "LocalBusiness"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const TypeRules* rules = rules_for(c.type);
    // Stops the test on a mismatch, so a non-null pointer below means c.entry holds a value and
    // may be dereferenced.
    ASSERT_EQ(rules != nullptr, c.entry.has_value());
    if (rules) {
      EXPECT_EQ(rules->name, *c.entry);
    }
  }
}

TEST(RulesForTest, WebPageOnlyRecommends) {
  const TypeRules* rules = rules_for("WebPage");
  ASSERT_NE(rules, nullptr);
  EXPECT_TRUE(rules->required.empty());
  EXPECT_TRUE(rules->one_of.empty());
  EXPECT_EQ(rules->recommended.size(), 2u);
}

TEST(RichResultTypeTest, MatchesOnlyTheListedNamesExactly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"Article", true},        {"LocalBusiness", true}, {"Book", true},
      {"WebSite", true},        {"Restaurant", false},   {"Offer", false},
      {"WebPage", false},       {"article", false},      {"Product ", false},
      {"https://schema.org/Product", false},             {"", false},
  };
  for (const auto& [type, rich] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(is_rich_result_type(type), rich);
  }
}

}  // namespace
}  // namespace pagewick_core::parser::schema_rules
