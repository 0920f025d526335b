// Rendering throughput: fetch-worker threads render the pages of a small
// script-heavy site through one renderer at its default render concurrency,
// while a sampler sums the resident memory of the browser's processes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "pagewick_core/crawler/render.h"
#include "support/processes.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
namespace render = pagewick_core::crawler::render;

constexpr int kPages = 120;
constexpr int kWorkers = 8;  // more workers than render slots, as in a crawl
constexpr int kWarmUp = 4;

// A page whose content and links exist only after its script ran.
std::string page(int n) {
  std::string html = "<!DOCTYPE html><html lang=en><head><title>Page " + std::to_string(n) +
                     "</title></head><body><main id=main></main><script>"
                     "const main = document.getElementById('main');"
                     "for (let i = 0; i < 50; i++) {"
                     "  const p = document.createElement('p');"
                     "  p.textContent = 'Paragraph ' + i + ' of a page built by script, with some words in it.';"
                     "  main.appendChild(p);"
                     "  const a = document.createElement('a');"
                     "  a.href = '/page/' + ((" + std::to_string(n) + " + i) % 1000);"
                     "  a.textContent = 'link ' + i;"
                     "  main.appendChild(a);"
                     "}</script></body></html>";
  return html;
}

pagewick_core::url::Url parsed(const std::string& text) {
  auto u = pagewick_core::url::parse(text);
  if (!u.has_value()) std::abort();
  return std::move(u).value();
}

}  // namespace

int main() {
  pagewick_test::TestServer server;
  server.on({.path = "/page/", .prefix = true}, [](const pagewick_test::Request& r) {
    return pagewick_test::Response::html(page(std::atoi(r.path.c_str() + 6)));
  });

  render::imp::RenderSettings settings;  // the configuration's defaults
  auto launched = render::imp::Renderer::launch(settings);
  if (!launched.has_value()) {
    std::fprintf(stderr, "render_bench: %s\n", launched.error().chain().c_str());
    return 1;
  }
  auto renderer = std::move(launched).value();
  const int pgid = renderer->browser_pid();

  std::atomic<bool> sampling{true};
  std::uint64_t peak_kb = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::thread sampler([&] {
    std::unique_lock lock(mu);
    while (sampling) {
      std::uint64_t kb = 0;
      for (const auto& p : pagewick_test::live_group_processes(pgid)) kb += p.rss_kb;
      peak_kb = std::max(peak_kb, kb);
      cv.wait_for(lock, 100ms, [&] { return !sampling.load(); });
    }
  });

  for (int i = 0; i < kWarmUp; ++i) (void)renderer->render(parsed(server.url("/page/" + std::to_string(1000 + i))), {});

  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int n = next++; n < kPages; n = next++) {
        auto rendered = renderer->render(parsed(server.url("/page/" + std::to_string(n))), {});
        if (!rendered.has_value() || rendered->html.find("Paragraph 49") == std::string::npos) ++failed;
      }
    });
  }
  for (auto& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  {
    std::lock_guard lock(mu);
    sampling = false;
  }
  cv.notify_all();
  sampler.join();
  renderer->close();

  if (failed > 0) {
    std::fprintf(stderr, "render_bench: %d of %d renders failed\n", failed.load(), kPages);
    return 1;
  }
  pagewick_bench::report("render_pages_per_s", kPages / seconds, "pages/s");
  pagewick_bench::report("render_peak_rss_mb", static_cast<double>(peak_kb) / 1024.0, "MB");
  return 0;
}
