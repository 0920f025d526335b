#pragma once
// What the detail pane shows for one URL: its grid row, its links in and out,
// its redirect chain, the audit's issues on it, and its stored HTML.
//
// Stateless: every call runs on the caller's thread and the connection it
// passes in (the open crawl's read-only one), which the caller keeps from
// concurrent use. Database failures come back as AppError "storage" with the
// database's own text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pagewick_core/analyzer/rules.h"
#include "pagewick_core/error.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/queries.h"
#include "pagewick_service/error.h"

namespace pagewick_service::query {

using error::AppError;
using error::AppResult;
using pagewick_core::storage::Db;
using Json = nlohmann::ordered_json;

enum class Direction : std::uint8_t { outgoing, incoming };

// One link seen from the URL; `url` is the other end (the target of an
// outlink, the source of an inlink).
struct LinkRow {
  std::string url;
  std::optional<std::string> anchor_text;
  std::optional<std::string> alt_text;
  std::string kind;
  std::optional<std::string> position;
  bool nofollow = false;
  std::optional<std::int64_t> status_code;  // the other end's; absent when never fetched
};

struct RedirectHop {
  std::int64_t hop = 0;
  std::int64_t status_code = 0;  // the status that redirected
  std::string url;               // where the hop leads
};

struct IssueOnUrl {
  std::string rule;
  std::string name;
  std::string severity;  // "error", "warning" or "opportunity"
  std::string description;
  std::string how_to_fix;
  std::optional<std::string> detail;
};

using GridRow = std::vector<pagewick_core::storage::queries::Cell>;

// The kind of link that brings a URL of this type (urls.type) in: pages embed
// images, stylesheets and scripts; anything else is reached by hyperlinks.
std::string_view inlink_kind(std::string_view url_type);

// Links of one kind from (outgoing) or to (incoming) the URL. A failure
// counts as 0.
std::int64_t link_count(Db& db, std::int64_t url_id, Direction direction, std::string_view kind);

// Those links in the order they were stored, at most `limit` of them (brought
// into 1..500: SQLite would read a negative limit as none).
AppResult<std::vector<LinkRow>> links(Db& db, std::int64_t url_id, Direction direction,
                                      std::string_view kind, std::int64_t limit);

// The URL's values for the given columns of the standard URL join (the
// `internal` tab's FROM); absent when the id has no urls row.
AppResult<std::optional<GridRow>> row_for_url(
    Db& db, std::int64_t url_id, std::span<const pagewick_core::storage::queries::ColumnDef> columns);

// The hops of the URL's redirect chain in hop order; empty without redirects.
AppResult<std::vector<RedirectHop>> redirect_chain(Db& db, std::int64_t url_id);

// The issues on the URL with their rules' texts, errors first, then warnings,
// then opportunities; equal severities keep the database's order. Issues of
// rules the catalogue does not hold are left out.
AppResult<std::vector<IssueOnUrl>> issues_on(Db& db, std::int64_t url_id);
// The same against a given catalogue.
AppResult<std::vector<IssueOnUrl>> issues_on(
    Db& db, std::int64_t url_id, std::span<const pagewick_core::analyzer::Rule* const> catalogue);

// Stored HTML (gzip) as text. Errors: "stored HTML is unreadable: <why>", also
// for output that is not UTF-8 or larger than the storage layer's bound.
AppResult<std::string> gunzip_to_string(std::string_view gz);

// 1 when HTML is stored for the URL, 0 when not; an error when the URL has no
// response row ("no rows returned").
pagewick_core::Result<std::int64_t> has_stored_html(Db& db, std::int64_t url_id);

// {"url","anchorText","altText","kind","nofollow","position","statusCode"},
// {"hop","statusCode","url"}, {"rule","name","severity","description",
// "howToFix","detail","detailText"}, the last the detail as a person reads it
// (analyzer::issue_detail::phrase); absent optionals are null.
Json to_json(const LinkRow& link);
Json to_json(const RedirectHop& hop);
Json to_json(const IssueOnUrl& issue);

}  // namespace pagewick_service::query
