#include "pagewick_core/crawler/page_processing.h"

#include <iterator>
#include <set>
#include <tuple>
#include <unordered_set>

#include "pagewick_core/crawler/classify.h"
#include "pagewick_core/crawler/context.h"
#include "pagewick_core/crawler/frontier.h"
#include "pagewick_core/crawler/robots.h"
#include "pagewick_core/parser/custom.h"
#include "pagewick_core/parser/html.h"
#include "pagewick_core/parser/page.h"
#include "pagewick_core/text/chars.h"
#include "pagewick_core/text/grammar.h"
#include "pagewick_core/text/spelling.h"

namespace pagewick_core::crawler {

namespace {

using models::DiscoveredVia;
using models::LinkKind;
using storage::writer::WriteOp;

DiscoveredVia via_of(LinkKind kind) {
  switch (kind) {
    case LinkKind::Canonical: return DiscoveredVia::Canonical;
    case LinkKind::Hreflang: return DiscoveredVia::Hreflang;
    default: return DiscoveredVia::Link;
  }
}

// The language the crawl asks sites for, its Accept-Language header's first
// range: what a page that declares none is taken to be written in.
std::optional<std::string> configured_language(const config::CrawlConfig& c) {
  for (const auto& [name, value] : c.custom_headers) {
    if (!text::chars::equals_ascii_ci(text::chars::trim_whitespace(name), "accept-language")) continue;
    std::string_view first = std::string_view(value).substr(0, value.find(','));
    first = text::chars::trim_whitespace(first.substr(0, first.find(';')));
    if (first.empty() || first == "*") return std::nullopt;
    return std::string(first);
  }
  return std::nullopt;
}

std::optional<std::string> joined(const std::vector<std::string>& parts, std::string_view separator) {
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out.append(separator).append(parts[i]);
  return out;
}

void fold_render_facts(models::PageRow& row, const RenderFacts& facts) {
  if (facts.raw) {
    row.rendered = true;
    row.raw_title = facts.raw->raw_title;
    row.raw_h1 = facts.raw->raw_h1;
    row.raw_canonical = facts.raw->raw_canonical;
    row.raw_word_count = facts.raw->raw_word_count;
    row.raw_outlinks = facts.raw->raw_outlinks;
  }
  row.js_errors = static_cast<std::uint32_t>(facts.js_errors.size());
  row.js_error_sample = facts.js_errors.empty() ? std::nullopt : std::optional(facts.js_errors.front());
  row.js_redirect = facts.js_redirect;
  row.render_error = facts.render_error;
  if (facts.mobile) {
    row.mobile_audited = true;
    row.mobile_overflow = facts.mobile->overflows();
    row.mobile_small_text_pct = facts.mobile->small_text_pct;
    row.mobile_tap_targets = facts.mobile->tap_target_issues;
  }
  row.a11y_violations = facts.a11y_violations;
  row.a11y_critical = facts.a11y_critical;
  row.a11y_serious = facts.a11y_serious;
}

// Extraction rows share a key (URL, extractor, position): a page script and
// an extractor may carry one name ("js:x" is a legal extractor name, and two
// scripts may share a name). The first row of a key is kept, so one clash
// cannot fail the writer's batch and with it the whole crawl.
void drop_repeated_keys(std::vector<models::ExtractionRow>& rows) {
  std::set<std::tuple<std::int64_t, std::string_view, std::uint32_t>> seen;
  std::vector<models::ExtractionRow> kept;
  kept.reserve(rows.size());
  for (models::ExtractionRow& row : rows) {
    if (seen.emplace(row.url_id, row.extractor, row.position).second) kept.push_back(std::move(row));
  }
  rows = std::move(kept);
}

}  // namespace

std::uint32_t count_matches(const config::Regex& pattern, std::string_view text, std::uint32_t limit) {
  std::uint32_t count = 0;
  if (limit == 0) return count;
  parser::custom::for_each_match(pattern, text, false, [&](std::string_view, std::optional<std::string_view>) {
    return ++count < limit;
  });
  return count;
}

std::vector<models::HreflangRow> hreflang_rows(const std::vector<parser::ParsedHreflang>& entries,
                                               const std::vector<parser::ParsedLink>& links,
                                               const std::vector<std::int64_t>& link_ids,
                                               std::int64_t page_id) {
  std::vector<models::HreflangRow> rows;
  rows.reserve(entries.size());
  for (const parser::ParsedHreflang& entry : entries) {
    models::HreflangRow row{page_id, entry.lang, entry.href, std::nullopt, "html"};
    if (entry.url) {
      for (std::size_t i = 0; i < links.size(); ++i) {
        if (links[i].kind == LinkKind::Hreflang && links[i].url.href() == entry.url->href()) {
          if (i < link_ids.size()) row.href_url_id = link_ids[i];
          break;
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<models::ExtractionRow> custom_js_rows(
    const std::vector<std::pair<std::string, std::string>>& results, std::int64_t url_id) {
  std::vector<models::ExtractionRow> rows;
  rows.reserve(results.size());
  for (const auto& [name, value] : results) rows.push_back({url_id, "js:" + name, 0, value});
  return rows;
}

Result<bool> process_page(Ctx& ctx, const models::FrontierItem& item, const url::Url& final_url,
                    std::string& html, const fetcher::FetchOutcome& outcome, const RenderFacts& facts,
                    std::vector<models::ExtractionRow> script_rows) {
  const config::CompiledConfig& config = ctx.config;
  const config::CrawlConfig& c = config.config;
  const bool spider = c.mode == config::CrawlMode::Spider;
  // None once the run stops: the page goes on without waiting.
  std::optional<rt::ByteBudget::Lease> share = ctx.parse_budget.acquire(html.size(), ctx.waits);
  // One parse serves the page record, the extractors and the main text; the
  // tree is let go before the writes below, which may wait for the writer.
  parser::ParsedPage parsed;
  std::vector<parser::custom::ExtractorResult> custom;
  std::string main_text;
  bool cut = false;
  {
    const parser::html::Document doc = parser::html::Document::parse_in_place_writable(html);
    cut = doc.truncated();
    parsed = parser::html::parse_document(doc, html, final_url);
    if (outcome.link) parser::html::add_header_canonicals(parsed, *outcome.link, final_url);
    if (!config.extractors.empty()) custom = parser::custom::extract_custom(doc, html, config.extractors);
    if (c.check_grammar || c.check_spelling) main_text = parser::html::extract_main_text(doc);
  }

  // Links, each URL with its id (in list mode recorded, never queued). A
  // page that says nofollow to this crawler makes each of its links to
  // other pages a nofollow one, as a search engine reads it (the page's own
  // images, scripts and style sheets are still its parts). The link rows
  // say the same, so the audit's depth and link counts follow what the
  // crawl followed; the rel as written stays beside it.
  const bool page_nofollow = page_says_nofollow(parsed, outcome.x_robots_tag, ctx.robots().agent());
  auto nofollow = [&](const parser::ParsedLink& link) {
    const bool part = link.kind == LinkKind::Image || link.kind == LinkKind::Script || link.kind == LinkKind::Stylesheet;
    return link.nofollow || (page_nofollow && !part);
  };
  std::vector<models::NewUrl> found;
  found.reserve(parsed.links.size());
  for (const parser::ParsedLink& link : parsed.links) {
    models::NewUrl u = classify(config, link.url, link.kind, item.depth, via_of(link.kind), nofollow(link));
    u.discovered_from = item.id;
    u.queue = u.queue && spider;
    found.push_back(std::move(u));
  }
  {
    // The hosts of the links to be fetched are looked up meanwhile, side by
    // side: a page linking to many dead hosts costs one time-out, not one each.
    std::unordered_set<std::string_view> hosts;
    for (const models::NewUrl& u : found) {
      if (u.queue && hosts.insert(u.host).second) ctx.fetcher().client()->prefetch(u.host);
    }
  }
  PW_TRY(const std::vector<std::int64_t> link_ids, frontier::ensure_url_ids(ctx, std::move(found)), "");

  std::vector<models::LinkRecord> links;
  const std::size_t pairs = std::min(link_ids.size(), parsed.links.size());
  links.reserve(pairs);
  std::optional<std::int64_t> canonical_url_id;
  std::optional<url::Url> canonical_url;
  for (std::size_t i = 0; i < pairs; ++i) {
    // The link's texts move into its row: only its URL and kind are read
    // after this (hreflang rows).
    parser::ParsedLink& link = parsed.links[i];
    if (link.kind == LinkKind::Canonical && !canonical_url) {
      canonical_url = link.url;
      canonical_url_id = link_ids[i];
    }
    links.push_back({item.id, link_ids[i], link.kind, std::move(link.anchor_text), std::move(link.alt_text),
                     std::move(link.rel), nofollow(link), link.position});
  }
  if (!links.empty()) PW_TRY_VOID(ctx.store().send(WriteOp::ReplaceLinks{std::move(links)}), "");

  if (!parsed.hreflang.empty()) {
    PW_TRY_VOID(ctx.store().send(WriteOp::ReplaceHreflang{
                    hreflang_rows(parsed.hreflang, parsed.links, link_ids, item.id)}),
                "");
  }

  if (parsed.meta_refresh_url) {
    models::NewUrl target =
        classify(config, *parsed.meta_refresh_url, LinkKind::Anchor, item.depth, DiscoveredVia::Redirect, false);
    target.discovered_from = item.id;
    target.queue = target.queue && spider;
    PW_TRY_VOID(frontier::ensure_url_ids(ctx, {std::move(target)}), "");
  }

  if (!parsed.structured_items.empty()) {
    std::vector<models::StructuredDataRow> rows;
    rows.reserve(parsed.structured_items.size());
    for (std::size_t i = 0; i < parsed.structured_items.size(); ++i) {
      const auto& sd = parsed.structured_items[i];
      rows.push_back({item.id, static_cast<std::uint32_t>(i), std::string(sd.format), sd.type, sd.errors,
                      sd.warnings, sd.rich_result});
    }
    PW_TRY_VOID(ctx.store().send(WriteOp::ReplaceStructuredData{std::move(rows)}), "");
  }

  if (!config.searches.empty()) {
    std::vector<models::SourceSearchRow> rows;
    rows.reserve(config.searches.size());
    for (const config::CompiledSearch& search : config.searches) {
      rows.push_back({item.id, search.name, count_matches(search.pattern, html)});
    }
    PW_TRY_VOID(ctx.store().send(WriteOp::PutSourceSearch{std::move(rows)}), "");
  }

  std::vector<models::ExtractionRow> extractions = std::move(script_rows);
  for (parser::custom::ExtractorResult& e : custom) {
    for (std::size_t i = 0; i < e.values.size(); ++i) {
      extractions.push_back({item.id, e.name, static_cast<std::uint32_t>(i), std::move(e.values[i])});
    }
  }

  models::PageRow row = std::move(parsed.row);
  row.url_id = item.id;
  row.canonical_url_id = canonical_url_id;
  fold_render_facts(row, facts);
  if (c.check_grammar || c.check_spelling) {
    const std::optional<std::string> configured = row.lang ? std::nullopt : configured_language(c);
    const std::optional<std::string_view> lang = row.lang ? std::optional<std::string_view>(*row.lang)
                                                 : configured ? std::optional<std::string_view>(*configured)
                                                              : std::nullopt;
    if (c.check_grammar) {
      text::grammar::GrammarResult g = text::grammar::check(main_text, lang);
      row.grammar_errors = g.errors;
      row.grammar_sample = joined(g.sample, " \u00B7 ");
    }
    if (c.check_spelling) {
      text::spelling::SpellingResult s = text::spelling::check(main_text, lang);
      row.spelling_errors = s.errors;
      row.spelling_sample = joined(s.sample, ", ");
    }
  }

  // The parsed row's own verdict: only the meta robots keep a page from the provider.
  if (ctx.ai && row.indexable) {
    // What is left of the page is small; the provider's answer may take long.
    share.reset();
    std::vector<models::ExtractionRow> answers =
        ai::page_rows(*ctx.ai, ctx.ai_pages, item.id, final_url, row.title, html, ctx.abort);
    std::move(answers.begin(), answers.end(), std::back_inserter(extractions));
  }

  // The page's script, extractor and AI rows replace its earlier ones together:
  // a replacement of its own for any one set would delete the others.
  if (!extractions.empty()) {
    drop_repeated_keys(extractions);
    PW_TRY_VOID(ctx.store().send(WriteOp::ReplaceExtractions{std::move(extractions)}), "");
  }

  apply_indexability(row, outcome, parsed, final_url, canonical_url, robots::robots_token(c.user_agent));
  PW_TRY_VOID(ctx.store().send(WriteOp::PutPage{std::make_unique<models::PageRow>(std::move(row))}), "");

  if (!config.segments.empty()) {
    std::optional<std::string> segment;
    for (const config::CompiledSegment& s : config.segments) {
      if (s.pattern.matches(final_url.href())) {
        segment = s.name;
        break;
      }
    }
    PW_TRY_VOID(ctx.store().send(WriteOp::SetSegment{item.id, std::move(segment)}), "");
  }
  return cut;
}

}  // namespace pagewick_core::crawler
