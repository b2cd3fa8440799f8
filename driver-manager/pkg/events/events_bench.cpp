// Throughput of the bus to draining subscribers, and the latency of a
// request answered by another task through PublishAndWaitForResponse.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver-manager/pkg/events/events.h"

namespace qor::events {
namespace {

namespace pe = qor::processor_events;

// Publishes engine events to `subscribers` queues, each drained by a task of
// its own, as the page bridge and the components do.
void BM_Publish(benchmark::State& state) {
  const auto subscribers = static_cast<int>(state.range(0));
  const auto capacity = static_cast<std::size_t>(state.range(1));
  ManagerEventHandler h;
  std::vector<EventQueue> queues;
  std::vector<std::thread> readers;
  for (int i = 0; i < subscribers; ++i) {
    auto q = NewEventQueue(capacity);
    h.Subscribe({q, {}, {}});
    queues.push_back(q);
    readers.emplace_back([q] {
      while (q->Receive()) {
      }
    });
  }
  pe::Event engine{pe::RES__SV_STATE, "", nullptr};
  engine.SetBoolArg("cpx__detected", true);
  engine.SetStringArg("cpx__serial_number", "0123456789");
  const ManagerEvent e = NewManagerEvent(PROCESSOR__OUT_EVENT, engine);

  for (auto _ : state) h.Publish(e);

  for (const auto& q : queues) h.Unsubscribe({q, {}, {}});
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Publish)
    ->Args({1, 5})
    ->Args({1, 50})
    ->Args({1, 1024})
    ->Args({10, 5})
    ->Args({10, 50})
    ->Args({10, 1024})
    ->UseRealTime();

// One request, one answer from a task listening for the request type; the
// median of the round trips is reported in microseconds.
void BM_PublishAndWaitForResponse(benchmark::State& state) {
  ManagerEventHandler h;
  auto requests = NewEventQueue(5);
  h.Subscribe({requests, {MTLS__RENEW_REQ}, {}});
  std::thread answerer([&] {
    while (requests->Receive()) h.Publish(NewManagerEvent(MTLS__RENEWED));
  });

  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = h.PublishAndWaitForResponse(NewManagerEvent(MTLS__RENEW_REQ, RenewRequest{}), {MTLS__RENEWED});
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }

  h.Unsubscribe({requests, {}, {}});
  answerer.join();
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PublishAndWaitForResponse)->UseRealTime();

}  // namespace
}  // namespace qor::events

BENCHMARK_MAIN();
