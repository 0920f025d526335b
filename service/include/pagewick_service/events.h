#pragma once
// Crawl events as UI events. BusSink is the engine's EventSink for one crawl
// handle: every event becomes a ServiceEvent named below whose payload is a
// JSON object with the handle under "handle" beside the event's own keys
// (camelCase, written in byte order), put on the state's bus.
//
//   "crawl://stage"     detail, handle, stage
//   "crawl://progress"  crawled, elapsedMs, errors, handle, queued, requestsPerSecond
//   "crawl://urls"      handle, urls [{contentType, id, responseMs, statusCode, url}]
//   "crawl://finished"  crawled, elapsedMs, handle, reason, unrendered
//   "crawl://error"     handle, message
//   "crawl://warning"   handle, message

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "pagewick_core/events.h"
#include "pagewick_service/event_bus.h"
#include "pagewick_service/state.h"

namespace pagewick_service::events {

inline constexpr std::string_view kStageEvent = "crawl://stage";
inline constexpr std::string_view kProgressEvent = "crawl://progress";
inline constexpr std::string_view kUrlsEvent = "crawl://urls";
inline constexpr std::string_view kFinishedEvent = "crawl://finished";
inline constexpr std::string_view kErrorEvent = "crawl://error";
inline constexpr std::string_view kWarningEvent = "crawl://warning";

// The UI event of a crawl event for `handle`; none when its payload cannot be
// built (such an event is dropped). Pure.
std::optional<ServiceEvent> to_service_event(std::string_view handle,
                                             const pagewick_core::events::CrawlEvent& event);

// The "crawl://error" payload {"handle", "message"}.
nlohmann::json error_payload(std::string_view handle, std::string_view message);

// Thread-safe: the crawl loop, the event pump and the audit emit at once.
// Never waits beyond the bus's slot update.
class BusSink final : public pagewick_core::events::EventSink {
 public:
  BusSink(std::string handle, state::AppState state);

  void emit(pagewick_core::events::CrawlEvent event) override;

  const std::string& handle() const { return handle_; }
  // Whether an Error event went out through this sink: the crawl task then
  // sends no second one for the same failure.
  bool error_sent() const { return error_sent_.load(std::memory_order_acquire); }

 private:
  const std::string handle_;
  const state::AppState state_;
  std::atomic<bool> error_sent_{false};
};

}  // namespace pagewick_service::events
