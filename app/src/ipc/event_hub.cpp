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
  frames_.send(std::make_shared<const std::string>(frame(name, json)));
}

bool EventHub::try_open_stream() {
  int now = streams_.load();
  while (now < kMaxStreams) {
    if (streams_.compare_exchange_weak(now, now + 1)) return true;
  }
  return false;
}

}  // namespace pagewick_app::ipc
