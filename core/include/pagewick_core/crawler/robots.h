#pragma once
// robots.txt: a matcher of the Robots Exclusion Protocol (RFC 9309) with the
// common Crawl-delay and Sitemap extensions, and the cache that gives every
// worker of a run the rules of a URL's origin, fetched once per origin.
//
// Matching: the groups whose User-agent product token equals the agent token
// (ASCII case ignored) are merged; without one, the "*" groups are. Within
// them the longest matching pattern decides, Allow winning a tie; "*" matches
// any run of characters and a final "$" anchors at the end. Paths compare
// after percent-escapes are normalised (upper-case hex, unreserved characters
// decoded, other bytes above 0x7E escaped).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagewick_core/config.h"
#include "pagewick_core/crawler/http_client.h"
#include "pagewick_core/rt/once_map.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::crawler::robots {

// The largest Crawl-delay honoured.
inline constexpr std::chrono::milliseconds kMaxCrawlDelay{60000};
// Only this much of a robots.txt is read and parsed.
inline constexpr std::size_t kMaxRobotsBytes = 512 * 1024;
// Redirects of a robots.txt request followed before giving up.
inline constexpr int kMaxRobotsRedirects = 5;

// The rules of one robots.txt for one agent token. Immutable after parse().
class RobotsTxt {
 public:
  struct Rule {
    bool allow = false;
    std::string pattern;  // normalised; never empty
  };

  // Never fails: lines that mean nothing are skipped, so any text (binary
  // included) gives a value, at worst one that allows everything.
  static RobotsTxt parse(std::string_view text, std::string_view agent);

  // Whether the agent may fetch the URL (its path and query).
  bool allows(const url::Url& url) const;
  // The same for a path with its query, as it appears in the request line.
  bool allows_path(std::string_view path_and_query) const;

  const std::vector<Rule>& rules() const { return rules_; }
  // The Crawl-delay of the chosen group in seconds, as written (may be 0,
  // negative or fractional); nullopt when it has none or it is not a number.
  std::optional<double> crawl_delay_seconds() const { return crawl_delay_s_; }
  // Every Sitemap line of the file, in file order.
  const std::vector<std::string>& sitemaps() const { return sitemaps_; }

 private:
  std::vector<Rule> rules_;
  std::optional<double> crawl_delay_s_;
  std::vector<std::string> sitemaps_;
};

// What a run knows about one origin's robots.txt.
struct HostRobots {
  std::optional<RobotsTxt> rules;  // none: every URL of the origin is allowed
  std::vector<std::string> sitemaps;
  std::optional<std::string> body;  // the text as kept (first 512 KiB, UTF-8)
  std::optional<std::chrono::milliseconds> crawl_delay;  // > 0 and at most 60 s
  std::optional<std::uint16_t> status_code;  // none: no answer, or robots not respected
  std::optional<std::string> error;  // why no robots.txt was read ("Timeout", …); none when one was

  bool allows(const url::Url& url) const { return !rules || rules->allows(url); }
};

// The robots.txt token of a user-agent preset: "Pagewick", "Googlebot"
// (also for the mobile preset), "bingbot", "*" for Chrome, and the product
// token of a custom user agent (its text up to the first "/" or space; the
// whole text still goes in the User-Agent header).
std::string robots_token(const config::UserAgent& agent);

// "scheme://host", with ":port" when the URL names a port other than its
// scheme's default.
std::string origin_of(const url::Url& url);

// Thread-safe: workers call get() concurrently; one origin's robots.txt is
// requested at most once per run, and callers for other origins never wait
// for it.
class RobotsCache {
 public:
  RobotsCache(std::string agent, std::shared_ptr<http_client::Client> client, bool respect);
  RobotsCache(RobotsCache&&) noexcept = default;
  RobotsCache& operator=(RobotsCache&&) noexcept = default;

  // The cache with the text used instead of every origin's robots.txt; a
  // text that is blank after trimming clears it (the untrimmed text is
  // kept otherwise). Applied before the first get().
  RobotsCache with_override(std::optional<std::string> text) &&;

  // The origin's rules, fetched on first use (callers for the same origin
  // wait for that fetch). Never fails: any failure allows every URL. The
  // request carries no Basic authentication and passes no politeness gate;
  // redirects are followed up to five hops and the body stops at 512 KiB.
  std::shared_ptr<const HostRobots> get(const url::Url& url);
  // The origin's rules when they are known already; null while they are
  // being fetched or before anyone asked (and always when robots.txt is not
  // respected). Never waits.
  std::shared_ptr<const HostRobots> peek(const url::Url& url) const;

  const std::string& agent() const { return agent_; }

 private:
  HostRobots fetch(const std::string& origin) const;
  HostRobots from_text(std::string text, std::optional<std::uint16_t> status) const;

  // Fixed before the first get(), read-only after.
  std::string agent_;
  std::shared_ptr<http_client::Client> client_;
  bool respect_ = true;
  std::optional<std::string> override_;
  // One once-cell per origin; entries are never removed during the run.
  std::unique_ptr<rt::OnceMap<std::string, std::shared_ptr<const HostRobots>>> origins_;
};

}  // namespace pagewick_core::crawler::robots
