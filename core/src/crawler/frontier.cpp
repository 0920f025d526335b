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

const UrlCache::Entry* UrlCache::get(std::string_view url) const {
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

Result<std::vector<std::int64_t>> ensure_url_ids(GuardedUrlCache& cache,
                                                 const storage::writer::Store& store,
                                                 std::vector<models::NewUrl> urls) {
  std::vector<std::int64_t> ids(urls.size());
  if (urls.empty()) {
    return ids;
  }

  std::vector<std::size_t> missing;
  {
    std::lock_guard lock(cache.mu);
    for (std::size_t i = 0; i < urls.size(); ++i) {
      const UrlCache::Entry* hit = cache.cache.get(urls[i].url);
      if (hit != nullptr && !needs_writer(urls[i], *hit)) {
        ids[i] = hit->id;
      } else {
        missing.push_back(i);
      }
    }
  }
  if (missing.empty()) {
    return ids;
  }

  // Each distinct text is sent once, carrying the smallest depth it came with,
  // queued when any of its discoveries is, and with the first page that
  // found it; `sent_of[k]` is the index in `sent` that missing position k
  // takes its id from.
  std::vector<models::NewUrl> sent;
  std::vector<std::size_t> sent_of(missing.size());
  {
    sent.reserve(missing.size());  // no reallocation: `first` points into it
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(missing.size());
    for (std::size_t k = 0; k < missing.size(); ++k) {
      models::NewUrl& url = urls[missing[k]];
      if (auto it = first.find(url.url); it != first.end()) {
        models::NewUrl& first_sent = sent[it->second];
        if (lowers_depth(url.depth, first_sent.depth)) first_sent.depth = url.depth;
        first_sent.queue = first_sent.queue || url.queue;
        if (!first_sent.discovered_from) first_sent.discovered_from = url.discovered_from;
        sent_of[k] = it->second;
        continue;
      }
      sent_of[k] = sent.size();
      sent.push_back(std::move(url));
      first.emplace(sent.back().url, sent_of[k]);
    }
  }

  struct Sent {
    std::string url;
    std::optional<std::uint32_t> depth;
    bool queued, has_parent;
  };
  std::vector<Sent> keys;
  keys.reserve(sent.size());
  for (const models::NewUrl& url : sent) {
    keys.push_back({url.url, url.depth, url.queue, url.discovered_from.has_value()});
  }
  const std::size_t sent_count = sent.size();

  std::promise<std::vector<std::int64_t>> reply;
  auto answer = reply.get_future();
  PW_TRY_VOID(store.send(WriteOp::EnsureUrls{std::move(sent), std::move(reply)}), "");
  PW_TRY(std::vector<std::int64_t> got,
         storage::writer::await_reply(answer, "storage writer dropped an ensure_urls reply"), "");
  if (got.size() < sent_count) {
    return Error::internal("storage writer answered " + std::to_string(got.size()) + " ids for " +
                           std::to_string(sent_count) + " URLs");
  }

  for (std::size_t k = 0; k < missing.size(); ++k) {
    ids[missing[k]] = got[sent_of[k]];
  }
  std::lock_guard lock(cache.mu);
  for (std::size_t j = 0; j < sent_count; ++j) {
    cache.cache.insert(std::move(keys[j].url), got[j], keys[j].depth, keys[j].queued, keys[j].has_parent);
  }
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
