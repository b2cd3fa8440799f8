// Round trip of a card-state request through the supervisor, the in-process
// binding and the simulated engine library: REQ__SV_STATE out,
// RES__SV_STATE back through the relay and the bus.

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/round_trip_timings.h"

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
  qor::engine_test::Timings t;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = rig.p->SendEventRequestAndWaitForResponse(req, expected);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    if (r.err || r.value().Code != pe::RES__SV_STATE) {
      st.SkipWithError("no card state");
      break;
    }
    t.Add(t1 - t0);
  }
  t.Report(st);
}
BENCHMARK(BM_SvStateRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
