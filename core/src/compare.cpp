#include "pagewick_core/compare.h"

#include <system_error>

#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/storage/queries.h"

namespace pagewick_core::compare {
namespace {

struct SectionDef {
  CompareSection section;
  std::string_view id;
  std::string_view label;
  std::array<std::string_view, 3> columns;
  std::string_view sql;  // main: the before file; b: the after file
};

// Whether the after file checked the URL whose text is `url`: fetched it, or
// decided about it (robots.txt), so it has a response row there. URLs the
// newer crawl left queued or skipped (out of its scope, beyond its depth, or
// never reached before it stopped) were not checked.
#define PW_CHECKED_IN_B(url) \
  "EXISTS (SELECT 1 FROM b.urls cu JOIN b.responses cr ON cr.url_id = cu.id WHERE cu.url = " url ")"

// An issue of the before file (ai, on URL au) that the after file could not
// have found again: its URL was not checked, or it is one of the rules that
// judge a page by the answers of the URLs it links to and the page, as the
// after file saw it, still links to a target that had an answer before and
// went unchecked there (an external link or an image beyond the newer
// crawl's scope). A link the page no longer carries, or whose target the
// newer crawl checked, leaves the verdict to the after file's own issues.
#define PW_UNCHECKED_ISSUE                                                                              \
  "(NOT " PW_CHECKED_IN_B("au.url") " OR (ai.rule IN ('link.broken_internal', 'link.broken_external',"   \
  " 'pagination.non_200_target', 'amp.non_200_target', 'hreflang.non_200_target',"                     \
  " 'canonical.non_indexable_target') AND EXISTS (SELECT 1 FROM main.links l"                             \
  " JOIN main.urls t ON t.id = l.to_url_id JOIN main.responses tr ON tr.url_id = t.id"                  \
  " JOIN b.urls bp ON bp.url = au.url JOIN b.links bl ON bl.from_url_id = bp.id"                        \
  " JOIN b.urls bt ON bt.id = bl.to_url_id AND bt.url = t.url"                                          \
  " WHERE l.from_url_id = au.id AND NOT EXISTS (SELECT 1 FROM b.responses btr WHERE btr.url_id = bt.id))))"

#define PW_ISSUES_WITHOUT_MATCH                                                                          \
  "SELECT au.url, ai.rule, ai.severity FROM main.issues ai JOIN main.urls au ON au.id = ai.url_id"       \
  " WHERE NOT EXISTS (SELECT 1 FROM b.urls bu JOIN b.issues bi ON bi.url_id = bu.id"                    \
  " WHERE bu.url = au.url AND bi.rule = ai.rule)"

constexpr SectionDef kSections[kSectionCount] = {
    {CompareSection::newUrls, "newUrls", "New URLs", {"Address", "Status Code", "Indexability"},
     "SELECT bu.url, br.status_code, bp.indexable FROM b.urls bu"
     " LEFT JOIN b.responses br ON br.url_id = bu.id LEFT JOIN b.pages bp ON bp.url_id = bu.id"
     " WHERE bu.is_internal = 1 AND bu.status <> 'skipped'"
     " AND NOT EXISTS (SELECT 1 FROM main.urls au WHERE au.url = bu.url)"},
    {CompareSection::removedUrls, "removedUrls", "Removed URLs",
     {"Address", "Status Code", "Indexability"},
     "SELECT au.url, ar.status_code, ap.indexable FROM main.urls au"
     " LEFT JOIN main.responses ar ON ar.url_id = au.id LEFT JOIN main.pages ap ON ap.url_id = au.id"
     " WHERE au.is_internal = 1 AND au.status <> 'skipped'"
     " AND NOT EXISTS (SELECT 1 FROM b.urls bu WHERE bu.url = au.url)"},
    {CompareSection::changedStatus, "changedStatus", "Changed Status Codes",
     {"Address", "Before", "After"},
     "SELECT au.url, ar.status_code, br.status_code FROM main.urls au"
     " JOIN b.urls bu ON bu.url = au.url JOIN main.responses ar ON ar.url_id = au.id"
     " JOIN b.responses br ON br.url_id = bu.id"
     " WHERE COALESCE(ar.status_code, -1) <> COALESCE(br.status_code, -1)"},
    {CompareSection::newIssues, "newIssues", "New Issues", {"Address", "Issue", "Type"},
     "SELECT bu.url, bi.rule, bi.severity FROM b.issues bi JOIN b.urls bu ON bu.id = bi.url_id"
     " WHERE NOT EXISTS (SELECT 1 FROM main.urls au JOIN main.issues ai ON ai.url_id = au.id"
     " WHERE au.url = bu.url AND ai.rule = bi.rule)"},
    // An issue the newer crawl did not look for again is not resolved: it
    // goes to the section after this one.
    {CompareSection::resolvedIssues, "resolvedIssues", "Resolved Issues", {"Address", "Issue", "Type"},
     PW_ISSUES_WITHOUT_MATCH " AND NOT " PW_UNCHECKED_ISSUE},
    {CompareSection::uncheckedIssues, "uncheckedIssues", "Not Checked in the Newer Crawl",
     {"Address", "Issue", "Type"}, PW_ISSUES_WITHOUT_MATCH " AND " PW_UNCHECKED_ISSUE},
    {CompareSection::titleChanges, "titleChanges", "Title Changes", {"Address", "Before", "After"},
     "SELECT au.url, ap.title, bp.title FROM main.pages ap JOIN main.urls au ON au.id = ap.url_id"
     " JOIN b.urls bu ON bu.url = au.url JOIN b.pages bp ON bp.url_id = bu.id"
     " WHERE COALESCE(ap.title, '') <> COALESCE(bp.title, '')"},
    {CompareSection::descriptionChanges, "descriptionChanges", "Meta Description Changes",
     {"Address", "Before", "After"},
     "SELECT au.url, ap.meta_description, bp.meta_description FROM main.pages ap"
     " JOIN main.urls au ON au.id = ap.url_id JOIN b.urls bu ON bu.url = au.url"
     " JOIN b.pages bp ON bp.url_id = bu.id"
     " WHERE COALESCE(ap.meta_description, '') <> COALESCE(bp.meta_description, '')"},
};

#undef PW_ISSUES_WITHOUT_MATCH
#undef PW_UNCHECKED_ISSUE
#undef PW_CHECKED_IN_B

const SectionDef& def(CompareSection section) { return kSections[static_cast<std::size_t>(section)]; }

Result<std::uint64_t> count_rows(storage::Db& db, CompareSection section) {
  PW_TRY(storage::Stmt stmt, db.prepare("SELECT COUNT(*) FROM (" + std::string(def(section).sql) + ")"),
         "");
  PW_TRY(bool row, stmt.step(), "");
  return row ? static_cast<std::uint64_t>(stmt.column_int64(0)) : 0;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

const std::array<CompareSection, kSectionCount>& all_sections() {
  static constexpr std::array<CompareSection, kSectionCount> kAll = {
      CompareSection::newUrls,        CompareSection::removedUrls,     CompareSection::changedStatus,
      CompareSection::newIssues,      CompareSection::resolvedIssues,  CompareSection::uncheckedIssues,
      CompareSection::titleChanges,   CompareSection::descriptionChanges};
  return kAll;
}

std::string_view to_string(CompareSection section) { return def(section).id; }
std::string_view label(CompareSection section) { return def(section).label; }
const std::array<std::string_view, 3>& columns(CompareSection section) { return def(section).columns; }

std::optional<CompareSection> section_from_string(std::string_view text) {
  for (const SectionDef& d : kSections) {
    if (d.id == text) return d.section;
  }
  return std::nullopt;
}

Json to_json(const SectionSummary& summary) {
  Json j;
  j["section"] = to_string(summary.section);
  j["label"] = summary.label;
  j["count"] = summary.count;
  return j;
}

Json to_json(const SectionPage& page) {
  Json j;
  j["section"] = to_string(page.section);
  j["columns"] = Json::array();
  for (std::string_view c : page.columns) j["columns"].push_back(c);
  j["rows"] = Json::array();
  for (const auto& row : page.rows) j["rows"].push_back(Json(row));
  j["total"] = page.total;
  return j;
}

std::string attach_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string& raw = path.native();
  // An absolute path gets an empty authority, so one that starts with "//"
  // is not read as a host name.
  std::string uri = raw.starts_with('/') ? "file://" : "file:";
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri + "?mode=ro";
}

Result<Comparison> Comparison::open(const std::filesystem::path& before,
                                    const std::filesystem::path& after) {
  std::error_code ec;
  if (!std::filesystem::exists(after, ec)) {
    return Error::not_found("crawl file not found: " + after.string());
  }
  {
    // An older after file is upgraded in place before it is compared (a
    // file that is no crawl's is refused unchanged).
    PW_TRY(storage::Db upgraded, storage::open_for_read(after), "");
  }
  PW_TRY(storage::Db db, storage::open_for_read(before), "");
  PW_TRY(storage::Stmt attach, db.prepare("ATTACH DATABASE ?1 AS b"), "attaching " + after.string());
  attach.bind(1, attach_uri(after));
  PW_TRY_VOID(attach.run(), "attaching " + after.string());
  return Comparison(std::move(db));
}

std::vector<SectionSummary> Comparison::summary() {
  std::vector<SectionSummary> out;
  for (const SectionDef& d : kSections) {
    out.push_back({d.section, d.label, count_rows(db_, d.section).value_or(0)});
  }
  return out;
}

Result<SectionPage> Comparison::query(CompareSection section, std::int64_t offset,
                                      std::int64_t limit) {
  SectionPage page{section, def(section).columns, {}, 0};
  PW_TRY(page.total, count_rows(db_, section), "");
  PW_TRY(storage::Stmt stmt,
         db_.prepare("SELECT * FROM (" + std::string(def(section).sql) +
                     ") ORDER BY 1 LIMIT ?1 OFFSET ?2"),
         "");
  stmt.bind(1, storage::queries::page_limit(limit)).bind(2, storage::queries::page_offset(offset));
  if (stmt.column_count() < 3) return Error::storage("column index out of range");
  for (;;) {
    PW_TRY(bool more, stmt.step(), "");
    if (!more) return page;
    page.rows.push_back({storage::queries::to_json(stmt, 0), storage::queries::to_json(stmt, 1),
                         storage::queries::to_json(stmt, 2)});
  }
}

}  // namespace pagewick_core::compare
