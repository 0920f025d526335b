// Runs every case of the URL Standard's own parser test data
// (data/url/urltestdata.json, from web-platform-tests) and names each case
// that fails.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pagewick_core/url/url.h"

namespace pagewick_core::url {
namespace {

nlohmann::json load_cases() {
  std::ifstream in(std::string(PW_TEST_DATA_DIR) + "/url/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Compares one case; returns what differed, empty when it passed.
std::string check_case(const nlohmann::json& c) {
  const std::string input = c.at("input").get<std::string>();
  std::optional<Url> base;
  if (c.contains("base") && !c.at("base").is_null()) {
    auto b = parse(c.at("base").get<std::string>());
    if (!b.has_value()) return "base failed to parse: " + b.error().chain();
    base = std::move(b).value();
  }
  auto result = parse(input, base ? &*base : nullptr);
  if (c.value("failure", false)) {
    return result.has_value() ? "expected failure, got " + result->href() : "";
  }
  if (!result.has_value()) return "expected success, got failure: " + result.error().chain();
  const Url& u = *result;
  std::string diff;
  auto expect = [&](const char* key, std::string_view actual) {
    if (!c.contains(key)) return;
    const std::string want = c.at(key).get<std::string>();
    if (want != actual) diff += std::string(key) + ": want \"" + want + "\" got \"" + std::string(actual) + "\"; ";
  };
  expect("href", u.href());
  expect("origin", u.origin());
  expect("protocol", u.protocol());
  expect("username", u.username());
  expect("password", u.password());
  expect("host", u.host());
  expect("hostname", u.hostname());
  expect("port", u.port());
  expect("pathname", u.pathname());
  expect("search", u.search());
  expect("hash", u.hash());
  // The serialisation must read back as the same URL.
  if (diff.empty()) {
    auto again = parse(u.href());
    if (!again.has_value() || again->href() != u.href()) diff += "href does not parse back to itself; ";
  }
  return diff;
}

TEST(UrlConformanceTest, EveryCaseOfTheStandardsTestData) {
  const nlohmann::json cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  std::size_t run = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (!c.is_object()) continue;  // a comment
    ++run;
    std::string diff = check_case(c);
    if (!diff.empty()) {
      ADD_FAILURE() << "case " << i << " input " << c.at("input").dump() << " base "
                    << (c.contains("base") ? c.at("base").dump() : "null") << ": " << diff;
    }
  }
  EXPECT_GT(run, 0u);
}

}  // namespace
}  // namespace pagewick_core::url
