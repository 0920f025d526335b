/*
 * Tests the readers behind the detail view of one URL: its links, its table row, its redirect
 * chain, its issues and its stored HTML. Each DetailTest starts from a freshly migrated database
 * filled from an SQL fixture and then opened read-only, and the numeric ids passed to the readers
 * are rows of that fixture. The readers return results that hold either a value or an AppError;
 * must unwraps the ones expected to succeed. A last test runs the readers against a database
 * without the needed tables to see how failures come out.
 */
#include "pagewick_service/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "pagewick_core/storage/migrations.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace pagewick_service::query {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace storage = pagewick_core::storage;
namespace queries = pagewick_core::storage::queries;
using pagewick_core::analyzer::Rule;
using pagewick_core::analyzer::Severity;

// Unwraps a result or throws, which GoogleTest reports as a failure of the running test. Unlike
// ASSERT_TRUE it can be used inside an expression and in functions that return a value.
template <typename R>
auto must(R r) {
  if (!r.has_value()) throw std::runtime_error("unexpected error");
  return std::move(r).value();
}

// Compresses in one call and returns a complete gzip stream, as input for gunzip_to_string.
std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can have, so one deflate call with Z_FINISH is
  // enough to reach Z_STREAM_END. It has to follow deflateInit2, whose settings it takes into
  // account.
  std::string out(deflateBound(&z, data.size()), '\0');
  // zlib declares its input pointer without const but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper bound to the bytes really written; total_out is read before
  // deflateEnd releases the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class DetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = dir_.crawl_file();
    {
      // The writing connection is confined to this block, so schema and rows are in place and it
      // is closed before the read-only one opens.
      Db rw = must(storage::open_rw(path));
      must(storage::migrations::migrate(rw));
      must(rw.exec(pagewick_test::read_fixture(PW_TEST_DATA_DIR, "detail_fixture.sql")));
    }
    db_.emplace(must(storage::open_ro(path)));
  }
  pagewick_test::TempDir dir_;
  // Filled in SetUp, because the file has to exist first. Declared after dir_, so it is destroyed
  // before it and the connection closes while the directory object is still there.
  std::optional<Db> db_;
};

std::vector<std::string> urls(const std::vector<LinkRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.url);
  return out;
}

TEST_F(DetailTest, LinksInAndOutInStoredOrder) {
  struct Case {
    Direction direction;
    std::string kind;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // The expected URLs are in stored order, not alphabetical: a, c, b. A limit of 1 gives the first
  // of them. The last kind holds SQL text and matches nothing, which shows that the kind is
  // compared as a plain value.
  const std::vector<Case> cases = {
      {Direction::incoming, "anchor", 1, {"https://a.test/a"}},
      {Direction::incoming, "anchor", 200, {"https://a.test/a", "https://a.test/c", "https://a.test/b"}},
      // A negative limit is one row, not every row.
      {Direction::incoming, "anchor", -1, {"https://a.test/a"}},
      {Direction::outgoing, "anchor", 200, {"https://ext.test/", "https://a.test/a"}},
      {Direction::outgoing, "image", 200, {"https://a.test/logo.png"}},
      {Direction::outgoing, "script", 200, {}},
      {Direction::incoming, "anchor' OR '1'='1", 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.limit));
    auto rows = links(*db_, 1, c.direction, c.kind, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_THAT(urls(*rows), ::testing::ElementsAreArray(c.want));
  }
  // The count takes no limit, so it gives the full 3 even where a list was cut to one row. An
  // unknown URL id counts as 0.
  EXPECT_EQ(link_count(*db_, 1, Direction::incoming, "anchor"), 3);
  EXPECT_EQ(link_count(*db_, 1, Direction::outgoing, "anchor"), 2);
  EXPECT_EQ(link_count(*db_, 99, Direction::outgoing, "anchor"), 0);

  auto in = must(links(*db_, 1, Direction::incoming, "anchor", 10));
  EXPECT_EQ(in[0].anchor_text, "home from a");
  EXPECT_TRUE(in[0].nofollow);  // any value but 0
  EXPECT_EQ(in[0].status_code, 200);
  // The index relies on the order checked above, where the second incoming link comes from page c.
  EXPECT_EQ(in[1].status_code, std::nullopt);  // page c was never answered
  auto image = must(links(*db_, 1, Direction::outgoing, "image", 10));
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(image[0].alt_text, "Logo");
  EXPECT_EQ(image[0].status_code, 404);
  // Here the keys keep the order in which they are written, url first, and absent values appear as
  // null.
  EXPECT_EQ(to_json(image[0]).dump(),
            R"({"url":"https://a.test/logo.png","anchorText":null,"altText":"Logo","kind":"image",)"
            R"("nofollow":false,"position":"head","statusCode":404})");
  auto out = must(links(*db_, 1, Direction::outgoing, "anchor", 10));
  EXPECT_EQ(out[0].status_code, std::nullopt);  // never fetched
  EXPECT_EQ(out[0].position, std::nullopt);
}

TEST_F(DetailTest, RowForUrlUsesTheInternalColumns) {
  auto columns = queries::tab_columns(queries::Tab::internal);
  auto row = must(row_for_url(*db_, 1, columns));
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), columns.size());
  // Looks a cell up by its column id, so the test does not depend on the column order. An unknown
  // id is reported as a failure and gives index 0, which keeps the access inside the row.
  auto at = [&](std::string_view id) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].id == id) return i;
    }
    ADD_FAILURE() << "no column " << id;
    return std::size_t{0};
  };
  EXPECT_EQ((*row)[at("id")], 1);
  EXPECT_EQ((*row)[at("url")], "https://a.test/");
  EXPECT_EQ((*row)[at("title")], "Home");
  // An external URL without a page or a response: nulls where they would be.
  auto external = must(row_for_url(*db_, 6, columns));
  ASSERT_TRUE(external.has_value());
  // Cells are JSON values, so comparing with nullptr tests for a JSON null.
  EXPECT_EQ((*external)[at("status_code")], nullptr);
  EXPECT_EQ((*external)[at("final_status_code")], nullptr);
  EXPECT_EQ((*external)[at("title")], nullptr);
  // An id that does not exist is a successful answer without a row, not an error.
  EXPECT_EQ(must(row_for_url(*db_, 999, columns)), std::nullopt);
}

TEST_F(DetailTest, RedirectChainInHopOrder) {
  auto chain = must(redirect_chain(*db_, 7));
  ASSERT_EQ(chain.size(), 2u);
  // Hops count from 1, so chain[0] is hop 1 and chain[1] is hop 2, which here leads back to the
  // home page.
  EXPECT_EQ(chain[0].hop, 1);
  EXPECT_EQ(chain[0].url, "https://a.test/moved-2");
  EXPECT_EQ(chain[1].status_code, 302);
  EXPECT_EQ(to_json(chain[1]).dump(), R"({"hop":2,"statusCode":302,"url":"https://a.test/"})");
  // A URL that does not redirect gives an empty chain, again without an error.
  EXPECT_THAT(must(redirect_chain(*db_, 1)), IsEmpty());
}

// A rule with fixed texts for building a small catalogue. The name repeats the id, which is why
// both carry the same text in the JSON below. The id is held as a view, so the string passed in
// must outlive the rule; the tests pass literals. Its run reports zero findings, as the issues
// read here come from the fixture.
struct TestRule : Rule {
  TestRule(std::string_view id, Severity severity) : id_(id), severity_(severity) {}
  std::string_view id() const override { return id_; }
  std::string_view name() const override { return id_; }
  Severity severity() const override { return severity_; }
  std::string_view description() const override { return "what is wrong"; }
  std::string_view how_to_fix() const override { return "how to fix it"; }
  pagewick_core::Result<std::uint64_t> run(const pagewick_core::analyzer::RuleContext&) const override {
    return std::uint64_t{0};
  }
  std::string_view id_;
  Severity severity_;
};

TEST_F(DetailTest, IssuesRankErrorsThenWarningsThenOpportunities) {
  const TestRule opportunity("test.opportunity", Severity::opportunity);
  const TestRule warning_one("test.warning_one", Severity::warning);
  const TestRule warning_two("test.warning_two", Severity::warning);
  const TestRule error("test.error", Severity::error);
  // Holds plain pointers to the local rules above, which therefore have to live as long as the
  // catalogue is used.
  const std::vector<const Rule*> catalogue = {&error, &warning_one, &warning_two, &opportunity};
  auto issues = must(issues_on(*db_, 1, catalogue));
  std::vector<std::string> seen;
  for (const auto& i : issues) seen.push_back(i.rule + " " + i.severity);
  // The retired rule is left out; equal severities keep the stored order.
  EXPECT_THAT(seen, ElementsAre("test.error error", "test.warning_one warning",
                                "test.warning_two warning", "test.opportunity opportunity"));
  EXPECT_EQ(issues[0].detail, "broken");
  // The detail stays the stored JSON text, so its quotes appear escaped, while detailText holds
  // the same content in readable form: {"n":1} becomes "n: 1".
  EXPECT_EQ(to_json(issues[1]).dump(),
            R"({"rule":"test.warning_one","name":"test.warning_one","severity":"warning",)"
            R"("description":"what is wrong","howToFix":"how to fix it","detail":"{\"n\":1}",)"
            R"("detailText":"n: 1"})");
  EXPECT_THAT(must(issues_on(*db_, 3, catalogue)), IsEmpty());
}

TEST_F(DetailTest, StoredHtml) {
  EXPECT_EQ(must(has_stored_html(*db_, 1)), 1);
  EXPECT_EQ(must(has_stored_html(*db_, 2)), 0);
  // Page 2 was fetched without its HTML being kept and gives 0, but a URL with no page row at all
  // is an error, so callers have to tell the two apart.
  auto none = has_stored_html(*db_, 6);  // never fetched
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().chain(), HasSubstr("no rows"));

  EXPECT_EQ(must(gunzip_to_string(gzip("<p>caf\u00e9</p>"))), "<p>caf\u00e9</p>");
  // The byte E9 alone is not valid UTF-8. It is replaced by U+FFFD and the closing tag after it
  // survives, so a page in another encoding is still shown.
  EXPECT_EQ(must(gunzip_to_string(gzip("<p>caf\xe9</p>"))), "<p>caf\uFFFD</p>") << "Latin-1 bytes";
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The second case is cut after 12 bytes: the 10-byte gzip header is intact but the compressed
  // data stops after two bytes, so it fails in the data and not at the header.
  const std::vector<Case> cases = {
      {"<p>not gzip</p>", "stored HTML is unreadable: "},
      {gzip("<html>").substr(0, 12), "stored HTML is unreadable: "},
      {"", "stored HTML is unreadable: "},
  };
  for (const auto& c : cases) {
    auto text = gunzip_to_string(c.bytes);
    ASSERT_FALSE(text.has_value()) << c.message;
    EXPECT_EQ(text.error().code, "storage");
    EXPECT_THAT(text.error().message, StartsWith(c.message));
    // Longer than the bare prefix, meaning that a reason follows it.
    EXPECT_GT(text.error().message.size(), std::string("stored HTML is unreadable: ").size());
  }
}

TEST_F(DetailTest, DatabaseFailuresAreStorageErrors) {
  // A file whose tables are not a crawl's: every reader reports the database's text.
  auto path = dir_.path() / "bare.crawl";
  { Db rw = must(storage::open_rw(path)); must(rw.exec("CREATE TABLE crawl_meta (k)")); }
  Db bare = must(storage::open_ro(path));
  auto columns = queries::tab_columns(queries::Tab::internal);
  // error() is taken straight from each call, as none of these can succeed without the tables.
  std::vector<AppError> errors = {
      links(bare, 1, Direction::incoming, "anchor", 10).error(),
      row_for_url(bare, 1, columns).error(),
      redirect_chain(bare, 1).error(),
      issues_on(bare, 1).error(),
  };
  for (const AppError& e : errors) {
    EXPECT_EQ(e.code, "storage");
    EXPECT_THAT(e.message, HasSubstr("no such table"));
  }
  // link_count has no way to report an error, so a failed query looks the same as no links.
  EXPECT_EQ(link_count(bare, 1, Direction::incoming, "anchor"), 0);
  // A value of the wrong type is an error too, not a silent conversion.
  {
    Db rw = must(storage::open_rw(dir_.crawl_file()));
    // SQLite keeps a text that is not a number as text even in an integer column, so the row is
    // stored and the mismatch first shows when it is read.
    must(rw.exec("UPDATE redirects SET status_code = 'moved' WHERE hop = 1"));
  }
  // db_ has been open all along; a new statement on it sees the change committed by the other
  // connection.
  auto typed = redirect_chain(*db_, 7);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().code, "storage");
}

}  // namespace
}  // namespace pagewick_service::query
