#include "pagewick_core/crawler/classify.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "pagewick_core/parser/html.h"
#include "pagewick_core/text/chars.h"
#include "pagewick_core/url_norm.h"

namespace pagewick_core::crawler {

namespace {

using models::LinkKind;
using models::ResourceType;

// The kind decides first: an element that embeds an image, a script or a
// style sheet gives that type; any other link (an anchor, a canonical, …)
// leads to a page or a document, whatever its path's extension says (a
// wiki's "File:Stop_hand.png" is an HTML page): the path may tell a PDF or
// an XML file, never an asset.
ResourceType provisional_type(const url::Url& url, LinkKind kind) {
  switch (kind) {
    case LinkKind::Image: return ResourceType::Image;
    case LinkKind::Script: return ResourceType::Js;
    case LinkKind::Stylesheet: return ResourceType::Css;
    default: break;
  }
  const ResourceType by_path = ResourceType::from_path(url.pathname());
  switch (by_path) {
    case ResourceType::Image:
    case ResourceType::Css:
    case ResourceType::Js:
    case ResourceType::Font:
    case ResourceType::Media: return ResourceType::Html;
    default: return by_path;
  }
}

bool type_allowed(const config::CrawlConfig& c, ResourceType type) {
  switch (type) {
    case ResourceType::Image: return c.crawl_images;
    case ResourceType::Css:
    case ResourceType::Js:
    case ResourceType::Font:
    case ResourceType::Media: return c.crawl_css_js;
    default: return true;
  }
}

}  // namespace

models::NewUrl classify(const config::CompiledConfig& config, const url::Url& url,
                        models::LinkKind kind, std::optional<std::uint32_t> parent_depth,
                        models::DiscoveredVia via, bool nofollow) {
  const config::CrawlConfig& c = config.config;
  // Most runs rewrite nothing: the URL is then read where it is.
  std::optional<url::Url> rewritten_copy;
  const url::Url& rewritten = config.rewrites() ? rewritten_copy.emplace(config.rewrite(url)) : url;

  models::NewUrl out;
  out.url = rewritten.href();
  out.host = url_norm::host_of(rewritten);
  out.is_internal = config.in_scope(rewritten);
  out.type = provisional_type(rewritten, kind);
  if (parent_depth) {
    // A redirect is no step: its target stands where the URL that led to it
    // stood (a start URL's chain ends at depth 0), as the audit counts depth.
    const bool step = via != models::DiscoveredVia::Redirect;
    out.depth = *parent_depth + (step ? 1 : 0);  // wraps like the stored u32 would
  }
  out.discovered_via = via;

  const bool depth_ok = out.is_internal
                            ? !(c.max_depth && out.depth && *out.depth > *c.max_depth)
                            : c.crawl_external_links;
  out.queue = !config.exclude.any_match(out.url) &&
              (config.include.empty() || config.include.any_match(out.url)) &&
              (!nofollow || c.follow_nofollow) && type_allowed(c, out.type) && depth_ok;
  return out;
}

namespace {

bool is_nofollow(std::string_view directive) { return directive == "nofollow" || directive == "none"; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// One directive of an X-Robots-Tag value, lower-cased, with the crawler it
// speaks to (lower-cased; empty: every crawler).
struct XRobotsDirective {
  std::string agent;
  std::string directive;
};

// The directives of an X-Robots-Tag value (several headers joined with
// ", "), in order. "name:" before a comma-separated piece names the crawler
// it and the pieces after it speak to, up to the next name; a name is made
// of letters, digits, '-' and '_', and the directives that carry a value
// after their colon ("max-snippet: 20", "unavailable_after: <date>") are
// no names.
std::vector<XRobotsDirective> x_robots_tag_directives(std::string_view value) {
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  std::vector<XRobotsDirective> out;
  std::string agent;
  std::size_t from = 0;
  while (from <= value.size()) {
    const std::size_t comma = std::min(value.find(',', from), value.size());
    std::string_view piece = text::chars::trim_whitespace(value.substr(from, comma - from));
    from = comma + 1;
    if (const std::size_t colon = piece.find(':'); colon != std::string_view::npos && colon > 0) {
      const std::string name = lower(text::chars::trim_whitespace(piece.substr(0, colon)));
      const bool takes_value = name == "max-snippet" || name == "max-image-preview" ||
                               name == "max-video-preview" || name == "unavailable_after";
      if (!name.empty() && !takes_value && std::all_of(name.begin(), name.end(), is_name_char)) {
        agent = name;
        piece.remove_prefix(colon + 1);
      }
    }
    for (std::string& d : parser::html::split_directives(piece)) out.push_back({agent, std::move(d)});
  }
  return out;
}

}  // namespace

bool page_says_nofollow(const parser::ParsedPage& page, const std::optional<std::string>& x_robots_tag,
                        std::string_view agent) {
  const std::string me = lower(agent);
  for (const auto& [name, content] : page.robots_metas) {
    if (name != "robots" && name != me) continue;
    const auto directives = parser::html::split_directives(content);
    if (std::any_of(directives.begin(), directives.end(), is_nofollow)) return true;
  }
  if (!x_robots_tag) return false;
  const std::vector<XRobotsDirective> directives = x_robots_tag_directives(*x_robots_tag);
  return std::any_of(directives.begin(), directives.end(), [&](const XRobotsDirective& d) {
    return (d.agent.empty() || d.agent == me) && is_nofollow(d.directive);
  });
}

namespace {

std::optional<std::string> non_indexable_reason(const fetcher::FetchOutcome& outcome,
                                                const parser::ParsedPage& parsed, const url::Url& final_url,
                                                const std::optional<url::Url>& canonical,
                                                std::string_view agent_token) {
  if (!outcome.status) return "Request failed";
  if (*outcome.status < 200 || *outcome.status > 299) return "HTTP " + std::to_string(*outcome.status);
  if (!outcome.hops.empty()) return "Redirected";
  if (parsed.meta_refresh_url) return "Meta refresh redirect";
  if (parsed.noindex) return "noindex (meta robots)";
  if (outcome.x_robots_tag && x_robots_tag_noindex(*outcome.x_robots_tag, agent_token)) {
    return "noindex (X-Robots-Tag)";
  }
  if (canonical && canonical->href() != final_url.href()) return "Canonicalised to another URL";
  return std::nullopt;
}

}  // namespace

bool x_robots_tag_noindex(std::string_view value, std::string_view agent_token) {
  const std::string token = lower(agent_token);
  auto applies = [&](const std::string& agent) {
    return agent.empty() || agent == "robots" || agent == "googlebot" || agent == "bingbot" ||
           agent == "pagewick" || (!token.empty() && agent == token);
  };
  const std::vector<XRobotsDirective> directives = x_robots_tag_directives(value);
  return std::any_of(directives.begin(), directives.end(), [&](const XRobotsDirective& d) {
    return applies(d.agent) && (d.directive == "noindex" || d.directive == "none");
  });
}

void apply_indexability(models::PageRow& row, const fetcher::FetchOutcome& outcome,
                        const parser::ParsedPage& parsed, const url::Url& final_url,
                        const std::optional<url::Url>& canonical, std::string_view agent_token) {
  row.non_indexable_reason = non_indexable_reason(outcome, parsed, final_url, canonical, agent_token);
  row.indexable = !row.non_indexable_reason.has_value();
}

}  // namespace pagewick_core::crawler
