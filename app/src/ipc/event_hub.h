#pragma once
// The fan-out from the event bridge to every connected UI: each event is
// turned into its Server-Sent Events frame once, kept in a ring, and every
// /events stream reads the ring at its own pace. A stream that falls more
// than the ring behind loses the oldest frames and says so in the log; it
// never slows the bridge.
//
// Thread-safe: the bridge publishes while transport threads stream.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pagewick_core/rt/broadcast.h"

namespace pagewick_app::ipc {

class EventHub {
 public:
  using Frame = std::shared_ptr<const std::string>;
  using Receiver = pagewick_core::rt::Broadcast<Frame>::Receiver;

  static constexpr std::size_t kDefaultSlots = 8192;
  // Streams beyond this many are refused (503): the UI needs one per tab.
  static constexpr int kMaxStreams = 8;

  explicit EventHub(std::size_t slots = kDefaultSlots) : frames_(slots) {}

  // `json` is one line of JSON; `name` has been checked by the bridge.
  void publish(std::string_view name, std::string_view json);

  // Called after every publish, on the publisher's thread, until replaced;
  // once this returns the previous function is no longer running or called.
  void set_on_publish(std::function<void()> on_publish);

  // Ends every stream once it has written what is kept. Idempotent.
  void close() { frames_.close(); }

  Receiver subscribe() { return frames_.subscribe(); }

  // A slot for one stream, or false when kMaxStreams are open.
  bool try_open_stream();
  void close_stream() { streams_.fetch_sub(1); }
  int open_streams() const { return streams_.load(); }

  // Frames streams lost by falling behind, over all streams.
  void count_lost(std::uint64_t n) { lost_.fetch_add(n); }
  std::uint64_t lost() const { return lost_.load(); }

  static std::string frame(std::string_view name, std::string_view json);

 private:
  pagewick_core::rt::Broadcast<Frame> frames_;
  std::mutex on_publish_mu_;
  std::function<void()> on_publish_;  // guarded by on_publish_mu_
  std::atomic<int> streams_{0};
  std::atomic<std::uint64_t> lost_{0};
};

}  // namespace pagewick_app::ipc
