// Round trip of a card-state request (REQ__SV_STATE out, RES__SV_STATE back
// through the relay and the bus) with the engine in this process, with the
// engine as its own process over the local socket (with the writer's pause
// as built, and without it), and a bare ping-pong of frames of the same size
// over a Unix socket pair, in one run.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "libs/base/log.h"
#include "tests/engine/round_trip_timings.h"
#include "tests/ipc/ipc_rig.h"

namespace {

namespace pe = qor::processor_events;
namespace ev = qor::events;
using namespace std::chrono_literals;

// Every engine event makes a log line in the out-of-process mode; the
// figures are about the exchange, not about a terminal.
class Discard : public qor::log::Sink {
 public:
  void Write(std::string_view) override {}
};

using qor::engine_test::Timings;

enum Mode { kInProcess = 0, kIpc = 1, kIpcWithoutPause = 2 };

void BM_SvStateRoundTrip(benchmark::State& st) {
  qor::log::SetOutput(std::make_shared<Discard>());
  const auto mode = static_cast<Mode>(st.range(0));
  qor::engine_test::EngineRig rig(mode == kInProcess ? "[qorproc-sim]\ncontrol_socket = false\n"
                                                     : "[qorproc]\nmode = ipc\n[qorproc-sim]\ncontrol_socket = false\n");
  if (mode != kInProcess) {
    qor::ipc::ServerOptions server;
    if (mode == kIpcWithoutPause) server.writer_pause = 0us;
    if (std::string problem = qor::ipc_test::UseIpc(rig, server); !problem.empty()) {
      st.SkipWithError(problem.c_str());
      return;
    }
  }
  size_t m = rig.Mark();
  rig.Publish(ev::UPDATER__END);
  if (!rig.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m)) {
    st.SkipWithError("engine did not initialise");
    return;
  }
  const pe::Event req{pe::REQ__SV_STATE, "", nullptr};
  const std::vector<pe::Code> expected{pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA};
  Timings t;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = rig.p->SendEventRequestAndWaitForResponse(req, expected);
    t.Add(std::chrono::steady_clock::now() - t0);
    benchmark::DoNotOptimize(r);
    if (r.err || r.value().Code != pe::RES__SV_STATE) {
      st.SkipWithError("no card state");
      break;
    }
  }
  t.Report(st);
  rig.p.reset();
  qor::log::SetOutput(nullptr);
}
BENCHMARK(BM_SvStateRoundTrip)
    ->ArgName("mode")
    ->Arg(kInProcess)
    ->Arg(kIpc)
    ->Arg(kIpcWithoutPause)
    ->UseRealTime()
    ->MinTime(2.0);

// The floor under the out-of-process mode: one frame of a card-state
// answer's size out and back between two threads, nothing else.
void BM_UnixSocketPingPong(benchmark::State& st) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    st.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1]] {
    for (;;) {
      qor::ipc::FrameRead r = qor::ipc::ReadFrame(fd);
      if (r.err || qor::ipc::WriteFrame(fd, r.frame.Type, r.frame.Data)) return;
    }
  });
  const std::string payload(
      R"({"code":405,"msg":"","args":{"cpx__detected":"false","cpx__pin_logged":"false","cpx__serial_number":"","cv__detected":"false","cv__serial_number":""}})");
  Timings t;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (qor::ipc::WriteFrame(sv[0], qor::ipc::Type::APP_MSG, payload)) {
      st.SkipWithError("write");
      break;
    }
    qor::ipc::FrameRead r = qor::ipc::ReadFrame(sv[0]);
    t.Add(std::chrono::steady_clock::now() - t0);
    if (r.err) {
      st.SkipWithError("read");
      break;
    }
  }
  t.Report(st);
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_UnixSocketPingPong)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
