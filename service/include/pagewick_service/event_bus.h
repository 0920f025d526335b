#pragma once
// The bus the service puts UI events on: a broadcast ring of 4096 events.
// Senders never wait for receivers; a receiver that falls further behind
// loses the oldest events and is told how many. The bus sink that fills it is
// in events.h.
//
// Events travel as shared, immutable objects: the ring's lock is held only to
// move a pointer, never to copy a payload, so a receiver reading (or a
// thousand of them) cannot hold up the crawl that sends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

using pagewick_core::rt::BroadcastStatus;
using SharedEvent = std::shared_ptr<const ServiceEvent>;

// One thread at a time per receiver; each has its own position.
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;
  struct Received {
    BroadcastStatus status;
    SharedEvent value;       // set for BroadcastStatus::value only; `*got.value` is the event
    std::uint64_t lost = 0;  // set for BroadcastStatus::lagged only
  };

  // The next event, lagged (with the number lost), closed, or timed_out at
  // the deadline.
  Received recv_until(Clock::time_point deadline) {
    auto got = inner_.recv_until(deadline);
    return {got.status, got.value ? std::move(*got.value) : SharedEvent(), got.lost};
  }

 private:
  friend class Bus;
  explicit Receiver(pagewick_core::rt::Broadcast<SharedEvent>::Receiver inner) : inner_(std::move(inner)) {}
  pagewick_core::rt::Broadcast<SharedEvent>::Receiver inner_;
};

// Thread-safe: any thread may send and subscribe.
class Bus {
 public:
  explicit Bus(std::size_t slots) : ring_(slots) {}

  // Never waits; overwrites the oldest event when the ring is full.
  void send(ServiceEvent event) { ring_.send(std::make_shared<const ServiceEvent>(std::move(event))); }
  // Sees only events sent after this call.
  Receiver subscribe() { return Receiver(ring_.subscribe()); }
  // Receivers read what is kept, then learn that the bus is closed.
  void close() { ring_.close(); }

 private:
  pagewick_core::rt::Broadcast<SharedEvent> ring_;
};

}  // namespace pagewick_service::events
