// From a card change in the simulated engine to its event on the local
// API's stream: a control command inserts or removes the professional card,
// the engine reports its cards, the supervisor's relay publishes the event
// on the bus, the stream's feed turns it into a "cards" event and the
// server's loop writes it to a client of GET /events. The time runs from
// the command sent to the event read, so it includes the control socket's
// own round trip (a Unix socket, tens of microseconds).
//
// Beside it, what 200 idle streams add to the process: resident memory and
// threads, read from /proc/self/status before and after they open (the
// clients' side holds a few hundred bytes each in this process too).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "driver-manager/local_api.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/round_trip_timings.h"
#include "tools/engine-sim/control.h"

namespace {

namespace pe = qor::processor_events;
namespace ev = qor::events;

// A client of GET /events that reads up to each "cards" event.
class StreamClient {
 public:
  explicit StreamClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ok_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
          Until("event: state\n") && Until("\n\n");
  }
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  // Waits for the next "cards" event, whole; false after 5 s.
  bool NextCards() { return Until("event: cards\n") && Until("\n\n"); }

 private:
  bool Until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto at = in_.find(text);
      if (at != std::string::npos) {
        in_.erase(0, at + text.size());
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

void BM_CardChangeToStreamEvent(benchmark::State& st) {
  qor::engine_test::EngineRig rig("[api]\nlisten = 127.0.0.1:0\n");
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
  qor::processor::Processor* p = rig.p.get();
  auto api = qor::api::NewApi(rig.cfg->GetSection("api"), rig.state, rig.bus,
                              [p](const pe::Event& request, const std::vector<pe::Code>& expected) {
                                return p->SendEventRequestAndWaitForResponse(request, expected);
                              });
  api->Start();
  StreamClient stream(api->BoundPort());
  if (!stream.Ok()) {
    st.SkipWithError("no stream");
    api->Terminate();
    return;
  }
  const std::string control = qor::engine_sim::InBaseFolder(rig.Base(), qor::engine_sim::kControlSocketName);
  qor::engine_test::Timings t;
  bool inserted = false;
  for (auto _ : st) {
    inserted = !inserted;
    const auto t0 = std::chrono::steady_clock::now();
    auto [reply, err] = qor::engine_sim::SendControlCommand(control, inserted ? "insert cpx" : "remove cpx");
    if (!err.empty() || !stream.NextCards()) {
      st.SkipWithError(("no cards event: " + err).c_str());
      break;
    }
    t.Add(std::chrono::steady_clock::now() - t0);
  }
  t.Report(st);
  api->Terminate();
}
BENCHMARK(BM_CardChangeToStreamEvent)->UseRealTime()->MinTime(2.0);

// A number from /proc/self/status ("VmRSS:" in kB, "Threads:").
long SelfStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

void BM_IdleStreams(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  // The engine is not started: an idle stream asks it nothing.
  qor::engine_test::EngineRig rig("[api]\nlisten = 127.0.0.1:0\n");
  if (!rig.Ok()) {
    st.SkipWithError(rig.Problem().c_str());
    return;
  }
  auto api = qor::api::NewApi(rig.cfg->GetSection("api"), rig.state, rig.bus,
                              [](const pe::Event&, const std::vector<pe::Code>&) -> qor::Result<pe::Event> {
                                return {pe::Event{}, qor::Error::New("no engine in this benchmark")};
                              });
  api->Start();
  {
    // What any stream needs once (the loop's buffers, the first event).
    StreamClient warm(api->BoundPort());
    if (!warm.Ok()) {
      st.SkipWithError("no stream");
      api->Terminate();
      return;
    }
  }
  double kib = 0;
  long threads = 0;
  for (auto _ : st) {
    const long rss0 = SelfStatus("VmRSS:");
    const long threads0 = SelfStatus("Threads:");
    std::vector<std::unique_ptr<StreamClient>> streams;
    for (int i = 0; i < n; ++i) {
      streams.push_back(std::make_unique<StreamClient>(api->BoundPort()));
      if (!streams.back()->Ok()) {
        st.SkipWithError("a stream did not open");
        break;
      }
    }
    kib = static_cast<double>(SelfStatus("VmRSS:") - rss0);
    threads = SelfStatus("Threads:") - threads0;
  }
  st.counters["streams"] = n;
  st.counters["rss_added_kib"] = kib;
  st.counters["kib_per_stream"] = kib / n;
  st.counters["threads_added"] = static_cast<double>(threads);
  api->Terminate();
}
BENCHMARK(BM_IdleStreams)->Arg(200)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
