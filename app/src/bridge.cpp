/*
 * Pulls events off the bus one at a time, checks the name, turns the payload into JSON text and
 * hands both to the caller's delivery function, all on the calling thread. The inner loop serves
 * one subscription and returns when the bus closes; the outer loop subscribes afresh when an
 * exception escapes the inner one. An event with a bad name or payload is thus dropped alone,
 * while a delivery that throws ends the whole subscription.
 */
#include "bridge.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "pagewick_core/log.h"

namespace pagewick_app {

namespace {

using pagewick_service::events::BroadcastStatus;

// A wait that ends without an event only re-arms: the bridge runs until the
// bus closes, and a bounded wait keeps every wait in the process bounded.
constexpr auto kWaitSlice = std::chrono::seconds(30);
// Failing again at once (say, out of memory) must not spin the log.
constexpr auto kRestartPause = std::chrono::milliseconds(200);

// Null counters make this a no-op, so callers need no check. Relaxed order is enough: the counts
// publish no other data.
void bump(std::atomic<std::uint64_t> BridgeCounters::*field, BridgeCounters* counters, std::uint64_t n = 1) {
  if (counters != nullptr) (counters->*field).fetch_add(n, std::memory_order_relaxed);
}

// Returns when the bus has closed; what the delivery throws goes to the caller.
void deliver_until_closed(pagewick_service::events::Receiver& receiver, const DeliverEvent& deliver,
                          BridgeCounters* counters, spdlog::logger& logger) {
  while (true) {
    auto got = receiver.recv_until(std::chrono::steady_clock::now() + kWaitSlice);
    switch (got.status) {
      case BroadcastStatus::timed_out:
        continue;
      case BroadcastStatus::closed:
        return;
      case BroadcastStatus::lagged:
        bump(&BridgeCounters::lost, counters, got.lost);
        logger.warn("event bridge fell behind the bus: {} events lost", got.lost);
        continue;
      case BroadcastStatus::value:
        break;
    }
    const auto& event = *got.value;
    if (!is_event_name(event.name)) {
      bump(&BridgeCounters::refused_names, counters);
      logger.debug("event with a refused name dropped");
      continue;
    }
    std::string json;
    // dump() throws on strings that are not valid UTF-8, which costs this one event. Other
    // exceptions, such as std::bad_alloc, pass up to event_bridge.
    try {
      json = event.payload.dump();
    } catch (const nlohmann::json::exception& e) {
      bump(&BridgeCounters::refused_payloads, counters);
      logger.debug("event {} dropped: its payload does not serialise: {}", event.name, e.what());
      continue;
    }
    deliver(event.name, json);
    // Counted only once deliver has returned; an event whose delivery throws is neither counted
    // here nor sent again.
    bump(&BridgeCounters::delivered, counters);
  }
}

}  // namespace

bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past one whole code point, so "é" is judged once, not as two bytes.
    // "crawl:é1" passes; "crawl done" fails at the space.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;  // not UTF-8
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!u_isalnum(c)) return false;
  }
  return true;
}

void event_bridge(pagewick_service::state::AppState state, const DeliverEvent& deliver, BridgeCounters* counters,
                  const std::function<void()>& subscribed) {
  const auto logger = pagewick_core::log::get("pagewick_app::bridge");
  bool first = true;
  while (true) {
    auto receiver = state.subscribe();
    if (!first) {
      bump(&BridgeCounters::restarts, counters);
      logger->warn("event bridge subscribed again; events sent meanwhile were lost");
    }
    first = false;
    if (subscribed) subscribed();
    try {
      deliver_until_closed(receiver, deliver, counters, *logger);
      return;
    } catch (const std::exception& e) {
      logger->error("event bridge failed: {}", e.what());
    } catch (...) {
      logger->error("event bridge failed");
    }
    std::this_thread::sleep_for(kRestartPause);
  }
}

}  // namespace pagewick_app
