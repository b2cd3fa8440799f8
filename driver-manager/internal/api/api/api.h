#pragma once

// The local HTTP API that the workstation's applications call: its server,
// route table and lifecycle.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver-manager/internal/api/controller/controller.h"
#include "driver-manager/internal/api/feed/feed.h"
#include "driver-manager/internal/api/middleware/middleware.h"
#include "driver-manager/internal/api/router/router.h"
#include "driver-manager/internal/api/server/server.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "libs/base/error.h"
#include "libs/ini/ini.h"

namespace qor::api {

// Loopback only unless the configuration says otherwise: the API hands out
// usage tokens.
inline constexpr const char* kDefaultListen = "127.0.0.1:8042";

struct ListenAddress {
  // Without brackets; empty means every interface.
  std::string Host;
  int Port = 0;
};

// "host:port", ":port" or "[v6]:port"; the port is a decimal number from 0
// to 65535 (0: any free port).
Result<ListenAddress> ParseListenAddress(const std::string& listen);

struct ApiOptions {
  ControllerOptions Controller;
  // How long a graceful shutdown waits for the requests in progress.
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(5);
  // Connection and request limits of the HTTP server.
  ServerOptions Server;
  // The event stream's view of the bus.
  FeedOptions Feed;
};

class Api {
 public:
  Api(ini::Section& config, state::State& state, events::ManagerEventHandlerInterface& h, EngineRequest p,
      ApiOptions options = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Reads the configuration and starts serving on a task of its own. A
  // failure to listen is logged; the process goes on without a local API.
  void Start();
  // Stops serving: requests that wait for their turn or pause are answered
  // 503 at once, the others are waited for, for at most the shutdown
  // timeout; past it, the process ends (fatal message).
  void Terminate();
  bool IsLoaded() const { return isLoaded_.load(); }

  // The port actually listened on (useful with port 0), or -1.
  int BoundPort() const { return bound_port_.load(); }
  // The HTTP server while serving, or null (for tests and diagnostics).
  const Server* HttpServer() const { return srv_.get(); }
  // The route table, as registered.
  std::vector<Router::RouteInfo> Routes();

 private:
  std::unique_ptr<Router> newRouter();
  // GET /events: the event stream; runs on the server's loop, like the
  // broadcasts, so that a new stream starts exactly where they are.
  void c_Events(routes::Context& c);
  // The server's view of our router, with the request log in debug.
  ServerHandlers handlers();
  void logRequest(const routes::Request& req, const routes::Response& res,
                  std::chrono::steady_clock::time_point received) const;

  std::atomic<bool> isLoaded_{false};
  // Set by Terminate: a serving failure after it is not logged.
  std::atomic<bool> shutdown_{false};
  std::unique_ptr<Server> srv_;
  ini::Section& config_;
  state::State& state_;
  events::ManagerEventHandlerInterface& h_;

  SingleOperation singleOperation_;
  // Pause between two looks at the in-progress mark while a request waits.
  std::chrono::nanoseconds waitUntilUnlockedWaitTime_{std::chrono::milliseconds(500)};

  ApiOptions options_;
  Controller controller_;
  EventFeed feed_;
  // The stream's numbering and view; on the server's loop only, once
  // serving.
  std::unique_ptr<StreamBook> book_;
  std::unique_ptr<Router> router_;
  bool debug_ = false;
  std::string listen_host_;
  std::atomic<int> bound_port_{-1};

  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool counted_ = false;
};

std::unique_ptr<Api> NewApi(ini::Section& config, state::State& state, events::ManagerEventHandlerInterface& h,
                            EngineRequest p, ApiOptions options = {});

}  // namespace qor::api
