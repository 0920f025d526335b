/*
 * Calls the custom SQL functions through real SQLite statements, so argument types, NULL handling
 * and error texts are checked as a query meets them. Each test opens its own in-memory database
 * and registers the functions before evaluating expressions. A helper turns each outcome into
 * text, errors included, so one table can list values and failures side by side. The other tests
 * feed in very long inputs and use a function inside an index.
 */
#include "pagewick_core/analyzer/sqlfn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace pagewick_core::analyzer::sqlfn {
namespace {

using storage::Db;
using storage::Stmt;

// Each call gives a separate, empty database, since ":memory:" belongs to one connection.
// Functions registered on one result are therefore unknown to another.
Db memory_db() {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value());
  return std::move(db).value();
}

// One SQL expression and its result as text ("NULL" for NULL).
std::string eval(Db& db, const std::string& expr) {
  // The expression is pasted into the SQL text, so strings in it need their own quotes. An unknown
  // function fails here, in prepare, while a bad argument fails in step below; both come back as
  // text starting with "error: ".
  auto stmt = db.prepare("SELECT " + expr);
  if (!stmt.has_value()) return "error: " + stmt.error().chain();
  auto row = stmt->step();
  if (!row.has_value()) return "error: " + row.error().chain();
  // Tested before the text is read so that NULL and an empty string stay apart: url_query gives
  // NULL for an address without a query and '' for one ending in a bare "?".
  if (stmt->is_null(0)) return "NULL";
  // Copied into a string because the column's text belongs to the statement, which is gone when
  // this function returns.
  return std::string(stmt->column_text(0));
}

struct Case {
  std::string expr;
  // Compared as SQLite writes the value: an integer one is "1", a real one is "1.0".
  std::string want;
};

TEST(SqlFunctions, ComputeUrlPartsAndTests) {
  Db db = memory_db();
  ASSERT_TRUE(register_functions(db).has_value());
  // A language tag is skipped by the uppercase test only in its usual spelling: en-US passes,
  // while En-us and en-USA count as uppercase. In a%2Fb the F belongs to an escape, but %2G is no
  // escape, so its G counts. Repeated segments are compared whole, so "ab" and "a" do not match.
  // The group_concat case returns to its first address after two others, which would expose a
  // result carried over from the row before. For hreflang a numeric region needs three digits:
  // es-419 is valid, en-41 is not.
  const std::vector<Case> cases = {
      // url_path: the serialised path, never NULL.
      {"url_path('https://a.test')", "/"},
      {"url_path('HTTPS://A.test/x/../y?q#f')", "/y"},
      {"url_path('https://a.test/a b/caf\u00e9')", "/a%20b/caf%C3%A9"},
      {"url_path('not a url')", ""},
      {"url_path('/relative/path')", ""},
      {"url_path(NULL)", ""},
      {"url_path(42)", ""},
      {"url_path(x'68747470733a2f2f612e746573742f78')", ""},  // a blob, even of a URL
      {"url_path(CAST(x'68747470733a2f2f612e746573742fff' AS TEXT))", ""},  // ill-formed UTF-8
      {"typeof(url_path(NULL))", "text"},
      // url_query: without "?", empty for a bare "?", NULL without a query.
      {"url_query('https://a.test/p?a=1&b=2#frag')", "a=1&b=2"},
      {"url_query('https://a.test/p?')", ""},
      {"typeof(url_query('https://a.test/p?'))", "text"},
      {"url_query('https://a.test/p#x?y')", "NULL"},
      {"url_query('https://a.test/p')", "NULL"},
      {"url_query('::nonsense::?x')", "NULL"},
      // Several functions over each row's address, one address after another.
      {"(SELECT group_concat(url_path(u) || '|' || coalesce(url_query(u), '-') || '|' || url_path_has_uppercase(u), ' ')"
       " FROM (SELECT 'https://a.test/X?1' AS u UNION ALL SELECT 'https://a.test/X'"
       " UNION ALL SELECT 'https://a.test/y?2' UNION ALL SELECT 'https://a.test/X?1'))",
       "/X|1|1 /X|-|1 /y|2|0 /X|1|1"},
      // url_path_has_uppercase: language tags and percent escapes are skipped.
      {"url_path_has_uppercase('https://a.test/en-US/page')", "0"},
      {"url_path_has_uppercase('https://a.test/zh-Hant/page')", "0"},
      {"url_path_has_uppercase('https://a.test/zh-Hant-TW/page')", "0"},
      {"url_path_has_uppercase('https://a.test/En-us/page')", "1"},
      {"url_path_has_uppercase('https://a.test/en-USA/page')", "1"},
      {"url_path_has_uppercase('https://a.test/a%2Fb')", "0"},
      {"url_path_has_uppercase('https://a.test/a%2G')", "1"},
      {"url_path_has_uppercase('https://a.test/a%2')", "0"},
      {"url_path_has_uppercase('https://a.test/x?Q=1')", "0"},
      {"url_path_has_uppercase('https://A.TEST/x')", "0"},
      {"url_path_has_uppercase('https://a.test/Page')", "1"},
      // url_path_repetitive: any two non-empty segments, ASCII case folded.
      {"url_path_repetitive('https://a.test/Shop/x/shop')", "1"},
      {"url_path_repetitive('https://a.test/shop//x')", "0"},
      {"url_path_repetitive('https://a.test/a/b/c')", "0"},
      {"url_path_repetitive('https://a.test/')", "0"},
      {"url_path_repetitive('https://a.test/ab/a')", "0"},
      // url_has_non_ascii: the path only, raw or escaped.
      {"url_has_non_ascii('https://a.test/caf%C3%A9')", "1"},
      {"url_has_non_ascii('https://a.test/caf\u00e9')", "1"},
      {"url_has_non_ascii('https://a.test/%7E')", "0"},
      {"url_has_non_ascii('https://a.test/p?q=\u00e9')", "0"},
      {"url_has_non_ascii('https://b\u00fccher.test/')", "0"},
      {"url_has_non_ascii('nope')", "0"},
      // ln: NULL where no logarithm exists; integers count as reals.
      {"ln(1)", "0.0"},
      {"typeof(ln(1))", "real"},
      {"round(ln(2.718281828459045), 6)", "1.0"},
      {"ln(0)", "NULL"},
      {"ln(-1)", "NULL"},
      {"ln(NULL)", "error: invalid function parameter type at index 0"},
      {"ln('5')", "error: invalid function parameter type at index 0"},
      {"ln(x'01')", "error: invalid function parameter type at index 0"},
      // is_valid_hreflang
      {"is_valid_hreflang('en')", "1"},
      {"is_valid_hreflang('EN-us')", "1"},
      {"is_valid_hreflang('zh-Hant-TW')", "1"},
      {"is_valid_hreflang('es-419')", "1"},
      {"is_valid_hreflang('x-Default')", "1"},
      {"is_valid_hreflang(' en-GB\u00a0')", "1"},
      {"is_valid_hreflang('en_US')", "0"},
      {"is_valid_hreflang('en-')", "0"},
      {"is_valid_hreflang('english')", "0"},
      {"is_valid_hreflang('en-US-x')", "0"},
      {"is_valid_hreflang('en-US-Latn')", "0"},
      {"is_valid_hreflang('e1')", "0"},
      {"is_valid_hreflang('en-41')", "0"},
      {"is_valid_hreflang('')", "0"},
      {"is_valid_hreflang(NULL)", "0"},
  };
  // EXPECT lets the remaining cases run after a failure, and the message names the expression that
  // differed.
  for (const auto& c : cases) EXPECT_EQ(eval(db, c.expr), c.want) << c.expr;
}

TEST(SqlFunctions, HostileInputsStayCheap) {
  Db db = memory_db();
  ASSERT_TRUE(register_functions(db).has_value());
  // Thousands of distinct segments, the repeat at the very end: found in one
  // pass, not by comparing every pair.
  std::string path;
  for (int i = 0; i < 20000; ++i) path += "/s" + std::to_string(i);
  // Matches /s7 near the start once case is folded. Comparing every pair of 20,000 segments would
  // take about 200 million comparisons.
  path += "/S7";
  EXPECT_EQ(eval(db, "url_path_repetitive('https://a.test" + path + "')"), "1");
  // No "%" here is followed by two hex digits, so the scan finds no escape to skip and no letter
  // to count.
  EXPECT_EQ(eval(db, "url_path_has_uppercase('https://a.test/" + std::string(100000, '%') + "')"),
            "0");
  // Splitting on "-" leaves nothing but empty parts, so there is no language and the tag is
  // invalid.
  EXPECT_EQ(eval(db, "is_valid_hreflang('" + std::string(100000, '-') + "')"), "0");
}

TEST(SqlFunctions, AreUsableInIndexesAndCanBeRegisteredAgain) {
  Db db = memory_db();
  ASSERT_TRUE(register_functions(db).has_value());
  // Registering twice on one connection must succeed, so callers need not track whether it was
  // done before.
  ASSERT_TRUE(register_functions(db).has_value());
  // Deterministic and innocuous: allowed in schema-level expressions.
  ASSERT_TRUE(db.exec("CREATE TABLE t (u TEXT); CREATE INDEX t_path ON t (url_path(u));"
                      "INSERT INTO t VALUES ('https://a.test/x')")
                  .has_value());
  // The condition repeats the indexed expression, so SQLite can look the row up by the stored
  // path. An index holds values computed at insertion, which is why the function must give the
  // same result for the same input.
  EXPECT_EQ(eval(db, "(SELECT u FROM t WHERE url_path(u) = '/x')"), "https://a.test/x");
  // Shows that the functions come from register_functions alone: a connection that did not call it
  // does not know them.
  Db plain = memory_db();
  EXPECT_THAT(eval(plain, "url_path('https://a.test/')"), ::testing::HasSubstr("no such function"));
}

}  // namespace
}  // namespace pagewick_core::analyzer::sqlfn
