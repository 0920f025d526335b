#include "pagewick_core/crawler/classify.h"

#include "pagewick_core/url_norm.h"

namespace pagewick_core::crawler {

namespace {

using models::LinkKind;
using models::ResourceType;

ResourceType provisional_type(const url::Url& url, LinkKind kind) {
  switch (kind) {
    case LinkKind::Image: return ResourceType::Image;
    case LinkKind::Script: return ResourceType::Js;
    case LinkKind::Stylesheet: return ResourceType::Css;
    default: return ResourceType::from_path(url.pathname());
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

}  // namespace pagewick_core::crawler
