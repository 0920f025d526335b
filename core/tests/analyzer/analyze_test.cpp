#include "pagewick_core/analyzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <string>
#include <vector>

#include "audit_test_support.h"
#include "pagewick_core/analyzer/duplicates.h"
#include "pagewick_core/log.h"
#include "support/crawl_builder.h"
#include "support/crawl_gen.h"
#include "support/temp_dir.h"

namespace pagewick_core::analyzer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using storage::testing::rows;
using storage::testing::scalar_int;
using testing::all_issues;
using testing::AuditSink;
using testing::must;
using testing::open_for_audit;

const std::vector<std::string> kStages = {"linkGraph", "duplicates", "rules", "finalising"};

// What one audit leaves behind: every issue and every metric it writes.
std::vector<std::string> audit_state(storage::Db& db) {
  std::vector<std::string> out = all_issues(db);
  for (auto& r : rows(db, "SELECT url_id, inlinks_count, unique_inlinks, outlinks_count,"
                          " external_outlinks, link_score FROM pages ORDER BY url_id")) {
    out.push_back("page " + r);
  }
  for (auto& r : rows(db, "SELECT id, depth FROM urls ORDER BY id")) out.push_back("url " + r);
  return out;
}

TEST(Analyze, EmptyCrawlStillPassesEveryStage) {
  pagewick_test::TempDir dir;
  AuditSink sink;
  EXPECT_EQ(testing::audit(dir.crawl_file(), sink), 0u);
  EXPECT_EQ(sink.seen(), kStages);
  storage::Db db = open_for_audit(dir.crawl_file());
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM issues"), 0);
  // The statistics step ran.
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), 1);
}

// A generated site with every kind of row: the count returned is the table's,
// and a second audit of the unchanged file finds exactly the same.
TEST(Analyze, ReturnsWhatItStoredAndRerunsToTheSameResult) {
  pagewick_test::TempDir dir;
  must(pagewick_test::generate_crawl(dir.crawl_file(), {.urls = 800, .links_per_page = 20}));
  AuditSink sink;
  const std::uint64_t first = testing::audit(dir.crawl_file(), sink);
  EXPECT_THAT(sink.errors(), IsEmpty());
  storage::Db db = open_for_audit(dir.crawl_file());
  EXPECT_GT(first, 0u);
  EXPECT_EQ(static_cast<std::int64_t>(first), scalar_int(db, "SELECT COUNT(*) FROM issues"));
  // The generator's own stand-in issues are gone: only catalogue rules remain
  // (the stand-ins have no detail; the catalogue's rule stores the query).
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM issues"
                           " WHERE rule = 'url.tracking_parameters' AND detail IS NULL"),
            0);
  const auto state = audit_state(db);

  AuditSink again;
  EXPECT_EQ(testing::audit(dir.crawl_file(), again), first);
  EXPECT_EQ(audit_state(db), state);
}

// The statistics the audit leaves are ANALYZE's, row for row, also where the
// biggest tables' are read on other threads: leading runs of several
// columns, partial indexes, values that are empty or NULL, entries per value
// just over 1 (which count as 1) and exactly 2; and where a table has an
// index those threads do not read, which ANALYZE then reads itself: one
// not of columns alone, one that compares otherwise, and any the file holds
// that is not our schema's as our schema makes it.
TEST(Analyze, LeavesTheStatisticsAnalyzeWould) {
  pagewick_test::TempDir dir;
  const auto base = dir.crawl_file("base");
  must(pagewick_test::generate_crawl(base, {.urls = 300, .links_per_page = 12}));
  {
    storage::Db db = must(storage::open_rw(base));
    must(db.exec("UPDATE links SET anchor_text = NULL WHERE id % 7 = 0;"
                 "UPDATE links SET anchor_text = '' WHERE id % 11 = 0;"
                 "UPDATE links SET nofollow = 1 WHERE id % 13 = 0;"
                 "UPDATE links SET rel = 'sponsored' WHERE id % 17 = 0;"
                 "UPDATE pages SET title = (SELECT min(title) FROM pages) WHERE url_id = (SELECT max(url_id) FROM pages);"
                 "UPDATE pages SET h1_1 = 'heading ' || (url_id / 2);"
                 "UPDATE responses SET status_code = NULL WHERE url_id % 5 = 0;"));
  }
  struct Case {
    const char* name;
    const char* schema;                 // run on the file before the audit
    std::vector<std::string> analyzed;  // of the biggest tables, those ANALYZE reads itself
  };
  const Case cases[] = {
      {"the file's own indexes", "", {}},
      {"an index of an expression", "CREATE INDEX extra ON links(lower(anchor_text))", {"links"}},
      {"an index that compares otherwise", "CREATE INDEX extra ON pages(title COLLATE NOCASE)", {"pages"}},
      {"a partial index with a condition in parentheses",
       "CREATE INDEX extra ON links(position, kind) WHERE (nofollow = 0) AND position IS NOT NULL",
       {"links"}},
      {"an index named as one of ours, made otherwise",
       "DROP INDEX idx_links_nofollow; CREATE INDEX idx_links_nofollow ON links(nofollow) WHERE nofollow = 0",
       {"links"}},
      {"an index of ours on another column",
       "DROP INDEX idx_responses_status; CREATE INDEX idx_responses_status ON responses(content_type)",
       {"responses"}},
  };
  // The tables the audit's connection has ANALYZE read.
  const auto trace = [](unsigned, void* ctx, void*, void* x) {
    const std::string_view sql(static_cast<const char*>(x));
    constexpr std::string_view kHead = "ANALYZE \"";
    if (sql.starts_with(kHead) && sql.ends_with('"')) {
      static_cast<std::vector<std::string>*>(ctx)->emplace_back(sql.substr(kHead.size(), sql.size() - kHead.size() - 1));
    }
    return 0;
  };
  const bool samples = sqlite3_compileoption_used("ENABLE_STAT4") != 0;  // ANALYZE reads every table
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.crawl_file("case" + std::to_string(n++));
    std::filesystem::copy_file(base, path);
    storage::Db db = open_for_audit(path);
    must(db.exec(c.schema));
    std::vector<std::string> analyzed;
    sqlite3_trace_v2(db.raw(), SQLITE_TRACE_STMT, trace, &analyzed);
    AuditSink sink;
    must(analyze(db, config::CrawlConfig{}, sink));
    sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr);
    if (!samples) {
      std::vector<std::string> biggest;
      for (const std::string& table : analyzed) {
        if (table == "links" || table == "pages" || table == "responses" || table == "urls") biggest.push_back(table);
      }
      EXPECT_EQ(biggest, c.analyzed);
    }
    constexpr const char* kStats = "SELECT tbl, idx, stat FROM sqlite_stat1 ORDER BY tbl, idx";
    const std::vector<std::string> left = rows(db, kStats);
    EXPECT_THAT(left, ::testing::Contains(::testing::StartsWith("links|idx_links_empty_anchor|")));
    must(db.exec("ANALYZE"));
    EXPECT_EQ(left, rows(db, kStats));
  }
}

// Runs a catalogue rule through its own INSERT on the audit's connection,
// as the audit did before it read rules on other threads.
class InPlace final : public Rule {
 public:
  explicit InPlace(const Rule& rule) : rule_(rule) {}
  std::string_view id() const override { return rule_.id(); }
  std::string_view name() const override { return rule_.name(); }
  Severity severity() const override { return rule_.severity(); }
  std::string_view description() const override { return rule_.description(); }
  std::string_view how_to_fix() const override { return rule_.how_to_fix(); }
  Result<std::uint64_t> run(const RuleContext& ctx) const override { return rule_.run(ctx); }

 private:
  const Rule& rule_;
};

// The rules read on other threads and written here store the very rows,
// ids included, that each rule's own INSERT stores in turn; a rule that
// fails after some of its rows were written keeps none of them.
TEST(Analyze, RulesReadElsewhereStoreWhatTheirOwnInsertsStore) {
  pagewick_test::TempDir dir;
  const auto parallel = dir.crawl_file("parallel");
  const auto in_place = dir.crawl_file("in_place");
  must(pagewick_test::generate_crawl(parallel, {.urls = 3000, .links_per_page = 12}));
  std::filesystem::copy_file(parallel, in_place);

  const SqlRule partial("test.partial", "Partial", "d", "h",
                        "SELECT url_id, CASE WHEN url_id < (SELECT MAX(url_id) FROM pages) THEN 'x'"
                        " ELSE ln('text') END AS detail FROM pages ORDER BY url_id",
                        Severity::warning);
  std::vector<const Rule*> rules = rules::all();
  rules.insert(rules.begin() + 3, &partial);
  std::vector<InPlace> wrapped;
  wrapped.reserve(rules.size());
  for (const Rule* rule : rules) wrapped.emplace_back(*rule);
  std::vector<const Rule*> in_place_rules;
  for (const InPlace& w : wrapped) in_place_rules.push_back(&w);

  const char* everything = "SELECT id, url_id, rule, severity, detail, typeof(detail) FROM issues ORDER BY id";
  std::vector<std::string> want;
  std::uint64_t want_total = 0;
  {
    AuditSink sink;
    storage::Db db = open_for_audit(in_place);
    want_total = must(analyze(db, config::CrawlConfig{}, sink, in_place_rules));
    want = rows(db, everything);
    EXPECT_THAT(sink.errors(), ElementsAre(::testing::StartsWith("error: rule test.partial failed: running rule")));
  }
  AuditSink sink;
  storage::Db db = open_for_audit(parallel);
  EXPECT_EQ(must(analyze(db, config::CrawlConfig{}, sink, rules)), want_total);
  EXPECT_THAT(sink.errors(), ElementsAre(::testing::StartsWith("error: rule test.partial failed: running rule")));
  EXPECT_GT(want.size(), 2000u);
  EXPECT_EQ(rows(db, everything), want);
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM issues WHERE rule = 'test.partial'"), 0);
}

// The rules read on other threads begin while the link graph is stored: a
// rule that reads the graph's columns reads them as stored, not as the
// crawl left them.
TEST(Analyze, RulesReadingTheLinkGraphReadItAsStored) {
  pagewick_test::TempDir dir;
  const auto file = dir.crawl_file();
  must(pagewick_test::generate_crawl(file, {.urls = 3000, .links_per_page = 12}));
  const char* graph_columns =
      "SELECT url_id, inlinks_count || ' ' || unique_inlinks || ' ' || outlinks_count || ' ' ||"
      " external_outlinks || ' ' || link_score FROM pages ORDER BY url_id";
  const char* depths = "SELECT id, depth FROM urls WHERE is_internal = 1 ORDER BY id";
  const SqlRule links("test.links", "Links", "d", "h",
                      "SELECT url_id, inlinks_count || ' ' || unique_inlinks || ' ' || outlinks_count || ' ' ||"
                      " external_outlinks || ' ' || link_score AS detail FROM pages",
                      Severity::warning);
  const SqlRule depth("test.depth", "Depth", "d", "h",
                      "SELECT id AS url_id, depth AS detail FROM urls WHERE is_internal = 1", Severity::warning);
  const SqlRule titles("test.titles", "Titles", "d", "h", "SELECT url_id, title AS detail FROM pages",
                       Severity::warning);
  const std::vector<const Rule*> rules{&links, &titles, &depth};
  AuditSink sink;
  storage::Db db = open_for_audit(file);
  // As a crawl leaves them, which the graph then changes.
  must(db.exec("UPDATE pages SET inlinks_count = 0, unique_inlinks = 0, outlinks_count = 0,"
               " external_outlinks = 0, link_score = NULL; UPDATE urls SET depth = NULL"));
  const std::vector<std::string> crawled = rows(db, graph_columns);
  must(analyze(db, config::CrawlConfig{}, sink, rules));
  EXPECT_THAT(sink.errors(), IsEmpty());
  const std::vector<std::string> stored = rows(db, graph_columns);
  ASSERT_NE(stored, crawled);
  EXPECT_EQ(rows(db, "SELECT url_id, detail FROM issues WHERE rule = 'test.links' ORDER BY url_id"), stored);
  EXPECT_EQ(rows(db, "SELECT url_id, detail FROM issues WHERE rule = 'test.depth' ORDER BY url_id"), rows(db, depths));
  EXPECT_EQ(scalar_int(db, "SELECT COUNT(*) FROM issues WHERE rule = 'test.titles'"),
            scalar_int(db, "SELECT COUNT(*) FROM pages"));
}

// The duplicate passes read on another thread store the very rows, ids
// included, that their own inserts store on the audit's connection.
TEST(Analyze, DuplicatesReadElsewhereStoreWhatTheirOwnInsertsStore) {
  pagewick_test::TempDir dir;
  const auto audited = dir.crawl_file("audited");
  const auto in_place = dir.crawl_file("in_place");
  must(pagewick_test::generate_crawl(audited, {.urls = 3000, .links_per_page = 4}));
  {
    // Groups of exact copies, and near copies a bit or two apart.
    storage::Db db = must(storage::open_rw(audited));
    must(db.exec("UPDATE pages SET word_count = 400, indexable = 1;"
                 "UPDATE pages SET content_hash = 'copy ' || (url_id % 97) WHERE url_id % 3 = 0;"
                 "UPDATE pages SET simhash = 81985529216486656 + (url_id % 5) WHERE url_id % 4 = 0;"));
  }
  std::filesystem::copy_file(audited, in_place);
  const char* copies =
      "SELECT id, url_id, rule, severity, detail, typeof(url_id) FROM issues"
      " WHERE rule IN ('content.duplicate_exact', 'content.near_duplicate') ORDER BY id";
  std::vector<std::string> want;
  {
    storage::Db db = open_for_audit(in_place);
    must(db.exec("DELETE FROM issues"));
    must(duplicates::detect_exact(db));
    must(duplicates::detect_near(db));
    want = rows(db, copies);
  }
  AuditSink sink;
  storage::Db db = open_for_audit(audited);
  must(analyze(db, config::CrawlConfig{}, sink));
  EXPECT_GT(scalar_int(db, "SELECT COUNT(*) FROM issues WHERE rule = 'content.duplicate_exact'"), 500);
  EXPECT_GT(scalar_int(db, "SELECT COUNT(*) FROM issues WHERE rule = 'content.near_duplicate'"), 100);
  EXPECT_EQ(rows(db, copies), want);
}

// A rule that cannot prepare and one that fails while running are each
// logged once with their whole chain and reported once with the outermost
// message; the rules around them still run and count.
TEST(Analyze, AFailingRuleIsReportedByIdAndTheOthersRun) {
  pagewick_test::TempDir dir;
  std::int64_t home = 0, other = 0;
  {
    pagewick_test::CrawlBuilder b(dir.crawl_file());
    home = b.page("https://a.test/");
    other = b.page("https://a.test/other");
  }
  const SqlRule before("test.before", "Before", "d", "h",
                       "SELECT url_id, NULL AS detail FROM pages", Severity::warning);
  const SqlRule unprepared("test.unprepared", "Unprepared", "d", "h",
                           "SELECT url_id, detail FROM nowhere", Severity::error);
  const SqlRule failing("test.failing", "Failing", "d", "h",
                        "SELECT url_id, ln('text') AS detail FROM pages", Severity::error);
  const SqlRule after("test.after", "After", "d", "h",
                      "SELECT url_id, 'x' AS detail FROM pages WHERE url_id = (SELECT MIN(url_id) FROM pages)",
                      Severity::opportunity);
  const std::vector<const Rule*> rules = {&before, &unprepared, &failing, &after};

  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = log::get("pagewick_core::analyzer");
  logger->sinks().push_back(ring);
  AuditSink sink;
  storage::Db db = open_for_audit(dir.crawl_file());
  auto result = analyze(db, config::CrawlConfig{}, sink, rules);
  logger->sinks().pop_back();

  ASSERT_TRUE(result.has_value()) << result.error().chain();
  EXPECT_EQ(*result, 3u);
  EXPECT_THAT(sink.seen(),
              ElementsAre("linkGraph", "duplicates", "rules",
                          "error: rule test.unprepared failed: preparing rule test.unprepared",
                          "error: rule test.failing failed: running rule test.failing",
                          "finalising"));
  EXPECT_THAT(ring->last_formatted(),
              ElementsAre(::testing::HasSubstr("rule test.unprepared failed: preparing rule "
                                               "test.unprepared: no such table: nowhere"),
                          ::testing::HasSubstr("rule test.failing failed: running rule "
                                               "test.failing: invalid function parameter type")));
  EXPECT_THAT(all_issues(db), ElementsAre(std::to_string(home) + "|test.after|opportunity|x",
                                          std::to_string(home) + "|test.before|warning|NULL",
                                          std::to_string(other) + "|test.before|warning|NULL"));
}

// The steps that end the audit: their context, the events before them, and
// no event for the error itself.
TEST(Analyze, AFailingStepEndsTheAuditWithItsContext) {
  pagewick_test::TempDir dir;
  const auto base = dir.crawl_file("base");
  {
    pagewick_test::CrawlBuilder b(base);
    b.page("https://a.test/");
  }
  struct Case {
    const char* damage;  // SQL that breaks one step
    const char* context;
    std::vector<std::string> stages;
  };
  const std::vector<Case> cases = {
      {"ALTER TABLE links RENAME TO links_gone", "computing link graph", {"linkGraph"}},
      {"ALTER TABLE pages RENAME COLUMN content_hash TO hash_gone", "exact duplicate detection",
       {"linkGraph", "duplicates"}},
      {"ALTER TABLE pages RENAME COLUMN simhash TO simhash_gone", "near-duplicate detection",
       {"linkGraph", "duplicates"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    const auto path = dir.crawl_file("case" + std::to_string(n++));
    std::filesystem::copy_file(base, path);
    storage::Db db = must(storage::open_rw(path));
    must(db.exec(c.damage));
    AuditSink sink;
    auto result = analyze(db, config::CrawlConfig{}, sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().phrases().front(), c.context);
    EXPECT_EQ(sink.seen(), c.stages);
  }
}

// Counts the progress-handler calls of an audit, and notes the count when
// each stage begins, so kills can be aimed at every stage.
struct ProgressCount final : events::EventSink {
  static int handler(void* self) {
    ++static_cast<ProgressCount*>(self)->calls;
    return 0;
  }
  void emit(events::CrawlEvent) override { stage_starts.push_back(calls); }
  int calls = 0;
  std::vector<int> stage_starts;
};

// A child process audits the file and is killed at a different point each
// time: inside the link graph, the duplicate passes, the rules and ANALYZE.
// The file always opens, passes SQLite's integrity check and audits again to
// the same result as a file never interrupted; in between it holds the issues
// of the earlier audit or of the new one (never a part), and unless the kill came
// after the issues were committed it says its audit is unfinished.
TEST(Analyze, AKilledAuditLeavesAFileThatAuditsAgain) {
  pagewick_test::TempDir dir;
  const auto reference = dir.crawl_file("reference");
  const auto killed = dir.crawl_file("killed");
  must(pagewick_test::generate_crawl(reference, {.urls = 300, .links_per_page = 12}));
  std::filesystem::copy_file(reference, killed);
  // SQLite calls the progress handler every kStep virtual-machine steps of a
  // running statement.
  constexpr int kStep = 200;
  std::vector<std::string> want, want_issues;
  ProgressCount count;
  {
    storage::Db db = open_for_audit(reference);
    sqlite3_progress_handler(db.raw(), kStep, &ProgressCount::handler, &count);
    must(analyze(db, config::CrawlConfig{}, count));
    sqlite3_progress_handler(db.raw(), 0, nullptr, nullptr);
    want = audit_state(db);
    want_issues = all_issues(db);
    EXPECT_FALSE(must(audit_is_unfinished(db)));
  }
  ASSERT_EQ(count.stage_starts.size(), 4u);
  std::vector<int> kill_points = {1, count.stage_starts[0] + (count.stage_starts[1] - count.stage_starts[0]) / 2};
  for (std::size_t s = 1; s < 4; ++s) kill_points.push_back(count.stage_starts[s] + 1);
  kill_points.push_back(count.stage_starts[2] + (count.calls - count.stage_starts[2]) / 2);

  for (int kill_at : kill_points) {
    SCOPED_TRACE(kill_at);
    std::vector<std::string> before;  // the issues of the file's last whole audit
    {
      storage::Db db = open_for_audit(killed);
      before = all_issues(db);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static int calls = 0;
      static int limit = 0;
      limit = kill_at;
      auto db = storage::open_rw(killed);
      if (!db.has_value()) _exit(2);
      sqlite3_progress_handler(
          db->raw(), kStep,
          [](void*) {
            if (++calls >= limit) raise(SIGKILL);
            return 0;
          },
          nullptr);
      events::NullSink sink;
      auto result = analyze(*db, config::CrawlConfig{}, sink);
      _exit(result.has_value() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the audit ended before its kill";

    storage::Db db = open_for_audit(killed);
    EXPECT_EQ(storage::testing::scalar_text(db, "PRAGMA integrity_check"), "ok");
    const std::vector<std::string> left = all_issues(db);
    EXPECT_TRUE(left == before || left == want_issues) << left.size() << " of " << want_issues.size() << " issues";
    if (!must(audit_is_unfinished(db))) {
      EXPECT_EQ(left, want_issues);  // killed after the commit, in ANALYZE
    }
    AuditSink sink;
    must(analyze(db, config::CrawlConfig{}, sink));
    EXPECT_EQ(audit_state(db), want);
  }
}

}  // namespace
}  // namespace pagewick_core::analyzer
