#include "pagewick_core/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

namespace pagewick_core::config {
namespace {

using json = nlohmann::json;

constexpr std::string_view kDefaultJson =
    R"({"start_urls":[],"mode":{"kind":"spider"},"scope":{"kind":"subdomain"},"max_urls":null,)"
    R"("max_depth":null,"concurrency":8,"per_host_concurrency":4,"delay_ms":0,"respect_robots":true,)"
    R"("follow_nofollow":false,"crawl_external_links":true,"include_patterns":[],"exclude_patterns":[],)"
    R"("user_agent":{"preset":"pagewick"},"custom_headers":[],"timeout_ms":20000,"retries":2,)"
    R"("max_response_bytes":5242880,"store_html":{"kind":"none"},"use_sitemaps":true,"sitemap_urls":[],)"
    R"("auth":null,"cookies":[],"crawl_images":true,"crawl_css_js":true,"slow_response_ms":1500,)"
    R"("remove_parameters":[],"rewrite_rules":[],"extractors":[],"searches":[],"custom_robots_txt":null,)"
    R"("segments":[],"check_spelling":false,"check_grammar":false,"audit_mobile":false,)"
    R"("audit_accessibility":false,"custom_js":[],"ai":{"enabled":false,"provider":"open_ai","model":"",)"
    R"("api_key":null,"base_url":null,"max_pages":100,"max_chars":6000,"prompts":[]},)"
    R"("render_javascript":false,"render_timeout_ms":15000,"render_settle_ms":500,"render_concurrency":4,)"
    R"("browser_executable":null})";

// Every field away from its default, texts with characters that need escapes.
CrawlConfig full_config() {
  CrawlConfig c;
  c.start_urls = {"https://example.com/", "example.org/shop?q=\"é\""};
  c.mode = CrawlMode::List;
  c.scope = Scope::PathPrefix;
  c.max_urls = std::numeric_limits<std::uint64_t>::max();
  c.max_depth = 7;
  c.concurrency = 65535;
  c.per_host_concurrency = 3;
  c.delay_ms = 4294967295u;
  c.respect_robots = false;
  c.follow_nofollow = true;
  c.crawl_external_links = false;
  c.include_patterns = {"^https://example\\.com/", ""};
  c.exclude_patterns = {"\\.pdf$"};
  c.user_agent = {UserAgent::Preset::Custom, "Bot/1.0 (\"x\")"};
  c.custom_headers = {{"X-A", "1"}, {"Accept-Language", "de\tfr"}};
  c.timeout_ms = 1;
  c.retries = 255;
  c.max_response_bytes = 1;
  c.store_html = HtmlStorage::Raw;
  c.use_sitemaps = false;
  c.sitemap_urls = {"https://example.com/sitemap.xml"};
  c.auth = BasicAuth{"user", "pa\\ss"};
  c.cookies = {{"sid", "v\x01", std::nullopt}, {"a", "b", "example.com"}, {"c", "d", ""}};
  c.crawl_images = false;
  c.crawl_css_js = false;
  c.slow_response_ms = 0;
  c.remove_parameters = {"utm_*", "fbclid"};
  c.rewrite_rules = {{"^http://", "https://"}, {"(?P<x>a)", "${x}$1"}};
  c.extractors = {{"price", ExtractorKind::Css, ".price", "content", true},
                  {"h1", ExtractorKind::XPath, "//h1", std::nullopt, false},
                  {"sku", ExtractorKind::Regex, "sku-(\\d+)", std::nullopt, false}};
  c.searches = {{"gtm", "GTM-\\w+", true}};
  c.custom_robots_txt = "User-agent: *\nDisallow: /x\r\n";
  c.segments = {{"blog", "/blog/"}};
  c.check_spelling = true;
  c.check_grammar = true;
  c.audit_mobile = true;
  c.audit_accessibility = true;
  c.custom_js = {{"title", "return document.title;\f\b"}};
  c.ai = {true, AiProvider::Ollama, "llama", "key", "http://127.0.0.1:11434/", 0, 4294967295u,
          {{"summary", "Summarise 😀 /"}}};
  c.render_javascript = true;
  c.render_timeout_ms = 1000;
  c.render_settle_ms = 0;
  c.render_concurrency = 16;
  c.browser_executable = "/usr/bin/chromium";
  return c;
}

// The positional form of a written value: every object becomes the array of
// its values in key order, recursively.
json to_positional(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    json out = json::array();
    for (const auto& [key, value] : j.items()) out.push_back(to_positional(value));
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& e : j) out.push_back(to_positional(e));
    return out;
  }
  return json::parse(j.dump());
}

Result<CrawlConfig> read_tree(std::string_view text) { return CrawlConfig::from_json(json::parse(text)); }

TEST(CrawlConfigJsonTest, EmptyObjectAndArrayAreTheDefaultAndDefaultWritesEveryKey) {
  for (std::string_view text : {"{}", "[]", " \n{ }\t"}) {
    SCOPED_TRACE(text);
    auto from_text = CrawlConfig::from_json_text(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().chain();
    EXPECT_EQ(*from_text, CrawlConfig::defaults());
    auto from_tree = read_tree(text);
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error().chain();
    EXPECT_EQ(*from_tree, CrawlConfig::defaults());
  }
  EXPECT_EQ(CrawlConfig::defaults().to_json(), kDefaultJson);
}

TEST(CrawlConfigJsonTest, WritingAndReadingBackIsLosslessInEveryForm) {
  const CrawlConfig original = full_config();
  const std::string compact = original.to_json();
  const std::string pretty = original.to_json_pretty();
  const json positional = to_positional(original.to_json_value());

  struct Form {
    std::string name;
    std::function<Result<CrawlConfig>()> read;
  };
  const std::vector<Form> forms = {
      {"compact text", [&] { return CrawlConfig::from_json_text(compact); }},
      {"compact tree", [&] { return read_tree(compact); }},
      {"pretty text", [&] { return CrawlConfig::from_json_text(pretty); }},
      {"positional text", [&] { return CrawlConfig::from_json_text(positional.dump()); }},
      {"positional tree", [&] { return CrawlConfig::from_json(positional); }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    auto back = form.read();
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    EXPECT_EQ(*back, original);
    EXPECT_EQ(back->to_json(), compact);
  }
}

TEST(CrawlConfigJsonTest, WriterEscapesAndLaysOutAsTheDocumentsExpect) {
  CrawlConfig c;
  c.start_urls = {"\x01\b\t\n\f\r\"\\/\xC3\xA9"};
  const std::string compact = c.to_json();
  EXPECT_NE(compact.find(R"("start_urls":["\u0001\b\t\n\f\r\"\\/é"])"), std::string::npos) << compact;
  EXPECT_EQ(compact.find(' '), std::string::npos);

  const std::string pretty = CrawlConfig::defaults().to_json_pretty();
  EXPECT_TRUE(pretty.starts_with("{\n  \"start_urls\": [],\n  \"mode\": {\n    \"kind\": \"spider\"\n  },\n"))
      << pretty;
  EXPECT_TRUE(pretty.ends_with("  \"browser_executable\": null\n}")) << pretty;

  c.user_agent = {UserAgent::Preset::Custom, "x"};
  c.ai.prompts = {{"a", "b"}};
  const std::string with_ua = c.to_json();
  EXPECT_NE(with_ua.find(R"("user_agent":{"preset":"custom","value":"x"})"), std::string::npos);
  EXPECT_EQ(c.ai.prompts_to_json().dump(2), "[\n  {\n    \"name\": \"a\",\n    \"prompt\": \"b\"\n  }\n]");
}

TEST(CrawlConfigJsonTest, AcceptedFormsReadAsTheirRecords) {
  struct Case {
    std::string json;
    std::function<bool(const CrawlConfig&)> holds;
  };
  const std::vector<Case> cases = {
      {R"({"max_urls":null})", [](const CrawlConfig& c) { return !c.max_urls; }},
      {R"({"max_urls":18446744073709551615,"concurrency":65535,"retries":255})",
       [](const CrawlConfig& c) {
         return c.max_urls == std::numeric_limits<std::uint64_t>::max() && c.concurrency == 65535 &&
                c.retries == 255;
       }},
      {R"({"auth":null})", [](const CrawlConfig& c) { return !c.auth; }},
      {R"({"auth":["u","p"]})", [](const CrawlConfig& c) { return c.auth == BasicAuth{"u", "p"}; }},
      {R"({"mode":{"x":1,"kind":"list"}})", [](const CrawlConfig& c) { return c.mode == CrawlMode::List; }},
      {R"({"mode":["list"],"store_html":["raw"]})",
       [](const CrawlConfig& c) { return c.mode == CrawlMode::List && c.store_html == HtmlStorage::Raw; }},
      {R"({"user_agent":{"preset":"chrome","value":"ignored"}})",
       [](const CrawlConfig& c) { return c.user_agent == UserAgent{UserAgent::Preset::Chrome, ""}; }},
      {R"({"user_agent":{"value":"","preset":"custom"}})",
       [](const CrawlConfig& c) { return c.user_agent == UserAgent{UserAgent::Preset::Custom, ""}; }},
      {R"({"user_agent":["custom","Bot"]})",
       [](const CrawlConfig& c) { return c.user_agent == UserAgent{UserAgent::Preset::Custom, "Bot"}; }},
      {R"({"cookies":[{"name":"a","value":"b"},{"name":"c","value":"d","domain":null},["e","f",null]]})",
       [](const CrawlConfig& c) {
         return c.cookies.size() == 3 && !c.cookies[0].domain && !c.cookies[1].domain && !c.cookies[2].domain;
       }},
      {R"({"extractors":[{},[]]})",
       [](const CrawlConfig& c) { return c.extractors == std::vector<Extractor>(2); }},
      {R"({"extractors":[{"kind":"x_path"},{"kind":{"x_path":null}},["n","regex"]]})",
       [](const CrawlConfig& c) {
         return c.extractors[0].kind == ExtractorKind::XPath && c.extractors[1].kind == ExtractorKind::XPath &&
                c.extractors[2].name == "n" && c.extractors[2].kind == ExtractorKind::Regex;
       }},
      {R"({"ai":{"enabled":true}})",
       [](const CrawlConfig& c) {
         AiConfig expected;
         expected.enabled = true;
         return c.ai == expected;
       }},
      {R"({"ai":{"max_pages":0,"max_chars":4294967295,"provider":{"anthropic":null}}})",
       [](const CrawlConfig& c) {
         return c.ai.max_pages == 0 && c.ai.max_chars == 4294967295u && c.ai.provider == AiProvider::Anthropic;
       }},
      {R"({"searches":[{"name":"s","report_missing":true}],"custom_headers":[]})",
       [](const CrawlConfig& c) { return c.searches[0].report_missing && c.custom_headers.empty(); }},
      // Unknown keys, the camelCase forms included, set nothing.
      {R"({"startUrls":["https://x/"],"extra":{"deep":[1,{"a":null}]},"cookies":[{"name":"a","value":"b","x":1}]})",
       [](const CrawlConfig& c) { return c.start_urls.empty() && c.cookies.size() == 1; }},
      // Positional: three elements set the first three fields only.
      {R"([["https://x/"],{"kind":"list"},{"kind":"domain"}])",
       [](const CrawlConfig& c) {
         CrawlConfig expected;
         expected.start_urls = {"https://x/"};
         expected.mode = CrawlMode::List;
         expected.scope = Scope::Domain;
         return c == expected;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto text = CrawlConfig::from_json_text(tc.json);
    ASSERT_TRUE(text.has_value()) << text.error().chain();
    EXPECT_TRUE(tc.holds(*text));
    auto tree = read_tree(tc.json);
    ASSERT_TRUE(tree.has_value()) << tree.error().chain();
    EXPECT_EQ(*tree, *text);
  }
}

TEST(CrawlConfigJsonTest, KeysInAnyOrderGiveTheSameRecord) {
  const auto written = full_config().to_json_value();
  nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
  for (const auto& [key, value] : written.items()) members.emplace_back(key, value);
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
  auto back = CrawlConfig::from_json_text(reversed.dump());
  ASSERT_TRUE(back.has_value()) << back.error().chain();
  EXPECT_EQ(*back, full_config());
}

// The error texts are shown to the user as they are. tree: the message of
// the tree reader (empty: the tree, where the last repeated key has won,
// reads fine); text: the text reader's, with its position.
TEST(CrawlConfigJsonTest, ReaderErrorsHaveTheirFixedTexts) {
  struct Case {
    std::string json;
    std::string tree;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"concurrency":65536})", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16 at line 1 column 20"},
      {R"({"retries":256})", "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"delay_ms":-1})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"timeout_ms":20000.0})", "invalid type: floating point `20000.0`, expected u32",
       "invalid type: floating point `20000.0`, expected u32 at line 1 column 21"},
      {R"({"max_urls":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 32"},
      {R"({"concurrency":null})", "invalid type: null, expected u16",
       "invalid type: null, expected u16 at line 1 column 19"},
      {R"({"respect_robots":1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"({"start_urls":"https://x/"})", R"(invalid type: string "https://x/", expected a sequence)",
       R"(invalid type: string "https://x/", expected a sequence at line 1 column 26)"},
      {R"({"start_urls":["a",5]})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"mode":null})", "invalid type: null, expected internally tagged enum CrawlMode",
       "invalid type: null, expected internally tagged enum CrawlMode at line 1 column 12"},
      {R"({"mode":"spider"})", R"(invalid type: string "spider", expected internally tagged enum CrawlMode)",
       R"(invalid type: string "spider", expected internally tagged enum CrawlMode at line 1 column 16)"},
      {R"({"mode":{"kind":"x"}})", "unknown variant `x`, expected `spider` or `list`",
       "unknown variant `x`, expected `spider` or `list` at line 1 column 19"},
      {R"({"scope":{"kind":"pathPrefix"}})",
       "unknown variant `pathPrefix`, expected one of `subdomain`, `domain`, `path_prefix`",
       "unknown variant `pathPrefix`, expected one of `subdomain`, `domain`, `path_prefix` at line 1 column 29"},
      {R"({"user_agent":{"preset":"googlebotMobile"}})",
       "unknown variant `googlebotMobile`, expected one of `pagewick`, `googlebot`, `googlebot_mobile`, "
       "`bingbot`, `chrome`, `custom`",
       "unknown variant `googlebotMobile`, expected one of `pagewick`, `googlebot`, `googlebot_mobile`, "
       "`bingbot`, `chrome`, `custom` at line 1 column 41"},
      {R"({"store_html":{"kind":1}})", "invalid type: integer `1`, expected variant identifier",
       "invalid type: integer `1`, expected variant identifier at line 1 column 23"},
      {R"({"mode":{}})", "missing field `kind`", "missing field `kind` at line 1 column 10"},
      {R"({"mode":[]})", "missing field `kind`", "missing field `kind` at line 1 column 10"},
      {R"({"user_agent":{}})", "missing field `preset`", "missing field `preset` at line 1 column 16"},
      {R"({"mode":["list",1]})", "invalid length 1, expected 0 elements in sequence",
       "invalid length 1, expected 0 elements in sequence at line 1 column 18"},
      {R"({"user_agent":{"preset":"custom"}})", "missing field `value`",
       "missing field `value` at line 1 column 33"},
      {R"({"user_agent":{"preset":"custom","value":5}})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 42"},
      {R"({"user_agent":["custom"]})",
       "invalid length 0, expected struct variant UserAgent::Custom with 1 element",
       "invalid length 0, expected struct variant UserAgent::Custom with 1 element at line 1 column 24"},
      {R"({"user_agent":["custom","a","b"]})", "invalid length 2, expected 1 element in sequence",
       "invalid length 2, expected 1 element in sequence at line 1 column 32"},
      {R"({"custom_headers":{"a":"b"}})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"custom_headers":["a"]})", R"(invalid type: string "a", expected a tuple of size 2)",
       R"(invalid type: string "a", expected a tuple of size 2 at line 1 column 22)"},
      {R"({"custom_headers":[["a"]]})", "invalid length 1, expected a tuple of size 2",
       "invalid length 1, expected a tuple of size 2 at line 1 column 24"},
      {R"({"custom_headers":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 31"},
      {R"({"custom_headers":[["a",1]]})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"auth":{}})", "missing field `username`", "missing field `username` at line 1 column 10"},
      {R"({"auth":{"username":"u"}})", "missing field `password`",
       "missing field `password` at line 1 column 24"},
      {R"({"auth":["u"]})", "invalid length 1, expected struct BasicAuth with 2 elements",
       "invalid length 1, expected struct BasicAuth with 2 elements at line 1 column 13"},
      {R"({"auth":true})", "invalid type: boolean `true`, expected struct BasicAuth",
       "invalid type: boolean `true`, expected struct BasicAuth at line 1 column 12"},
      {R"({"cookies":[["a","b"]]})", "invalid length 2, expected struct Cookie with 3 elements",
       "invalid length 2, expected struct Cookie with 3 elements at line 1 column 21"},
      {R"({"cookies":[null]})", "invalid type: null, expected struct Cookie",
       "invalid type: null, expected struct Cookie at line 1 column 16"},
      {R"({"cookies":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"rewrite_rules":[["a"]]})", "invalid length 1, expected struct RewriteRule with 2 elements",
       "invalid length 1, expected struct RewriteRule with 2 elements at line 1 column 23"},
      {R"({"extractors":[{"kind":"xpath"}]})",
       "unknown variant `xpath`, expected one of `css`, `x_path`, `regex`",
       "unknown variant `xpath`, expected one of `css`, `x_path`, `regex` at line 1 column 30"},
      {R"({"extractors":[{"kind":null}]})", "invalid type: null, expected string or map",
       "expected value at line 1 column 27"},
      {R"({"extractors":[{"kind":{}}]})", "invalid value: map, expected map with a single key",
       "expected value at line 1 column 25"},
      {R"({"extractors":[{"kind":{"css":null,"regex":null}}]})",
       "invalid value: map, expected map with a single key", "expected value at line 1 column 42"},
      {R"({"extractors":[{"kind":{"css":1}}]})", "invalid type: integer `1`, expected unit variant",
       "invalid type: integer `1`, expected unit at line 1 column 31"},
      {R"({"extractors":[["a","css","e",null,false,1]]})", "invalid length 6, expected fewer elements in array",
       "trailing characters at line 1 column 42"},
      {R"({"searches":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"searches":[{"report_missing":"yes"}]})", R"(invalid type: string "yes", expected a boolean)",
       R"(invalid type: string "yes", expected a boolean at line 1 column 36)"},
      {R"({"ai":null})", "invalid type: null, expected struct AiConfig",
       "invalid type: null, expected struct AiConfig at line 1 column 10"},
      {R"({"ai":{"provider":null}})", "invalid type: null, expected string or map",
       "expected value at line 1 column 22"},
      {R"({"ai":{"provider":"openai"}})",
       "unknown variant `openai`, expected one of `open_ai`, `anthropic`, `ollama`",
       "unknown variant `openai`, expected one of `open_ai`, `anthropic`, `ollama` at line 1 column 26"},
      {R"({"ai":{"max_chars":4294967296}})", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"ai":{"max_pages":-1}})", "invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"ai":{"max_pages":100.0}})", "invalid type: floating point `100.0`, expected u32",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 24"},
      {R"({"ai":{"prompts":null}})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 21"},
      {"5", "invalid type: integer `5`, expected struct CrawlConfig",
       "invalid type: integer `5`, expected struct CrawlConfig at line 1 column 1"},
      {R"("x")", R"(invalid type: string "x", expected struct CrawlConfig)",
       R"(invalid type: string "x", expected struct CrawlConfig at line 1 column 3)"},
      {"null", "invalid type: null, expected struct CrawlConfig",
       "invalid type: null, expected struct CrawlConfig at line 1 column 4"},
      // Several faults: the tree reports the first key in byte order, text
      // the first in the text.
      {R"({"retries":256,"concurrency":65536})", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\n  \"concurrency\": true\n}", "invalid type: boolean `true`, expected u16",
       "invalid type: boolean `true`, expected u16 at line 2 column 21"},
      // Repeated keys: only text can show them.
      {R"({"max_urls":1,"max_urls":2})", "", "duplicate field `max_urls` at line 1 column 24"},
      {R"({"extractors":[{"name":"a","name":"b"}]})", "", "duplicate field `name` at line 1 column 33"},
      {R"({"mode":{"kind":"list","kind":"list"}})", "", "duplicate field `kind` at line 1 column 29"},
      {R"({"user_agent":{"preset":"custom","value":"a","value":"b"}})", "",
       "duplicate field `value` at line 1 column 57"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto tree = read_tree(tc.json);
    if (tc.tree.empty()) {
      EXPECT_TRUE(tree.has_value());
    } else {
      ASSERT_FALSE(tree.has_value());
      EXPECT_EQ(tree.error().chain(), tc.tree);
    }
    auto text = CrawlConfig::from_json_text(tc.json);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().chain(), tc.text);
  }
}

TEST(CrawlConfigJsonTest, PositionalConfigurationLongerThanItsFieldsIsRefused) {
  json array = json::array();
  for (int i = 0; i < 44; ++i) array.push_back(nullptr);
  auto tree = CrawlConfig::from_json(array);
  ASSERT_FALSE(tree.has_value());
  // The first element is read before the length is looked at.
  EXPECT_EQ(tree.error().chain(), "invalid type: null, expected a sequence");

  const std::string defaults = to_positional(CrawlConfig::defaults().to_json_value()).dump();
  const std::string too_long = defaults.substr(0, defaults.size() - 1) + ",1]";
  tree = CrawlConfig::from_json(json::parse(too_long));
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().chain(), "invalid length 44, expected fewer elements in array");
  auto text = CrawlConfig::from_json_text(too_long);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().chain().starts_with("trailing characters at line 1 column ")) << text.error().chain();
}

// Malformed text is reported by the JSON parser, but a fault of the value
// that stands earlier in the text comes first.
TEST(CrawlConfigJsonTest, MalformedTextIsReportedWhereItBreaks) {
  struct Case {
    std::string json;
    std::string message;  // begins with
  };
  const std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::vector<Case> cases = {
      {"", "syntax error while parsing value - unexpected end of input"},
      {R"({"concurrency":)", "syntax error while parsing value - unexpected end of input"},
      {R"({"concurrency":-1,)", "invalid value: integer `-1`, expected u16 at line 1 column 17"},
      {R"({"start_urls":["a", 5)", "invalid type: integer `5`, expected a string at line 1 column 21"},
      {R"({"x":[1,2)", "syntax error while parsing array"},
      {R"({} x)", "syntax error while parsing value - invalid literal"},
      {R"({"mode":{"kind":"list","x":[)", "syntax error while parsing value - unexpected end of input"},
      {deep, "recursion limit exceeded at line 1 column 133"},
      {"{\"a\":\"\xff\"}", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto text = CrawlConfig::from_json_text(tc.json);
    ASSERT_FALSE(text.has_value());
    EXPECT_TRUE(text.error().chain().starts_with(tc.message)) << text.error().chain();
  }
  std::string nested_ok = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(CrawlConfig::from_json_text(nested_ok).has_value());
}

// Hostile input never crashes a reader nor compile: every prefix of a full
// configuration, random byte changes, and random values under every key.
TEST(CrawlConfigJsonTest, RandomAndTruncatedInputGivesAValueOrAnError) {
  const std::string full = full_config().to_json();
  for (std::size_t n = 0; n < full.size(); n += 2) {
    EXPECT_FALSE(CrawlConfig::from_json_text(std::string_view(full).substr(0, n)).has_value()) << n;
  }

  std::mt19937 rng(20240601);
  const std::string alphabet = "{}[]\",:0123456789.-eE truefalsn\\u\n\x01\xC3\xA9\xff";
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::string pretty = full_config().to_json_pretty();
  for (int i = 0; i < 300; ++i) {
    std::string text = i % 2 ? full : pretty;
    for (int k = 0, edits = 1 + static_cast<int>(pick(4)); k < edits; ++k) {
      const std::size_t at = pick(text.size());
      switch (pick(3)) {
        case 0: text[at] = alphabet[pick(alphabet.size())]; break;
        case 1: text.erase(at, 1 + pick(8)); break;
        default: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
      }
    }
    auto r = CrawlConfig::from_json_text(text);
    if (r.has_value()) (void)r->compile();
    if (const json parsed = json::parse(text, nullptr, false); !parsed.is_discarded()) {
      auto tree = CrawlConfig::from_json(parsed);
      if (tree.has_value()) (void)tree->compile();
    }
  }

  const std::vector<json> values = {nullptr, true, -1, 0, 65536, 1.5, "", "x", json::array(),
                                    json::array({"a", nullptr}), json::object(), json{{"kind", "raw"}},
                                    json::array({json::array({"a", "b"})}), json{{"name", 1}}};
  const auto keys = full_config().to_json_value();
  for (const auto& [key, _] : keys.items()) {
    for (const auto& v : values) {
      json doc = {{key, v}};
      auto tree = CrawlConfig::from_json(doc);
      auto text = CrawlConfig::from_json_text(doc.dump());
      ASSERT_EQ(tree.has_value(), text.has_value()) << doc.dump();
      if (tree.has_value()) {
        EXPECT_EQ(*tree, *text);
        (void)tree->compile();
      } else {
        EXPECT_TRUE(text.error().chain().starts_with(tree.error().chain()) ||
                    text.error().chain().starts_with("expected value"))
            << tree.error().chain() << " / " << text.error().chain();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// compile

CrawlConfig with_start(std::vector<std::string> urls = {"https://example.com/"}) {
  CrawlConfig c;
  c.start_urls = std::move(urls);
  return c;
}

TEST(CrawlConfigCompileTest, FaultsAreReportedWithTheirItemAndCause) {
  struct Case {
    std::string name;
    std::function<void(CrawlConfig&)> change;
    std::vector<std::string> phrases;  // outermost first; the last may be a prefix
  };
  const std::vector<Case> cases = {
      {"no start URL", [](CrawlConfig& c) { c.start_urls.clear(); }, {"at least one start URL is required"}},
      {"blank start URL", [](CrawlConfig& c) { c.start_urls = {" \u00a0", "https://example.com/"}; },
       {"empty URL"}},
      {"other scheme", [](CrawlConfig& c) { c.start_urls = {"ftp://example.com"}; },
       {"unsupported scheme: ftp"}},
      {"unparsable", [](CrawlConfig& c) { c.start_urls = {" http:// "}; }, {"invalid URL:  http:// ", ""}},
      {"include", [](CrawlConfig& c) { c.include_patterns = {" ", "(a"}; },
       {"include pattern", "invalid regex: (a", "missing ): (a"}},
      {"exclude", [](CrawlConfig& c) { c.exclude_patterns = {"[x"}; },
       {"exclude pattern", "invalid regex: [x", "missing ]: [x"}},
      {"rewrite", [](CrawlConfig& c) { c.rewrite_rules = {{"", "x"}, {"a)", "b"}}; },
       {"invalid rewrite regex: a)", "unexpected ): a)"}},
      {"css extractor",
       [](CrawlConfig& c) { c.extractors = {{"price", ExtractorKind::Css, "div[", {}, false}}; },
       {R"(extractor "price": invalid CSS selector: an attribute name must follow '[')"}},
      {"xpath extractor",
       [](CrawlConfig& c) { c.extractors = {{"t\"x", ExtractorKind::XPath, "//a[", {}, false}}; },
       {R"(extractor "t\"x": invalid XPath: )"}},
      {"regex extractor",
       [](CrawlConfig& c) { c.extractors = {{"sku", ExtractorKind::Regex, "(", {}, false}}; },
       {R"(extractor "sku": invalid regex)", "missing ): ("}},
      {"extractor names",
       [](CrawlConfig& c) {
         c.extractors = {{"price", ExtractorKind::Css, "a", {}, false}, {"price ", ExtractorKind::Css, "b", {}, false}};
       },
       {"extractor names must be unique"}},
      {"search", [](CrawlConfig& c) { c.searches = {{"gtm", "(?<", false}}; },
       {R"(search "gtm": invalid regex)", "invalid perl operator: (?<"}},
      {"segment", [](CrawlConfig& c) { c.segments = {{"blog", "*", }}; },
       {R"(segment "blog": invalid regex)", "no argument for repetition operator: *"}},
      // Extraction rows are keyed by name, so scripts, prompts and extractors
      // must not share one.
      {"script names", [](CrawlConfig& c) { c.custom_js = {{"t", "1"}, {" t", "2"}}; },
       {R"(custom script names must be unique: "t")"}},
      {"prompt names", [](CrawlConfig& c) { c.ai.prompts = {{"p", "a"}, {"p", "b"}}; },
       {R"(AI prompt names must be unique: "p")"}},
      {"extractor like a script",
       [](CrawlConfig& c) {
         c.extractors = {{"js:x", ExtractorKind::Css, "a", {}, false}};
         c.custom_js = {{"x", "return 1"}};
       },
       {R"(extractor names must be unique: extractor "js:x" collides with the results of custom script "x")"}},
      {"extractor like a prompt",
       [](CrawlConfig& c) {
         c.extractors = {{"ai:y", ExtractorKind::Regex, "a", {}, false}};
         c.ai.prompts = {{"y ", "say"}};
       },
       {R"(extractor names must be unique: extractor "ai:y" collides with the results of AI prompt "y")"}},
      // The first fault in compile order wins.
      {"order",
       [](CrawlConfig& c) {
         c.segments = {{"s", "("}};
         c.exclude_patterns = {"("};
         c.include_patterns = {"["};
       },
       {"include pattern", "invalid regex: [", "missing ]: ["}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CrawlConfig c = with_start();
    tc.change(c);
    const CrawlConfig before = c;
    auto compiled = c.compile();
    EXPECT_EQ(c, before);
    ASSERT_FALSE(compiled.has_value());
    const auto& phrases = compiled.error().phrases();
    ASSERT_EQ(phrases.size(), tc.phrases.size()) << compiled.error().chain();
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      if (i + 1 == phrases.size()) {
        EXPECT_TRUE(phrases[i].starts_with(tc.phrases[i])) << phrases[i];
      } else {
        EXPECT_EQ(phrases[i], tc.phrases[i]);
      }
    }
    EXPECT_EQ(compiled.error().kind(), ErrorKind::invalid);
  }
}

TEST(CrawlConfigCompileTest, BlankEntriesAreDroppedAndNamesTrimmed) {
  CrawlConfig c = with_start();
  c.include_patterns = {"", " \t"};
  c.remove_parameters = {" UTM_* ", " fbclid", "", "*", "a**"};
  c.extractors = {{"Price", ExtractorKind::Css, ".p", std::string(" content "), true},
                  {" price ", ExtractorKind::XPath, "//p", std::string("  "), false},
                  {"price", ExtractorKind::Regex, " ", std::nullopt, false},  // blank: dropped
                  {"", ExtractorKind::Css, "a", std::nullopt, false}};
  c.searches = {{" gtm ", " GTM-X ", true}, {"blank", "  ", false}};
  c.segments = {{" blog ", "/blog/"}, {"", "x"}};
  c.custom_js = {{"t", ""}, {"t", "return 1"}};  // a blank script makes no rows
  auto compiled = c.compile();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
  EXPECT_TRUE(compiled->include.empty());
  EXPECT_EQ(compiled->remove_prefixes, (std::vector<std::string>{"utm_", "", "a"}));
  EXPECT_EQ(compiled->remove_exact, (std::vector<std::string>{"fbclid"}));
  ASSERT_EQ(compiled->extractors.size(), 2u);
  EXPECT_EQ(compiled->extractors[0].name, "Price");
  EXPECT_EQ(compiled->extractors[0].attribute, "content");
  EXPECT_TRUE(compiled->extractors[0].all_matches);
  EXPECT_TRUE(std::holds_alternative<CssSelector>(compiled->extractors[0].matcher));
  EXPECT_EQ(compiled->extractors[1].name, "price");
  EXPECT_FALSE(compiled->extractors[1].attribute);
  EXPECT_TRUE(std::holds_alternative<XPathExpr>(compiled->extractors[1].matcher));
  ASSERT_EQ(compiled->searches.size(), 1u);
  EXPECT_EQ(compiled->searches[0].name, "gtm");
  EXPECT_TRUE(compiled->searches[0].pattern.matches("<script>gtm-x</script>"));
  EXPECT_TRUE(compiled->searches[0].report_missing);
  ASSERT_EQ(compiled->segments.size(), 1u);
  EXPECT_EQ(compiled->segments[0].name, "blog");
  EXPECT_FALSE(compiled->segments[0].pattern.matches("/BLOG/"));
}

TEST(CrawlConfigCompileTest, LimitsAreClampedAndOthersKept) {
  struct Case {
    std::uint16_t concurrency, per_host;
    std::uint32_t timeout_ms;
    std::uint64_t max_bytes;
    std::uint16_t want_concurrency, want_per_host;
    std::uint32_t want_timeout_ms;
    std::uint64_t want_max_bytes;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 1, 1, 1, 1000, 65536},
      {100, 10, 999, 65535, 64, 10, 1000, 65536},
      {4, 10, 1000, 65536, 4, 4, 1000, 65536},
      {8, 4, 20000, 5242880, 8, 4, 20000, 5242880},
  };
  for (const auto& tc : cases) {
    CrawlConfig c = with_start();
    c.concurrency = tc.concurrency;
    c.per_host_concurrency = tc.per_host;
    c.timeout_ms = tc.timeout_ms;
    c.max_response_bytes = tc.max_bytes;
    c.render_concurrency = 0;
    c.delay_ms = 0;
    auto compiled = c.compile();
    ASSERT_TRUE(compiled.has_value());
    EXPECT_EQ(compiled->config.concurrency, tc.want_concurrency);
    EXPECT_EQ(compiled->config.per_host_concurrency, tc.want_per_host);
    EXPECT_EQ(compiled->config.timeout_ms, tc.want_timeout_ms);
    EXPECT_EQ(compiled->config.max_response_bytes, tc.want_max_bytes);
    EXPECT_EQ(compiled->config.render_concurrency, 0);
    EXPECT_EQ(compiled->config.delay_ms, 0u);
  }
}

TEST(CrawlConfigCompileTest, StartUrlsGiveHostsDomainsAndPrefixes) {
  auto compiled = with_start({"https://Shop.Example.co.uk:8443/shop/", "http://example.com/blog/post.html",
                              "example.org"})
                      .compile();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
  ASSERT_EQ(compiled->start_urls.size(), 3u);
  EXPECT_EQ(compiled->start_urls[2].href(), "https://example.org/");
  EXPECT_EQ(compiled->start_hosts, (std::vector<HostPort>{{"shop.example.co.uk", 8443},
                                                          {"example.com", std::nullopt},
                                                          {"example.org", std::nullopt}}));
  EXPECT_EQ(compiled->scope_domains, (std::vector<HostPort>{{"example.co.uk", 8443},
                                                            {"example.com", std::nullopt},
                                                            {"example.org", std::nullopt}}));
  EXPECT_EQ(compiled->path_prefixes, (std::vector<HostPrefix>{{"shop.example.co.uk", "/shop/"},
                                                              {"example.com", "/blog/"},
                                                              {"example.org", "/"}}));
}

TEST(CrawlConfigCompileTest, HostilePatternsAreRefusedNotFatal) {
  std::string nested_xpath = "//a";
  for (int i = 0; i < 100; ++i) nested_xpath = "not(" + nested_xpath + ")";
  const std::vector<std::string> patterns = {std::string(20000, '('), "((((a{100}){100}){100}){100})",
                                             "(a|aa)*" + std::string(100, 'b'), "\xff", "(?P<n>a)(?P<n>b)"};
  for (const auto& p : patterns) {
    CrawlConfig c = with_start();
    c.include_patterns = {p};
    auto compiled = c.compile();
    if (!compiled.has_value()) {
      EXPECT_EQ(compiled.error().phrases()[0], "include pattern");
    }
  }
  CrawlConfig c = with_start();
  c.extractors = {{"x", ExtractorKind::XPath, nested_xpath, {}, false}};
  auto compiled = c.compile();
  ASSERT_FALSE(compiled.has_value());
  EXPECT_TRUE(compiled.error().chain().starts_with(R"(extractor "x": invalid XPath: the expression nests deeper)"));

  // Beyond the memory a compiled pattern may take.
  c.include_patterns = {"\\pL{1000}"};
  compiled = c.compile();
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().chain(), "include pattern: invalid regex: " + c.include_patterns[0] +
                                          ": pattern too large - compile failed");
}

// ---------------------------------------------------------------------------
// redaction

TEST(CrawlConfigRedactTest, NoSecretSurvivesInTheStoredCopy) {
  CrawlConfig c = with_start({"https://user:SECRET-1@example.com/", " admin:SECRET-2@example.org/a?b=c",
                              "https://example.net/login?next=/x"});
  c.sitemap_urls = {"https://bot:SECRET-3@example.com/sitemap.xml"};
  c.ai.api_key = "SECRET-4";
  c.ai.base_url = "https://llm:SECRET-5@ai.example/v1";
  c.auth = BasicAuth{"basic-user", "SECRET-6"};
  c.cookies = {{"session", "SECRET-7", "example.com"}, {"prefs", "SECRET-8", std::nullopt}};
  c.custom_headers = {{"Authorization", "Bearer SECRET-9"},   {"Proxy-Authorization", "Basic SECRET-10"},
                      {"X-Api-Key", "SECRET-11"},             {"X-Auth-Token", "SECRET-12"},
                      {"COOKIE", "a=SECRET-13"},              {"X-Monkey", "SECRET-14"},
                      {"Set-Cookie", "kept"},                 {"Accept-Language", "en"}};
  const CrawlConfig live = c;

  const CrawlConfig r = c.redacted();
  EXPECT_EQ(c, live);
  const std::string stored = r.to_json();
  EXPECT_EQ(stored.find("SECRET"), std::string::npos) << stored;
  EXPECT_NE(live.to_json().find("SECRET-14"), std::string::npos);

  // Userinfo leaves a start URL whole; the configuration's own Basic
  // authentication stays the one named (its password cleared).
  EXPECT_EQ(r.start_urls, (std::vector<std::string>{"https://example.com/", "https://example.org/a?b=c",
                                                    "https://example.net/login?next=/x"}));
  EXPECT_EQ(r.sitemap_urls[0], "https://bot@example.com/sitemap.xml");
  EXPECT_EQ(r.ai.base_url, "https://llm@ai.example/v1");
  EXPECT_FALSE(r.ai.api_key);
  EXPECT_EQ(r.auth, (BasicAuth{"basic-user", ""}));
  EXPECT_EQ(r.cookies, (std::vector<Cookie>{{"session", "", "example.com"}, {"prefs", "", std::nullopt}}));
  // Every custom header's value goes (a session may hide in any name); names stay.
  for (std::size_t i = 0; i < r.custom_headers.size(); ++i) {
    EXPECT_EQ(r.custom_headers[i].first, live.custom_headers[i].first);
    EXPECT_EQ(r.custom_headers[i].second, "");
  }
  EXPECT_EQ(r.custom_headers.size(), live.custom_headers.size());
  // What is left still reads as the same sites.
  auto compiled = r.compile();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
  EXPECT_EQ(compiled->start_hosts[1].host, "example.org");
}

TEST(CrawlConfigCompileTest, StartUrlUserinfoBecomesTheRunsCredentials) {
  CrawlConfig c = with_start({"http://us%40er:p%3Ass@127.0.0.1:8080/a", "https://example.com/"});
  auto compiled = c.compile();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
  EXPECT_EQ(compiled->config.auth, (BasicAuth{"us@er", "p:ss"}));
  EXPECT_EQ(compiled->start_urls[0].href(), "http://127.0.0.1:8080/a");
  EXPECT_EQ(compiled->config.start_urls[0], "http://127.0.0.1:8080/a");
  EXPECT_EQ(c.start_urls[0], "http://us%40er:p%3Ass@127.0.0.1:8080/a");  // the caller's copy is left alone
  // Credentials the configuration names itself win; the URL still loses its userinfo.
  c.auth = BasicAuth{"named", "pw"};
  compiled = c.compile();
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->config.auth, (BasicAuth{"named", "pw"}));
  EXPECT_EQ(compiled->start_urls[0].href(), "http://127.0.0.1:8080/a");
}

// ---------------------------------------------------------------------------
// start URLs, scope and rewriting

TEST(NormaliseStartUrlTest, GivesTheCanonicalFormOrAFixedError) {
  struct Case {
    std::string input;
    std::string href;     // empty: fails
    std::string message;  // the first phrase of the error
  };
  const std::vector<Case> cases = {
      {"example.com", "https://example.com/", ""},
      {" \thttp://Example.com/a#top\u3000", "http://example.com/a", ""},
      {"https://example.com:443/x", "https://example.com/x", ""},
      // The same canonical form as every discovered URL.
      {"example.com/?", "https://example.com/", ""},
      {"https://example.com./", "https://example.com/", ""},
      {"https://example.com.../shop?", "https://example.com/shop", ""},
      {"  ", "", "empty URL"},
      {"ftp://example.com", "", "unsupported scheme: ftp"},
      {"HTTP://", "", "invalid URL: HTTP://"},
      {"https://exa mple.com/", "", "invalid URL: https://exa mple.com/"},
      {"http://..", "", "URL has no host: http://.."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    auto u = normalise_start_url(tc.input);
    if (tc.href.empty()) {
      ASSERT_FALSE(u.has_value()) << u->href();
      EXPECT_EQ(u.error().phrases()[0], tc.message);
    } else {
      ASSERT_TRUE(u.has_value()) << u.error().chain();
      EXPECT_EQ(u->href(), tc.href);
    }
  }
}

TEST(RegistrableDomainTest, KeepsTwoLabelsOrThreeUnderKnownSuffixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shop.example.co.uk", "example.co.uk"}, {"a.b.example.com", "example.com"},
      {"example.com.", "example.com"},          {"co.uk", "co.uk"},
      {"localhost", "localhost"},               {"192.168.0.10", "192.168.0.10"},
      {"shop.example.com.test", "com.test"},    {"blog.example.net", "example.net"},
      {"SHOP.EXAMPLE.COM", "example.com"},      {"a.b.c.com.au", "c.com.au"},
      {"::1", "::1"},                           {"[::1]", "[::1]"},
      {"a..b", ".b"},                           {"", ""},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(registrable_domain(host), domain) << host;
}

url::Url parse(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.has_value() ? std::move(u).value() : url::Url{};
}

TEST(InScopeTest, EachScopeDecidesByItsOwnLists) {
  struct Case {
    Scope scope;
    std::string start;
    std::string url;
    bool internal;
  };
  const std::vector<Case> cases = {
      {Scope::Subdomain, "https://shop.example.com/blog/", "https://shop.example.com/x", true},
      {Scope::Subdomain, "https://shop.example.com/blog/", "http://shop.example.com/x", true},
      {Scope::Subdomain, "https://shop.example.com/blog/", "https://example.com/x", false},
      {Scope::Subdomain, "https://shop.example.com/blog/", "https://shop.example.com:8080/x", false},
      {Scope::Subdomain, "https://example.com:8443/", "https://example.com/", false},
      {Scope::Subdomain, "https://example.com:8443/", "http://example.com:8443/a", true},
      {Scope::Domain, "https://shop.example.com/blog/", "https://news.example.com/", true},
      {Scope::Domain, "https://shop.example.com/blog/", "https://example.com/", true},
      {Scope::Domain, "https://shop.example.com/blog/", "https://example.org/", false},
      {Scope::Domain, "https://shop.example.co.uk/", "https://blog.example.co.uk/", true},
      {Scope::Domain, "https://shop.example.co.uk/", "https://other.co.uk/", false},
      {Scope::Domain, "https://example.com:8443/", "https://www.example.com/", false},
      {Scope::PathPrefix, "https://shop.example.com/blog/post.html", "https://shop.example.com/blog/a", true},
      {Scope::PathPrefix, "https://shop.example.com/blog/post.html", "https://shop.example.com:8080/blog/a", true},
      {Scope::PathPrefix, "https://shop.example.com/blog/post.html", "https://shop.example.com/blog", false},
      {Scope::PathPrefix, "https://shop.example.com/blog/post.html", "https://shop.example.com/Blog/a", false},
      {Scope::PathPrefix, "https://shop.example.com/blog/post.html", "https://example.com/blog/a", false},
      {Scope::Subdomain, "https://example.com/", "mailto:someone@example.com", false},
      // A start URL written with a trailing dot still owns its site.
      {Scope::Subdomain, "https://example.com./", "https://example.com/page", true},
      {Scope::PathPrefix, "https://example.com./docs/", "https://example.com/docs/a", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.start + " " + tc.url);
    CrawlConfig c = with_start({tc.start});
    c.scope = tc.scope;
    auto compiled = c.compile();
    ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
    EXPECT_EQ(compiled->in_scope(parse(tc.url)), tc.internal);
  }
}

TEST(RewriteTest, RemovesParametersThenAppliesRulesInOrder) {
  struct Case {
    std::vector<std::string> remove;
    std::vector<RewriteRule> rules;
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{}, {}, "https://example.com/p?#frag", "https://example.com/p?#frag"},
      {{"utm_*"}, {}, "https://example.com/p?utm_source=x&id=5", "https://example.com/p?id=5"},
      {{"utm_*"}, {}, "https://example.com/p?UTM_Source=x", "https://example.com/p"},
      {{"utm_*"}, {}, "https://example.com/p?q=a%20b", "https://example.com/p?q=a+b"},
      {{"utm_*"}, {}, "https://example.com/p?a", "https://example.com/p?a="},
      {{"utm_*"}, {}, "https://example.com/p?&&&", "https://example.com/p"},
      {{"utm_*"}, {}, "https://example.com/p?", "https://example.com/p"},
      {{"utm_*"}, {}, "https://example.com/p#f", "https://example.com/p#f"},
      {{"fbclid", "*"}, {}, "https://example.com/p?a=1&b=2#f", "https://example.com/p#f"},
      {{"Sid"}, {}, "https://example.com/p?sid=1&sidx=2&s%69d=3", "https://example.com/p?sidx=2"},
      {{"x"}, {}, "https://example.com/p?%C3%A9=%E2%82%AC&x=1&q=%ZZ", "https://example.com/p?%C3%A9=%E2%82%AC&q=%25ZZ"},
      {{}, {{"^http://", "https://"}}, "http://example.com/", "https://example.com/"},
      {{}, {{"^https://", ""}}, "https://example.com/", "https://example.com/"},
      {{}, {{"/(a)(x)?", "/$2$1"}}, "https://example.com/a", "https://example.com/a"},
      {{}, {{"/(a)(x)?b", "/${2}c$1"}}, "https://example.com/ab", "https://example.com/ca"},
      {{}, {{"example", "other"}, {"other\\.com", "other.org"}}, "https://example.com/", "https://other.org/"},
      {{}, {{"#.*", ""}}, "https://example.com/a#frag", "https://example.com/a"},
      {{}, {{"/$", "/?"}}, "https://example.com/", "https://example.com/"},
      {{}, {{"example\\.com", "exa mple.com"}}, "https://example.com/", "https://example.com/"},
      {{"utm_*"}, {{"\\?id=", "?item="}}, "https://example.com/p?id=5&utm_x=1", "https://example.com/p?item=5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    CrawlConfig c = with_start();
    c.remove_parameters = tc.remove;
    c.rewrite_rules = tc.rules;
    auto compiled = c.compile();
    ASSERT_TRUE(compiled.has_value()) << compiled.error().chain();
    EXPECT_EQ(compiled->rewrite(parse(tc.input)).href(), tc.output);
  }
}

TEST(CompiledConfigTest, ClonesShareMatchersAndWorkAcrossThreads) {
  CrawlConfig c = with_start();
  c.include_patterns = {"/a", "/b"};
  c.rewrite_rules = {{"^http:", "https:"}};
  auto compiled = c.compile();
  ASSERT_TRUE(compiled.has_value());
  const CompiledConfig clone = compiled->clone();
  EXPECT_EQ(&clone.include[0].re2(), &compiled->include[0].re2());
  EXPECT_EQ(&clone.rewrite_rules[0].pattern.re2(), &compiled->rewrite_rules[0].pattern.re2());

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const auto u = clone.rewrite(parse("http://example.com/b/" + std::to_string(i)));
        if (!clone.in_scope(u) || !clone.include.any_match(u.href()) || u.scheme() != "https") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pagewick_core::config
