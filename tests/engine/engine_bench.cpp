// Round trip of a card-state request through the supervisor, the in-process
// binding and the simulated engine library: REQ__SV_STATE out,
// RES__SV_STATE back through the relay and the bus.

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/engine/engine_fixture.h"

namespace {

namespace pe = qor::processor_events;
namespace ev = qor::events;

void BM_SvStateRoundTrip(benchmark::State& st) {
  qor::engine_test::EngineRig rig("[qorproc-sim]\ncontrol_socket = false\n");
  if (!rig.Ok()) {
    st.SkipWithError(rig.Problem().c_str());
    return;
  }
  size_t m = rig.Mark();
  rig.Publish(ev::UPDATER__END);
  if (!rig.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m)) {
    st.SkipWithError("engine did not initialise");
    return;
  }
  const pe::Event req{pe::REQ__SV_STATE, "", nullptr};
  const std::vector<pe::Code> expected{pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA};
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = rig.p->SendEventRequestAndWaitForResponse(req, expected);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    if (r.err || r.value.Code != pe::RES__SV_STATE) {
      st.SkipWithError("no card state");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["median_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  st.SetItemsProcessed(static_cast<int64_t>(us.size()));
}
BENCHMARK(BM_SvStateRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
