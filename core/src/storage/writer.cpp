#include "pagewick_core/storage/writer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <tuple>
#include <nlohmann/json.hpp>
#include <system_error>

#include "pagewick_core/log.h"
#include "pagewick_core/storage/log_copier.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/text/chars.h"

namespace pagewick_core::storage::writer {

namespace {

using models::FrontierItem;

// The replies of a batch, answered only after its COMMIT (invariant 1).
using PendingReply =
    std::variant<std::pair<std::promise<std::vector<std::int64_t>>, std::vector<std::int64_t>>,
                 std::pair<std::promise<std::vector<FrontierItem>>, std::vector<FrontierItem>>,
                 std::promise<void>>;

void answer(PendingReply& pending) {
  try {
    std::visit(
        [](auto& p) {
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::promise<void>>) {
            p.set_value();
          } else {
            p.first.set_value(std::move(p.second));
          }
        },
        pending);
  } catch (const std::future_error&) {
    // A promise without state (moved from by the sender): nobody waits.
  }
}

// Column lists: the SQL names and the record fields are the same words.
// clang-format off
#define PW_RESPONSE_COLUMNS(X)                                                                  \
  X(url_id) X(status_code) X(final_url_id) X(redirect_count) X(content_type) X(content_length)  \
  X(response_ms) X(ttfb_ms) X(x_robots_tag) X(x_content_type_options) X(x_frame_options)        \
  X(content_security_policy) X(referrer_policy) X(last_modified) X(error) X(cut) X(final_status_code)

#define PW_PAGE_COLUMNS(X)                                                                      \
  X(url_id) X(title) X(title_len) X(title_px) X(title_count) X(meta_description)                \
  X(meta_desc_len) X(meta_desc_px) X(meta_desc_count) X(meta_keywords) X(h1_1) X(h1_2)          \
  X(h1_count) X(h2_1) X(h2_2) X(h2_count) X(meta_robots) X(canonical) X(canonical_url_id)      \
  X(canonical_count) X(indexable) X(non_indexable_reason) X(lang) X(word_count) X(text_ratio)   \
  X(simhash) X(content_hash) X(has_viewport) X(has_jsonld) X(jsonld_invalid) X(schema_types)   \
  X(og_title) X(og_desc) X(og_image) X(twitter_card) X(images_missing_alt) X(meta_refresh)     \
  X(head_tags_in_body) X(insecure_forms) X(unsafe_cross_origin_links) X(flesch_score)          \
  X(has_lorem_ipsum) X(headings_skip_level) X(canonical_conflicting) X(images_empty_alt)       \
  X(images_alt_too_long) X(images_missing_size) X(rendered) X(raw_title) X(raw_h1)             \
  X(raw_canonical) X(raw_word_count) X(raw_outlinks) X(js_errors) X(js_error_sample)           \
  X(js_redirect) X(render_error) X(has_microdata) X(has_rdfa) X(schema_errors)                 \
  X(schema_warnings) X(rich_result_types) X(pagination_next) X(pagination_prev)                \
  X(pagination_next_count) X(is_amp) X(amphtml) X(spelling_errors) X(spelling_sample)          \
  X(grammar_errors) X(grammar_sample) X(mobile_audited) X(mobile_overflow)                     \
  X(mobile_small_text_pct) X(mobile_tap_targets) X(a11y_violations) X(a11y_critical)           \
  X(a11y_serious)
// clang-format on

#define PW_NAME(c) #c,
constexpr std::string_view kResponseColumns[] = {PW_RESPONSE_COLUMNS(PW_NAME) "html_gz"};
constexpr std::string_view kPageColumns[] = {PW_PAGE_COLUMNS(PW_NAME)};
#undef PW_NAME
static_assert(std::size(kResponseColumns) == 18);
static_assert(std::size(kPageColumns) == 78);

// "INSERT INTO t (a, b, …) VALUES (?1, ?2, …) ON CONFLICT(a) DO UPDATE SET
// b = excluded.b, …": the first column is the key, every other is replaced.
template <std::size_t N>
std::string upsert_sql(std::string_view table, const std::string_view (&columns)[N]) {
  std::string names, params, sets;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) {
      names.append(", ");
      params.append(", ");
      if (i > 1) sets.append(", ");
      sets.append(columns[i]).append(" = excluded.").append(columns[i]);
    }
    names.append(columns[i]);
    params.append("?").append(std::to_string(i + 1));
  }
  std::string sql("INSERT INTO ");
  sql.append(table).append(" (").append(names).append(") VALUES (").append(params);
  sql.append(") ON CONFLICT(").append(columns[0]).append(") DO UPDATE SET ").append(sets);
  return sql;
}

// The distinct URL ids of a row list, ascending: the pages whose rows a
// replacing operation deletes first.
template <typename Row, typename Key>
std::vector<std::int64_t> distinct_ids(const std::vector<Row>& rows, Key key) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& row : rows) ids.push_back(key(row));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Runs one cached statement per row, in order, with the row's binds.
template <typename Row, typename Bind>
Status run_for_each(Db& db, std::string_view sql, const std::vector<Row>& rows, Bind bind) {
  PW_TRY(Stmt ins, db.cached(sql), "");
  for (const Row& row : rows) {
    bind(ins, row);
    PW_TRY_VOID(ins.run(), "");
    ins.reset();
  }
  return ok();
}

// The replacing kinds' first half: the earlier rows of every URL the rows
// name (delete_sql takes the id as ?1).
template <typename Row, typename Key>
Status delete_earlier(Db& db, std::string_view delete_sql, Key key, const std::vector<Row>& rows) {
  return run_for_each(db, delete_sql, distinct_ids(rows, key), [](Stmt& del, std::int64_t id) { del.bind(1, id); });
}

// The replacing kinds: first the earlier rows, then the rows. No rows:
// nothing happens.
template <typename Row, typename Key, typename Bind>
Status replace_rows(Db& db, std::string_view delete_sql, Key key, std::string_view insert_sql,
                    const std::vector<Row>& rows, Bind bind) {
  PW_TRY_VOID(delete_earlier(db, delete_sql, key, rows), "");
  return run_for_each(db, insert_sql, rows, bind);
}

// The rows of one ReplaceLinks as a table SQLite reads, link_rows(?1) with
// ?1 bound to the rows (Stmt::bind_pointer, kLinkRowsType): a page's links
// go in with one INSERT … SELECT instead of one INSERT each, whose start and
// end (a cursor on the table and on each of its indexes, nine bindings)
// cost about as much as the row's own B-tree inserts. Eponymous only, and
// direct only: a view or trigger stored in a file cannot name it, only our
// own statements. The generic-anchor test of the links tab
// and the audit is taken here, as each row is read.
constexpr const char* kLinkRowsType = "pagewick_link_rows";
enum LinkRowsColumn { kLinkFrom, kLinkTo, kLinkKind, kLinkAnchor, kLinkAlt, kLinkRel, kLinkNofollow,
                      kLinkPosition, kLinkGeneric, kLinkRows };

struct LinkRowsCursor {
  sqlite3_vtab_cursor base{};
  const std::vector<models::LinkRecord>* rows = nullptr;
  std::size_t at = 0;
};

int link_rows_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(db,
                                      "CREATE TABLE x(from_url_id, to_url_id, kind, anchor_text, alt_text, rel,"
                                      " nofollow, position, generic_anchor, rows HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  if (const int direct = sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY); direct != SQLITE_OK) return direct;
  *out = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (*out == nullptr) return SQLITE_NOMEM;
  **out = sqlite3_vtab{};
  return SQLITE_OK;
}

int link_rows_disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only as link_rows(?1): the rows are the one constraint it takes.
int link_rows_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kLinkRows || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!c.usable) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    info->estimatedCost = 1;
    return SQLITE_OK;
  }
  return SQLITE_CONSTRAINT;
}

int link_rows_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = new (std::nothrow) LinkRowsCursor;
  if (cursor == nullptr) return SQLITE_NOMEM;
  *out = &cursor->base;
  return SQLITE_OK;
}

int link_rows_close(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<LinkRowsCursor*>(cursor);
  return SQLITE_OK;
}

int link_rows_filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<LinkRowsCursor*>(base);
  cursor->rows = argc == 1 ? static_cast<const std::vector<models::LinkRecord>*>(
                                 sqlite3_value_pointer(argv[0], kLinkRowsType))
                           : nullptr;
  cursor->at = 0;
  return SQLITE_OK;
}

int link_rows_next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<LinkRowsCursor*>(base)->at;
  return SQLITE_OK;
}

int link_rows_eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<LinkRowsCursor*>(base);
  return cursor->rows == nullptr || cursor->at >= cursor->rows->size();
}

// Texts are the row's own, alive until the statement ends.
void result_text(sqlite3_context* ctx, std::string_view text) {
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}
void result_text(sqlite3_context* ctx, const std::optional<std::string>& text) {
  if (text) {
    result_text(ctx, std::string_view(*text));
  } else {
    sqlite3_result_null(ctx);
  }
}

int link_rows_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
  const auto* cursor = reinterpret_cast<LinkRowsCursor*>(base);
  const models::LinkRecord& l = (*cursor->rows)[cursor->at];
  switch (column) {
    case kLinkFrom: sqlite3_result_int64(ctx, l.from_url_id); break;
    case kLinkTo: sqlite3_result_int64(ctx, l.to_url_id); break;
    case kLinkKind: result_text(ctx, models::to_string(l.kind)); break;
    case kLinkAnchor: result_text(ctx, l.anchor_text); break;
    case kLinkAlt: result_text(ctx, l.alt_text); break;
    case kLinkRel: result_text(ctx, l.rel); break;
    case kLinkNofollow: sqlite3_result_int(ctx, l.nofollow ? 1 : 0); break;
    case kLinkPosition: result_text(ctx, models::to_string(l.position)); break;
    case kLinkGeneric:
      sqlite3_result_int(ctx, l.kind == models::LinkKind::Anchor && l.anchor_text &&
                                      migrations::is_generic_anchor(*l.anchor_text)
                                  ? 1
                                  : 0);
      break;
    default: sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

int link_rows_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<LinkRowsCursor*>(base)->at);
  return SQLITE_OK;
}

const sqlite3_module kLinkRowsModule = {
    .iVersion = 0,
    .xCreate = nullptr,  // eponymous only
    .xConnect = link_rows_connect,
    .xBestIndex = link_rows_best_index,
    .xDisconnect = link_rows_disconnect,
    .xDestroy = nullptr,
    .xOpen = link_rows_open,
    .xClose = link_rows_close,
    .xFilter = link_rows_filter,
    .xNext = link_rows_next,
    .xEof = link_rows_eof,
    .xColumn = link_rows_column,
    .xRowid = link_rows_rowid,
};

// NULL for no texts, else a compact JSON array of strings.
std::optional<std::string> json_texts(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  return nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<FrontierItem> frontier_item(const Stmt& row) {
  if (row.column_type(0) != ColumnType::integer || row.column_type(4) != ColumnType::integer) {
    return Error::storage("frontier row: id and is_internal must be integers");
  }
  FrontierItem item;
  item.id = row.column_int64(0);
  item.url = std::string(row.column_text(1));
  if (!row.is_null(2)) {
    if (row.column_type(2) != ColumnType::integer) {
      return Error::storage("frontier row " + std::to_string(item.id) +
                            ": depth is not an integer");
    }
    std::int64_t depth = row.column_int64(2);
    if (depth < 0 || depth > std::numeric_limits<std::uint32_t>::max()) {
      return Error::storage("frontier row " + std::to_string(item.id) + ": depth " +
                            std::to_string(depth) + " is out of range");
    }
    item.depth = static_cast<std::uint32_t>(depth);
  }
  if (row.column_type(3) != ColumnType::text) {
    return Error::storage("frontier row " + std::to_string(item.id) + ": type is not text");
  }
  std::string_view type = row.column_text(3);
  if (!text::chars::is_valid_utf8(type)) {
    return Error::storage("frontier row " + std::to_string(item.id) + ": type is not UTF-8");
  }
  item.type = models::ResourceType::from_str(type);
  item.is_internal = row.column_int64(4) != 0;
  return item;
}

// A queued row read for a pop, with its host.
struct Popped {
  FrontierItem item;
  std::string host;
};

// Queued rows of the frontier, in (depth, id) order, marked 'fetching' up to
// `limit` of them (a statement per row). Inside the caller's transaction.
Result<std::vector<Popped>> mark_fetching(Db& db, std::uint64_t limit, std::uint64_t scan,
                                          const std::function<bool(const std::string&)>& take,
                                          const std::function<bool(std::optional<std::int64_t>)>& admit = nullptr) {
  std::vector<Popped> out;
  if (limit == 0) return out;
  PW_TRY(Stmt select,
         db.cached("SELECT id, url, depth, type, is_internal, host FROM urls WHERE status = 'queued'"
                   " ORDER BY depth, id LIMIT ?1"),
         "");
  select.bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(scan, std::numeric_limits<std::int64_t>::max())));
  while (out.size() < limit) {
    PW_TRY(bool row, select.step(), "");
    if (!row) break;
    // In (depth, id) order: a row the pop must stop before ends it.
    if (admit && !admit(select.column_optional_int64(2))) break;
    // A host at its limit is passed over before its row is converted.
    std::string host(select.column_text(5));
    if (take && !take(host)) continue;
    PW_TRY(FrontierItem item, frontier_item(select), "");
    out.push_back({std::move(item), std::move(host)});
  }
  select.reset();
  PW_TRY_VOID(run_for_each(db, "UPDATE urls SET status = 'fetching' WHERE id = ?1", out,
                           [](Stmt& mark, const Popped& p) { mark.bind(1, p.item.id); }),
              "");
  return out;
}

// (depth, id) as the frontier orders it: a row without a depth first.
bool frontier_before(const FrontierItem& a, const FrontierItem& b) {
  return std::tuple(a.depth.has_value(), a.depth.value_or(0), a.id) <
         std::tuple(b.depth.has_value(), b.depth.value_or(0), b.id);
}

// A depth's place in frontier order: no depth first.
std::uint64_t frontier_rank(std::optional<std::uint32_t> depth) {
  return depth ? static_cast<std::uint64_t>(*depth) + 1 : 0;
}

// Puts a row into a list kept in frontier order.
template <typename List>
void insert_in_order(List& list, Popped row) {
  auto at = std::upper_bound(list.begin(), list.end(), row,
                             [](const Popped& a, const Popped& b) { return frontier_before(a.item, b.item); });
  list.insert(at, std::move(row));
}

// Whether a pop may take the row, or must stop before it (every later row is
// as deep): rows at deep_from or deeper come only in a pop that met no
// shallower row, and never while they are held.
bool admits(WriteOp::PopFrontier& op, std::optional<std::int64_t> depth) {
  if (!op.deep_from || !depth || *depth < static_cast<std::int64_t>(*op.deep_from)) {
    op.seen_shallow = true;
    return true;
  }
  return !op.hold_deep && !op.seen_shallow;
}

// Whether a pop may take one more URL of `host`, counted when it may: a host
// with the pop's limit of URLs out is passed over.
bool take_for_host(WriteOp::PopFrontier& op, const std::string& host) {
  if (op.per_host == 0) return true;
  std::size_t& out = op.out[host];
  if (out >= op.per_host) return false;
  ++out;
  return true;
}

}  // namespace

// Frontier rows marked 'fetching' ahead of any pop, by a bulk transaction
// that has committed. Pops are served from them first, on the sender's own
// thread when they suffice, so a pop never waits for a long bulk transaction
// or its commit: the marks its reply reports on are committed already. Idle
// until the first pop, and again after RequeueFetching (which puts its rows
// back), so a writer that is not running a crawl marks nothing.
// They stay the first rows of the frontier in (depth, id) order: they were
// when marked, and a row that becomes queued later at a place before the
// last of them (a new URL, a skipped one now queued, one whose depth a link
// lowered) is marked too and taken in its place, the last marked row going
// back to the queue once there are more than kMaxPrePopped.
// Thread-safe: senders take rows; the writer thread marks and resets.
class PrePopped {
 public:
  bool active() const {
    std::lock_guard lock(mu_);
    return target_ > 0;
  }

  // Writer thread, after BEGIN of a long bulk transaction: marks what the
  // target lacks (kept aside until committed()).
  Status top_up(Db& db) {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mu_);
      if (target_ == 0 || ready_.size() + staged_.size() >= target_) return ok();
      n = target_ - ready_.size() - staged_.size();
    }
    PW_TRY(std::vector<Popped> marked, mark_fetching(db, n, n, nullptr), "");
    for (Popped& p : marked) staged_.push_back(std::move(p));
    return ok();
  }
  // Writer thread, after that transaction's COMMIT.
  void committed() {
    if (staged_.empty()) return;
    std::lock_guard lock(mu_);
    for (Popped& p : staged_) insert_in_order(ready_, std::move(p));
    staged_.clear();
  }

  // Writer thread, inside a transaction: whether a row that has just become
  // queued at (depth, id) would come before the last row marked ahead.
  bool comes_before_marked(std::optional<std::uint32_t> depth, std::int64_t id) const {
    FrontierItem probe;
    probe.depth = depth;
    probe.id = id;
    if (!staged_.empty() && frontier_before(probe, staged_.back().item)) return true;
    std::lock_guard lock(mu_);
    return target_ > 0 && !ready_.empty() && frontier_before(probe, ready_.back().item);
  }
  // Writer thread, inside a transaction: marks such a row (see
  // comes_before_marked) so that pops take it in its place; when that makes
  // more than kMaxPrePopped, the row marked last in frontier order goes back.
  Status mark_in_order(Db& db, Popped row) {
    PW_TRY(Stmt mark, db.cached("UPDATE urls SET status = 'fetching' WHERE id = ?1"), "");
    PW_TRY_VOID(mark.bind(1, row.item.id).run(), "");
    mark.reset();
    insert_in_order(staged_, std::move(row));
    std::optional<std::int64_t> back;
    {
      std::lock_guard lock(mu_);
      if (ready_.size() + staged_.size() <= kMaxPrePopped) return ok();
      if (!ready_.empty() && (staged_.empty() || frontier_before(staged_.back().item, ready_.back().item))) {
        back = ready_.back().item.id;
        ready_.pop_back();
      }
    }
    if (!back) {
      back = staged_.back().item.id;
      staged_.pop_back();
    }
    PW_TRY(Stmt unmark, db.cached("UPDATE urls SET status = 'queued' WHERE id = ?1"), "");
    PW_TRY_VOID(unmark.bind(1, *back).run(), "");
    unmark.reset();
    return ok();
  }
  // Writer thread: a 'fetching' row's depth was lowered; when it is marked
  // ahead, it moves to its new place (a row already handed out is not here).
  void lowered(std::int64_t id, std::uint32_t depth) {
    auto move = [&](auto& list) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->item.id != id) continue;
        Popped row = std::move(*it);
        list.erase(it);
        row.item.depth = depth;
        insert_in_order(list, std::move(row));
        return true;
      }
      return false;
    };
    if (move(staged_)) return;
    std::lock_guard lock(mu_);
    move(ready_);
  }
  // Writer thread: whether a long bulk transaction has marked rows ahead,
  // after which a pop read from the file tops them up too (in its own
  // transaction, so that they are there when the next one begins).
  bool in_heavy_crawl() const { return heavy_; }
  void set_heavy() { heavy_ = true; }

  // What a pop gets from the rows already marked, in order, passing over
  // hosts at their limit (counted in the pop's `out`, as the frontier read
  // does). The first pop makes marking ahead start; one that finds too
  // little makes the next top-up larger.
  // A sender's pop, answered before the writer applies the URLs sent ahead
  // of it: those may queue rows before the marked ones (a new URL, a lower
  // depth), so it takes only rows shallower than the shallowest of them
  // (`before`, WriteQueue::unsettled_rank) and goes to the writer for the
  // rest, where it comes after them. Else a limited crawl would hand out
  // sitemap-only URLs, or one worker deeper pages, ahead of the pages just
  // found.
  std::vector<FrontierItem> take(WriteOp::PopFrontier& op, std::uint64_t before) {
    std::lock_guard lock(mu_);
    return take_locked(op, before, nullptr);
  }
  // Writer thread, inside the transaction that answers the pop: the rows
  // this transaction marked count too (the reply follows its commit), so
  // a row the URLs applied before the pop marked in its place is not passed
  // over for the rows behind it.
  std::vector<FrontierItem> take_in_transaction(WriteOp::PopFrontier& op) {
    std::lock_guard lock(mu_);
    return take_locked(op, kNoRank, &staged_);
  }

  std::size_t ready_count() const {
    std::lock_guard lock(mu_);
    return ready_.size();
  }

  // The length of a bulk transaction that marks rows ahead.
  std::size_t mark_from() const { return mark_from_; }
  void set_mark_from(std::size_t n) { mark_from_ = std::max<std::size_t>(n, 1); }

  // Writer thread: RequeueFetching put every marked row back.
  void reset() {
    std::lock_guard lock(mu_);
    ready_.clear();
    staged_.clear();
    target_ = 0;
    heavy_ = false;
  }

 private:
  // Takes from ready_ and, when given, from the staged rows, in frontier
  // order (both lists are in it). Under mu_.
  std::vector<FrontierItem> take_locked(WriteOp::PopFrontier& op, std::uint64_t before, std::vector<Popped>* staged) {
    if (target_ == 0) target_ = kMinPrePopped;
    std::vector<FrontierItem> items;
    auto r = ready_.begin();
    auto s = staged != nullptr ? staged->begin() : std::vector<Popped>::iterator{};
    while (items.size() < op.limit) {
      const bool from_staged =
          staged != nullptr && s != staged->end() && (r == ready_.end() || frontier_before(s->item, r->item));
      if (!from_staged && r == ready_.end()) break;
      Popped& row = from_staged ? *s : *r;
      // In order: every later row is as deep.
      if (frontier_rank(row.item.depth) >= before || !admits(op, row.item.depth)) break;
      if (!take_for_host(op, row.host)) {
        if (from_staged) {
          ++s;
        } else {
          ++r;
        }
        continue;
      }
      items.push_back(std::move(row.item));
      if (from_staged) {
        s = staged->erase(s);
      } else {
        r = ready_.erase(r);
      }
    }
    if (items.size() < op.limit) target_ = std::min(target_ * 2, kMaxPrePopped);
    return items;
  }

  static constexpr std::size_t kMinPrePopped = 64;
  static constexpr std::size_t kMaxPrePopped = 1024;
  mutable std::mutex mu_;
  std::deque<Popped> ready_;  // guarded by mu_
  std::size_t target_ = 0;    // guarded by mu_; 0: not marking ahead
  std::vector<Popped> staged_;  // the writer thread's only
  bool heavy_ = false;          // the writer thread's only
  std::size_t mark_from_ = kMarkAheadFrom;  // set before the writer starts
};

namespace {

// Applies one operation inside the batch's transaction.
struct Apply {
  Db& db;
  std::vector<PendingReply>& replies;
  PrePopped* pre_popped = nullptr;
  WriteQueue* url_ids = nullptr;  // the count of URL ids, when a queue feeds the writer

  // Two statements in place of one upsert with RETURNING, which makes SQLite
  // build a temporary table per URL and runs several times slower. A new URL
  // is inserted whole; a stored one keeps its id, host, type, scope, way of
  // discovery and status, with three exceptions that a later discovery
  // brings (each written by one UPDATE, only when something changes):
  // - its depth takes the smaller one (a NULL never replaces a number);
  // - a row the crawl's classification stored as skipped (a nofollow link,
  //   beyond the depth limit, a redirect target held back) is queued when
  //   this discovery would queue it; a row the fetch worker skipped (robots
  //   txt) has fetched_at set and stays skipped, and scope and patterns
  //   give the same answer every time;
  // - a row first met elsewhere than on a page (sitemap, hreflang of a
  //   sitemap, redirect target) takes the first page that links to it as
  //   its discovered_from, once; a start URL never has one.
  Status operator()(WriteOp::EnsureUrls& op) {
    std::vector<std::int64_t> ids;
    ids.reserve(op.urls.size());
    if (!op.urls.empty()) {
      PW_TRY(Stmt insert,
             db.cached("INSERT INTO urls (url, host, is_internal, type, depth, discovered_from,"
                       " discovered_via, status, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
                       " ON CONFLICT(url) DO NOTHING"),
             "");
      PW_TRY(Stmt stored,
             db.cached("SELECT id, depth, status, fetched_at IS NULL,"
                       " discovered_from IS NULL AND discovered_via IS NOT 'start', type, is_internal, host"
                       " FROM urls WHERE url = ?1"),
             "");
      PW_TRY(Stmt merge,
             db.cached("UPDATE urls SET depth = ?2, status = ?3, discovered_from = COALESCE(?4, discovered_from)"
                       " WHERE id = ?1"),
             "");
      // Whether the URL's row was added, with `id` (NULL: SQLite's choice).
      auto add = [&](const models::NewUrl& u, std::optional<std::int64_t> id) -> Result<bool> {
        insert.bind(1, u.url)
            .bind(2, u.host)
            .bind(3, u.is_internal)
            .bind(4, u.type.as_str())
            .bind(5, u.depth)
            .bind(6, u.discovered_from)
            .bind(7, models::to_string(u.discovered_via))
            .bind(8, u.queue ? "queued" : "skipped")
            .bind(9, id);
        PW_TRY_VOID(insert.run(), "");
        insert.reset();
        return db.changes() == 1;
      };
      for (std::size_t k = 0; k < op.urls.size(); ++k) {
        const models::NewUrl& u = op.urls[k];
        const std::int64_t given = k < op.ids.size() ? op.ids[k] : 0;
        // A given id is tried at once (the URL is new); without one, the
        // writer's own id is taken only for a URL it does not hold, so none
        // is spent on a stored one. Without a count SQLite picks it.
        std::optional<std::int64_t> added;
        bool row = false;
        if (given > 0 || url_ids == nullptr) {
          PW_TRY(bool fresh, add(u, given > 0 ? std::optional(given) : std::nullopt), "");
          if (fresh) added = given > 0 ? given : db.last_insert_rowid();
        }
        if (!added) {
          stored.bind(1, u.url);
          PW_TRY(row, stored.step(), "");
          if (!row && url_ids != nullptr && given == 0) {
            stored.reset();
            const std::int64_t id = url_ids->take_url_id();
            PW_TRY(bool fresh, add(u, id), "");
            if (fresh) added = id;
          }
        }
        if (added) {
          const std::int64_t id = *added;
          ids.push_back(id);
          if (u.queue && pre_popped != nullptr && pre_popped->comes_before_marked(u.depth, id)) {
            PW_TRY_VOID(pre_popped->mark_in_order(
                            db, Popped{FrontierItem{id, u.url, u.depth, u.type, u.is_internal}, u.host}),
                        "");
          }
          continue;
        }
        if (!row) return Error::storage("no id returned for URL " + u.url);
        const std::int64_t id = stored.column_int64(0);
        const std::optional<std::int64_t> depth = stored.column_optional_int64(1);
        const std::string status(stored.column_text(2));
        const bool unfetched = stored.column_int64(3) != 0;
        const bool parentless = stored.column_int64(4) != 0;
        const models::ResourceType type = models::ResourceType::from_str(stored.column_text(5));
        const bool is_internal = stored.column_int64(6) != 0;
        std::string host(stored.column_text(7));
        stored.reset();
        if (given > 0 && id != given) {
          return Error::internal("URL " + u.url + " was given id " + std::to_string(given) + " but is stored as " +
                                 std::to_string(id));
        }
        ids.push_back(id);

        const bool lowers = u.depth && (!depth || *u.depth < *depth);
        const bool requeue = u.queue && status == "skipped" && unfetched;
        std::optional<std::int64_t> parent;
        if (parentless && u.discovered_from && *u.discovered_from != id) {
          PW_TRY(bool tree, keeps_a_tree(id, status, unfetched, *u.discovered_from), "");
          if (tree) parent = u.discovered_from;
        }
        if (!lowers && !requeue && !parent) continue;
        std::optional<std::int64_t> new_depth = depth;
        // The value, not the optional<uint32_t>: GCC's -O3 takes the converting
        // assignment for a read of an unset optional (-Wmaybe-uninitialized).
        if (lowers) new_depth = *u.depth;
        const std::string_view new_status = requeue ? std::string_view("queued") : std::string_view(status);
        PW_TRY_VOID(merge.bind(1, id).bind(2, new_depth).bind(3, new_status).bind(4, parent).run(), "");
        merge.reset();
        if (pre_popped == nullptr || !(lowers || requeue)) continue;
        std::optional<std::uint32_t> at;
        if (new_depth) at = static_cast<std::uint32_t>(*new_depth);
        if (status == "fetching" && lowers) {
          pre_popped->lowered(id, *u.depth);
        } else if ((requeue || status == "queued") && pre_popped->comes_before_marked(at, id)) {
          PW_TRY_VOID(pre_popped->mark_in_order(
                          db, Popped{FrontierItem{id, u.url, at, type, is_internal}, std::move(host)}),
                      "");
        }
      }
    }
    replies.emplace_back(std::in_place_index<0>, std::move(op.reply), std::move(ids));
    return ok();
  }

  // Whether `parent` may become the discovered_from of row `id` without
  // closing a loop, so that the crawl tree stays a tree. A row not yet
  // handed to a fetch worker (queued, or skipped by classification) has
  // been no page's parent yet; any other is looked for among the parent's
  // ancestors, a chain longer than kMaxParentWalk counting as a loop.
  Result<bool> keeps_a_tree(std::int64_t id, std::string_view status, bool unfetched, std::int64_t parent) {
    if (status == "queued" || (status == "skipped" && unfetched)) return true;
    PW_TRY(Stmt up, db.cached("SELECT discovered_from FROM urls WHERE id = ?1"), "");
    std::int64_t at = parent;
    for (std::size_t steps = 0; steps < kMaxParentWalk; ++steps) {
      if (at == id) return false;
      up.bind(1, at);
      PW_TRY(bool row, up.step(), "");
      const std::optional<std::int64_t> next = row ? up.column_optional_int64(0) : std::nullopt;
      up.reset();
      if (!next) return true;
      at = *next;
    }
    return false;
  }

  Status operator()(WriteOp::PopFrontier& op) {
    // Rows marked ahead come first: they stood before every row still queued.
    std::vector<FrontierItem> items;
    if (pre_popped != nullptr) items = pre_popped->take_in_transaction(op);
    if (items.size() < op.limit) {
      const std::uint64_t limit = op.limit - items.size();
      const std::uint64_t scan = op.per_host == 0 ? limit : std::max<std::uint64_t>(limit, kMaxPopScan);
      PW_TRY(std::vector<Popped> read,
             mark_fetching(
                 db, limit, scan, [&](const std::string& host) { return take_for_host(op, host); },
                 [&](std::optional<std::int64_t> depth) { return admits(op, depth); }),
             "");
      for (Popped& p : read) items.push_back(std::move(p.item));
      if (pre_popped != nullptr && pre_popped->in_heavy_crawl()) PW_TRY_VOID(pre_popped->top_up(db), "");
    }
    replies.emplace_back(std::in_place_index<1>, std::move(op.reply), std::move(items));
    return ok();
  }

  Status operator()(WriteOp::PutResponse& op) {
    if (!op.row) return ok();
    static const std::string sql = upsert_sql("responses", kResponseColumns);
    PW_TRY(Stmt stmt, db.cached(sql), "");
    const models::ResponseRow& r = *op.row;
    int i = 0;
#define PW_BIND(c) stmt.bind(++i, r.c);
    PW_RESPONSE_COLUMNS(PW_BIND)
#undef PW_BIND
    if (r.html_gz) {
      stmt.bind(++i, Blob{*r.html_gz});
    } else {
      stmt.bind(++i, std::nullopt);
    }
    return stmt.run();
  }

  Status operator()(WriteOp::PutPage& op) {
    if (!op.row) return ok();
    static const std::string sql = upsert_sql("pages", kPageColumns);
    PW_TRY(Stmt stmt, db.cached(sql), "");
    const models::PageRow& p = *op.row;
    int i = 0;
#define PW_BIND(c) stmt.bind(++i, p.c);
    PW_PAGE_COLUMNS(PW_BIND)
#undef PW_BIND
    return stmt.run();
  }

  // In the rows' order, so each page's links take ids in page order. OR
  // FAIL: a statement of many rows that may abort halfway keeps a journal of
  // its own to undo them, a copy of every page it touches; a failure fails
  // the whole batch anyway (invariant 2).
  Status operator()(WriteOp::ReplaceLinks& op) {
    if (op.rows.empty()) return ok();
    PW_TRY_VOID(delete_earlier(db, "DELETE FROM links WHERE from_url_id = ?1",
                               [](const models::LinkRecord& r) { return r.from_url_id; }, op.rows),
                "");
    PW_TRY(Stmt insert,
           db.cached("INSERT OR FAIL INTO links (from_url_id, to_url_id, kind, anchor_text, alt_text, rel, nofollow,"
                     " position, generic_anchor) SELECT from_url_id, to_url_id, kind, anchor_text, alt_text, rel,"
                     " nofollow, position, generic_anchor FROM link_rows(?1)"),
           "");
    return insert.bind_pointer(1, &op.rows, kLinkRowsType).run();
  }

  Status operator()(WriteOp::PutRedirects& op) {
    return run_for_each(
        db,
        "INSERT INTO redirects (from_url_id, to_url_id, hop, status_code) VALUES (?1, ?2, ?3, ?4)"
        " ON CONFLICT(from_url_id, hop) DO UPDATE SET to_url_id = excluded.to_url_id,"
        " status_code = excluded.status_code",
        op.rows, [](Stmt& ins, const models::RedirectRow& r) {
          ins.bind(1, r.from_url_id).bind(2, r.to_url_id).bind(3, r.hop).bind(4, r.status_code);
        });
  }

  // Keyed by (url_id, source): each source replaces only its own rows, so a
  // page's markup never wipes out what a sitemap declared for it, nor a
  // sitemap what the page said.
  Status operator()(WriteOp::ReplaceHreflang& op) {
    std::vector<std::pair<std::int64_t, std::string_view>> keys;
    keys.reserve(op.rows.size());
    for (const models::HreflangRow& h : op.rows) keys.emplace_back(h.url_id, h.source);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    PW_TRY_VOID(run_for_each(db, "DELETE FROM hreflang WHERE url_id = ?1 AND source = ?2", keys,
                             [](Stmt& del, const auto& k) { del.bind(1, k.first).bind(2, k.second); }),
                "");
    return run_for_each(
        db, "INSERT INTO hreflang (url_id, lang, href, href_url_id, source) VALUES (?1, ?2, ?3, ?4, ?5)",
        op.rows, [](Stmt& ins, const models::HreflangRow& h) {
          ins.bind(1, h.url_id).bind(2, h.lang).bind(3, h.href).bind(4, h.href_url_id).bind(5, h.source);
        });
  }

  // A duplicate (url_id, extractor, position) fails the operation.
  Status operator()(WriteOp::ReplaceExtractions& op) {
    return replace_rows(
        db, "DELETE FROM extractions WHERE url_id = ?1", [](const auto& r) { return r.url_id; },
        "INSERT INTO extractions (url_id, extractor, position, value) VALUES (?1, ?2, ?3, ?4)",
        op.rows,
        [](Stmt& ins, const models::ExtractionRow& e) {
          ins.bind(1, e.url_id).bind(2, e.extractor).bind(3, e.position).bind(4, e.value);
        });
  }

  // A duplicate (url_id, position) fails the operation.
  Status operator()(WriteOp::ReplaceStructuredData& op) {
    return replace_rows(
        db, "DELETE FROM structured_data WHERE url_id = ?1", [](const auto& r) { return r.url_id; },
        "INSERT INTO structured_data (url_id, position, format, type, errors, warnings,"
        " rich_result) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        op.rows,
        [](Stmt& ins, const models::StructuredDataRow& s) {
          ins.bind(1, s.url_id)
              .bind(2, s.position)
              .bind(3, s.format)
              .bind(4, s.type)
              .bind(5, json_texts(s.errors))
              .bind(6, json_texts(s.warnings))
              .bind(7, s.rich_result);
        });
  }

  // Rows of the page's other searches stay.
  Status operator()(WriteOp::PutSourceSearch& op) {
    return run_for_each(db,
                        "INSERT INTO source_search (url_id, search, matches) VALUES (?1, ?2, ?3)"
                        " ON CONFLICT(url_id, search) DO UPDATE SET matches = excluded.matches",
                        op.rows, [](Stmt& ins, const models::SourceSearchRow& s) {
                          ins.bind(1, s.url_id).bind(2, s.search).bind(3, s.matches);
                        });
  }

  // A duplicate (url_id, rule) fails the operation.
  Status operator()(WriteOp::ReplaceAccessibility& op) {
    return replace_rows(
        db, "DELETE FROM accessibility WHERE url_id = ?1", [](const auto& r) { return r.url_id; },
        "INSERT INTO accessibility (url_id, rule, impact, help, nodes, tags)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        op.rows,
        [](Stmt& ins, const models::AccessibilityRow& a) {
          ins.bind(1, a.url_id)
              .bind(2, a.rule)
              .bind(3, a.impact)
              .bind(4, a.help)
              .bind(5, a.nodes)
              .bind(6, a.tags);
        });
  }

  Status operator()(WriteOp::SetSegment& op) {
    PW_TRY(Stmt stmt, db.cached("UPDATE pages SET segment = ?2 WHERE url_id = ?1"), "");
    return stmt.bind(1, op.url_id).bind(2, op.segment).run();
  }

  Status operator()(WriteOp::SetUrlStatus& op) {
    const std::int64_t now = now_unix();
    if (op.type) {
      PW_TRY(Stmt stmt,
             db.cached("UPDATE urls SET status = ?2, type = ?3, fetched_at = ?4 WHERE id = ?1"),
             "");
      return stmt.bind(1, op.url_id)
          .bind(2, models::to_string(op.status))
          .bind(3, op.type->as_str())
          .bind(4, now)
          .run();
    }
    PW_TRY(Stmt stmt, db.cached("UPDATE urls SET status = ?2, fetched_at = ?3 WHERE id = ?1"), "");
    return stmt.bind(1, op.url_id).bind(2, models::to_string(op.status)).bind(3, now).run();
  }

  Status operator()(WriteOp::RequeueFetching&) {
    if (pre_popped != nullptr) pre_popped->reset();
    // Rare (once per run), so not worth a cache slot.
    PW_TRY(Stmt stmt, db.prepare("UPDATE urls SET status = 'queued' WHERE status = 'fetching'"),
           "");
    return stmt.run();
  }

  Status operator()(WriteOp::PutSitemap& op) {
    PW_TRY(Stmt stmt,
           db.cached("INSERT INTO sitemaps (url, status_code, url_count, is_index, error)"
                     " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(url) DO UPDATE SET"
                     " status_code = excluded.status_code, url_count = excluded.url_count,"
                     " is_index = excluded.is_index, error = excluded.error"),
           "");
    return stmt.bind(1, op.url)
        .bind(2, op.status_code)
        .bind(3, op.url_count)
        .bind(4, op.is_index)
        .bind(5, op.error)
        .run();
  }

  // Pairs already present are skipped.
  Status operator()(WriteOp::AddSitemapUrl& op) {
    return run_for_each(
        db, "INSERT OR IGNORE INTO sitemap_urls(sitemap_url, url_id) VALUES (?1, ?2)", op.url_ids,
        [&](Stmt& ins, std::int64_t id) { ins.bind(1, op.sitemap_url).bind(2, id); });
  }

  Status operator()(WriteOp::PutRobots& op) {
    PW_TRY(
        Stmt stmt,
        db.cached("INSERT INTO robots (host, body, status_code, fetched_at) VALUES (?1, ?2, ?3, ?4)"
                  " ON CONFLICT(host) DO UPDATE SET body = excluded.body,"
                  " status_code = excluded.status_code, fetched_at = excluded.fetched_at"),
        "");
    return stmt.bind(1, op.host).bind(2, op.body).bind(3, op.status_code).bind(4, now_unix()).run();
  }

  Status operator()(WriteOp::PutHostMeta& op) {
    PW_TRY(Stmt stmt,
           db.cached("INSERT INTO host_meta (host, key, value) VALUES (?1, ?2, ?3)"
                     " ON CONFLICT(host, key) DO UPDATE SET value = excluded.value"),
           "");
    return stmt.bind(1, op.host).bind(2, op.key).bind(3, op.value).run();
  }

  Status operator()(WriteOp::SetMeta& op) {
    PW_TRY(Stmt stmt,
           db.cached("INSERT INTO crawl_meta (key, value) VALUES (?1, ?2)"
                     " ON CONFLICT(key) DO UPDATE SET value = excluded.value"),
           "");
    return stmt.bind(1, op.key).bind(2, op.value).run();
  }

  Status operator()(WriteOp::Flush& op) {
    replies.emplace_back(std::in_place_index<2>, std::move(op.reply));
    return ok();
  }
};

void run_writer(Db db, std::optional<WriteLock> lock, std::shared_ptr<WriteQueue> queue, std::string path,
                bool copy_log, std::promise<Status> result, std::shared_ptr<std::atomic<std::int64_t>> waited_ms) {
  pthread_setname_np(pthread_self(), "pagewick-writer");
  Status status = [&]() -> Status {
    try {
      PW_TRY_VOID(run_loop(db, *queue, copy_log), "writing crawl file " + path);
      return ok();
    } catch (...) {
      queue->drop_all();
      return Error::internal("storage writer thread panicked");
    }
  }();
  waited_ms->store(db.longest_lock_wait().count());
  { Db closed = std::move(db); }
  lock.reset();  // only once the connection is closed
  if (!status.has_value())
    log::get("pagewick_core::storage::writer")->error("{}", status.error().chain());
  result.set_value(std::move(status));
}

}  // namespace

// ---- WriteQueue ----

WriteQueue::WriteQueue(std::size_t bulk_capacity, std::size_t urgent_capacity,
                       std::chrono::milliseconds bulk_max_delay, std::function<bool()> hold_bulk,
                       std::chrono::microseconds urgent_gather)
    : bulk_capacity_(std::max<std::size_t>(bulk_capacity, 1)),
      urgent_capacity_(std::max<std::size_t>(urgent_capacity, 1)),
      bulk_max_delay_(bulk_max_delay),
      hold_bulk_(std::move(hold_bulk)),
      urgent_gather_(urgent_gather),
      pre_popped_(std::make_unique<PrePopped>()) {}

WriteQueue::~WriteQueue() = default;

bool WriteQueue::is_urgent(const WriteOp& op) {
  return std::holds_alternative<WriteOp::EnsureUrls>(op.kind) ||
         std::holds_alternative<WriteOp::PopFrontier>(op.kind);
}

namespace {

std::size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }

template <typename Row>
std::size_t rows_bytes(const std::vector<Row>& rows) {
  return rows.size() * sizeof(Row);
}

}  // namespace

std::size_t ensure_urls_bytes(std::span<const models::NewUrl> urls) {
  std::size_t bytes = sizeof(WriteOp::EnsureUrls) + urls.size() * (sizeof(models::NewUrl) + sizeof(std::int64_t));
  for (const models::NewUrl& u : urls) bytes += u.url.size() + u.host.size();
  return bytes;
}

namespace {

// About the memory an operation holds while queued: its rows, their texts
// where they can be long (stored HTML, link texts, URLs), a fixed size
// otherwise; a pop, nothing. What bounds each lane's memory, whatever a page
// links to or stores or a sitemap lists.
std::size_t held_bytes(const WriteOp& op) {
  return std::visit(
      [](const auto& k) -> std::size_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, WriteOp::PopFrontier>) {
          return 0;
        } else if constexpr (std::is_same_v<K, WriteOp::EnsureUrls>) {
          return ensure_urls_bytes(k.urls) + rows_bytes(k.ids) - k.urls.size() * sizeof(std::int64_t);
        } else if constexpr (std::is_same_v<K, WriteOp::PutResponse>) {
          return sizeof(K) + (k.row ? sizeof(*k.row) + text_bytes(k.row->html_gz) : 0);
        } else if constexpr (std::is_same_v<K, WriteOp::PutPage>) {
          return sizeof(K) + (k.row ? sizeof(*k.row) : 0);
        } else if constexpr (std::is_same_v<K, WriteOp::ReplaceLinks>) {
          std::size_t bytes = rows_bytes(k.rows);
          for (const models::LinkRecord& l : k.rows) {
            bytes += text_bytes(l.anchor_text) + text_bytes(l.alt_text) + text_bytes(l.rel);
          }
          return bytes;
        } else if constexpr (requires { k.rows; }) {
          return rows_bytes(k.rows);
        } else if constexpr (std::is_same_v<K, WriteOp::AddSitemapUrl>) {
          return sizeof(K) + k.url_ids.size() * sizeof(std::int64_t);
        } else {
          return sizeof(K);
        }
      },
      op.kind);
}

// For an EnsureUrls, where the rows its URLs queue may come in the frontier
// (unsettled_rank): kNoRank when it queues none.
std::optional<std::uint64_t> queued_rank(const WriteOp& op) {
  const auto* ensure = std::get_if<WriteOp::EnsureUrls>(&op.kind);
  if (ensure == nullptr) return std::nullopt;
  std::uint64_t rank = kNoRank;
  for (const models::NewUrl& u : ensure->urls) {
    if (u.queue) rank = std::min(rank, frontier_rank(u.depth));
  }
  return rank;
}

}  // namespace

bool WriteQueue::send(WriteOp op) {
  if (auto* pop = std::get_if<WriteOp::PopFrontier>(&op.kind); pop != nullptr && !is_closed()) {
    std::vector<FrontierItem> items = pre_popped_->take(*pop, unsettled_rank());
    if (!items.empty() || pop->limit == 0) {
      PendingReply reply(std::in_place_index<1>, std::move(pop->reply), std::move(items));
      answer(reply);
      return true;
    }
  }
  const bool urgent = is_urgent(op);
  const std::size_t bytes = held_bytes(op);
  const std::optional<std::uint64_t> rank = queued_rank(op);
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || has_room(urgent, bytes); });
  if (closed_) return false;
  if (rank) unsettled_.push_back(*rank);
  push(std::move(op), urgent, bytes);
  return true;
}

bool WriteQueue::book(std::size_t bytes, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) not_full_.wait(lock, [&] { return closed_ || has_room(true, bytes); });
  if (closed_ || !has_room(true, bytes)) return false;
  ++urgent_booked_;
  urgent_booked_bytes_ += bytes;
  return true;
}

void WriteQueue::unbook(std::size_t bytes) {
  std::lock_guard lock(mu_);
  --urgent_booked_;
  urgent_booked_bytes_ -= bytes;
  not_full_.notify_all();
}

bool WriteQueue::send_booked(WriteOp op, std::size_t booked) {
  const std::size_t bytes = held_bytes(op);
  const std::optional<std::uint64_t> rank = queued_rank(op);
  std::lock_guard lock(mu_);
  --urgent_booked_;
  urgent_booked_bytes_ -= booked;
  // What the place held beyond the operation is room again.
  not_full_.notify_all();
  if (closed_) return false;
  if (rank) unsettled_.push_back(*rank);
  push(std::move(op), true, bytes);
  return true;
}

bool WriteQueue::has_room(bool urgent, std::size_t bytes) const {
  if (urgent) {
    const std::size_t held = urgent_bytes_ + urgent_booked_bytes_;
    return urgent_.size() + urgent_booked_ < urgent_capacity_ &&
           (bytes == 0 || held == 0 || held + bytes <= kUrgentMaxBytes);
  }
  return bulk_.size() < bulk_capacity_ && (bytes == 0 || bulk_bytes_ == 0 || bulk_bytes_ + bytes <= kBulkMaxBytes);
}

void WriteQueue::push(WriteOp op, bool urgent, std::size_t bytes) {
  const bool flush = std::holds_alternative<WriteOp::Flush>(op.kind);
  if (std::holds_alternative<WriteOp::PopFrontier>(op.kind)) pops_.fetch_add(1, std::memory_order_release);
  if (urgent && urgent_.empty()) urgent_since_ = Clock::now();
  if (urgent) urgent_bytes_ += bytes;
  (urgent ? urgent_ : bulk_).push_back(std::move(op));
  bool due = false;
  if (!urgent) {
    bulk_arrived_.push_back(Clock::now());
    flushes_ += flush ? 1 : 0;
    due = bulk_bytes_ < kBulkDueBytes && bulk_bytes_ + bytes >= kBulkDueBytes;
    bulk_bytes_ += bytes;
  }
  // Only urgent work, a due lane or the first bulk row (which starts the
  // delay's clock) can change what the writer waits for.
  if (urgent || flush || due || bulk_.size() == 1 || bulk_.size() == kBulkDue) ready_.notify_one();
}

void WriteQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_full_.notify_all();
  ready_.notify_all();
}

bool WriteQueue::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t WriteQueue::unsettled_rank() const {
  std::lock_guard lock(mu_);
  std::uint64_t rank = kNoRank;
  for (std::uint64_t r : unsettled_) rank = std::min(rank, r);
  return rank;
}

void WriteQueue::settled(std::size_t n) {
  std::lock_guard lock(mu_);
  unsettled_.erase(unsettled_.begin(), unsettled_.begin() + std::min(n, unsettled_.size()));
}

std::size_t WriteQueue::size() const {
  std::lock_guard lock(mu_);
  return urgent_.size() + bulk_.size();
}

bool WriteQueue::bulk_due(Clock::time_point now) const {
  if (bulk_.empty()) return false;
  if (closed_) return true;
  if (hold_bulk_ && hold_bulk_()) return false;
  return flushes_ > 0 || bulk_.size() >= kBulkDue || bulk_bytes_ >= std::min(kBulkDueBytes, batch_bytes_) ||
         now - bulk_arrived_.front() >= bulk_max_delay_;
}

std::size_t WriteQueue::next_batch(std::vector<WriteOp>& out) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Id requests that come within a moment of each other share one
    // transaction: each commit writes the pages it touched once more. Pops
    // and a closing queue do not wait.
    if (!urgent_.empty() && urgent_gather_.count() > 0 && !closed_ && pops_.load() == 0 &&
        urgent_.size() < kUrgentGatherMost) {
      const Clock::time_point until = urgent_since_ + urgent_gather_;
      if (Clock::now() < until) {
        ready_.wait_until(lock, until, [&] {
          return closed_ || pops_.load() > 0 || urgent_.size() >= kUrgentGatherMost;
        });
        continue;
      }
    }
    if (!urgent_.empty()) {
      const std::size_t n = move_urgent(out);
      not_full_.notify_all();
      return n;
    }
    if (bulk_due(Clock::now())) {
      const std::size_t most = std::min(bulk_.size(), kMaxBulkBatch);
      out.reserve(out.size() + most);
      std::size_t n = 0, taken_bytes = 0;
      while (n < most && (n == 0 || taken_bytes < batch_bytes_)) {
        if (std::holds_alternative<WriteOp::Flush>(bulk_.front().kind)) --flushes_;
        const std::size_t bytes = held_bytes(bulk_.front());
        bulk_bytes_ -= bytes;
        taken_bytes += bytes;
        out.push_back(std::move(bulk_.front()));
        bulk_.pop_front();
        bulk_arrived_.pop_front();
        ++n;
      }
      not_full_.notify_all();
      return n;
    }
    if (closed_) return 0;  // both lanes are empty
    if (bulk_.empty()) {
      ready_.wait(lock);
    } else if (hold_bulk_) {
      // Nobody tells the queue when a test lets its bulk rows go.
      ready_.wait_for(lock, std::chrono::milliseconds(20));
    } else {
      ready_.wait_until(lock, bulk_arrived_.front() + bulk_max_delay_);
    }
  }
}

void WriteQueue::set_bulk_batch_bytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  batch_bytes_ = std::clamp<std::size_t>(bytes, 1, kBulkDueBytes);
}

bool WriteQueue::has_pops() const { return pops_.load(std::memory_order_acquire) > 0; }

std::size_t WriteQueue::take_pops(std::vector<WriteOp>& out) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto it = urgent_.begin(); it != urgent_.end();) {
    if (!std::holds_alternative<WriteOp::PopFrontier>(it->kind)) {
      ++it;
      continue;
    }
    out.push_back(std::move(*it));
    it = urgent_.erase(it);
    ++n;
  }
  pops_.store(0, std::memory_order_release);
  if (n > 0) not_full_.notify_all();
  return n;
}

bool WriteQueue::has_urgent() const {
  std::lock_guard lock(mu_);
  return !urgent_.empty();
}

std::size_t WriteQueue::take_urgent(std::vector<WriteOp>& out) {
  std::lock_guard lock(mu_);
  const std::size_t n = move_urgent(out);
  if (n > 0) not_full_.notify_all();
  return n;
}

std::size_t WriteQueue::move_urgent(std::vector<WriteOp>& out) {
  const std::size_t n = std::min(urgent_.size(), kMaxBatch);
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::holds_alternative<WriteOp::PopFrontier>(urgent_.front().kind)) pops_.fetch_sub(1);
    urgent_bytes_ -= held_bytes(urgent_.front());
    out.push_back(std::move(urgent_.front()));
    urgent_.pop_front();
  }
  return n;
}

void WriteQueue::drop_all() {
  std::deque<WriteOp> urgent, bulk;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    urgent.swap(urgent_);
    bulk.swap(bulk_);
    bulk_arrived_.clear();
    bulk_bytes_ = 0;
    urgent_bytes_ = 0;
    pops_.store(0);
    flushes_ = 0;
    not_full_.notify_all();
    ready_.notify_all();
  }
  // Destroyed outside the lock: each broken promise wakes its waiter.
}

namespace {

// The writer's checkpoints, copied beside its work (LogCopier): a
// checkpoint would be tens of milliseconds in which the writer applied no
// row (10,000 pages: 17 of them, 0.35 s). Once a copy ended, the writer's
// transaction under way commits, and the writer copies the pages its
// commits added meanwhile itself before it begins the next, so that the log
// starts again (10,000 pages: the writer's own checkpoints 0.35 to 0.13 s).
// None when the file has no second connection to give: the writer copies
// its log itself then.
std::unique_ptr<LogCopier> open_log_copier(Db& writer) {
  const char* name = sqlite3_db_filename(writer.raw(), "main");
  if (name == nullptr || *name == '\0') return nullptr;
  auto db = open_rw_existing(name);
  if (!db.has_value()) return nullptr;
  // The writer's end waits for no copy.
  auto copier = std::make_unique<LogCopier>(std::move(db).value(), true);
  if (!copier->start(false)) return nullptr;
  return copier;
}

// After each commit of the writer: asks for a copy once the log passed its
// bound (Db::checkpoint_beyond, when_asked), and once one ended, copies the
// rest itself: the pages committed while it ran, a transaction's.
void after_commit(Db& writer, LogCopier& copier) {
  const bool due = writer.take_checkpoint_due();
  if (copier.take_copied()) {
    (void)sqlite3_wal_checkpoint_v2(writer.raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (due && !copier.busy()) {
    copier.ask();
  }
}

// apply_some with the writer's pre-popped rows: a long bulk transaction
// (`bulk`) tops them up after its BEGIN, and every pop takes from them first.
// `copy`: where its checkpoints are made (else in the writer's thread).
Result<std::size_t> apply_range(Db& db, std::vector<WriteOp>& batch, std::size_t from,
                                const std::function<bool()>& yield, WriteQueue* queue, bool bulk,
                                LogCopier* copy = nullptr) {
  PrePopped* pre_popped = queue != nullptr ? &queue->pre_popped() : nullptr;
  std::vector<PendingReply> replies;
  std::size_t next = from, settled = 0;
  Status status = [&]() -> Status {
    PW_TRY(Transaction tx, Transaction::begin(db), "");
    // Only a transaction long enough for a pop to wait on marks rows ahead.
    if (bulk && pre_popped != nullptr && pre_popped->active() && batch.size() - from >= pre_popped->mark_from()) {
      pre_popped->set_heavy();
      PW_TRY_VOID(pre_popped->top_up(db), "");
    }
    Apply apply{db, replies, pre_popped, queue};
    while (next < batch.size()) {
      PW_TRY_VOID(std::visit(apply, batch[next].kind), "");
      if (std::holds_alternative<WriteOp::EnsureUrls>(batch[next].kind)) ++settled;
      ++next;
      if (yield && next < batch.size() && yield()) break;
    }
    return tx.commit();
  }();
  // On failure the guard has rolled back; dropping the operations and the
  // collected replies unanswered breaks their promises.
  if (!status.has_value() || next == batch.size()) batch.clear();
  if (!status.has_value()) return std::move(status).error();
  if (pre_popped != nullptr) pre_popped->committed();
  // Only now, with the rows they marked among the ready ones, may a sender's
  // pop pass these URLs by.
  if (queue != nullptr && settled > 0) queue->settled(settled);
  for (PendingReply& reply : replies) answer(reply);
  // After the replies and the rows marked ahead are out: a checkpoint takes
  // tens of milliseconds, hundreds on a busy disk, and pops meanwhile are
  // served from those rows without the writer.
  if (copy != nullptr) {
    after_commit(db, *copy);
  } else {
    db.checkpoint_if_due();
  }
  return next;
}

Status apply_all(Db& db, std::vector<WriteOp>& batch, WriteQueue* queue, LogCopier* copy = nullptr) {
  PW_TRY(std::size_t applied, apply_range(db, batch, 0, nullptr, queue, false, copy), "");
  (void)applied;
  return ok();
}

}  // namespace

namespace {

// The page size every crawl file is made with (open_rw).
constexpr std::int64_t kPageBytes = 8192;

// The write-ahead log's bounds for the file's size now (see kMinBulkBatchBytes).
// A log that starts again is cut back to its bound when it is longer, and
// no further: the commits that follow fill it up to the bound again before
// the next checkpoint, and a log cut shorter has its blocks and cached pages
// made anew each time (10,000 pages, cut to 4 MB: the crawl's commits 0.5
// against 0.3 s). `kept_bytes`: the cut last set. `copied_beside`: the
// checkpoints are copied beside the writer (LogCopier), which starts the log
// again a copy's time after it asked: it asks at three quarters of the bound.
void bound_log(Db& db, WriteQueue& queue, std::int64_t& kept_bytes, bool copied_beside) {
  auto pages = db.prepare("PRAGMA page_count");
  if (!pages.has_value()) return;
  auto row = pages->step();
  if (!row.has_value() || !*row) return;
  const std::int64_t file_bytes = pages->column_int64(0) * kPageBytes;
  queue.set_bulk_batch_bytes(std::max<std::size_t>(static_cast<std::size_t>(file_bytes / 4), kMinBulkBatchBytes));
  const std::int64_t log_bytes = log_bound_bytes(file_bytes);
  db.checkpoint_beyond((copied_beside ? log_bytes - log_bytes / 4 : log_bytes) / kPageBytes,
                       Db::Checkpoint::when_asked);
  if (log_bytes != kept_bytes && db.exec("PRAGMA journal_size_limit = " + std::to_string(log_bytes)).has_value()) {
    kept_bytes = log_bytes;
  }
}

}  // namespace

Status run_loop(Db& db, WriteQueue& queue, bool copy_log) {
  std::int64_t kept_log_bytes = 0;
  std::unique_ptr<LogCopier> copy = open_log_copier(db);
  bound_log(db, queue, kept_log_bytes, copy != nullptr);
  std::vector<WriteOp> batch, urgent, pops, waiting;
  batch.reserve(kMaxBulkBatch);
  urgent.reserve(kMaxBatch);
  PrePopped& pre_popped = queue.pre_popped();
  auto fail = [&](Status status) {
    queue.drop_all();
    return status;
  };
  // While a bulk transaction runs, a pop is answered from the pre-popped
  // rows at once; one they cannot serve makes the transaction give way now
  // (and the next top-up larger).
  auto serve_pops = [&] {
    if (!pre_popped.active() || !queue.has_pops()) return;
    pops.clear();
    queue.take_pops(pops);
    for (WriteOp& op : pops) {
      auto& pop = std::get<WriteOp::PopFrontier>(op.kind);
      std::vector<models::FrontierItem> items = pre_popped.take(pop, queue.unsettled_rank());
      if (items.empty() && pop.limit > 0) {
        waiting.push_back(std::move(op));
        continue;
      }
      PendingReply reply(std::in_place_index<1>, std::move(pop.reply), std::move(items));
      answer(reply);
    }
  };
  // Commits go on into a file that was deleted or renamed (and into its
  // -wal at the old path); the run must end instead, and say so.
  auto check_in_place = [&]() -> Status {
    if (!db.file_has_moved()) return ok();
    // What is committed goes into the file wherever it went: a connection
    // closing on a moved file does not checkpoint.
    (void)db.exec("PRAGMA wal_checkpoint(PASSIVE);");
    return Error::storage("the crawl file was deleted or moved");
  };
  while (queue.next_batch(batch) > 0) {
    if (Status here = check_in_place(); !here.has_value()) return fail(std::move(here));
    if (WriteQueue::is_urgent(batch.front())) {
      Status status = apply_all(db, batch, &queue, copy.get());
      if (!status.has_value()) return fail(std::move(status));
      continue;
    }
    // A bulk transaction gives way to urgent work once it has run for
    // kBulkYieldAfter (or at once for a pop the pre-popped rows cannot
    // serve): it commits what it has, the urgent operations get their own
    // transaction, and the rest of the batch goes on in another.
    for (std::size_t from = 0; !batch.empty();) {
      const auto began = WriteQueue::Clock::now();
      Result<std::size_t> next = apply_range(
          db, batch, from,
          [&] {
            serve_pops();
            // A copy that ended: the log starts again once the rest is copied.
            return !waiting.empty() || (copy != nullptr && copy->copied()) ||
                   (WriteQueue::Clock::now() - began >= kBulkYieldAfter && queue.has_urgent());
          },
          &queue, true, copy.get());
      if (!next.has_value()) return fail(std::move(next).error());
      from = *next;
      bound_log(db, queue, kept_log_bytes, copy != nullptr);
      // A pop taken out of its lane comes after the URLs sent before it
      // (invariant 5): a pop that finds nothing may end the crawl.
      const bool pops_wait = !waiting.empty();
      while ((pops_wait || !batch.empty()) && queue.take_urgent(urgent) > 0) {
        Status status = apply_all(db, urgent, &queue, copy.get());
        if (!status.has_value()) return fail(std::move(status));
      }
      if (pops_wait) {
        Status status = apply_all(db, waiting, &queue, copy.get());
        if (!status.has_value()) return fail(std::move(status));
      }
    }
  }
  // Before the log is measured or copied here.
  copy.reset();
  if (Status here = check_in_place(); !here.has_value()) return here;
  // A caller that copies the log itself gets it as it is while it is small;
  // a big one is copied here, so the caller's writes that follow do not
  // pile onto it on the disk (the log restarts only once copied).
  if (!copy_log) {
    constexpr std::uintmax_t kMostLeftBytes = std::uintmax_t{256} << 20;
    const char* wal = sqlite3_filename_wal(sqlite3_db_filename(db.raw(), "main"));
    std::error_code size_error;
    const std::uintmax_t left = wal != nullptr ? std::filesystem::file_size(wal, size_error) : 0;
    if (wal != nullptr && !size_error && left <= kMostLeftBytes) return ok();
  }
  // A clean end leaves the whole database in the main file; a failure here
  // loses nothing, so it is ignored. It waits for no reader: one still on an
  // older snapshot leaves the log as it is (the last connection's close
  // removes it).
  (void)db.set_busy_timeout(std::chrono::milliseconds(0));
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  return ok();
}

Status add_writer_modules(Db& db) { return db.add_module("link_rows", kLinkRowsModule); }

Status apply_batch(Db& db, std::vector<WriteOp>& batch) { return apply_all(db, batch, nullptr); }

Result<std::size_t> apply_some(Db& db, std::vector<WriteOp>& batch, std::size_t from,
                               const std::function<bool()>& yield) {
  return apply_range(db, batch, from, yield, nullptr, false);
}

// ---- Store ----

Result<std::pair<Store, WriterHandle>> Store::open(const std::filesystem::path& path, WriterOptions options) {
  const std::string opening = "opening crawl file " + path.string();
  std::optional<WriteLock> lock;
  if (!options.lock_held_by_caller) {
    PW_TRY(lock, lock_for_writing(path, true), "");
  }
  PW_TRY(Db db, open_rw(path), "");
  // SQLite opens a file it may not write read-only; the writer would only
  // fail at its first batch, long after the crawl started.
  if (db.is_read_only()) return Error::storage("the file is read-only").context(opening);
  PW_TRY_VOID(add_writer_modules(db), opening);
  PW_TRY_VOID(migrations::create_schema(db).context("creating crawl schema"), opening);
  PW_TRY_VOID(migrations::migrate(db), opening);
  // Before anything is written: the search index stops covering the file.
  PW_TRY_VOID(migrations::mark_read_indexes_stale(db), opening);
  if (options.drop_after_crawl_indexes) {
    PW_TRY(Transaction tx, Transaction::begin(db), opening);
    PW_TRY_VOID(migrations::drop_after_crawl_indexes(db), opening);
    PW_TRY_VOID(tx.commit(), opening);
  }

  // The writer's own connection: a cache that holds a bulk transaction's
  // dirty pages (its rows at most kBulkDueBytes, about) without spilling
  // them mid-transaction, and no more: it is a share of the run's memory
  // that pages of its analysis would want; checkpoints as the
  // run loop bounds the log (kMinBulkBatchBytes), and a log that restarts
  // is cut back to that bound (bound_log).
  PW_TRY_VOID(db.exec("PRAGMA cache_size = -32768"), opening);

  // URL ids are counted from above the largest the file holds.
  std::int64_t next_url_id = 1;
  {
    PW_TRY(Stmt largest, db.prepare("SELECT COALESCE(MAX(id), 0) FROM urls"), opening);
    PW_TRY(bool row, largest.step(), opening);
    if (row) next_url_id = largest.column_int64(0) + 1;
  }

  auto channel = std::make_shared<WriteQueue>(kChannelCapacity, kUrgentCapacity, options.bulk_max_delay,
                                              std::move(options.hold_bulk), kUrgentGather);
  channel->pre_popped().set_mark_from(options.mark_ahead_from);
  channel->set_next_url_id(next_url_id);
  std::promise<Status> result;
  std::future<Status> result_future = result.get_future();
  auto waited_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::thread thread;
  try {
    thread = std::thread(run_writer, std::move(db), std::move(lock), channel, path.string(),
                         !options.leave_log_to_caller, std::move(result), waited_ms);
  } catch (const std::system_error& e) {
    return Error::storage(e.what()).context("spawning storage writer thread");
  }
  return std::pair<Store, WriterHandle>(Store(path, std::move(channel)),
                                        WriterHandle(std::move(thread), std::move(result_future), waited_ms));
}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    path_ = std::move(other.path_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Store::~Store() {
  if (channel_) channel_->close();
}

Status Store::send(WriteOp op) const {
  if (!channel_ || !channel_->send(std::move(op))) {
    return Error::storage("storage writer has stopped");
  }
  return ok();
}

Store::Place::~Place() {
  if (channel_) channel_->unbook(bytes_);
}

Result<Store::Place> Store::book(std::span<const models::NewUrl> urls) const {
  const std::size_t bytes = ensure_urls_bytes(urls);
  if (!channel_ || !channel_->book(bytes, true)) return Error::storage("storage writer has stopped");
  return Place(channel_, bytes);
}

std::optional<Store::Place> Store::try_book(std::span<const models::NewUrl> urls) const {
  const std::size_t bytes = ensure_urls_bytes(urls);
  if (!channel_ || !channel_->book(bytes, false)) return std::nullopt;
  return Place(channel_, bytes);
}

Status Store::send(WriteOp::EnsureUrls op, Place place) const {
  const std::shared_ptr<WriteQueue> channel = std::move(place.channel_);
  if (!channel || !channel->send_booked(std::move(op), place.bytes_)) {
    return Error::storage("storage writer has stopped");
  }
  return ok();
}

Status Store::set_meta(std::string key, std::string value) const {
  return send(WriteOp::SetMeta{std::move(key), std::move(value)});
}

Status Store::flush() const {
  std::promise<void> reply;
  std::future<void> done = reply.get_future();
  PW_TRY_VOID(send(WriteOp::Flush{std::move(reply)}), "");
  return await_reply(done, "storage writer dropped a flush reply");
}

std::int64_t Store::take_url_id() const { return channel_ ? channel_->take_url_id() : 0; }

std::size_t Store::marked_ahead() const { return channel_ ? channel_->pre_popped().ready_count() : 0; }

// ---- WriterHandle ----

WriterHandle& WriterHandle::operator=(WriterHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
  }
  return *this;
}

WriterHandle::~WriterHandle() {
  // Joining here would hang an owner that still holds the Store; the thread
  // owns everything it uses and ends when the Store goes.
  if (thread_.joinable()) thread_.detach();
}

std::chrono::milliseconds WriterHandle::longest_lock_wait() const {
  return std::chrono::milliseconds(waited_ms_ ? waited_ms_->load() : 0);
}

Status WriterHandle::join() {
  if (!thread_.joinable()) return Error::internal("storage writer was already joined");
  thread_.join();
  try {
    return result_.get();
  } catch (const std::future_error&) {
    return Error::internal("storage writer thread panicked");
  }
}

}  // namespace pagewick_core::storage::writer
