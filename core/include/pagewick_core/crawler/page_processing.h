#pragma once
// Page processing: one fetched HTML page turned into rows of the crawl file.
// The page is analysed once; every URL it refers to gets an id (and is queued
// when classification lets it through); then, in this order, the writer gets
// its links, hreflang annotations, structured data, source-search counts,
// extraction values, the page row (with the text checks, the rendering facts
// and the indexability verdict folded in) and last its segment.
//
// Runs inside a fetch worker; as many at once as workers are in flight.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pagewick_core/crawler/fetcher.h"
#include "pagewick_core/crawler/render.h"
#include "pagewick_core/error.h"
#include "pagewick_core/models.h"
#include "pagewick_core/parser/links.h"
#include "pagewick_core/rt/byte_budget.h"
#include "pagewick_core/url/url.h"

namespace pagewick_core::crawler {

class Ctx;

// What rendering found for one page; all empty when it was not rendered.
struct RenderFacts {
  std::vector<std::string> js_errors;
  std::optional<std::string> js_redirect;   // the URL the page moved to by script
  std::optional<std::string> render_error;  // the failed render's whole chain
  std::optional<render::RenderDiff> raw;    // set when the render succeeded
  std::optional<render::MobileAudit> mobile;
  std::uint32_t a11y_violations = 0;
  std::uint32_t a11y_critical = 0;
  std::uint32_t a11y_serious = 0;
};

// The bytes of HTML the workers of one run parse at once (Ctx::parse_budget).
// A page's tree takes about twelve times its text, its link lists a few
// times more: the budget bounds what all pages being analysed hold together.
// It lets every worker go on at once with ordinary pages; a big page takes
// a big share (one larger than the budget runs alone). A page holds its
// share from before the parse until its rows are with the writer; once the
// run stops (or gives up on its workers) no page waits for one: what was
// fetched is still analysed and stored, and the few pages left go at once.
inline constexpr std::size_t kParseBudgetBytes = 8u << 20;

// Source-search counts stop here per search and page.
inline constexpr std::uint32_t kMaxSearchMatches = 10000;

// `html` is the rendered document when rendering succeeded, else the decoded
// body; `final_url` the URL it came from. `script_rows` are the rendered
// page's script results ("js:" rows), stored beside the extraction values.
// `html` may be changed while it is parsed, and holds what it held again
// when this returns. The page holds its share of the run's parse budget
// meanwhile. Answers
// whether the parse budget cut the page (its tree holds only a prefix of
// `html`). Fails only when the writer cannot be reached.
Result<bool> process_page(Ctx& ctx, const models::FrontierItem& item, const url::Url& final_url,
                    std::string& html, const fetcher::FetchOutcome& outcome, const RenderFacts& facts,
                    std::vector<models::ExtractionRow> script_rows = {});

// One row per annotation, in order; an annotation's href_url_id is the id of
// the first hreflang link with the same resolved URL.
std::vector<models::HreflangRow> hreflang_rows(const std::vector<parser::ParsedHreflang>& entries,
                                               const std::vector<parser::ParsedLink>& links,
                                               const std::vector<std::int64_t>& link_ids,
                                               std::int64_t page_id);

// "js:<name>" rows of a rendered page's script results, position 0.
std::vector<models::ExtractionRow> custom_js_rows(
    const std::vector<std::pair<std::string, std::string>>& results, std::int64_t url_id);

// Non-overlapping matches of `pattern` in `text`, counting at most `limit`.
std::uint32_t count_matches(const config::Regex& pattern, std::string_view text,
                            std::uint32_t limit = kMaxSearchMatches);

}  // namespace pagewick_core::crawler
