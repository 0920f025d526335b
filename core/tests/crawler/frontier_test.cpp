#include "pagewick_core/crawler/frontier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../storage/storage_test_util.h"
#include "support/temp_dir.h"

namespace pagewick_core::crawler::frontier {
namespace {

using storage::testing::must;
using storage::testing::rows;
using storage::writer::Store;
using storage::writer::WriterHandle;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

models::NewUrl found(std::string url, std::optional<std::uint32_t> depth) {
  models::NewUrl u;
  u.url = std::move(url);
  u.host = "e.test";
  u.is_internal = true;
  u.type = models::ResourceType::Html;
  u.depth = depth;
  return u;
}

std::vector<models::NewUrl> urls(std::initializer_list<std::string> texts,
                                 std::optional<std::uint32_t> depth = 1) {
  std::vector<models::NewUrl> out;
  for (const std::string& t : texts) out.push_back(found(t, depth));
  return out;
}

// A real writer on a temporary file, and a Store whose writer is gone: a call
// that succeeds through `dead` cannot have asked the writer anything.
class FrontierTest : public ::testing::Test {
 protected:
  FrontierTest() {
    auto opened = must(Store::open(dir_.crawl_file()));
    store_.emplace(std::move(opened.first));
    dead_.emplace(std::move(opened.first));  // moved from: it has no channel
    writer_.emplace(std::move(opened.second));
  }
  ~FrontierTest() override {
    store_.reset();
    dead_.reset();
    (void)writer_->join();
  }

  std::vector<std::string> stored(std::string_view sql) {
    must(store_->flush());
    storage::Db db = must(storage::open_ro(dir_.crawl_file()));
    return rows(db, sql);
  }

  pagewick_test::TempDir dir_;
  std::optional<Store> store_;
  std::optional<Store> dead_;
  std::optional<WriterHandle> writer_;
};

TEST(UrlCache, EvictsByInsertionOrderAndKeepsTheFirstId) {
  UrlCache cache(2);
  cache.insert("a", 1, 3);
  cache.insert("b", 2, 3);
  ASSERT_NE(cache.get("a"), nullptr);  // a lookup does not protect "a"
  cache.insert("a", 9, 1);             // already cached: id stays, depth drops
  EXPECT_EQ(cache.get("a")->id, 1);
  EXPECT_EQ(cache.get("a")->depth, 1u);
  cache.insert("c", 3, 3);
  EXPECT_EQ(cache.get("a"), nullptr);
  EXPECT_EQ(cache.get("b")->id, 2);
  EXPECT_EQ(cache.get("c")->id, 3);
  EXPECT_EQ(cache.size(), 2u);

  UrlCache tiny(0);
  tiny.insert("x", 1, std::nullopt);
  tiny.insert("y", 2, std::nullopt);
  EXPECT_EQ(tiny.capacity(), 1u);
  EXPECT_EQ(tiny.get("x"), nullptr);
  EXPECT_EQ(tiny.get("y")->id, 2);
}

TEST(UrlCache, DepthLoweringRule) {
  struct Case {
    std::optional<std::uint32_t> found, cached;
    bool lowers;
  };
  const Case cases[] = {
      {2, 1000000, true}, {5, 5, false}, {6, 5, false},
      {3, std::nullopt, true}, {std::nullopt, 4, false}, {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.found) + " vs " + testing::PrintToString(c.cached));
    EXPECT_EQ(lowers_depth(c.found, c.cached), c.lowers);
  }
}

TEST_F(FrontierTest, RepeatedUrlsAreSentOnceAndAnsweredInInputOrder) {
  GuardedUrlCache cache(100);
  auto ids = must(ensure_url_ids(cache, *store_,
                                 urls({"https://e.test/a", "https://e.test/b", "https://e.test/a",
                                       "https://e.test/a"})));
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(ids[0], ids[3]);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_THAT(stored("SELECT id, url FROM urls ORDER BY id"),
              ElementsAre(std::to_string(ids[0]) + "|https://e.test/a",
                          std::to_string(ids[1]) + "|https://e.test/b"));

  // Now every URL is cached: the answer needs no writer at all.
  auto again = must(ensure_url_ids(cache, *dead_, urls({"https://e.test/b", "https://e.test/a"})));
  EXPECT_THAT(again, ElementsAre(ids[1], ids[0]));
  EXPECT_TRUE(must(ensure_url_ids(cache, *dead_, {})).empty());
}

TEST_F(FrontierTest, EvictedUrlIsAskedForAgainAndKeepsItsId) {
  GuardedUrlCache cache(2);
  auto first = must(ensure_url_ids(cache, *store_, urls({"https://e.test/a"})));
  must(ensure_url_ids(cache, *store_, urls({"https://e.test/b", "https://e.test/c"})));

  auto cached_only = ensure_url_ids(cache, *dead_, urls({"https://e.test/a"}));
  ASSERT_FALSE(cached_only.has_value()) << "an evicted URL must go to the writer";
  EXPECT_EQ(cached_only.error().chain(), "storage writer has stopped");
  EXPECT_THAT(must(ensure_url_ids(cache, *store_, urls({"https://e.test/a"}))), ElementsAre(first[0]));
}

// A URL known from a sitemap (depth 1,000,000) and then linked from a page at
// depth 1 must be stored at depth 2 although it is cached; a later, deeper
// link changes nothing and costs no exchange.
TEST_F(FrontierTest, LowerDepthOfACachedUrlReachesTheFile) {
  GuardedUrlCache cache(100);
  auto ids = must(ensure_url_ids(cache, *store_, urls({"https://e.test/s"}, 1000000)));
  EXPECT_THAT(must(ensure_url_ids(cache, *store_, urls({"https://e.test/s"}, 2))), ElementsAre(ids[0]));
  EXPECT_THAT(stored("SELECT depth FROM urls"), ElementsAre("2"));
  EXPECT_EQ(cache.cache.get("https://e.test/s")->depth, 2u);

  EXPECT_THAT(must(ensure_url_ids(cache, *dead_, urls({"https://e.test/s"}, 5))), ElementsAre(ids[0]));
  EXPECT_THAT(must(ensure_url_ids(cache, *dead_, urls({"https://e.test/s"}, std::nullopt))),
              ElementsAre(ids[0]));

  // Within one call the smallest depth of a repeated URL is the one sent.
  std::vector<models::NewUrl> mixed = urls({"https://e.test/t"}, 7);
  mixed.push_back(found("https://e.test/t", 3));
  must(ensure_url_ids(cache, *store_, std::move(mixed)));
  EXPECT_THAT(stored("SELECT depth FROM urls WHERE url = 'https://e.test/t'"), ElementsAre("3"));
}

// A cached URL goes to the writer again for the first discovery that queues
// it and for the first from a page; after those, each costs nothing.
TEST_F(FrontierTest, DiscoveriesThatChangeACachedRowReachTheFile) {
  GuardedUrlCache cache(100);
  models::NewUrl nofollow = found("https://e.test/n", 1);
  nofollow.queue = false;
  const auto ids = must(ensure_url_ids(cache, *store_, {nofollow}));
  EXPECT_TRUE(must(ensure_url_ids(cache, *dead_, {nofollow})) == ids) << "nothing new";
  models::NewUrl followed = found("https://e.test/n", 2);
  followed.discovered_from = 7;
  EXPECT_FALSE(ensure_url_ids(cache, *dead_, {followed}).has_value()) << "it must reach the writer";
  must(ensure_url_ids(cache, *store_, {followed}));
  EXPECT_THAT(stored("SELECT depth, status, discovered_from FROM urls"), ElementsAre("1|queued|7"));
  EXPECT_TRUE(must(ensure_url_ids(cache, *dead_, {followed})) == ids);

  // Within one call, a repeat that queues the URL or names its page counts.
  models::NewUrl first = found("https://e.test/m", 1);
  first.queue = false;
  models::NewUrl again = found("https://e.test/m", 1);
  again.discovered_from = 9;
  must(ensure_url_ids(cache, *store_, {first, again}));
  EXPECT_THAT(stored("SELECT status, discovered_from FROM urls WHERE url = 'https://e.test/m'"),
              ElementsAre("queued|9"));
}

TEST_F(FrontierTest, FailedCallCachesNothing) {
  GuardedUrlCache cache(100);
  auto failed = ensure_url_ids(cache, *dead_, urls({"https://e.test/a"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().chain(), HasSubstr("storage writer has stopped"));
  EXPECT_EQ(cache.cache.size(), 0u);

  auto popped = pop_frontier(*dead_, 5);
  ASSERT_FALSE(popped.has_value());
  EXPECT_EQ(popped.error().chain(), "storage writer has stopped");
}

TEST_F(FrontierTest, PopTakesQueuedUrlsInDepthThenIdOrder) {
  GuardedUrlCache cache(100);
  std::vector<models::NewUrl> list = urls({"https://e.test/deep"}, 3);
  list.push_back(found("https://e.test/start", 0));
  list.push_back(found("https://e.test/sitemap-only", 1000000));
  list.push_back(found("https://e.test/skipped", 1));
  list.back().queue = false;
  list.push_back(found("https://e.test/near", 1));
  must(ensure_url_ids(cache, *store_, std::move(list)));

  std::vector<std::string> order;
  for (const auto& item : must(pop_frontier(*store_, 3))) order.push_back(item.url);
  EXPECT_THAT(order, ElementsAre("https://e.test/start", "https://e.test/near", "https://e.test/deep"));
  EXPECT_THAT(stored("SELECT url, status FROM urls WHERE status <> 'fetching' ORDER BY id"),
              ElementsAre("https://e.test/sitemap-only|queued", "https://e.test/skipped|skipped"));
}

TEST(KnownUrlsTable, HoldsWhatWasAddedAndSaysMaybeUntilComplete) {
  KnownUrls known;
  EXPECT_TRUE(known.may_hold("https://e.test/x")) << "not filled yet: anything may be stored";
  for (int i = 0; i < 5000; ++i) known.add("https://e.test/" + std::to_string(i));
  known.add("https://e.test/7");
  EXPECT_EQ(known.size(), 5000u);
  known.set_complete();
  int held = 0, others = 0;
  for (int i = 0; i < 5000; ++i) {
    held += known.may_hold("https://e.test/" + std::to_string(i)) ? 1 : 0;
    others += known.may_hold("https://f.test/" + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(held, 5000);
  EXPECT_EQ(others, 0);
}

// A run's cache is filled with the file's URLs: a URL the file holds keeps
// its stored id (asked for, as it is not cached), a new one takes the next
// id above the file's largest without waiting for the writer.
TEST_F(FrontierTest, UrlsNewToTheFileTakeIdsFromMemory) {
  GuardedUrlCache first_run(100);
  const auto held = must(ensure_url_ids(first_run, *store_, urls({"https://e.test/a", "https://e.test/b"})));
  ASSERT_THAT(held, ElementsAre(1, 2));
  ASSERT_THAT(stored("SELECT count(*) FROM urls"), ElementsAre("2"));
  store_.reset();
  dead_.reset();
  must(writer_->join());
  auto reopened = must(Store::open(dir_.crawl_file()));
  store_.emplace(std::move(reopened.first));
  dead_.emplace(std::move(reopened.first));
  writer_.emplace(std::move(reopened.second));

  GuardedUrlCache cache(100);
  {
    storage::Db db = must(storage::open_ro(dir_.crawl_file()));
    cache.known = must(read_known_urls(db));
  }
  ASSERT_TRUE(cache.known.complete());
  auto ids = must(ensure_url_ids(cache, *store_, urls({"https://e.test/n1", "https://e.test/b", "https://e.test/n2"})));
  EXPECT_THAT(ids, ElementsAre(3, 2, 4));
  EXPECT_THAT(stored("SELECT id, url FROM urls ORDER BY id"),
              ElementsAre("1|https://e.test/a", "2|https://e.test/b", "3|https://e.test/n1", "4|https://e.test/n2"));
  EXPECT_THAT(must(ensure_url_ids(cache, *dead_, urls({"https://e.test/n2", "https://e.test/b"}))), ElementsAre(4, 2))
      << "cached once sent";
}

// Senders on many threads, a cache small enough to evict what others just
// sent: every URL gets one row, and every answer for it is that row's id.
TEST_F(FrontierTest, ConcurrentSendersGetOneIdPerUrl) {
  GuardedUrlCache cache(64);
  {
    storage::Db db = must(storage::open_ro(dir_.crawl_file()));
    cache.known = must(read_known_urls(db));
  }
  constexpr int kThreads = 8, kCalls = 150, kPool = 1500;
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t seed = 7u + static_cast<std::uint32_t>(t);
      for (int call = 0; call < kCalls; ++call) {
        std::vector<models::NewUrl> list;
        for (int i = 0; i < 20; ++i) {
          seed = seed * 1103515245u + 12345u;
          list.push_back(found("https://e.test/" + std::to_string((seed >> 8) % kPool), 1 + (seed >> 4) % 5));
        }
        std::vector<std::string> texts;
        for (const models::NewUrl& u : list) texts.push_back(u.url);
        auto ids = ensure_url_ids(cache, *store_, std::move(list));
        ASSERT_TRUE(ids.has_value()) << ids.error().chain();
        for (std::size_t i = 0; i < texts.size(); ++i) answers[t].emplace_back(texts[i], (*ids)[i]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::unordered_map<std::string, std::int64_t> stored_ids;
  for (const std::string& row : stored("SELECT url, id FROM urls")) {
    const std::size_t bar = row.find('|');
    stored_ids.emplace(row.substr(0, bar), std::stoll(row.substr(bar + 1)));
  }
  std::size_t checked = 0;
  for (const auto& list : answers) {
    for (const auto& [url, id] : list) {
      auto it = stored_ids.find(url);
      ASSERT_NE(it, stored_ids.end()) << url;
      ASSERT_EQ(it->second, id) << url;
      ++checked;
    }
  }
  EXPECT_EQ(checked, static_cast<std::size_t>(kThreads * kCalls * 20));
  EXPECT_EQ(stored("SELECT count(*) FROM urls"), stored("SELECT count(DISTINCT url) FROM urls"));
}

// A request that waits for room in the writer's lane of URL-id requests
// waits without the URL cache's lock. The writer is held by another
// connection's write lock while three requests of URLs new to the file,
// each over half the lane's bound, are sent: one goes to the writer, one
// into the lane, the third waits. Meanwhile a request of a cached URL is
// answered without the writer, and one naming a URL of the waiting request
// goes ahead of it; once the writer goes on, that URL keeps the id it was
// given first and every URL has one row, under the id its sender was told.
TEST_F(FrontierTest, ARequestWaitingForRoomHoldsNoOtherRequestUp) {
  using namespace std::chrono_literals;
  GuardedUrlCache cache(100000);
  cache.known.set_complete();  // an empty file: every URL not cached is new
  const auto cached = must(ensure_url_ids(cache, *store_, urls({"https://e.test/cached"})));
  must(store_->flush());

  const std::string tail(2000, 'x');
  const std::size_t per_request = storage::writer::kUrgentMaxBytes / 2 / tail.size() + 1;
  std::vector<std::vector<models::NewUrl>> requests(3);
  for (std::size_t r = 0; r < requests.size(); ++r) {
    for (std::size_t i = 0; i < per_request; ++i) {
      requests[r].push_back(found("https://e.test/" + std::to_string(r) + "/" + std::to_string(i) + "/" + tail, 1));
    }
  }
  std::vector<std::future<Result<std::vector<std::int64_t>>>> big;  // outlives the lock
  storage::Db holder = must(storage::Db::open(dir_.crawl_file().string(), SQLITE_OPEN_READWRITE));
  must(holder.exec("BEGIN IMMEDIATE"));
  for (const auto& request : requests) {
    big.push_back(std::async(std::launch::async, [&, request] { return ensure_url_ids(cache, *store_, request); }));
  }
  // Two are queued (the writer holds one) and return; the third waits.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t waiting = big.size(), done = 0;
  while (done < 2 && std::chrono::steady_clock::now() < deadline) {
    done = 0;
    for (std::size_t r = 0; r < big.size(); ++r) {
      if (big[r].wait_for(10ms) == std::future_status::ready) {
        ++done;
      } else {
        waiting = r;
      }
    }
  }
  ASSERT_EQ(done, 2u);
  const models::NewUrl shared = requests[waiting].front();
  auto cached_again = std::async(std::launch::async, [&] {
    return ensure_url_ids(cache, *dead_, urls({"https://e.test/cached"}));
  });
  auto ahead = std::async(std::launch::async, [&] { return ensure_url_ids(cache, *store_, {shared}); });
  // Well within the writer's 30 s wait for the lock, which then fails its batch.
  const bool cached_answered = cached_again.wait_for(10s) == std::future_status::ready;
  const bool ahead_answered = ahead.wait_for(10s) == std::future_status::ready;
  const bool third_waited = big[waiting].wait_for(0s) == std::future_status::timeout;
  must(holder.exec("ROLLBACK"));
  EXPECT_TRUE(cached_answered) << "a cached URL waited behind a request waiting for room";
  EXPECT_TRUE(ahead_answered) << "a request with room waited behind one without";
  EXPECT_TRUE(third_waited);
  EXPECT_THAT(must(cached_again.get()), ElementsAre(cached[0]));
  const std::int64_t shared_id = must(ahead.get()).at(0);

  std::vector<std::string> told;
  for (std::size_t r = 0; r < big.size(); ++r) {
    const std::vector<std::int64_t> ids = must(big[r].get());
    ASSERT_EQ(ids.size(), requests[r].size());
    if (r == waiting) {
      EXPECT_EQ(ids[0], shared_id) << "the URL that went ahead keeps its id";
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      told.push_back(std::to_string(ids[i]) + "|" + requests[r][i].url.substr(0, requests[r][i].url.size() - tail.size()));
    }
  }
  std::sort(told.begin(), told.end());
  std::vector<std::string> rows_held = stored("SELECT id || '|' || substr(url, 1, length(url) - 2000) FROM urls"
                                              " WHERE length(url) > 2000");
  std::sort(rows_held.begin(), rows_held.end());
  EXPECT_EQ(rows_held, told);
}

}  // namespace
}  // namespace pagewick_core::crawler::frontier
