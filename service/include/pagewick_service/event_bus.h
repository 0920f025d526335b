#pragma once
// The bus the service puts UI events on: a broadcast ring of 4096 events.
// Senders never wait; a receiver that falls further behind loses the oldest
// events and is told how many (rt::Broadcast). The bus sink that fills it is
// in events.h.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "pagewick_core/rt/broadcast.h"

namespace pagewick_service::events {

// One UI event: its name ("crawl://progress", ...) and its JSON payload (an
// object whose keys are written in byte order).
struct ServiceEvent {
  std::string name;
  nlohmann::json payload;
};

inline constexpr std::size_t kBusSlots = 4096;

using Bus = pagewick_core::rt::Broadcast<ServiceEvent>;
// recv_until(deadline) gives value, lagged (with the number lost), closed or
// timed_out. One thread at a time per receiver.
using Receiver = Bus::Receiver;
using pagewick_core::rt::BroadcastStatus;

}  // namespace pagewick_service::events
