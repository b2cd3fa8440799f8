#include "driver-manager/internal/api/api/api.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "driver-manager/internal/api/router/envelope.h"
#include "libs/base/log.h"

namespace qor::api {

namespace {

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string FormatDuration(std::chrono::steady_clock::duration d) {
  double us = std::chrono::duration<double, std::micro>(d).count();
  char buf[32];
  if (us < 1000.0) {
    std::snprintf(buf, sizeof(buf), "%.1fµs", us);
  } else {
    std::snprintf(buf, sizeof(buf), "%.3fms", us / 1000.0);
  }
  return buf;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& listen) {
  auto fail = [&](const std::string& why) {
    return Result<ListenAddress>{{}, Error::New("address " + listen + ": " + why)};
  };
  std::string host;
  std::string port;
  if (!listen.empty() && listen.front() == '[') {
    auto close = listen.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= listen.size() || listen[close + 1] != ':') return fail("missing port in address");
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = listen.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
    port = listen.substr(colon + 1);
  }
  int value = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 0 || value > 65535) {
    return fail("invalid port");
  }
  return {ListenAddress{host, value}, {}};
}

Api::Api(ini::Section& config, state::State& state, events::ManagerEventHandlerInterface& h, EngineRequest p,
         ApiOptions options)
    : config_(config),
      state_(state),
      h_(h),
      options_(options),
      controller_(state, h, std::move(p), options.Controller),
      feed_(state, h, options.Feed) {}

Api::~Api() {
  // Terminate is the way to stop; this only makes sure no task outlives us.
  shutdown_ = true;
  feed_.Stop();
  if (srv_) (void)srv_->Shutdown(std::chrono::steady_clock::time_point::max());  // without a deadline it ends
}

std::unique_ptr<Router> Api::newRouter() {
  auto r = std::make_unique<Router>();
  // Before anything else, the not-found answer included.
  r->Use(LocalRequestOnlyMiddleware(NewHostPolicy(listen_host_)));

  RouterGroup& root = r->Group("/", {SingleAccessLimiterMiddleware(singleOperation_, waitUntilUnlockedWaitTime_)});
  auto bind = [this](void (Controller::*handler)(routes::Context&)) {
    return [this, handler](routes::Context& c) { (controller_.*handler)(c); };
  };
  routes::AddRoutesToRouter(
      root, {
                {.Path = "/me", .Method = "GET", .Handler = bind(&Controller::c_Me)},
                {.Path = "/me/register", .Method = "POST", .Handler = bind(&Controller::c_Me_Register)},
                {.Path = "/me/renew", .Method = "POST", .Handler = bind(&Controller::c_Me_Renew)},
                {.Path = "/me/pair", .Method = "POST", .Handler = bind(&Controller::c_Me_Pair)},
                {.Path = "/me/connect", .Method = "POST", .Handler = bind(&Controller::c_Me_Connect)},
                {.Path = "/me/connect", .Method = "DELETE", .Handler = bind(&Controller::c_Me_Disconnect)},
                {.Path = "/state",
                 .Method = "GET",
                 .Handler = bind(&Controller::c_State),
                 .Middlewares = {IsConnectedMiddleware(state_)}},
                {.Path = "/usage-token",
                 .Method = "POST",
                 .Handler = bind(&Controller::c_UsageToken),
                 .Middlewares = {IsConnectedMiddleware(state_)}},
            });

  // Reads the shared state and nothing else: served on the event loop.
  r->SetQuick("GET", "/me");

  // Beside the single-access group: a stream takes no turn, and asks the
  // engine nothing. On the loop, where the broadcasts run.
  r->AddRoute("GET", "/events", {[this](routes::Context& c) { c_Events(c); }});
  r->SetQuick("GET", "/events");

  r->NoRoute({[](routes::Context& c) { c.JSON(404, nullptr); }});
  return r;
}

void Api::c_Events(routes::Context& c) {
  // Whatever Last-Event-ID says, a stream starts with the whole state: it
  // tells state, not history.
  c.EventStream(book_ ? book_->Snapshot() : StreamBook(FeedView{}).Snapshot());
}

std::vector<Router::RouteInfo> Api::Routes() {
  if (router_) return router_->Routes();
  // The table does not depend on the configuration.
  return newRouter()->Routes();
}

void Api::logRequest(const routes::Request& req, const routes::Response& res,
                     std::chrono::steady_clock::time_point received) const {
  if (!debug_) return;
  // The path only: the query and the body are the caller's business.
  QLOG("[Manager][API]", req.method, req.path, res.status, FormatDuration(std::chrono::steady_clock::now() - received));
}

ServerHandlers Api::handlers() {
  ServerHandlers h;
  h.OnHeaders = [this](const routes::Request& req, routes::Response& res) {
    if (!router_->ServeHeaders(req, res)) return false;
    logRequest(req, res, std::chrono::steady_clock::now());
    return true;
  };
  h.Quick = [this](const routes::Request& req) { return router_->Quick(req.method, req.path); };
  h.Serve = [this](const routes::Request& req, routes::Response& res, const routes::DeferFunc& defer,
                   std::chrono::steady_clock::time_point received) {
    // Once stopping, nothing starts: the pause that Terminate ends frees
    // the single-access mark before the server answers the requests that
    // wait for it, and one of them must not take its turn meanwhile.
    if (shutdown_) {
      res.status = 503;
      res.body = ErrorEnvelope(kShuttingDown).ToJson().dump();
      res.SetHeader("Content-Type", routes::kJsonContentType);
      logRequest(req, res, received);
      return true;
    }
    if (!router_->ServeHTTP(req, res, defer)) return false;
    logRequest(req, res, received);
    return true;
  };
  return h;
}

void Api::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  if (started_) return;
  started_ = true;

  debug_ = config_.Key("debug").MustBool(false);
  waitUntilUnlockedWaitTime_ = config_.Key("wait_until_unlocked_duration").MustDuration(std::chrono::milliseconds(500));
  std::string address = config_.Key("listen").MustString(kDefaultListen);
  auto [listen, parseErr] = ParseListenAddress(address);
  listen_host_ = listen.Host;
  router_ = newRouter();

  QLOG("[Manager][API] Starting API Server on : [" + address + "] ...");

  auto fail = [&](const std::string& why) {
    QLOG("[Manager][API] Unable to start API Server or Server closed : " + why);
  };

  if (parseErr) {
    fail("listen tcp: " + parseErr.Text());
  } else {
    srv_ = std::make_unique<Server>(handlers(), options_.Server);
    // The feed starts before the loop: its first changes wait in the
    // loop's queue, behind the view they change.
    Server* srv = srv_.get();
    FeedView initial = feed_.Start([this, srv](std::vector<Change> changes) {
      srv->Post([this, srv, changes = std::move(changes)] {
        srv->Broadcast(std::make_shared<const std::string>(book_->Apply(changes)));
      });
    });
    book_ = std::make_unique<StreamBook>(std::move(initial));
    auto [port, err] = srv_->Start(listen.Host, listen.Port);
    if (err) {
      fail("listen tcp " + HostPort(listen.Host, listen.Port) + ": " + err.Text());
      feed_.Stop();
      srv_.reset();
    } else {
      bound_port_ = port;
    }
  }

  isLoaded_ = true;
  // Refused only once shutdown has begun, which terminates the API anyway:
  // then there is nothing to take back.
  counted_ = state_.WaitGroupAddOne();
}

void Api::Terminate() {
  std::lock_guard lifecycle(lifecycle_mu_);
  isLoaded_ = false;
  shutdown_ = true;
  if (!started_) return;

  // Requests that only pause end at once: nothing was done for them yet.
  controller_.Stop();
  // No more changes for the streams, which the server closes.
  feed_.Stop();
  if (srv_ && !srv_->Shutdown(std::chrono::steady_clock::now() + options_.ShutdownTimeout)) {
    QFATAL("[Manager][API] Server Shutdown:", "context deadline exceeded");
  }
  if (counted_) {
    counted_ = false;
    state_.WaitGroupDone();
  }
}

std::unique_ptr<Api> NewApi(ini::Section& config, state::State& state, events::ManagerEventHandlerInterface& h,
                            EngineRequest p, ApiOptions options) {
  return std::make_unique<Api>(config, state, h, std::move(p), options);
}

}  // namespace qor::api
