/*
 * Writes the predefined crawl reports to a row sink, whatever format lies behind it. A static
 * table holds each report's id, texts, column labels and, for most, one SQL statement whose rows
 * are streamed straight through. Reports without a statement are assembled in code: two from many
 * separate values or a summary, one by pivoting rows into columns that depend on the crawl. The
 * dispatcher at the end picks the path and sends the header first, except for the pivoted report,
 * which must discover its columns before it can name them.
 */
#include "pagewick_core/exports/reports.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "pagewick_core/analyzer.h"
#include "pagewick_core/analyzer/rules.h"
#include "pagewick_core/models.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::exports::reports {
namespace {

namespace q = storage::queries;

// One table entry. The views point at string literals, so they stay valid for the whole run and
// can be handed out freely.
struct Definition {
  Report report;
  std::string_view id;
  std::string_view label;
  std::string_view description;
  // For reports with a statement, the number of labels is also the number of columns streamed, so
  // labels and SELECT list must agree in count and order.
  std::vector<std::string> header;
  std::string sql;  // empty: the report is assembled in code
};

// Shared by the link reports: s is the linking URL, d the linked one. The LEFT JOIN keeps links
// whose destination has no response; their status comes out as null instead of the link vanishing
// from the report.
constexpr std::string_view kLinkJoins =
    "links l JOIN urls s ON s.id = l.from_url_id JOIN urls d ON d.id = l.to_url_id"
    " LEFT JOIN responses r ON r.url_id = d.id";

// Builds the table on the first call and keeps it, so references and views into it stay valid.
// Entries must stand in the numeric order of the Report enumerators, because definition() uses the
// enumerator as an index.
const std::vector<Definition>& definitions() {
  static const std::vector<Definition> kDefinitions = [] {
    // A std::string copy, because the statements below are put together with + and a string
    // literal cannot be added to a string_view that way.
    const std::string links(kLinkJoins);
    return std::vector<Definition>{
        {Report::crawl_overview, "crawl_overview", "Crawl Overview",
         "Totals for the crawl: URLs by type and status, indexability, issues by severity, timing.",
         {"Metric", "Value"}, ""},
        {Report::issues_overview, "issues_overview", "Issues Overview",
         "Every issue type found, with its severity and how many URLs it affects.",
         {"Issue", "Type", "Rule", "URLs", "Description", "How to Fix"}, ""},
        {Report::all_inlinks, "all_inlinks", "All Inlinks",
         "Every followed and nofollowed link to an internal URL, with source, anchor text and "
         "position.",
         {"Destination", "Source", "Anchor Text", "Alt Text", "Rel", "Follow", "Position",
          "Destination Status"},
         "SELECT d.url, s.url, l.anchor_text, l.alt_text, l.rel,"
         " CASE WHEN l.nofollow = 1 THEN 'nofollow' ELSE 'follow' END, l.position, r.status_code"
         " FROM " + links + " WHERE l.kind = 'anchor' AND d.is_internal = 1 ORDER BY d.url, s.url"},
        {Report::all_outlinks, "all_outlinks", "All Outlinks",
         "Every link, image, script and stylesheet reference from every crawled page.",
         {"Source", "Destination", "Type", "Anchor Text", "Alt Text", "Rel", "Follow", "Position",
          "Destination Status", "Destination Internal"},
         "SELECT s.url, d.url, l.kind, l.anchor_text, l.alt_text, l.rel,"
         " CASE WHEN l.nofollow = 1 THEN 'nofollow' ELSE 'follow' END, l.position, r.status_code,"
         " CASE WHEN d.is_internal = 1 THEN 'yes' ELSE 'no' END"
         " FROM " + links + " WHERE s.is_internal = 1 ORDER BY s.url, l.id"},
        {Report::all_anchor_text, "all_anchor_text", "All Anchor Text",
         "Every distinct (destination, anchor text) pair, with how many pages use it.",
         {"Destination", "Anchor Text", "Linking Pages", "Links"},
         "SELECT d.url, COALESCE(l.anchor_text, ''), COUNT(DISTINCT l.from_url_id), COUNT(*)"
         " FROM links l JOIN urls d ON d.id = l.to_url_id"
         " WHERE l.kind = 'anchor' AND d.is_internal = 1"
         " GROUP BY d.url, COALESCE(l.anchor_text, '') ORDER BY d.url, COUNT(*) DESC"},
        {Report::redirect_chains, "redirect_chains", "Redirect Chains",
         "Every redirecting URL with each hop and where it finally landed.",
         {"Address", "Hops", "Chain", "Final URL", "Final Status"},
         "SELECT u.url, r.redirect_count,"
         " (SELECT group_concat(hop, '  |  ') FROM (SELECT rd.status_code || ' \u2192 ' || t.url AS hop"
         "  FROM redirects rd JOIN urls t ON t.id = rd.to_url_id WHERE rd.from_url_id = u.id"
         "  ORDER BY rd.hop)),"
         " (SELECT f.url FROM urls f WHERE f.id = r.final_url_id), r.final_status_code"
         " FROM urls u JOIN responses r ON r.url_id = u.id WHERE r.redirect_count > 0"
         " ORDER BY r.redirect_count DESC, u.url"},
        {Report::redirect_and_canonical_chains, "redirect_and_canonical_chains",
         "Redirect & Canonical Chains",
         "Redirects whose destination then canonicalises somewhere else again.",
         {"Address", "Redirects To", "Redirect Status", "Canonical of Destination"},
         "SELECT u.url, f.url, r.status_code, c.url FROM urls u"
         " JOIN responses r ON r.url_id = u.id JOIN urls f ON f.id = r.final_url_id"
         " JOIN pages fp ON fp.url_id = f.id JOIN urls c ON c.id = fp.canonical_url_id"
         " WHERE r.redirect_count > 0 AND fp.canonical_url_id <> f.id ORDER BY u.url"},
        {Report::canonical_chains, "canonical_chains", "Canonical Chains",
         "Pages whose canonical target has a canonical of its own.",
         {"Address", "Canonical", "Canonical's Canonical"},
         "SELECT u.url, t.url, tt.url FROM pages p JOIN urls u ON u.id = p.url_id"
         " JOIN urls t ON t.id = p.canonical_url_id JOIN pages tp ON tp.url_id = t.id"
         " JOIN urls tt ON tt.id = tp.canonical_url_id"
         " WHERE p.canonical_url_id <> p.url_id AND tp.canonical_url_id <> tp.url_id ORDER BY u.url"},
        {Report::orphan_pages, "orphan_pages", "Orphan Pages",
         "Indexable pages nothing links to, and how the crawler found them.",
         {"Address", "Discovered Via", "In Sitemap", "Indexable", "Title"},
         "SELECT u.url, u.discovered_via,"
         " CASE WHEN EXISTS (SELECT 1 FROM sitemap_urls su WHERE su.url_id = u.id)"
         "  THEN 'yes' ELSE 'no' END,"
         " CASE WHEN p.indexable = 1 THEN 'yes' ELSE 'no' END, p.title"
         " FROM pages p JOIN urls u ON u.id = p.url_id"
         " WHERE p.unique_inlinks = 0 AND u.discovered_via IS NOT NULL AND u.discovered_via <> 'start'"
         " ORDER BY u.url"},
        {Report::insecure_content, "insecure_content", "Insecure Content",
         "HTTPS pages loading images, scripts or stylesheets over HTTP.",
         {"Page", "Resource", "Resource Type", "Resource Status"},
         "SELECT s.url, d.url, l.kind, r.status_code FROM " + links +
             " WHERE s.url LIKE 'https://%' AND d.url LIKE 'http://%'"
             " AND l.kind IN ('image', 'script', 'stylesheet') ORDER BY s.url"},
        {Report::http_headers, "http_headers", "HTTP Headers",
         "Security and caching response headers for every crawled internal URL.",
         {"Address", "Status Code", "Content Type", "X-Robots-Tag", "Strict-Transport-Security",
          "X-Content-Type-Options", "X-Frame-Options", "Content-Security-Policy", "Referrer-Policy",
          "Last-Modified"},
         "SELECT u.url, r.status_code, r.content_type, r.x_robots_tag,"
         " (SELECT hm.value FROM host_meta hm WHERE hm.host = u.host AND hm.key = 'hsts'),"
         " r.x_content_type_options, r.x_frame_options, r.content_security_policy,"
         " r.referrer_policy, r.last_modified"
         " FROM urls u JOIN responses r ON r.url_id = u.id WHERE u.is_internal = 1 ORDER BY u.id"},
        {Report::custom_extraction, "custom_extraction", "Custom Extraction",
         "One row per page, one column per extractor; multiple matches joined with \" | \".",
         {"Address"}, ""},
        {Report::structured_data_validation, "structured_data_validation",
         "Structured Data: Validation Errors & Warnings",
         "Every structured-data item with a missing required or recommended property.",
         {"Address", "Format", "Type", "Rich Result Eligible", "Errors", "Warnings"},
         "SELECT u.url, sd.format, sd.type, CASE WHEN sd.rich_result = 1 THEN 'yes' ELSE 'no' END,"
         " sd.errors, sd.warnings FROM structured_data sd JOIN urls u ON u.id = sd.url_id"
         " WHERE sd.errors IS NOT NULL OR sd.warnings IS NOT NULL ORDER BY u.url, sd.position"},
    };
  }();
  return kDefinitions;
}

// Constant-time lookup that relies on the enumerators counting up from 0 without gaps, in table
// order. Inserting a report in only one of the two places would shift every later one.
const Definition& definition(Report report) { return definitions()[static_cast<std::size_t>(report)]; }

// One value of the crawl overview: the first column of the statement's first
// row, or null when there is none or the statement fails.
Cell overview_value(storage::Db& db, std::string_view sql) {
  // Errors are swallowed on purpose of the result type: the caller gets a plain cell, so one
  // unavailable metric leaves an empty value while the rest of the overview is still written.
  auto stmt = db.prepare(sql);
  if (!stmt.has_value()) return nullptr;
  auto row = stmt->step();
  // Two different outcomes end here: step() failed, or it succeeded and reported that there is no
  // row, as for a crawl_meta key that was not stored.
  if (!row.has_value() || !*row) return nullptr;
  return q::to_json(*stmt, 0);
}

struct OverviewRow {
  std::string_view label;
  std::string_view sql;  // empty: the health score
};

// Rows are written in this order. The counts overlap and are not meant to add up: a 429 response
// is counted under both "Client error (4xx)" and "Rate limited (429)", and a robots.txt block also
// under "No response". On an empty table COUNT gives 0 but AVG gives null. The cast drops the
// fraction, so an average of 182.9 ms is shown as 182.
constexpr OverviewRow kOverview[] = {
    {"Start URL", "SELECT url FROM urls WHERE discovered_via = 'start' ORDER BY id LIMIT 1"},
    {"Status", "SELECT value FROM crawl_meta WHERE key = 'status'"},
    {"Started (unix)", "SELECT value FROM crawl_meta WHERE key = 'started_at'"},
    {"Finished (unix)", "SELECT value FROM crawl_meta WHERE key = 'finished_at'"},
    {"Pagewick version", "SELECT value FROM crawl_meta WHERE key = 'app_version'"},
    {"Total URLs encountered", "SELECT COUNT(*) FROM urls"},
    {"Internal URLs encountered", "SELECT COUNT(*) FROM urls WHERE is_internal = 1"},
    {"URLs crawled", "SELECT COUNT(*) FROM responses"},
    {"Internal URLs crawled",
     "SELECT COUNT(*) FROM responses r JOIN urls u ON u.id = r.url_id WHERE u.is_internal = 1"},
    {"External URLs checked",
     "SELECT COUNT(*) FROM responses r JOIN urls u ON u.id = r.url_id WHERE u.is_internal = 0"},
    {"HTML pages parsed", "SELECT COUNT(*) FROM pages"},
    {"Indexable pages", "SELECT COUNT(*) FROM pages WHERE indexable = 1"},
    {"Non-indexable pages", "SELECT COUNT(*) FROM pages WHERE indexable = 0"},
    {"Success (2xx)", "SELECT COUNT(*) FROM responses WHERE status_code BETWEEN 200 AND 299"},
    {"Redirection (3xx)", "SELECT COUNT(*) FROM responses WHERE status_code BETWEEN 300 AND 399"},
    {"Client error (4xx)", "SELECT COUNT(*) FROM responses WHERE status_code BETWEEN 400 AND 499"},
    {"Server error (5xx)", "SELECT COUNT(*) FROM responses WHERE status_code BETWEEN 500 AND 599"},
    {"Rate limited (429)", "SELECT COUNT(*) FROM responses WHERE status_code = 429"},
    {"No response", "SELECT COUNT(*) FROM responses WHERE error IS NOT NULL"},
    {"Blocked by robots.txt", "SELECT COUNT(*) FROM responses WHERE error = 'Blocked by robots.txt'"},
    {"Images", "SELECT COUNT(*) FROM urls WHERE type = 'image' AND status = 'done'"},
    {"CSS & JavaScript", "SELECT COUNT(*) FROM urls WHERE type IN ('css', 'js') AND status = 'done'"},
    {"Average response time (ms)",
     "SELECT CAST(AVG(response_ms) AS INTEGER) FROM responses WHERE response_ms IS NOT NULL"},
    {"Sitemaps found", "SELECT COUNT(*) FROM sitemaps WHERE status_code BETWEEN 200 AND 299"},
    {"URLs in sitemaps", "SELECT COUNT(*) FROM sitemap_urls"},
    {"Site health score (0\u2013100)", ""},
    {"Issues \u2014 errors", "SELECT COUNT(*) FROM issues WHERE severity = 'error'"},
    {"Issues \u2014 warnings", "SELECT COUNT(*) FROM issues WHERE severity = 'warning'"},
    {"Issues \u2014 opportunities", "SELECT COUNT(*) FROM issues WHERE severity = 'opportunity'"},
};

// Expects the header to have been sent already. The returned count covers the metric rows only,
// and a sink failure stops the loop at once.
Result<std::uint64_t> write_crawl_overview(storage::Db& db, RowSink& sink) {
  // Reused for every row; both cells are overwritten on each pass, so nothing carries over.
  std::vector<Cell> cells(2);
  std::uint64_t count = 0;
  for (const OverviewRow& row : kOverview) {
    cells[0] = row.label;
    if (row.sql.empty()) {
      auto score = analyzer::health_score(db);
      // The score is wrapped twice: the outer layer tells whether the calculation succeeded, the
      // inner one whether there is a score at all. Either one missing gives a null cell.
      cells[1] = score.has_value() && score->has_value() ? Cell(**score) : Cell(nullptr);
    } else {
      cells[1] = overview_value(db, row.sql);
    }
    PW_TRY_VOID(sink.row(cells), "");
    ++count;
  }
  return count;
}

Result<std::uint64_t> write_issues_overview(storage::Db& db, RowSink& sink) {
  // Unlike a single overview metric, a failure here ends the report with an error, because there
  // would be no rows to show.
  PW_TRY(std::vector<models::IssueSummary> summary, analyzer::issue_summary(db), "");
  std::vector<Cell> cells(6);
  std::uint64_t count = 0;
  for (const models::IssueSummary& s : summary) {
    // The order must follow the labels of issues_overview in the table: Issue, Type, Rule, URLs,
    // Description, How to Fix.
    cells = {s.name, std::string(analyzer::to_string(s.severity)), s.rule, s.count, s.description,
             s.how_to_fix};
    PW_TRY_VOID(sink.row(cells), "");
    ++count;
  }
  return count;
}

// One row per page with extractions, one cell per extractor: the page's
// values of that extractor in position order, joined with " | ".
Result<std::uint64_t> write_custom_extraction(storage::Db& db, RowSink& sink) {
  // Column 0 is taken by the address, so extractors start at 1. With extractors "Price" and "SKU",
  // column_of maps them to 1 and 2 and each row has three cells.
  std::vector<std::string> header = {"Address"};
  std::unordered_map<std::string, std::size_t> column_of;
  {
    PW_TRY(storage::Stmt names,
           db.prepare("SELECT DISTINCT extractor FROM extractions WHERE extractor IS NOT NULL"
                      " ORDER BY extractor"),
           "");
    for (;;) {
      PW_TRY(bool more, names.step(), "");
      if (!more) break;
      std::string name = text::chars::to_valid_utf8(names.column_text(0));
      // The map entry comes first for two reasons: header.size() is the index the label is about
      // to get, and name is moved away on the next line.
      column_of.emplace(name, header.size());
      header.push_back(std::move(name));
    }
  }
  // Sent even when there are no extractors; the report then consists of the "Address" column
  // alone.
  PW_TRY_VOID(sink.header(header), "");

  // The values are joined here rather than by group_concat, whose order
  // SQLite does not promise.
  PW_TRY(storage::Stmt values,
         db.prepare("SELECT e.url_id, u.url, e.extractor, e.value FROM extractions e"
                    " JOIN urls u ON u.id = e.url_id ORDER BY e.url_id, e.extractor, e.position"),
         "");
  // The row being gathered for the current page. It is as wide as the header, so each index from
  // column_of is within range.
  std::vector<Cell> pending(header.size());
  std::int64_t pending_id = 0;
  bool has_pending = false;
  std::uint64_t count = 0;
  for (;;) {
    PW_TRY(bool more, values.step(), "");
    // The 0 after the last row is only a filler; the test below looks at more before it compares
    // ids.
    const std::int64_t id = more ? values.column_int64(0) : 0;
    // A page's row is complete once another id arrives or the results end, which works because the
    // statement sorts by url_id. For ids 3, 3, 7 the row of page 3 is written when 7 is read and
    // the row of page 7 at the end, giving a count of 2.
    if (has_pending && (!more || id != pending_id)) {
      PW_TRY_VOID(sink.row(pending), "");
      ++count;
      has_pending = false;
    }
    // Has to follow the flush above, or the last page would be lost.
    if (!more) return count;
    if (!has_pending) {
      // Clears the previous page's values, which would otherwise show up under extractors that
      // found nothing on this page.
      for (Cell& c : pending) c = nullptr;
      pending[0] = q::to_json(values, 1);
      pending_id = id;
      has_pending = true;
    }
    // The name goes through the same UTF-8 conversion as when the columns were collected;
    // comparing the raw text could miss its column.
    auto column = column_of.find(text::chars::to_valid_utf8(values.column_text(2)));
    // By now the page's row has been started, so a page whose values are all null still appears,
    // with its address and empty cells.
    if (column == column_of.end() || values.is_null(3)) continue;
    Cell& cell = pending[column->second];
    std::string value = cell_to_string(q::to_json(values, 3));
    // Null marks a cell without a value so far. The first value makes it a string, which get_ref
    // needs later on; "red" followed by "blue" ends as "red | blue".
    if (cell.is_null()) {
      cell = std::move(value);
    } else {
      cell.get_ref<std::string&>() += " | " + value;
    }
  }
}

}  // namespace

// Returns a reference to a static array, so callers may keep it. Too many entries for kReportCount
// would not compile, but too few would, with the rest filled by the zero enumerator; a new report
// therefore needs adding here as well as to the table.
const std::array<Report, kReportCount>& all() {
  static constexpr std::array<Report, kReportCount> kAll = {
      Report::crawl_overview,   Report::issues_overview,
      Report::all_inlinks,      Report::all_outlinks,
      Report::all_anchor_text,  Report::redirect_chains,
      Report::redirect_and_canonical_chains, Report::canonical_chains,
      Report::orphan_pages,     Report::insecure_content,
      Report::http_headers,     Report::custom_extraction,
      Report::structured_data_validation,
  };
  return kAll;
}

ReportInfo info(Report report) {
  const Definition& d = definition(report);
  return {d.id, d.label, d.description};
}

// Gives the stable id, not the label shown to users; report_from_string() turns it back.
std::string_view to_string(Report report) { return definition(report).id; }

// Matches the whole id and is case-sensitive: "all_inlinks" is found, while "All Inlinks" or an
// unknown id gives nullopt.
std::optional<Report> report_from_string(std::string_view text) {
  for (const Definition& d : definitions()) {
    if (d.id == text) return d.report;
  }
  return std::nullopt;
}

// The enumerator's number is not included; a reader of the JSON refers to a report by its id.
Json to_json(const ReportInfo& info) {
  Json j;
  j["id"] = info.id;
  j["label"] = info.label;
  j["description"] = info.description;
  return j;
}

// Returns the number of data rows, without the header. The sink is left unfinished, so completing
// the output is up to the caller.
Result<std::uint64_t> write(storage::Db& db, Report report, RowSink& sink) {
  const Definition& d = definition(report);
  // Must come before the header call below: this report sends its own, and the table's lone
  // "Address" label would otherwise be written as an extra header.
  if (report == Report::custom_extraction) return write_custom_extraction(db, sink);
  PW_TRY_VOID(sink.header(d.header), "");
  // The two reports with an empty statement have to branch off before prepare() is reached.
  if (report == Report::crawl_overview) return write_crawl_overview(db, sink);
  if (report == Report::issues_overview) return write_issues_overview(db, sink);
  PW_TRY(storage::Stmt stmt, db.prepare(d.sql), "");
  // The label count tells how many columns to read from each row, such as 3 for canonical_chains.
  return stream_rows(stmt, d.header.size(), sink);
}

}  // namespace pagewick_core::exports::reports
