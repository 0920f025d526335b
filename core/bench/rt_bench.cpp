// Channel throughput: four producers feed one consumer that drains in
// batches, the shape of the fetch workers feeding the writer thread.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "pagewick_core/rt/channel.h"

namespace {

// Times four sending threads and one receiving thread from just before the producers start until
// the consumer has drained the last batch. main joins the producers, closes the channel and then
// joins the consumer, whose loop ends when recv_many returns 0. The two totals need no lock,
// because only the consumer writes them and main reads them after its join.
constexpr int kProducers = 4;
constexpr std::uint64_t kPerProducer = 500'000;
constexpr std::size_t kCapacity = 1024;
constexpr std::size_t kBatch = 512;

}  // namespace

int main() {
  pagewick_core::rt::Channel<std::uint64_t> channel(kCapacity);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&channel] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        channel.send(i);
      }
    });
  }
  std::uint64_t received = 0;
  std::uint64_t checksum = 0;
  std::thread consumer([&] {
    std::vector<std::uint64_t> batch;
    batch.reserve(kBatch);
    while (channel.recv_many(batch, kBatch) > 0) {
      received += batch.size();
      for (auto v : batch) {
        checksum += v;
      }
      // Empties the batch but keeps its reserved storage for the next round.
      batch.clear();
    }
  });
  for (auto& t : producers) {
    t.join();
  }
  channel.close();
  consumer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::uint64_t expected = kProducers * kPerProducer;
  // The sum catches a lost message hidden by a repeated one: each producer sends 0 to 499,999, so
  // four add up to 499,999,000,000.
  if (received != expected || checksum != kProducers * (kPerProducer * (kPerProducer - 1) / 2)) {
    std::fprintf(stderr, "rt_bench: received %llu of %llu messages\n",
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(expected));
    return 1;
  }
  pagewick_bench::report("channel_msgs_per_s", static_cast<double>(received) / seconds, "msgs/s");
  return 0;
}
