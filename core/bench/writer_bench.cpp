// Writer throughput and back-pressure on a crawl file on disk.
//
// Mix (the reported throughput): fetch-worker-like producers, each page one
// EnsureUrls of new URLs whose id reply it waits for, then the page's links,
// response, page row and status: five operations. Flood: producers that
// never wait send one-URL EnsureUrls and one-link ReplaceLinks faster than
// the writer applies them; the bounded channel must hold them back, so
// memory stays flat however long they push.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "bench_system.h"
#include "pagewick_core/storage/writer.h"
#include "support/temp_dir.h"

namespace {

using namespace pagewick_core;
using storage::writer::Store;
using storage::writer::WriteOp;
using Clock = std::chrono::steady_clock;

constexpr int kProducers = 16;
constexpr int kLinksPerPage = 8;
constexpr auto kMixTime = std::chrono::seconds(8);
constexpr auto kFloodTime = std::chrono::seconds(8);

// CPU seconds the writer thread has used, found by its name.
double writer_cpu_seconds() {
  // Linux lists each thread of the process as a directory here, so the writer can be measured
  // apart from the producers.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // The kernel keeps at most 15 characters of a thread name, and this one has exactly 15; a
    // longer name would be cut and never match. A thread that ends during the walk fails the read
    // and is skipped.
    if (!std::getline(comm, name) || name != "pagewick-writer") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold spaces or parentheses, so splitting starts after the
    // last ')' and its space. The first field read is then number 3 of the stat line, which is why
    // the loop counts from 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    // Ticks become seconds here: at 100 ticks per second, 200 user and 50 system ticks give 2.5.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

models::NewUrl new_url(const std::string& url, std::uint32_t depth) {
  models::NewUrl u;
  u.url = url;
  u.host = "bench.test";
  u.is_internal = true;
  u.type = models::ResourceType::Html;
  u.depth = depth;
  u.discovered_via = models::DiscoveredVia::Link;
  return u;
}

std::unique_ptr<models::PageRow> page_row(std::int64_t id) {
  auto p = std::make_unique<models::PageRow>();
  p->url_id = id;
  p->title = "A page title of a usual length for a site";
  // Matches the 41 characters of the title above; change both together.
  p->title_len = 41;
  p->title_count = 1;
  p->meta_description = std::string(150, 'd');
  p->meta_desc_len = 150;
  p->meta_desc_count = 1;
  p->h1_1 = "Main heading";
  p->h1_count = 1;
  p->canonical = "https://bench.test/page";
  p->canonical_url_id = id;
  p->canonical_count = 1;
  p->word_count = 800;
  p->text_ratio = 0.18;
  // The product is computed unsigned, where overflow wraps. The multiplier is odd, so different
  // ids give different values.
  p->simhash = static_cast<std::int64_t>(id * 0x9E3779B97F4A7C15ull);
  p->content_hash = std::string(64, 'a');
  p->has_viewport = true;
  return p;
}

std::unique_ptr<models::ResponseRow> response_row(std::int64_t id, const std::string& html_gz) {
  auto r = std::make_unique<models::ResponseRow>();
  r->url_id = id;
  r->status_code = 200;
  r->content_type = "text/html; charset=utf-8";
  r->content_length = 24000;
  r->response_ms = 120;
  r->ttfb_ms = 40;
  r->html_gz = html_gz;
  return r;
}

// One fetch worker: returns the operations it sent.
std::uint64_t mix_producer(const Store& store, int worker, Clock::time_point until) {
  const std::string html_gz(6000, 'z');  // a compressed 24 kB page is about this size
  std::uint64_t sent = 0;
  // The deadline is checked only between pages, so a page under way is finished and a producer can
  // run a little past it.
  for (std::int64_t page = 0; Clock::now() < until; ++page) {
    std::vector<models::NewUrl> urls;
    for (int i = 0; i < kLinksPerPage; ++i) {
      // Worker, page and link index together make each URL new within the run.
      urls.push_back(new_url("https://bench.test/w" + std::to_string(worker) + "/p" +
                                 std::to_string(page) + "/l" + std::to_string(i),
                             2));
    }
    std::promise<std::vector<std::int64_t>> reply;
    // The future has to be taken before the promise is moved into the operation.
    auto ids_future = reply.get_future();
    if (!store.send(WriteOp::EnsureUrls{std::move(urls), std::move(reply)}).has_value()) break;
    auto ids = storage::writer::await_reply(ids_future, "writer dropped the reply");
    if (!ids.has_value()) break;
    // The page has no URL of its own: the first returned id stands in as the link source, so the
    // first link points to itself. The same id keys the response, page row and status.
    const std::int64_t self = ids->front();
    std::vector<models::LinkRecord> links;
    for (std::int64_t to : *ids)
      links.push_back({self, to, models::LinkKind::Anchor, "anchor text"});
    // The && chain stops at the first refused send, and the worker then ends.
    bool ok =
        store.send(WriteOp::ReplaceLinks{std::move(links)}).has_value() &&
        store.send(WriteOp::PutResponse{response_row(self, html_gz)}).has_value() &&
        store.send(WriteOp::PutPage{page_row(self)}).has_value() &&
        store.send(WriteOp::SetUrlStatus{self, models::UrlStatus::Done, std::nullopt}).has_value();
    if (!ok) break;
    // EnsureUrls plus the four sends above. A page broken off partway adds nothing, though some of
    // its operations were sent.
    sent += 5;
  }
  return sent;
}

std::uint64_t flood_producer(const Store& store, int worker, Clock::time_point until) {
  std::uint64_t sent = 0;
  for (std::int64_t n = 0; Clock::now() < until; ++n) {
    // Nobody reads the reply, so ids are made up, with a range of ten million per worker. Worker 2
    // at n = 5 gets 30,000,005; ranges stay apart while n is below ten million.
    const std::int64_t id = 10'000'000 * (worker + 1) + n;
    std::vector<models::NewUrl> urls{new_url(
        "https://bench.test/flood/w" + std::to_string(worker) + "/" + std::to_string(n), 3)};
    // Integer division gives 40 consecutive ids one source: 30,000,000 to 30,000,039 all link from
    // 750,000.
    std::vector<models::LinkRecord> links{{id / 40, id, models::LinkKind::Anchor, "anchor text"}};
    if (!store.send(WriteOp::EnsureUrls{std::move(urls), {}}).has_value() ||
        !store.send(WriteOp::ReplaceLinks{std::move(links)}).has_value()) {
      break;
    }
    sent += 2;
  }
  return sent;
}

// Runs one thread per producer against a shared deadline and sums their counts. Joining before the
// return keeps the captured references valid; w is captured by value because the loop changes it.
template <typename Producer>
std::uint64_t run_producers(const Store& store, Clock::duration length, Producer producer) {
  const auto until = Clock::now() + length;
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kProducers; ++w) {
    threads.emplace_back([&, w] { total += producer(store, w, until); });
  }
  for (auto& t : threads) t.join();
  return total.load();
}

}  // namespace

int main() {
  // Declared first so that it is destroyed last, after the store and handle that use the file in
  // it.
  pagewick_test::TempDir dir;
  const auto path = dir.crawl_file("bench");
  auto opened = Store::open(path);
  if (!opened.has_value()) {
    std::fprintf(stderr, "writer_bench: %s\n", opened.error().chain().c_str());
    return 1;
  }
  auto& [store, handle] = *opened;

  const auto start = Clock::now();
  const std::uint64_t mix_ops = run_producers(
      store, kMixTime,
      [](const Store& s, int w, Clock::time_point u) { return mix_producer(s, w, u); });
  // Flushed before the clock is read, so mix_seconds covers this wait as well as the sending.
  if (!store.flush().has_value()) return 1;
  const double mix_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Read while the writer thread still runs, since its /proc entry goes when it ends. It is also
  // the baseline subtracted from the flood's figure.
  const double mix_cpu = writer_cpu_seconds();
  const double rss_after_mix = pagewick_bench::status_mb("VmRSS:");

  // The flood: the channel fills and stays full; RSS sampled midway and at
  // the end must not grow with the number of operations sent.
  double rss_midway = 0;
  // The sampler writes a plain double, which may be read only after the join below. Keep early
  // returns out of the span between: destroying a joinable std::thread terminates the program.
  std::thread sampler([&] {
    std::this_thread::sleep_for(kFloodTime / 2);
    rss_midway = pagewick_bench::status_mb("VmRSS:");
  });
  const auto flood_start = Clock::now();
  const std::uint64_t flood_ops = run_producers(
      store, kFloodTime,
      [](const Store& s, int w, Clock::time_point u) { return flood_producer(s, w, u); });
  // Sampled before the flush, so operations still queued count in the figure.
  const double rss_at_end = pagewick_bench::status_mb("VmRSS:");
  sampler.join();
  if (!store.flush().has_value()) return 1;
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  const double flood_cpu = writer_cpu_seconds() - mix_cpu;

  { Store closed = std::move(store); }
  // The block above moved the store into a local that dies at its brace, before this join. Nothing
  // from here on may use store.
  if (auto joined = handle.join(); !joined.has_value()) {
    std::fprintf(stderr, "writer_bench: %s\n", joined.error().chain().c_str());
    return 1;
  }
  std::printf(
      "writer mix: %llu operations in %.2f s, writer thread %.2f s CPU (%.0f ops per CPU s);"
      " %d producers, %d links per page\n",
      static_cast<unsigned long long>(mix_ops), mix_seconds, mix_cpu, mix_ops / mix_cpu, kProducers,
      kLinksPerPage);
  std::printf(
      "writer URL+link flood: %llu operations in %.2f s (%.0f ops/s), writer thread %.2f s"
      " CPU (%.0f ops per CPU s)\n",
      static_cast<unsigned long long>(flood_ops), flood_seconds, flood_ops / flood_seconds,
      flood_cpu, flood_ops / flood_cpu);
  std::printf(
      "writer RSS: %.1f MB after the mix, %.1f MB midway through the flood, %.1f MB at its"
      " end\n",
      rss_after_mix, rss_midway, rss_at_end);
  std::printf("writer file: %.1f MB\n",
              static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0));
  // The reported rate is per wall-clock second, unlike the per-CPU-second figures printed above.
  pagewick_bench::report("writer_ops_per_s", static_cast<double>(mix_ops) / mix_seconds, "ops/s");
  // The kernel's high-water mark can lag a fresh sample by a page or two.
  const double peak = std::max({pagewick_bench::status_mb("VmHWM:"), rss_after_mix, rss_midway, rss_at_end});
  pagewick_bench::report("writer_peak_rss_mb", peak, "MB");
  return 0;
}
