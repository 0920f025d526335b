// Power loss under SQLite: the real writer, sitemap phase, audit and
// migration run over a VFS that loses every write not covered by a sync at
// a random event (sometimes with the last write torn). Every file must
// open, pass integrity_check and, resumed as the application resumes a
// crawl (the audit redone when unfinished, the crawl run again when not
// completed), end equal to an uncut run row for row.
//
// A fixed seed and a few dozen cuts here; `make crash-test` runs the same
// tests with PW_POWER_CUTS cuts each and a seed of its own (PW_POWER_SEED).

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../crawler/crawl_test_support.h"
#include "pagewick_core/pipeline.h"
#include "pagewick_core/storage/migrations.h"
#include "pagewick_core/storage/writer.h"
#include "storage_test_util.h"
#include "support/fixtures.h"
#include "support/power_loss_vfs.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace pagewick_core::storage {
namespace {

namespace fs = std::filesystem;
using pagewick_test::PowerLossVfs;
using pagewick_test::Response;
using pagewick_test::TempDir;
using pagewick_test::TestServer;
using testing::must;
using testing::rows;
using testing::scalar_text;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Cut points spread over [1, events], drawn from the seed.
std::vector<std::uint64_t> cut_points(std::uint64_t events, std::uint64_t count, std::mt19937_64& rng) {
  std::set<std::uint64_t> points;
  std::uniform_int_distribution<std::uint64_t> pick(1, events);
  while (points.size() < std::min(count, events)) points.insert(pick(rng));
  return {points.begin(), points.end()};
}

// What a crawl file holds, by URL text instead of row ids (a redone
// transaction may number its rows anew), without times.
std::vector<std::string> snapshot(const fs::path& path) {
  Db db = must(open_ro(path));
  std::vector<std::string> out;
  auto add = [&](const char* what, const char* sql) {
    for (std::string& r : rows(db, sql)) out.push_back(std::string(what) + ": " + r);
  };
  add("url",
      "SELECT u.url, u.is_internal, u.type, u.depth, u.discovered_via, u.status, p.url"
      " FROM urls u LEFT JOIN urls p ON p.id = u.discovered_from ORDER BY u.url");
  add("response",
      "SELECT u.url, r.status_code, f.url, r.redirect_count, r.content_type, r.error, length(r.html_gz) > 0"
      " FROM responses r JOIN urls u ON u.id = r.url_id LEFT JOIN urls f ON f.id = r.final_url_id ORDER BY u.url");
  add("page", "SELECT u.url, p.title FROM pages p JOIN urls u ON u.id = p.url_id ORDER BY u.url");
  add("link",
      "SELECT f.url, t.url, l.kind, l.anchor_text, count(*) FROM links l JOIN urls f ON f.id = l.from_url_id"
      " JOIN urls t ON t.id = l.to_url_id GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4");
  add("issue",
      "SELECT u.url, i.rule, i.severity, i.detail FROM issues i JOIN urls u ON u.id = i.url_id ORDER BY 1, 2");
  add("sitemap", "SELECT url, status_code, url_count, is_index, error FROM sitemaps ORDER BY url");
  add("sitemap_url",
      "SELECT s.sitemap_url, u.url FROM sitemap_urls s JOIN urls u ON u.id = s.url_id ORDER BY 1, 2");
  add("meta", "SELECT key, value FROM crawl_meta WHERE key IN ('status', 'audit') ORDER BY key");
  return out;
}

// The rows only one of two snapshots holds, marked "-" (only in want) and
// "+" (only in got).
std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::string out;
  const std::set<std::string> w(want.begin(), want.end()), g(got.begin(), got.end());
  for (const auto& r : w) {
    if (!g.count(r)) out += "\n- " + r;
  }
  for (const auto& r : g) {
    if (!w.count(r)) out += "\n+ " + r;
  }
  return out;
}

// Checks a file after the reboot: it opens read-write (as the application
// opens it) and passes the integrity check. Empty when it does.
std::string check_file(const fs::path& path) {
  auto db = open_rw(path);
  if (!db.has_value()) return "does not open: " + db.error().chain();
  const std::string integrity = scalar_text(*db, "PRAGMA integrity_check");
  if (integrity != "ok") return "integrity_check: " + integrity;
  return {};
}

struct Tally {
  std::uint64_t cuts = 0;
  std::uint64_t failures = 0;
};

void report(const char* scenario, const Tally& t) {
  std::printf("power_cut %s %llu cuts %llu failures\n", scenario, static_cast<unsigned long long>(t.cuts),
              static_cast<unsigned long long>(t.failures));
}

// A small site with every phase: robots.txt naming a sitemap index whose
// sitemap lists pages no link reaches, pages linking on, a redirect, a 404.
class PowerLossCrawl : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = server_.url("/");
    base.pop_back();
    server_.on("/robots.txt", Response{.headers = {{"Content-Type", "text/plain"}},
                                       .body = "User-agent: *\nDisallow: /private\nSitemap: " + base +
                                               "/sitemap_index.xml\n"});
    server_.on("/sitemap_index.xml",
               Response{.headers = {{"Content-Type", "application/xml"}},
                        .body = "<?xml version=\"1.0\"?><sitemapindex xmlns=\"http://www.sitemaps.org/schemas/"
                                "sitemap/0.9\"><sitemap><loc>" + base + "/sitemap.xml</loc></sitemap></sitemapindex>"});
    std::string urlset = "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">";
    for (int i = 0; i < 4; ++i) urlset += "<url><loc>" + base + "/s/" + std::to_string(i) + "</loc></url>";
    urlset += "<url><loc>" + base + "/p/1</loc></url></urlset>";
    server_.on("/sitemap.xml", Response{.headers = {{"Content-Type", "application/xml"}}, .body = urlset});
    std::string home = "<html><head><title>Home</title></head><body><h1>Home</h1>";
    for (int i = 0; i < kPages; ++i) home += "<a href=\"/p/" + std::to_string(i) + "\">page " + std::to_string(i) + "</a>";
    home += "<a href=\"/moved\">moved</a><a href=\"/missing\">missing</a><a href=\"/private/x\">x</a></body></html>";
    server_.on("/", Response::html(home));
    for (int i = 0; i < kPages; ++i) {
      const std::string n = std::to_string(i);
      server_.on("/p/" + n, Response::html("<html><head><title>Page " + n + "</title><meta name=description content=\"d" +
                                           n + "\"></head><body><h1>P" + n + "</h1><p>Some words on page " + n +
                                           ".</p><a href=\"/p/" + std::to_string((i + 1) % kPages) +
                                           "\">next</a><a href=\"/q/" + n + "\">more</a><img src=\"/i/" + n +
                                           ".png\"></body></html>"));
      server_.on("/q/" + n, Response::html("<html><head><title>Q</title></head><body><a href=\"/\">home</a></body></html>"));
    }
    for (int i = 0; i < 4; ++i) {
      server_.on("/s/" + std::to_string(i), Response::html("<html><head><title>Sitemap only</title></head><body></body></html>"));
    }
    server_.on("/moved", Response::redirect(301, "/p/0"));
    server_.on("/missing", Response{.status = 404, .body = "gone"});
  }

  config::CrawlConfig config() const {
    config::CrawlConfig c = crawler::testing::loopback_config({server_.url("/")});
    c.use_sitemaps = true;
    c.concurrency = 1;  // one order of discovery, so two runs compare row for row
    return c;
  }

  // One run as the application makes it: the file created (when new) and
  // held open by a reader, then the pipeline. `at_end` runs while the reader
  // is still open.
  Result<crawler::CrawlOutcome> run(const fs::path& path, const std::function<void()>& at_end = {}) {
    if (!fs::exists(path) || fs::file_size(path) == 0) {
      PW_TRY(auto opened, writer::Store::open(path), "creating");
      auto [store, w] = std::move(opened);
      Status made = store.set_meta("status", "new");
      if (made.has_value()) made = store.flush();
      { auto gone = std::move(store); }
      // Joined also when the power went: a writer left running would close
      // its file through the cut's file system after that is gone.
      Status joined = w.join();
      PW_TRY_VOID(std::move(made), "");
      PW_TRY_VOID(std::move(joined), "");
    }
    PW_TRY(Db reader, open_ro(path), "opening for reading");
    auto sink = std::make_shared<crawler::testing::RecordingSink>();
    auto outcome = crawler::testing::PipelineRun(config(), path, sink).result();
    if (at_end) at_end();
    return outcome;
  }

  // What the application does with the file when it is opened again and
  // the crawl started again.
  std::string resume(const fs::path& path) {
    // Cut before the file's first sync: nothing of it reached the disk, and
    // the crawl is created again over the empty file.
    if (fs::file_size(path) == 0) {
      auto again = run(path);
      return again.has_value() ? std::string() : "crawling again: " + again.error().chain();
    }
    // Opening brings the file to the current format first.
    if (auto opened = open_for_read(path); !opened.has_value()) return "opening: " + opened.error().chain();
    auto sink = std::make_shared<crawler::testing::RecordingSink>();
    auto audited = pipeline::finish_unfinished_audit(path, config(), sink);
    if (!audited.has_value()) return "finishing the audit: " + audited.error().chain();
    std::string status;
    {
      Db db = must(open_ro(path));
      status = scalar_text(db, "SELECT value FROM crawl_meta WHERE key = 'status'");
    }
    if (status != "completed") {
      auto again = run(path);
      if (!again.has_value()) return "resuming the crawl (" + status + "): " + again.error().chain();
    }
    return {};
  }

  static constexpr int kPages = 8;
  TestServer server_;
  TempDir dir_;
};

TEST_F(PowerLossCrawl, EveryCutOpensAndResumesToTheUncutCrawl) {
  const std::uint64_t cuts = env_number("PW_POWER_CUTS", 24);
  std::mt19937_64 rng(env_number("PW_POWER_SEED", 37));

  // The uncut run, through the VFS to count its events.
  const fs::path reference = dir_.crawl_file("reference");
  const fs::path at_end = dir_.crawl_file("at-end");
  std::uint64_t events = 0;
  {
    PowerLossVfs vfs({});
    auto outcome = run(reference, [&] {
      events = vfs.events();
      vfs.copy_durable(reference, at_end);
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
  }
  const std::vector<std::string> want = snapshot(reference);
  // Power lost right after the run reported its end, the file still open:
  // nothing the run reported may be missing, not even an audit to redo.
  EXPECT_EQ(check_file(at_end), "");
  EXPECT_EQ(difference(want, snapshot(at_end)), "") << "what the run reported is not all on disk";
  ASSERT_GT(want.size(), 40u);

  Tally tally;
  for (std::uint64_t point : cut_points(events, cuts, rng)) {
    const bool tear = rng() % 2 == 0;
    SCOPED_TRACE("cut at event " + std::to_string(point) + " of " + std::to_string(events) +
                 (tear ? ", last write torn" : ""));
    const fs::path path = dir_.crawl_file("cut" + std::to_string(point));
    {
      PowerLossVfs vfs({.cut_at = point, .tear_last_write = tear, .seed = point});
      (void)run(path);  // fails where the power went
      vfs.power_cut();
    }
    ++tally.cuts;
    std::string fault = check_file(path);
    if (fault.empty()) fault = resume(path);
    if (fault.empty() && snapshot(path) != want) {
      fault = "the resumed crawl differs from the uncut one:" + difference(want, snapshot(path));
    }
    if (!fault.empty()) {
      ++tally.failures;
      ADD_FAILURE() << fault;
    }
    fs::remove(path);
    fs::remove(path.string() + "-wal");
  }
  report("crawl", tally);
}

// A file of the oldest format, migrated: every cut leaves a file that
// migrates to the same schema and data as an uncut migration.
TEST(PowerLossMigration, EveryCutMigratesToTheUncutResult) {
  const std::uint64_t cuts = env_number("PW_POWER_CUTS", 12);
  std::mt19937_64 rng(env_number("PW_POWER_SEED", 37) + 1);
  TempDir dir;
  const fs::path old_file = dir.crawl_file("old");
  {
    Db db = must(open_rw(old_file));
    must(db.exec(pagewick_test::read_fixture(PW_TEST_DATA_DIR, "storage/crawl_v1.sql")));
    must(db.exec("PRAGMA journal_mode = DELETE"));
  }
  auto copy_old = [&](const fs::path& to) { fs::copy_file(old_file, to, fs::copy_options::overwrite_existing); };
  auto migrate_file = [](const fs::path& path) -> Status {
    PW_TRY(Db db, open_rw(path), "");
    return migrations::migrate(db);
  };
  auto schema_and_data = [](const fs::path& path) {
    Db db = must(open_ro(path));
    auto out = rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    for (auto& r : rows(db, "SELECT 'v', user_version FROM pragma_user_version")) out.push_back(r);
    for (auto& r : rows(db, "SELECT url, status, depth FROM urls ORDER BY id")) out.push_back(r);
    for (auto& r : rows(db, "SELECT * FROM pages ORDER BY url_id")) out.push_back(r);
    for (auto& r : rows(db, "SELECT * FROM responses ORDER BY url_id")) out.push_back(r);
    return out;
  };

  const fs::path reference = dir.crawl_file("reference");
  copy_old(reference);
  std::uint64_t events = 0;
  {
    PowerLossVfs vfs({});
    must(migrate_file(reference));
    events = vfs.events();
    ASSERT_EQ(vfs.power_cut(), 0u) << "writes left unsynced after the migration";
  }
  const auto want = schema_and_data(reference);

  Tally tally;
  for (std::uint64_t point : cut_points(events, cuts, rng)) {
    const bool tear = rng() % 2 == 0;
    SCOPED_TRACE("cut at event " + std::to_string(point) + " of " + std::to_string(events));
    const fs::path path = dir.crawl_file("cut");
    copy_old(path);
    {
      PowerLossVfs vfs({.cut_at = point, .tear_last_write = tear, .seed = point});
      (void)migrate_file(path);
      vfs.power_cut();
    }
    ++tally.cuts;
    std::string fault = check_file(path);
    if (fault.empty()) {
      if (auto again = migrate_file(path); !again.has_value()) fault = "migrating again: " + again.error().chain();
    }
    if (fault.empty() && schema_and_data(path) != want) fault = "the migrated file differs from the uncut one";
    if (!fault.empty()) {
      ++tally.failures;
      ADD_FAILURE() << fault;
    }
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-journal");
  }
  report("migration", tally);
}

}  // namespace
}  // namespace pagewick_core::storage
