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
  const url::Url rewritten = config.rewrite(url);

  models::NewUrl out;
  out.url = rewritten.href();
  out.host = url_norm::host_of(rewritten);
  out.is_internal = config.in_scope(rewritten);
  out.type = provisional_type(rewritten, kind);
  if (parent_depth) {
    out.depth = *parent_depth + 1;  // wraps like the stored u32 would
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

// Directives that carry a value after their colon: not an agent's name.
bool takes_value(std::string_view name) {
  return name == "max-snippet" || name == "max-image-preview" || name == "max-video-preview" ||
         name == "unavailable_after";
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
  std::string scope;  // empty: every agent
  for (const std::string& token : parser::html::split_directives(*x_robots_tag)) {
    std::string_view directive = token;
    if (const std::size_t colon = directive.find(':'); colon != std::string_view::npos) {
      const std::string_view name = directive.substr(0, colon);
      if (takes_value(name)) continue;
      scope = std::string(name);
      directive.remove_prefix(colon + 1);
    }
    if (is_nofollow(directive) && (scope.empty() || scope == me)) return true;
  }
  return false;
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
  using text::chars::equals_ascii_ci;
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  bool applies = true;  // directives before any name are everyone's
  bool noindex = false;
  std::size_t from = 0;
  while (from <= value.size()) {
    std::size_t comma = std::min(value.find(',', from), value.size());
    std::string_view piece = text::chars::trim_whitespace(value.substr(from, comma - from));
    from = comma + 1;
    std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      std::string_view name = text::chars::trim_whitespace(piece.substr(0, colon));
      bool is_name = !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
      // Directives that carry a value after a colon are no crawler names.
      for (std::string_view d : {"unavailable_after", "max-snippet", "max-image-preview", "max-video-preview"}) {
        is_name = is_name && !equals_ascii_ci(name, d);
      }
      if (is_name) {
        applies = equals_ascii_ci(name, "robots") || equals_ascii_ci(name, "googlebot") ||
                  equals_ascii_ci(name, "bingbot") || equals_ascii_ci(name, "pagewick") ||
                  (!agent_token.empty() && equals_ascii_ci(name, agent_token));
        piece.remove_prefix(colon + 1);
      }
    }
    if (!applies) continue;
    for (const std::string& d : parser::html::split_directives(piece)) noindex = noindex || d == "noindex" || d == "none";
  }
  return noindex;
}

void apply_indexability(models::PageRow& row, const fetcher::FetchOutcome& outcome,
                        const parser::ParsedPage& parsed, const url::Url& final_url,
                        const std::optional<url::Url>& canonical, std::string_view agent_token) {
  row.non_indexable_reason = non_indexable_reason(outcome, parsed, final_url, canonical, agent_token);
  row.indexable = !row.non_indexable_reason.has_value();
}

}  // namespace pagewick_core::crawler
