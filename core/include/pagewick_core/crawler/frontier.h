#pragma once
// The frontier of a crawl lives in the crawl file: the 'queued' rows of urls,
// popped through the writer in (depth, id) order. This module gives URLs
// their ids (through a bounded in-memory cache, so most lookups cost no
// exchange with the writer) and takes the next URLs to fetch.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pagewick_core/error.h"
#include "pagewick_core/models.h"
#include "pagewick_core/storage/db.h"
#include "pagewick_core/storage/writer.h"

namespace pagewick_core::crawler {
class Ctx;
}

namespace pagewick_core::crawler::frontier {

inline constexpr std::size_t kUrlCacheCapacity = 100000;
// The most URLs one refill asks the writer for.
inline constexpr std::size_t kRefillBatch = 50;

// A URL text with its hash, taken once for every lookup of the URL.
struct HashedUrl {
  std::string_view text;
  std::size_t hash;  // std::hash of the text
};
inline HashedUrl hashed(std::string_view url) { return {url, std::hash<std::string_view>{}(url)}; }

// URL text (byte for byte) → id, with what the writer was told of it: the
// smallest depth, whether a discovery that queues it and one from a page
// were sent. Evicts by insertion order only. One thread at a time: the crawl
// context keeps it behind a mutex (GuardedUrlCache).
class UrlCache {
 public:
  struct Entry {
    std::int64_t id = 0;
    std::optional<std::uint32_t> depth;
    bool queued = false;      // a discovery with `queue` set was sent
    bool has_parent = false;  // a discovery with discovered_from was sent
  };

  // A capacity of 0 is taken as 1; room for a quarter of it is made at once.
  explicit UrlCache(std::size_t capacity);

  // Null when the URL is not cached. Does not change the eviction order.
  const Entry* get(std::string_view url) const { return get(hashed(url)); }
  const Entry* get(HashedUrl url) const;
  // A new URL is cached, the oldest ones giving way while the cache is full.
  // A cached URL keeps its first id and its place; its depth is lowered when
  // the given one is smaller, and the two flags are set when given.
  void insert(std::string url, std::int64_t id, std::optional<std::uint32_t> depth, bool queued = false,
              bool has_parent = false);

  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(HashedUrl u) const { return u.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(std::string_view a, HashedUrl b) const { return a == b.text; }
    bool operator()(HashedUrl a, std::string_view b) const { return a.text == b; }
  };
  std::size_t capacity_;
  std::unordered_map<std::string, Entry, Hash, Equal> map_;
  // The map's own keys, oldest first: nodes stay put, so each text is held once.
  std::deque<const std::string*> order_;
};

// The most URLs KnownUrls holds (their hashes fill at most 64 MB, a table
// at most 3/4 full); past it, a URL not cached is looked up by the writer.
inline constexpr std::size_t kKnownUrlsMost = std::size_t{1} << 22;

// Every URL the crawl file holds or was sent to hold, as 64-bit hashes of
// its text, once it is complete (read_known_urls): a URL whose hash is not
// here is new to the file, so it can take an id from memory and the crawl
// need not wait for the writer's answer. A hash that is here says only
// "maybe" (another URL may share it). Not complete until filled from the
// file, nor once more than kKnownUrlsMost were added.
class KnownUrls {
 public:
  bool complete() const { return complete_; }
  // Whether the URL may be known; true for any URL when not complete.
  bool may_hold(std::string_view url) const { return may_hold(hashed(url)); }
  bool may_hold(HashedUrl url) const;
  void add(std::string_view url) { add(hashed(url)); }
  void add(HashedUrl url);
  // Called once every URL the file holds was added.
  void set_complete() { complete_ = size_ <= kKnownUrlsMost; }
  std::size_t size() const { return size_; }

 private:
  static std::uint64_t key(HashedUrl url);
  void put(std::uint64_t key);
  std::vector<std::uint64_t> slots_;  // open addressing; 0 is a free slot
  std::size_t size_ = 0;
  bool complete_ = false;
};

struct GuardedUrlCache {
  explicit GuardedUrlCache(std::size_t capacity = kUrlCacheCapacity) : cache(capacity) {}
  // Held across the send of an EnsureUrls that gives ids from memory (into a
  // place booked in the writer's lane, so it never waits there), never
  // across a wait for room or a reply: no other thread learns such an id
  // before its URL's row is queued.
  std::mutex mu;
  UrlCache cache;
  KnownUrls known;
};

// Every URL the file holds, for a run's cache (KnownUrls::set_complete).
Result<KnownUrls> read_known_urls(storage::Db& db);

// Whether a URL found at `found` must go to the writer again although it is
// cached at `cached`: the stored depth only drops when the writer is told.
bool lowers_depth(std::optional<std::uint32_t> found, std::optional<std::uint32_t> cached);
// Whether a discovery of a cached URL can change its stored row: a smaller
// depth, the first discovery that queues it (a row skipped for a nofollow
// link or the depth limit is queued then), or the first from a page (which
// gives a URL first met in a sitemap or a redirect its parent page).
bool needs_writer(const models::NewUrl& found, const UrlCache::Entry& cached);

// The ids of the URLs, one per input, in input order. URLs that are cached
// and whose discovery changes nothing (see needs_writer) cost nothing; the
// others go to the writer in one EnsureUrls, each distinct text once (with
// the smallest depth it came with, queued when any of its discoveries
// queues it). A cached URL keeps its id, and a URL the cache's KnownUrls
// says is new takes one from memory: neither waits for the writer, and both
// are cached once sent. Only a URL that may be stored but is not cached
// waits for the writer's answer, and is cached once it comes. Thread-safe.
// Errors: "storage writer has stopped", "storage writer dropped an
// ensure_urls reply"; a call that fails to send caches nothing.
Result<std::vector<std::int64_t>> ensure_url_ids(GuardedUrlCache& cache,
                                                 const storage::writer::Store& store,
                                                 std::vector<models::NewUrl> urls);
// The same on the run's context.
Result<std::vector<std::int64_t>> ensure_url_ids(Ctx& ctx, std::vector<models::NewUrl> urls);

// Up to `limit` queued URLs, marked 'fetching', in (depth, id) order.
// Errors: "storage writer has stopped", "storage writer dropped a
// pop_frontier reply".
Result<std::vector<models::FrontierItem>> pop_frontier(const storage::writer::Store& store,
                                                        std::uint64_t limit);
// The same, passing over the URLs of hosts that already have `per_host`
// URLs out (counted in `out`, host by host), so that a host that holds its
// URLs back keeps no other host's URLs waiting behind them. URLs at
// `deep_from` or deeper never come with shallower ones, and not at all with
// `hold_deep`.
Result<std::vector<models::FrontierItem>> pop_frontier(const storage::writer::Store& store,
                                                        std::uint64_t limit, std::size_t per_host,
                                                        std::unordered_map<std::string, std::size_t> out,
                                                        std::optional<std::uint32_t> deep_from = std::nullopt,
                                                        bool hold_deep = false);

}  // namespace pagewick_core::crawler::frontier
