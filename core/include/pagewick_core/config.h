#pragma once
// The crawl configuration: the record a crawl is described by, its JSON form,
// its compilation into matchers, and the copy that may be stored.
//
// The JSON form is a contract shared by the user interface, the settings file,
// scheduled jobs and crawl files: snake_case keys, written always with every
// key in key order (null for an absent optional value); read by key in any
// order (unknown keys skipped, absent ones at their defaults) or from an array
// of the fields in key order. Reader errors have fixed texts that the user
// interface shows as they are.
//
// CrawlConfig and its records are plain values. A CompiledConfig is immutable
// once built and may be shared read-only by every thread of a crawl.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pagewick_core/config/matchers.h"
#include "pagewick_core/error.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::config::json_read {
class Reader;
class View;
}  // namespace pagewick_core::config::json_read

namespace pagewick_core::config {

// Tagged enumerations: written as {"kind": <tag>} ({"preset": <tag>} for the
// user agent), the tags being the snake_case forms of the cases.
enum class CrawlMode : std::uint8_t { Spider, List };
enum class Scope : std::uint8_t { Subdomain, Domain, PathPrefix };
enum class HtmlStorage : std::uint8_t { None, Raw };

struct UserAgent {
  enum class Preset : std::uint8_t { Pagewick, Googlebot, GooglebotMobile, Bingbot, Chrome, Custom };
  Preset preset = Preset::Pagewick;
  std::string value;  // the user-agent text of Custom; empty and unused otherwise
  friend bool operator==(const UserAgent&, const UserAgent&) = default;
};

// HTTP Basic credentials.
struct BasicAuth {
  std::string username;
  std::string password;
  friend bool operator==(const BasicAuth&, const BasicAuth&) = default;
};

struct Cookie {
  std::string name;
  std::string value;
  // Absent: the host of the first start URL; empty: the cookie is not sent.
  std::optional<std::string> domain;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

struct RewriteRule {
  std::string pattern;      // matched against a URL's whole serialisation
  std::string replacement;  // may hold $1, $name, ${1}, ${name}, $$
  friend bool operator==(const RewriteRule&, const RewriteRule&) = default;
};

// A regular expression counted (case-insensitively) in each HTML page's source.
struct SourceSearch {
  std::string name;
  std::string pattern;
  bool report_missing = false;
  friend bool operator==(const SourceSearch&, const SourceSearch&) = default;
};

// A named URL pattern; a page takes the first segment that matches.
struct Segment {
  std::string name;
  std::string pattern;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// A script run in rendered pages; its results are stored as "js:<name>".
struct CustomJs {
  std::string name;
  std::string script;
  friend bool operator==(const CustomJs&, const CustomJs&) = default;
};

// Written as plain strings: "css", "x_path", "regex".
enum class ExtractorKind : std::uint8_t { Css, XPath, Regex };

struct Extractor {
  std::string name;
  ExtractorKind kind = ExtractorKind::Css;
  std::string expression;
  std::optional<std::string> attribute;  // take this attribute instead of the text
  bool all_matches = false;              // up to 100 values per page instead of 1
  friend bool operator==(const Extractor&, const Extractor&) = default;
};

// Written as plain strings: "open_ai", "anthropic", "ollama".
enum class AiProvider : std::uint8_t { OpenAi, Anthropic, Ollama };

// A prompt put for each page; its answers are stored as "ai:<name>".
struct AiPrompt {
  std::string name;
  std::string prompt;
  friend bool operator==(const AiPrompt&, const AiPrompt&) = default;
};

struct AiConfig {
  bool enabled = false;
  AiProvider provider = AiProvider::OpenAi;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::uint32_t max_pages = 100;
  std::uint32_t max_chars = 6000;
  std::vector<AiPrompt> prompts;

  // The value of the member "prompts": the array of prompt objects, for the
  // writers of documents that lay the "ai" object out themselves.
  nlohmann::ordered_json prompts_to_json() const;

  friend bool operator==(const AiConfig&, const AiConfig&) = default;
};

class CompiledConfig;

// The whole description of one crawl; the fields in key order. Default
// construction gives the default configuration.
struct CrawlConfig {
  std::vector<std::string> start_urls;
  CrawlMode mode = CrawlMode::Spider;
  Scope scope = Scope::Subdomain;
  std::optional<std::uint64_t> max_urls;   // absent: no limit
  std::optional<std::uint32_t> max_depth;  // absent: no limit
  std::uint16_t concurrency = 8;
  std::uint16_t per_host_concurrency = 4;
  std::uint32_t delay_ms = 0;
  bool respect_robots = true;
  bool follow_nofollow = false;
  bool crawl_external_links = true;
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
  UserAgent user_agent;
  std::vector<std::pair<std::string, std::string>> custom_headers;  // (name, value)
  std::uint32_t timeout_ms = 20000;
  std::uint8_t retries = 2;
  std::uint64_t max_response_bytes = 5242880;
  HtmlStorage store_html = HtmlStorage::None;
  bool use_sitemaps = true;
  std::vector<std::string> sitemap_urls;
  std::optional<BasicAuth> auth;
  std::vector<Cookie> cookies;
  bool crawl_images = true;
  bool crawl_css_js = true;
  std::uint32_t slow_response_ms = 1500;
  std::vector<std::string> remove_parameters;
  std::vector<RewriteRule> rewrite_rules;
  std::vector<Extractor> extractors;
  std::vector<SourceSearch> searches;
  std::optional<std::string> custom_robots_txt;
  std::vector<Segment> segments;
  bool check_spelling = false;
  bool check_grammar = false;
  bool audit_mobile = false;
  bool audit_accessibility = false;
  std::vector<CustomJs> custom_js;
  AiConfig ai;
  bool render_javascript = false;
  std::uint32_t render_timeout_ms = 15000;
  std::uint32_t render_settle_ms = 500;
  std::uint16_t render_concurrency = 4;
  std::optional<std::string> browser_executable;  // absent or blank: find one

  static CrawlConfig defaults() { return {}; }
  CrawlConfig clone() const { return *this; }

  // Compact JSON text: no white space anywhere. Cannot fail (bytes that are
  // not UTF-8 are written as U+FFFD).
  std::string to_json() const;
  // Two spaces of indentation per level, as settings and job files hold it.
  std::string to_json_pretty() const;
  // The same object as a tree, for documents that embed the configuration.
  nlohmann::ordered_json to_json_value() const;

  // Reads a parsed tree (command arguments). Errors name the first faulty key
  // in the byte order of the keys.
  static Result<CrawlConfig> from_json(const nlohmann::json& value);
  // Reads JSON text: one value and nothing after it but white space. A key
  // repeated in one object is refused; errors name the first fault in the
  // text and end with " at line L column C".
  static Result<CrawlConfig> from_json_text(std::string_view text);
  // Reads one value of a larger document that `r` reads (a job file), so its
  // errors carry that document's positions.
  static Result<CrawlConfig> read(const json_read::Reader& r, json_read::View v);

  // Validates the configuration and compiles its patterns; the first fault
  // ends it. Leaves the configuration unchanged.
  Result<CompiledConfig> compile() const;
  // The copy that may be stored: no AI key, no cookie values, no passwords
  // (Basic authentication, userinfo of start, sitemap and AI URLs), no
  // credential-bearing custom headers.
  CrawlConfig redacted() const;

  friend bool operator==(const CrawlConfig&, const CrawlConfig&) = default;
};

void to_json(nlohmann::ordered_json& j, const CrawlConfig& c);

// A CSS selector with the XPath expression it was translated to.
struct CssSelector {
  std::string selector;
  XPathExpr xpath;
};
using ExtractorMatcher = std::variant<CssSelector, XPathExpr, Regex>;

struct CompiledRewriteRule {
  Regex pattern;
  Replacement replacement;  // its text exactly as configured
};

struct CompiledExtractor {
  std::string name;  // trimmed
  ExtractorMatcher matcher;
  std::optional<std::string> attribute;  // trimmed; absent when blank
  bool all_matches = false;
};

struct CompiledSearch {
  std::string name;  // trimmed
  Regex pattern;     // case-insensitive
  bool report_missing = false;
};

struct CompiledSegment {
  std::string name;  // trimmed
  Regex pattern;
};

struct HostPort {
  std::string host;                  // lower case
  std::optional<std::uint16_t> port;  // absent when the URL names none
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

struct HostPrefix {
  std::string host;    // lower case
  std::string prefix;  // the start URL's path up to and including its last "/"
  friend bool operator==(const HostPrefix&, const HostPrefix&) = default;
};

// A validated configuration with its compiled patterns. Copies share the
// compiled matchers.
class CompiledConfig {
 public:
  CrawlConfig config;  // limits clamped; every plain setting is read from here
  std::vector<url::Url> start_urls;  // one per configured start URL, in order
  PatternList include;
  PatternList exclude;
  std::vector<CompiledRewriteRule> rewrite_rules;
  std::vector<std::string> remove_exact;     // lower-cased parameter names
  std::vector<std::string> remove_prefixes;  // lower-cased name prefixes
  std::vector<CompiledExtractor> extractors;
  std::vector<CompiledSearch> searches;
  std::vector<CompiledSegment> segments;
  std::vector<HostPort> start_hosts;      // per start URL
  std::vector<HostPort> scope_domains;    // per start host: its registrable domain
  std::vector<HostPrefix> path_prefixes;  // per start URL

  // Whether url is internal under the configured scope. The scheme is never
  // compared; a URL without a host is external.
  bool in_scope(const url::Url& url) const;
  // url with the configured query parameters removed and the rewrite rules
  // applied in order; a rule whose result is not a crawl URL is skipped.
  // Never fails; without removals and rules the URL comes back untouched.
  url::Url rewrite(url::Url url) const;
  // Whether rewrite() can change a URL: removals or rules are configured.
  bool rewrites() const { return !rewrite_rules.empty() || !remove_exact.empty() || !remove_prefixes.empty(); }

  CompiledConfig clone() const { return *this; }
};

// A start URL as the user typed it, as a URL: trimmed, "https://" put in
// front when it holds no "://", and in the canonical form of every crawl URL
// (no fragment, no trailing dot on the host, no empty query), so that the
// pages it leads to are internal and stored once. Fails with "empty URL",
// "invalid URL: <input>" (caused by the parser's reason), "unsupported
// scheme: <scheme>" or "URL has no host: <input>".
Result<url::Url> normalise_start_url(std::string_view text);

// Whether a custom header carries a credential: Cookie, Authorization,
// Proxy-Authorization, or a name holding "token" or "key" (ASCII case
// ignored). Such headers are left out of stored copies and sent to the
// crawl's own hosts only.
bool is_sensitive_header(std::string_view name);

// The site-level domain of a host for the domain scope: its last two labels,
// or three under a known two-label public suffix (co.uk, com.au, ...).
// Trailing dots are dropped and ASCII letters lower-cased; IP addresses come
// back as they are.
std::string registrable_domain(std::string_view host);

}  // namespace pagewick_core::config
