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

void UrlCache::insert(std::string url, std::int64_t id, std::optional<std::uint32_t> depth) {
  if (auto it = map_.find(url); it != map_.end()) {
    if (lowers_depth(depth, it->second.depth)) {
      it->second.depth = depth;
    }
    return;
  }
  while (map_.size() >= capacity_ && !order_.empty()) {
    map_.erase(map_.find(*order_.front()));
    order_.pop_front();
  }
  auto [it, inserted] = map_.emplace(std::move(url), Entry{id, depth});
  order_.push_back(&it->first);
}

bool lowers_depth(std::optional<std::uint32_t> found, std::optional<std::uint32_t> cached) {
  return found.has_value() && (!cached.has_value() || *found < *cached);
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
      if (hit != nullptr && !lowers_depth(urls[i].depth, hit->depth)) {
        ids[i] = hit->id;
      } else {
        missing.push_back(i);
      }
    }
  }
  if (missing.empty()) {
    return ids;
  }

  // Each distinct text is sent once, carrying the smallest depth it came with;
  // `sent_of[k]` is the index in `sent` that missing position k takes its id from.
  std::vector<models::NewUrl> sent;
  std::vector<std::size_t> sent_of(missing.size());
  {
    sent.reserve(missing.size());  // no reallocation: `first` points into it
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(missing.size());
    for (std::size_t k = 0; k < missing.size(); ++k) {
      models::NewUrl& url = urls[missing[k]];
      if (auto it = first.find(url.url); it != first.end()) {
        if (lowers_depth(url.depth, sent[it->second].depth)) {
          sent[it->second].depth = url.depth;
        }
        sent_of[k] = it->second;
        continue;
      }
      sent_of[k] = sent.size();
      sent.push_back(std::move(url));
      first.emplace(sent.back().url, sent_of[k]);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> keys;
  keys.reserve(sent.size());
  for (const models::NewUrl& url : sent) {
    keys.emplace_back(url.url, url.depth);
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
    cache.cache.insert(std::move(keys[j].first), got[j], keys[j].second);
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
                                                        std::unordered_map<std::string, std::size_t> out) {
  std::promise<std::vector<models::FrontierItem>> reply;
  auto answer = reply.get_future();
  PW_TRY_VOID(store.send(WriteOp::PopFrontier{limit, std::move(reply), per_host, std::move(out)}), "");
  return storage::writer::await_reply(answer, "storage writer dropped a pop_frontier reply");
}

}  // namespace pagewick_core::crawler::frontier
