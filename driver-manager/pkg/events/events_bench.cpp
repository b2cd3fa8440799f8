// Throughput of the bus to draining subscribers, and the latency of a
// request answered by another task through PublishAndWaitForResponse, each
// beside its yardstick: a textbook bounded queue (a mutex, two condition
// variables and a deque) carrying the same event between the same threads.
// Compare a bus figure only with its yardstick from the same run:
//
//   qor_events_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver-manager/pkg/events/events.h"

namespace qor::events {
namespace {

namespace pe = qor::processor_events;

// The yardstick: the bounded queue as textbooks write it, waking the other
// side after the unlock.
template <class T>
class TextbookQueue {
 public:
  explicit TextbookQueue(std::size_t capacity) : capacity_(capacity) {}

  void Push(T v) {
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
  }

  std::optional<T> Pop() {
    std::optional<T> v;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return v;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

ManagerEvent EngineStateEvent() {
  pe::Event engine{pe::RES__SV_STATE, "", nullptr};
  engine.SetBoolArg("cpx__detected", true);
  engine.SetStringArg("cpx__serial_number", "0123456789");
  return NewManagerEvent(PROCESSOR__OUT_EVENT, engine);
}

// The process's cost over a benchmark's loop, both threads together: its
// voluntary context switches (mostly a thread going to sleep in a queue)
// and its processor time, user and system, per event or round trip. On a
// busy machine these decide a queue's speed, and they vary much less from
// run to run than the elapsed time.
class ProcessCost {
 public:
  ProcessCost() : start_(Now()) {}
  void Report(benchmark::State& state) const {
    const Sample end = Now();
    state.counters["sleeps"] =
        benchmark::Counter(static_cast<double>(end.sleeps - start_.sleeps), benchmark::Counter::kAvgIterations);
    state.counters["cpu_ns"] =
        benchmark::Counter(static_cast<double>(end.cpu_ns - start_.cpu_ns), benchmark::Counter::kAvgIterations);
  }

 private:
  struct Sample {
    long sleeps = 0;
    long long cpu_ns = 0;
  };
  static long long Nanos(const timeval& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000LL; }
  static Sample Now() {
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) != 0) return {};
    return {u.ru_nvcsw, Nanos(u.ru_utime) + Nanos(u.ru_stime)};
  }
  Sample start_;
};

void ReportMicros(benchmark::State& state, std::vector<double>& micros) {
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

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
  const ManagerEvent e = EngineStateEvent();

  ProcessCost cost;
  for (auto _ : state) h.Publish(e);

  for (const auto& q : queues) h.Unsubscribe({q, {}, {}});
  for (auto& t : readers) t.join();
  cost.Report(state);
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

// The yardstick of BM_Publish with one subscriber: the same event copied
// into a textbook queue of the same capacity, drained by a task of its own.
void BM_TextbookPublish(benchmark::State& state) {
  TextbookQueue<ManagerEvent> q(static_cast<std::size_t>(state.range(0)));
  std::thread reader([&q] {
    while (q.Pop()) {
    }
  });
  const ManagerEvent e = EngineStateEvent();

  ProcessCost cost;
  for (auto _ : state) q.Push(e);

  q.Close();
  reader.join();
  cost.Report(state);
  state.SetItemsProcessed(state.iterations());
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextbookPublish)->Arg(5)->Arg(50)->Arg(1024)->UseRealTime();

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
  ProcessCost cost;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = h.PublishAndWaitForResponse(NewManagerEvent(MTLS__RENEW_REQ, RenewRequest{}), {MTLS__RENEWED});
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }

  h.Unsubscribe({requests, {}, {}});
  answerer.join();
  cost.Report(state);
  ReportMicros(state, micros);
}
BENCHMARK(BM_PublishAndWaitForResponse)->UseRealTime();

// The yardstick of BM_PublishAndWaitForResponse: the same request and answer
// through two textbook queues of 5 and the same answering task.
void BM_TextbookRoundTrip(benchmark::State& state) {
  TextbookQueue<ManagerEvent> requests(5);
  TextbookQueue<ManagerEvent> answers(5);
  std::thread answerer([&] {
    while (requests.Pop()) answers.Push(NewManagerEvent(MTLS__RENEWED));
  });

  std::vector<double> micros;
  micros.reserve(1 << 20);
  ProcessCost cost;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    requests.Push(NewManagerEvent(MTLS__RENEW_REQ, RenewRequest{}));
    auto r = answers.Pop();
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }

  requests.Close();
  answerer.join();
  cost.Report(state);
  ReportMicros(state, micros);
}
BENCHMARK(BM_TextbookRoundTrip)->UseRealTime();

}  // namespace
}  // namespace qor::events

BENCHMARK_MAIN();
