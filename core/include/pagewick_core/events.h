#pragma once
// The events of a crawl run and the one interface they leave the engine by.
// A run reports everything (stages, progress, batches of finished URLs, its
// finish or its failure) through EventSink::emit; the service's bus sink
// publishes them to the UI, NullSink drops them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pagewick_core::events {

// Published under the names to_string gives, in this order.
enum class CrawlStage : std::uint8_t {
  Starting, Robots, Sitemaps, Crawling, LinkGraph, Duplicates, Rules, Finalising
};
// "starting", "robots", "sitemaps", "crawling", "linkGraph", "duplicates",
// "rules", "finalising".
std::string_view to_string(CrawlStage stage);

// The engine ends runs with the first three; Failed belongs to the published
// vocabulary only (a failed run is reported by an Error event).
enum class FinishReason : std::uint8_t { Completed, UrlLimit, Stopped, Failed };
// "completed", "urlLimit", "stopped", "failed".
std::string_view to_string(FinishReason reason);

// One URL a fetch worker finished.
struct UrlDone {
  std::int64_t id = 0;  // its row id in the crawl file
  std::string url;      // as stored
  std::optional<std::uint16_t> status_code;  // none when no response arrived
  std::optional<std::string> content_type;
  std::optional<std::uint32_t> response_ms;

  friend bool operator==(const UrlDone&, const UrlDone&) = default;
};

struct CrawlEvent {
  struct Stage {
    CrawlStage stage = CrawlStage::Starting;
    std::optional<std::string> detail;  // nothing fills it today
  };
  // A snapshot, not a consistent cut: the counters are read one by one.
  struct Progress {
    // The whole crawl's, earlier runs of a resumed crawl included, as the
    // file counts them.
    std::uint64_t crawled = 0;
    std::int64_t queued = 0;  // rows of urls still 'queued' at the tick
    std::uint64_t errors = 0;
    double requests_per_second = 0;  // this run's URLs / elapsed seconds; 0 while no time has passed
    std::uint64_t elapsed_ms = 0;    // since the crawl loop started
  };
  struct Urls {
    std::vector<UrlDone> urls;  // in the order they were buffered
  };
  struct Finished {
    FinishReason reason = FinishReason::Completed;
    std::uint64_t crawled = 0;
    std::uint64_t elapsed_ms = 0;  // the crawl loop's own time, without the audit
    // Pages the run was to render and stored from their raw HTML instead
    // (their render failed: the page's fault, a time-out, a dead browser).
    std::uint64_t unrendered = 0;
  };
  struct Error {
    std::string message;  // the error's whole chain, causes after ": "
  };
  // Something the run went on from, but the user must hear of (the render
  // browser died). No failure: the run continues.
  struct Warning {
    std::string message;
  };

  using Kind = std::variant<Stage, Progress, Urls, Finished, Error, Warning>;

  template <typename K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::decay_t<K>, CrawlEvent>)
  CrawlEvent(K&& event) : kind(std::forward<K>(event)) {}  // NOLINT: implicit by design

  Kind kind;
};

// Thread-safe by contract: the crawl loop, the event pump and the audit's
// thread call emit() on one sink at once. emit() never fails and must not
// block the engine beyond handing the event over.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(CrawlEvent event) = 0;
};

// Drops every event (scheduled runs).
class NullSink final : public EventSink {
 public:
  void emit(CrawlEvent) override {}
};

using SharedSink = std::shared_ptr<EventSink>;

}  // namespace pagewick_core::events
