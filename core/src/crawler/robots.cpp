/*
 * Fetches, parses and applies robots.txt rules. RobotsCache::get works out one HostRobots per
 * origin, from an override text or over HTTP, and both ways end in from_text, which parses the
 * body and caps its crawl delay. RobotsTxt::parse keeps the rules of one agent, falling back on
 * those for "*", and allows_path picks the longest rule that matches. Patterns and paths both go
 * through normalise_path before they are compared, so pattern_matches can work byte by byte.
 * Failures come back as a HostRobots without rules, not as exceptions.
 */
#include "pagewick_core/crawler/robots.h"

#include <algorithm>
#include <charconv>

#include "pagewick_core/crawler/charset.h"
#include "pagewick_core/crawler/fetcher.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::crawler::robots {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for a character that is no hex digit, which normalise_path uses as its test for a
// valid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// One form for paths and patterns, so that "/%7efoo", "/%7Efoo" and "/~foo"
// compare equal while "%2F" stays distinct from "/".
std::string normalise_path(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    // Both digits must lie inside the text; a "%" without two hex digits after it, as in "%4" at
    // the end, is copied as it stands.
    if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      const auto decoded = static_cast<unsigned char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      // "%7e" is 7 * 16 + 14 = 126, an unreserved "~", and is written plainly; "%2f" is a "/" and
      // stays an escape, in upper case as "%2F".
      if (is_unreserved(decoded)) {
        out += static_cast<char>(decoded);
      } else {
        out += '%';
        out += ascii_upper(in[i + 1]);
        out += ascii_upper(in[i + 2]);
      }
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (c >= 0x80) {
      // A raw byte above ASCII becomes an escape, so an "é" typed in UTF-8 equals "%C3%A9".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The first place at or after `from` where `needle` occurs in `hay`, in
// time linear in what is scanned (Knuth-Morris-Pratt): a plain search is
// quadratic on hostile pieces such as "aaa…ab" against "aaa…a".
std::size_t find_linear(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  if (from >= hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
  // fail[i] is the length of the longest proper prefix of needle that also ends at i: "aab" gives
  // 0, 1, 0. After a mismatch the scan resumes from that prefix and never steps back in hay.
  std::vector<std::size_t> fail(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (std::size_t i = from, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    // Returning on a full match also keeps k below needle.size(), so needle[k] stays in range on
    // the next turn.
    if (k == needle.size()) return i + 1 - needle.size();
  }
  return std::string_view::npos;
}

// Whether a normalised pattern matches the start of a normalised path:
// "*" matches any run, a final "$" anchors the end. The literal pieces
// between stars are found leftmost-first (greedy), which is exact for
// star-only patterns, and each search starts where the last piece ended,
// so a check is linear in the path's and the pattern's lengths.
bool pattern_matches(std::string_view pattern, std::string_view path) {
  // Only a final "$" is special; one elsewhere is matched literally.
  const bool anchored = pattern.ends_with('$');
  if (anchored) pattern.remove_suffix(1);
  if (pattern.find('*') == std::string_view::npos) {
    return anchored ? path == pattern : path.starts_with(pattern);
  }
  std::size_t star = pattern.find('*');
  const std::string_view first = pattern.substr(0, star);
  // The text before the first star has no wildcard ahead of it, so it must stand at the very start
  // of the path.
  if (!path.starts_with(first)) return false;
  std::size_t pos = first.size();
  pattern.remove_prefix(star + 1);
  while (true) {
    star = pattern.find('*');
    const std::string_view piece = pattern.substr(0, star);
    // An anchored last piece must not overlap what is already matched: "/ab*b$" fails on "/ab",
    // because pos 3 plus 1 exceeds the length 3 even though the path ends in "b". With a trailing
    // star the piece is empty and matches at pos.
    if (star == std::string_view::npos) {
      // The last piece: anywhere after pos, or at the very end when anchored.
      if (anchored) return path.size() >= pos + piece.size() && path.ends_with(piece);
      return find_linear(path, piece, pos) != std::string_view::npos;
    }
    // Two stars in a row leave an empty piece, which consumes nothing.
    if (!piece.empty()) {
      const std::size_t at = find_linear(path, piece, pos);
      if (at == std::string_view::npos) return false;
      pos = at + piece.size();
    }
    pattern.remove_prefix(star + 1);
  }
}

// The product token of a User-agent value: its leading letters, "-" and "_".
std::string_view product_token(std::string_view value) {
  // "Googlebot/2.1" gives "Googlebot"; a value that starts with any other character gives an empty
  // token.
  std::size_t n = 0;
  while (n < value.size() && ((value[n] >= 'a' && value[n] <= 'z') || (value[n] >= 'A' && value[n] <= 'Z') ||
                              value[n] == '-' || value[n] == '_')) {
    ++n;
  }
  return value.substr(0, n);
}

enum class Key { user_agent, allow, disallow, crawl_delay, sitemap, other };

Key key_of(std::string_view key) {
  if (iequals(key, "user-agent") || iequals(key, "useragent") || iequals(key, "user agent")) return Key::user_agent;
  if (iequals(key, "allow")) return Key::allow;
  if (iequals(key, "disallow")) return Key::disallow;
  if (iequals(key, "crawl-delay")) return Key::crawl_delay;
  if (iequals(key, "sitemap") || iequals(key, "site-map")) return Key::sitemap;
  return Key::other;
}

// The whole value must be a number: "5s" and an empty value give nullopt, as does a number out of
// double's range.
std::optional<double> parse_seconds(std::string_view v) {
  double d = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc{} || p != v.data() + v.size() || !(d == d)) return std::nullopt;  // NaN is no number
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Matcher

RobotsTxt RobotsTxt::parse(std::string_view text, std::string_view agent) {
  // A UTF-8 byte order mark would otherwise stick to the first key and hide a User-agent line
  // there.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Rules gathered for one audience across the whole text: groups that name the same agent are
  // merged by appending to the same Side.
  struct Side {
    std::vector<Rule> rules;
    std::optional<double> delay;
    bool delay_seen = false;
  } specific, global;
  bool any_specific = false;
  bool group_specific = false, group_global = false;
  bool rules_seen = false;  // a rule since the last User-agent line: the next one starts a group
  RobotsTxt out;

  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    // With no line end left, end is npos and line already holds the rest. Otherwise CR, LF and
    // CRLF each count as one line end.
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + (text.substr(end).starts_with("\r\n") ? 2 : 1));
    }
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const Key key = key_of(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    switch (key) {
      case Key::user_agent: {
        // User-agent lines in a row share one group. Only Allow and Disallow close that list, so a
        // Crawl-delay or Sitemap between two User-agent lines does not split them.
        if (rules_seen) {
          group_specific = group_global = rules_seen = false;
        }
        // A star counts alone or before white space; "*bot" is neither the global group nor a
        // product token, so it selects nothing.
        if (value.starts_with('*') && (value.size() == 1 || is_space(value[1]))) {
          // An agent of "*" never equals a token, which holds only letters, "-" and "_", so such a
          // crawler gets the global rules.
          group_global = true;
        } else if (const auto token = product_token(value); !token.empty() && iequals(token, agent)) {
          group_specific = any_specific = true;
        }
        break;
      }
      case Key::allow:
      case Key::disallow: {
        // Set before the test for an empty value, so a bare "Disallow:" still ends the list of
        // User-agent lines.
        rules_seen = true;
        if (value.empty()) break;  // an empty rule says nothing
        const Rule rule{key == Key::allow, normalise_path(value)};
        // Not an either-or: a group that lists both "*" and the agent feeds both sides.
        if (group_specific) specific.rules.push_back(rule);
        if (group_global) global.rules.push_back(rule);
        break;
      }
      case Key::crawl_delay: {
        for (auto [in_group, side] : {std::pair{group_specific, &specific}, std::pair{group_global, &global}}) {
          // The first Crawl-delay of a side counts even if it does not parse; a later one is not a
          // fallback.
          if (in_group && !side->delay_seen) {
            side->delay_seen = true;
            side->delay = parse_seconds(value);
          }
        }
        break;
      }
      // Sitemaps belong to the file, not to a group, so they are kept whichever agent the group
      // names.
      case Key::sitemap:
        if (!value.empty()) out.sitemaps_.emplace_back(value);
        break;
      case Key::other:
        break;
    }
  }
  // The choice is for the whole side: once the agent is named anywhere, the "*" rules and delay
  // are dropped, even if its own group has no rules.
  Side& chosen = any_specific ? specific : global;
  out.rules_ = std::move(chosen.rules);
  out.crawl_delay_s_ = chosen.delay;
  return out;
}

// The query is part of what patterns are matched against, and an empty path counts as "/".
bool RobotsTxt::allows(const url::Url& url) const {
  std::string target(url.pathname().empty() ? std::string_view("/") : url.pathname());
  target += url.search();
  return allows_path(target);
}

bool RobotsTxt::allows_path(std::string_view path_and_query) const {
  // Without rules every path is allowed, and normalising is spared.
  if (rules_.empty()) return true;
  const std::string path = normalise_path(path_and_query);
  // The rules file itself stays allowed even under "Disallow: /".
  if (path == "/robots.txt") return true;
  long best_allow = -1, best_disallow = -1;
  for (const Rule& rule : rules_) {
    const long length = static_cast<long>(rule.pattern.size());
    // A rule no longer than the best of its kind cannot change the outcome, so its costlier match
    // is skipped.
    if (length <= (rule.allow ? best_allow : best_disallow)) continue;
    if (!pattern_matches(rule.pattern, path)) continue;
    (rule.allow ? best_allow : best_disallow) = length;
  }
  // The longest match wins and a tie goes to Allow. With "Disallow: /a" (2) and "Allow: /a/b" (4),
  // "/a/b/c" is allowed as 4 >= 2, while "/a/c" has only the Disallow and is refused.
  return best_disallow < 0 || best_allow >= best_disallow;
}

// ---------------------------------------------------------------------------
// Cache

std::string robots_token(const config::UserAgent& agent) {
  using Preset = config::UserAgent::Preset;
  switch (agent.preset) {
    case Preset::Pagewick:
      return "Pagewick";
    case Preset::Googlebot:
    case Preset::GooglebotMobile:
      return "Googlebot";
    case Preset::Bingbot:
      return "bingbot";
    // Names no bot of its own, so parse finds no specific group and uses the global one.
    case Preset::Chrome:
      return "*";
    case Preset::Custom:
      break;
  }
  // Groups name a product token (RFC 9309, 2.2.1): "MyBot/1.0 (+info)" is
  // "MyBot", which is what a site's group for that bot says.
  const std::string_view value = url_norm::trim_white_space(agent.value);
  return std::string(value.substr(0, value.find_first_of("/ \t")));
}

// Serves both as the cache key and as the base of the robots.txt address, so http and https on one
// host are separate entries.
std::string origin_of(const url::Url& url) {
  std::string out(url.scheme());
  out += "://";
  out += url.host();
  return out;
}

RobotsCache::RobotsCache(std::string agent, std::shared_ptr<http_client::Client> client, bool respect)
    : agent_(std::move(agent)),
      client_(std::move(client)),
      respect_(respect),
      origins_(std::make_unique<rt::OnceMap<std::string, std::shared_ptr<const HostRobots>>>()) {}

RobotsCache RobotsCache::with_override(std::optional<std::string> text) && {
  // A blank override counts as none, so robots.txt is fetched as usual.
  if (text && url_norm::trim_white_space(*text).empty()) text.reset();
  override_ = std::move(text);
  return std::move(*this);
}

std::shared_ptr<const HostRobots> RobotsCache::get(const url::Url& url) {
  // With robots.txt switched off, the caller gets an empty HostRobots and nothing is fetched or
  // stored.
  if (!respect_) return std::make_shared<const HostRobots>();
  const std::string origin = origin_of(url);
  return origins_->get_or_init(origin, [&] {
    return std::make_shared<const HostRobots>(override_ ? from_text(*override_, 200) : fetch(origin));
  });
}

// Looks up without ever fetching; nullptr means either that robots.txt is switched off or that no
// answer is held for this origin.
std::shared_ptr<const HostRobots> RobotsCache::peek(const url::Url& url) const {
  if (!respect_) return nullptr;
  const std::shared_ptr<const HostRobots>* known = origins_->find(origin_of(url));
  return known != nullptr ? *known : nullptr;
}

HostRobots RobotsCache::from_text(std::string text, std::optional<std::uint16_t> status) const {
  HostRobots out;
  out.rules = RobotsTxt::parse(text, agent_);
  out.sitemaps = out.rules->sitemaps();
  if (const auto seconds = out.rules->crawl_delay_seconds(); seconds && *seconds > 0) {
    // The cap comes before the cast because a huge or infinite delay would not fit the integer.
    // Below the cap, 2.5 seconds becomes 2500 ms.
    const double ms = std::min(*seconds * 1000.0, static_cast<double>(kMaxCrawlDelay.count()));
    out.crawl_delay = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  // Moved only after parsing, which still reads the text.
  out.body = std::move(text);
  out.status_code = status;
  return out;
}

HostRobots RobotsCache::fetch(const std::string& origin) const {
  auto target = url::parse(origin + "/robots.txt");
  if (!target.has_value() || !client_) return {};
  url::Url current = std::move(target).value();
  // RFC 9309 asks for at least five redirects to be followed: a site whose
  // robots.txt moved from http to https keeps its rules.
  for (int redirects = 0;; ++redirects) {
    // The byte limit is chosen from the response head: bodies of redirects and errors get a limit
    // of 0.
    const http_client::BodyPlan plan = [](const http_client::ResponseHead& head) -> std::uint64_t {
      return head.status >= 200 && head.status <= 299 ? kMaxRobotsBytes : 0;
    };
    http_client::Response r = client_->send(http_client::Method::get, current, plan, http_client::Auth::none);
    // No head means no status either, so only the error is reported.
    if (!r.head) {
      HostRobots none;
      none.error = fetcher::describe_error(r.error.value_or(http_client::HttpError{}));
      return none;
    }
    const std::uint16_t status = r.head->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // Once the limit is reached, or when Location is absent or does not resolve, the redirect
    // falls through and is reported by its own status, without rules.
    if (redirect && redirects < kMaxRobotsRedirects) {
      const auto location = r.head->header("location");
      std::optional<url::Url> next;
      // Relative locations resolve against the address just asked, not the first one; the result
      // still belongs to the origin that get asked for.
      if (location) next = url_norm::resolve(current, *location);
      if (next) {
        current = std::move(*next);
        continue;
      }
    }
    HostRobots out;
    out.status_code = status;
    if (status < 200 || status > 299) return out;
    // The head arrived but the body failed. The status is kept and the partial text is not parsed,
    // since a cut-off file could lack some of its rules.
    if (r.error) {
      const bool said = r.error->error_class == http_client::ErrorClass::timeout ||
                        r.error->error_class == http_client::ErrorClass::limit;
      out.error = said ? fetcher::describe_error(*r.error) : std::string("reading response body");
      return out;
    }
    return from_text(charset::decode(r.body, "utf-8"), status);
  }
}

}  // namespace pagewick_core::crawler::robots
