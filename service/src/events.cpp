/*
 * Turns the engine's crawl events into named JSON payloads and sends them through the app state.
 * BusSink::emit is the way in: to_service_event has build choose the name and fill the payload,
 * then state_.emit gets both. Payloads carry the handle given to the sink, so a listener can match
 * an event to its source. A std::exception from building or sending costs the event and does not
 * reach the engine.
 */
#include "pagewick_service/events.h"

#include <cmath>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace pagewick_service::events {

namespace {

using pagewick_core::events::CrawlEvent;
using Json = nlohmann::json;  // a sorted map: keys come out in byte order

// An absent value becomes an explicit null, so its key stays in the payload.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json url_done(const pagewick_core::events::UrlDone& u) {
  return Json{{"contentType", or_null(u.content_type)},
              {"id", u.id},
              {"responseMs", or_null(u.response_ms)},
              {"statusCode", or_null(u.status_code)},
              {"url", u.url}};
}

// std::visit calls the lambda with the alternative held, and if constexpr compiles just the branch
// for that type, so a branch may use fields the other events lack.
std::pair<std::string_view, Json> build(std::string_view handle, const CrawlEvent& event) {
  return std::visit(
      [&](const auto& e) -> std::pair<std::string_view, Json> {
        using E = std::decay_t<decltype(e)>;
        Json p{{"handle", handle}};
        if constexpr (std::is_same_v<E, CrawlEvent::Stage>) {
          p["stage"] = pagewick_core::events::to_string(e.stage);
          p["detail"] = or_null(e.detail);
          return {kStageEvent, std::move(p)};
        } else if constexpr (std::is_same_v<E, CrawlEvent::Progress>) {
          p["crawled"] = e.crawled;
          // The engine's queued count is a row count; never negative.
          p["queued"] = static_cast<std::uint64_t>(e.queued < 0 ? 0 : e.queued);
          p["errors"] = e.errors;
          p["elapsedMs"] = e.elapsed_ms;
          // JSON has no infinity or NaN, so a rate that is not finite goes out as null.
          p["requestsPerSecond"] =
              std::isfinite(e.requests_per_second) ? Json(e.requests_per_second) : Json(nullptr);
          return {kProgressEvent, std::move(p)};
        } else if constexpr (std::is_same_v<E, CrawlEvent::Urls>) {
          Json urls = Json::array();
          for (const auto& u : e.urls) urls.push_back(url_done(u));
          p["urls"] = std::move(urls);
          return {kUrlsEvent, std::move(p)};
        } else if constexpr (std::is_same_v<E, CrawlEvent::Finished>) {
          p["reason"] = pagewick_core::events::to_string(e.reason);
          p["crawled"] = e.crawled;
          p["elapsedMs"] = e.elapsed_ms;
          p["unrendered"] = e.unrendered;
          return {kFinishedEvent, std::move(p)};
        } else if constexpr (std::is_same_v<E, CrawlEvent::Warning>) {
          p["message"] = e.message;
          return {kWarningEvent, std::move(p)};
        } else {
          // A new event kind without a branch of its own lands here and fails to compile, rather
          // than being sent as an error.
          static_assert(std::is_same_v<E, CrawlEvent::Error>);
          p["message"] = e.message;
          return {kErrorEvent, std::move(p)};
        }
      },
      event.kind);
}

}  // namespace

std::optional<ServiceEvent> to_service_event(std::string_view handle, const CrawlEvent& event) {
  // Building the payload can only fail by running out of memory; such an
  // event is dropped rather than failing the crawl that reported it.
  try {
    auto [name, payload] = build(handle, event);
    return ServiceEvent{std::string(name), std::move(payload)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json error_payload(std::string_view handle, std::string_view message) {
  return Json{{"handle", handle}, {"message", message}};
}

BusSink::BusSink(std::string handle, state::AppState state)
    : handle_(std::move(handle)), state_(std::move(state)) {}

void BusSink::emit(CrawlEvent event) {
  const bool is_error = std::holds_alternative<CrawlEvent::Error>(event.kind);
  auto built = to_service_event(handle_, event);
  if (!built) return;
  // Set before the send, so it reads true even if state_.emit throws. An error event that could
  // not be built has returned above and leaves the flag as it was.
  if (is_error) error_sent_.store(true, std::memory_order_release);
  try {
    state_.emit(built->name, std::move(built->payload));
  } catch (const std::exception&) {
    // emit() must not throw into the engine; the event is lost.
  }
}

}  // namespace pagewick_service::events
