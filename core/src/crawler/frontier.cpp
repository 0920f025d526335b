#include "pagewick_core/crawler/frontier.h"

#include <algorithm>
#include <future>
#include <utility>

#include "pagewick_core/crawler/context.h"

namespace pagewick_core::crawler::frontier {

using storage::writer::WriteOp;

UrlCache::UrlCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  map_.reserve(capacity_ / 4);
}

const UrlCache::Entry* UrlCache::get(HashedUrl url) const {
  auto it = map_.find(url);
  return it == map_.end() ? nullptr : &it->second;
}

void UrlCache::insert(std::string url, std::int64_t id, std::optional<std::uint32_t> depth, bool queued,
                      bool has_parent) {
  if (auto it = map_.find(url); it != map_.end()) {
    Entry& e = it->second;
    if (lowers_depth(depth, e.depth)) e.depth = depth;
    e.queued = e.queued || queued;
    e.has_parent = e.has_parent || has_parent;
    return;
  }
  while (map_.size() >= capacity_ && !order_.empty()) {
    map_.erase(map_.find(*order_.front()));
    order_.pop_front();
  }
  auto [it, inserted] = map_.emplace(std::move(url), Entry{id, depth, queued, has_parent});
  order_.push_back(&it->first);
}

bool lowers_depth(std::optional<std::uint32_t> found, std::optional<std::uint32_t> cached) {
  return found.has_value() && (!cached.has_value() || *found < *cached);
}

bool needs_writer(const models::NewUrl& found, const UrlCache::Entry& cached) {
  return lowers_depth(found.depth, cached.depth) || (found.queue && !cached.queued) ||
         (found.discovered_from.has_value() && !cached.has_parent);
}

std::uint64_t KnownUrls::key(HashedUrl url) {
  const std::uint64_t h = url.hash;
  return h == 0 ? 1 : h;
}

bool KnownUrls::may_hold(HashedUrl url) const {
  if (!complete_) return true;
  if (slots_.empty()) return false;
  const std::uint64_t k = key(url);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = k & mask;; i = (i + 1) & mask) {
    if (slots_[i] == k) return true;
    if (slots_[i] == 0) return false;
  }
}

void KnownUrls::add(HashedUrl url) {
  if (size_ >= kKnownUrlsMost) {
    // No room: from now on every URL not cached is asked for.
    complete_ = false;
    slots_ = {};
    size_ = kKnownUrlsMost + 1;
    return;
  }
  // At most 3/4 full, so that a probe meets a free slot soon.
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(1024, old.size() * 2), 0);
    size_ = 0;
    for (std::uint64_t k : old) {
      if (k != 0) put(k);
    }
  }
  put(key(url));
}

void KnownUrls::put(std::uint64_t k) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = k & mask;; i = (i + 1) & mask) {
    if (slots_[i] == k) return;
    if (slots_[i] == 0) {
      slots_[i] = k;
      ++size_;
      return;
    }
  }
}

Result<KnownUrls> read_known_urls(storage::Db& db) {
  KnownUrls known;
  PW_TRY(storage::Stmt urls, db.prepare("SELECT url FROM urls"), "reading the crawl file's URLs");
  for (;;) {
    PW_TRY(bool row, urls.step(), "reading the crawl file's URLs");
    if (!row) break;
    known.add(urls.column_text(0));
  }
  known.set_complete();
  return known;
}

Result<std::vector<std::int64_t>> ensure_url_ids(GuardedUrlCache& cache,
                                                 const storage::writer::Store& store,
                                                 std::vector<models::NewUrl> urls) {
  std::vector<std::int64_t> ids(urls.size());
  if (urls.empty()) {
    return ids;
  }

  // Each distinct text once, carrying the smallest depth it came with,
  // queued when any of its discoveries is, and with the first page that
  // found it (what the writer would make of them one by one); `distinct_of[i]`
  // is the entry of input i. Outside the lock, which every sender shares.
  // Each text is hashed once, here, for this table and the cache's lookups.
  std::vector<models::NewUrl> distinct;
  std::vector<std::size_t> hashes;  // of distinct's texts
  std::vector<std::size_t> distinct_of(urls.size());
  {
    distinct.reserve(urls.size());  // no reallocation: `slots` points into it
    hashes.reserve(urls.size());
    // Open addressing over distinct's entries, at most half full: index + 1,
    // 0 for a free slot.
    std::size_t size = 16;
    while (size < 2 * urls.size()) size *= 2;
    std::vector<std::uint32_t> slots(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      models::NewUrl& url = urls[i];
      const std::size_t h = std::hash<std::string_view>{}(url.url);
      std::size_t k = h & mask;
      while (slots[k] != 0 && !(hashes[slots[k] - 1] == h && distinct[slots[k] - 1].url == url.url)) {
        k = (k + 1) & mask;
      }
      if (slots[k] != 0) {
        const std::size_t at = slots[k] - 1;
        models::NewUrl& first_sent = distinct[at];
        if (lowers_depth(url.depth, first_sent.depth)) first_sent.depth = url.depth;
        first_sent.queue = first_sent.queue || url.queue;
        if (!first_sent.discovered_from) first_sent.discovered_from = url.discovered_from;
        distinct_of[i] = at;
        continue;
      }
      distinct_of[i] = distinct.size();
      distinct.push_back(std::move(url));
      hashes.push_back(h);
      slots[k] = static_cast<std::uint32_t>(distinct.size());
    }
  }

  // The id of each distinct URL when known now: cached (the writer is sent
  // the discovery only when it changes the row) or new to the file (given
  // from memory); 0 for one that may be stored, which the writer's answer
  // names. `sent` holds the entries the writer is sent, in its list's order.
  // The request is queued under the lock, but never waits for room in its
  // lane there: when the lane is full, a place is booked first without the
  // lock (for every distinct URL, so it holds whatever the cache then says),
  // and the URLs are looked at again.
  std::vector<std::int64_t> known(distinct.size(), 0);
  std::vector<bool> fresh(distinct.size(), false);
  std::vector<std::size_t> sent;
  std::vector<models::NewUrl> sent_urls;
  std::vector<std::int64_t> given;
  bool asks = false;
  std::optional<storage::writer::Store::Place> place;
  std::unique_lock lock(cache.mu);
  for (;;) {
    for (std::size_t j = 0; j < distinct.size(); ++j) {
      const HashedUrl url{distinct[j].url, hashes[j]};
      if (const UrlCache::Entry* hit = cache.cache.get(url); hit != nullptr) {
        known[j] = hit->id;
        if (!needs_writer(distinct[j], *hit)) continue;
      } else if (!cache.known.may_hold(url)) {
        fresh[j] = true;
      } else {
        asks = true;
      }
      sent.push_back(j);
    }
    sent_urls.reserve(sent.size());
    for (std::size_t j : sent) sent_urls.push_back(distinct[j]);
    if (sent.empty() || place) break;
    if (std::optional<storage::writer::Store::Place> booked = store.try_book(sent_urls)) {
      place.emplace(std::move(*booked));
      break;
    }
    lock.unlock();
    {
      PW_TRY(storage::writer::Store::Place booked, store.book(distinct), "");
      place.emplace(std::move(booked));
    }
    lock.lock();
    std::fill(known.begin(), known.end(), 0);
    std::fill(fresh.begin(), fresh.end(), false);
    sent.clear();
    sent_urls.clear();
    asks = false;
  }
  if (!sent.empty()) {
    given.reserve(sent.size());
    for (std::size_t j : sent) {
      if (fresh[j]) known[j] = store.take_url_id();
      given.push_back(fresh[j] ? known[j] : 0);
    }
    std::promise<std::vector<std::int64_t>> reply;
    auto answer = reply.get_future();
    PW_TRY_VOID(store.send(WriteOp::EnsureUrls{std::move(sent_urls), std::move(reply), std::move(given)},
                           std::move(*place)),
                "");
    // Queued: the ids known now may be handed out.
    for (std::size_t j : sent) {
      const models::NewUrl& u = distinct[j];
      if (known[j] == 0) continue;
      if (fresh[j]) cache.known.add(HashedUrl{u.url, hashes[j]});
      cache.cache.insert(u.url, known[j], u.depth, u.queue, u.discovered_from.has_value());
    }
    if (asks) {
      lock.unlock();
      PW_TRY(std::vector<std::int64_t> got,
             storage::writer::await_reply(answer, "storage writer dropped an ensure_urls reply"), "");
      if (got.size() < sent.size()) {
        return Error::internal("storage writer answered " + std::to_string(got.size()) + " ids for " +
                               std::to_string(sent.size()) + " URLs");
      }
      lock.lock();
      for (std::size_t k = 0; k < sent.size(); ++k) {
        const std::size_t j = sent[k];
        if (known[j] != 0) continue;
        known[j] = got[k];
        const models::NewUrl& u = distinct[j];
        cache.cache.insert(u.url, known[j], u.depth, u.queue, u.discovered_from.has_value());
      }
    }
  }
  lock.unlock();
  for (std::size_t i = 0; i < urls.size(); ++i) ids[i] = known[distinct_of[i]];
  return ids;
}

Result<std::vector<std::int64_t>> ensure_url_ids(Ctx& ctx, std::vector<models::NewUrl> urls) {
  return ensure_url_ids(ctx.url_cache, ctx.store(), std::move(urls));
}

Result<std::vector<models::FrontierItem>> pop_frontier(const storage::writer::Store& store,
                                                        std::uint64_t limit) {
  return pop_frontier(store, limit, 0, {});
}

Result<std::vector<models::FrontierItem>> pop_frontier(const storage::writer::Store& store,
                                                        std::uint64_t limit, std::size_t per_host,
                                                        std::unordered_map<std::string, std::size_t> out,
                                                        std::optional<std::uint32_t> deep_from, bool hold_deep) {
  std::promise<std::vector<models::FrontierItem>> reply;
  auto answer = reply.get_future();
  PW_TRY_VOID(
      store.send(WriteOp::PopFrontier{limit, std::move(reply), per_host, std::move(out), deep_from, hold_deep}), "");
  return storage::writer::await_reply(answer, "storage writer dropped a pop_frontier reply");
}

}  // namespace pagewick_core::crawler::frontier
