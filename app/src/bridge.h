#pragma once
// The event bridge: the bus's one consumer, forwarding every service event to
// every connected UI by name, in bus order, with its payload as one line of
// JSON. It never stalls the bus: a bridge that falls behind loses the oldest
// events, and says how many in the log. A failure inside the bridge is logged
// and the bridge subscribes again, so the UI never freezes on a dead bridge.
//
// One thread only: event_bridge() runs on the thread that calls it until the
// bus closes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "pagewick_service/state.h"

namespace pagewick_app {

// Hands one checked event on (the transport's hub). May throw; the bridge
// then logs it and subscribes again.
using DeliverEvent = std::function<void(std::string_view name, std::string_view json)>;

// What the bridge did, for the log's neighbours (tests, benchmarks).
struct BridgeCounters {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> refused_names{0};
  std::atomic<std::uint64_t> refused_payloads{0};
  std::atomic<std::uint64_t> lost{0};      // overwritten before the bridge read them
  std::atomic<std::uint64_t> restarts{0};  // subscriptions made again after a failure
};

// Names the UI may listen to: letters and digits of any alphabet and
// "-", "/", ":", "_"; non-empty, valid UTF-8.
bool is_event_name(std::string_view name);

// Subscribes, then delivers until the bus is closed. `subscribed` (when set)
// is called after each subscription, so a caller can wait until events are
// no longer missed.
void event_bridge(pagewick_service::state::AppState state, const DeliverEvent& deliver,
                  BridgeCounters* counters = nullptr, const std::function<void()>& subscribed = {});

}  // namespace pagewick_app
