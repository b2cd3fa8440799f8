// Serves the local API with a ready, registered state on the address given
// as first argument (default 127.0.0.1:0), prints "port N" once listening,
// and stops on SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver-manager/internal/api/api/api.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "libs/ini/ini.h"

int main(int argc, char** argv) {
  std::string listen = argc > 1 ? argv[1] : "127.0.0.1:0";
  std::string text = "[api]\nlisten = " + listen + "\n";
  auto [file, err] = qor::ini::LoadSources({}, std::vector<uint8_t>(text.begin(), text.end()));
  if (err) {
    std::fprintf(stderr, "config: %s\n", err.Text().c_str());
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Every thread started from here on inherits the mask, so sigwait gets them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qor::state::State state;
  state.IsReady = true;
  state.IsRegistered = true;
  state.SetDeviceId("bench-device");
  qor::events::ManagerEventHandler bus;
  auto engine = [](const qor::processor_events::Event&, const std::vector<qor::processor_events::Code>&) {
    return qor::Result<qor::processor_events::Event>{{}, qor::Error::New("no engine in the benchmark")};
  };
  qor::api::Api api(file->Section("api"), state, bus, engine);
  api.Start();
  if (api.BoundPort() < 0) return 1;
  std::printf("port %d\n", api.BoundPort());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  api.Terminate();
  return 0;
}
