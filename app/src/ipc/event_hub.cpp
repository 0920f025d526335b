/*
 * Frames events for the stream ring, wakes the readers through a callback and caps the open
 * streams.
 */
#include "ipc/event_hub.h"

namespace pagewick_app::ipc {

std::string EventHub::frame(std::string_view name, std::string_view json) {
  std::string out;
  out.reserve(name.size() + json.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
  return out;
}

void EventHub::publish(std::string_view name, std::string_view json) {
  // Sent before the callback, so a reader it wakes finds the frame. The callback runs under the
  // lock and must not call set_on_publish.
  frames_.send(std::make_shared<const std::string>(frame(name, json)));
  std::lock_guard lock(on_publish_mu_);
  if (on_publish_) on_publish_();
}

void EventHub::set_on_publish(std::function<void()> on_publish) {
  std::lock_guard lock(on_publish_mu_);
  on_publish_ = std::move(on_publish);
}

bool EventHub::try_open_stream() {
  int now = streams_.load();
  while (now < kMaxStreams) {
    // A failed exchange reloads now, so the limit is checked again before each retry.
    if (streams_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

}  // namespace pagewick_app::ipc
