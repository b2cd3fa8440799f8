#include "driver-manager/internal/api/api/api.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "driver-manager/internal/api/router/envelope.h"
#include "libs/base/log.h"

namespace qor::api {

namespace {

// Idle keep-alive connections are closed after this much silence. The
// server notices a shutdown only between requests, so this bounds how long
// an idle client holds up a graceful shutdown.
constexpr time_t kKeepAliveIdleSeconds = 1;
// Requests served on one connection before it is closed; the library's own
// default (5) would make keep-alive clients reconnect all the time.
constexpr std::size_t kKeepAliveMaxRequests = 1000000;

bool IsBodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

// The listening socket's options: address reuse for quick restarts, but not
// port sharing (SO_REUSEPORT would let a second process listen on our port
// unnoticed), and IPv6 sockets that also take IPv4 connections.
void ListenSocketOptions(socket_t sock) {
  int yes = 1;
  (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int no = 0;
  (void)setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The server library reports a failed bind without its cause; binding the
// same address once more gives the system's reason.
std::string BindFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) return "lookup " + host + ": " + ::gai_strerror(rc);
  std::string reason = "bind: unknown error";
  for (addrinfo* rp = result; rp != nullptr; rp = rp->ai_next) {
    int fd = ::socket(rp->ai_family, rp->ai_socktype, rp->ai_protocol);
    if (fd < 0) {
      reason = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    ListenSocketOptions(fd);
    if (::bind(fd, rp->ai_addr, rp->ai_addrlen) != 0) {
      reason = std::string("bind: ") + std::strerror(errno);
    } else if (::listen(fd, 1) != 0) {
      reason = std::string("listen: ") + std::strerror(errno);
    } else {
      reason = "bind: address became available again, try restarting";
    }
    ::close(fd);
    break;
  }
  ::freeaddrinfo(result);
  return reason;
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

ThreadPerConnectionQueue::~ThreadPerConnectionQueue() { shutdown(); }

void ThreadPerConnectionQueue::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadPerConnectionQueue::enqueue(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Shared so that the connection can still be served if no thread can be
  // started.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lock(mu_);
    reapLocked();
    try {
      workers_.push_back({std::thread([task, done] {
                            (*task)();
                            *task = nullptr;
                            done->store(true);
                          }),
                          done});
      return;
    } catch (const std::exception& e) {
      QLOG("[Manager][API] Unable to start a connection task :", e.what());
    }
  }
  // Out of threads: serve this connection on the accepting task rather than
  // letting the exception end the process.
  (*task)();
}

void ThreadPerConnectionQueue::shutdown() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

Api::Api(ini::Section& config, state::State& state, events::ManagerEventHandlerInterface& h, EngineRequest p,
         ApiOptions options)
    : config_(config),
      state_(state),
      h_(h),
      options_(options),
      controller_(state, h, std::move(p), options.Controller) {}

Api::~Api() {
  // Terminate is the way to stop; this only makes sure no task outlives us.
  shutdown_ = true;
  stopServing(std::chrono::steady_clock::time_point::max());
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

  r->NoRoute({[](routes::Context& c) { c.JSON(404, nullptr); }});
  return r;
}

std::vector<Router::RouteInfo> Api::Routes() {
  if (router_) return router_->Routes();
  // The table does not depend on the configuration.
  return newRouter()->Routes();
}

void Api::serve(const httplib::Request& req, httplib::Response& res) {
  if (!debug_) {
    router_->ServeHTTP(req, res);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  router_->ServeHTTP(req, res);
  // The path only: the query and the body are the caller's business.
  QLOG("[Manager][API]", req.method, req.path, res.status, FormatDuration(std::chrono::steady_clock::now() - start));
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
    srv_ = std::make_unique<httplib::Server>();
    srv_->new_task_queue = [] { return new ThreadPerConnectionQueue(); };
    srv_->set_socket_options(ListenSocketOptions);
    // The library writes the head and the body of an answer separately; with
    // Nagle's algorithm the body would wait for the client's delayed ACK.
    srv_->set_tcp_nodelay(true);
    srv_->set_keep_alive_max_count(kKeepAliveMaxRequests);
    srv_->set_keep_alive_timeout(kKeepAliveIdleSeconds);
    // Requests with a body reach the catch-all handlers once it is read; the
    // others are answered before the library's own routing.
    srv_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (IsBodyMethod(req.method)) {
        // A POST or DELETE without Content-Length and without a chunked body
        // has no body (what "curl -X POST" sends); the library would refuse
        // it with 400 before our routing sees it. The request object is the
        // server's own, handed to us as const only by signature.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
          const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }
      serve(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    srv_->Post(".*", handler);
    srv_->Put(".*", handler);
    srv_->Patch(".*", handler);
    srv_->Delete(".*", handler);

    // No host: every interface, IPv6 and IPv4 together when the machine has
    // IPv6, IPv4 alone otherwise.
    std::vector<std::string> hosts = listen.Host.empty() ? std::vector<std::string>{"::", "0.0.0.0"}
                                                         : std::vector<std::string>{listen.Host};
    int port = -1;
    for (const std::string& host : hosts) {
      if (listen.Port == 0) {
        port = srv_->bind_to_any_port(host);
      } else {
        port = srv_->bind_to_port(host, listen.Port) ? listen.Port : -1;
      }
      if (port >= 0) break;
    }
    if (port < 0) {
      fail("listen tcp " + HostPort(listen.Host, listen.Port) + ": " + BindFailureReason(listen.Host, listen.Port));
    } else {
      bound_port_ = port;
      {
        std::lock_guard lock(serving_mu_);
        serving_ended_ = false;
      }
      serving_ = std::thread([this] { serveLoop(); });
    }
  }

  isLoaded_ = true;
  state_.WaitGroupAddOne();
  counted_ = true;
}

void Api::serveLoop() {
  bool ok = srv_->listen_after_bind();
  if (!ok && !shutdown_.load()) {
    QLOG("[Manager][API] Unable to start API Server or Server closed : the server stopped accepting connections");
  }
  std::lock_guard lock(serving_mu_);
  serving_ended_ = true;
  serving_cv_.notify_all();
}

bool Api::stopServing(std::chrono::steady_clock::time_point deadline) {
  // The server may not have entered its accept loop yet, and a stop asked
  // before then would be lost: ask once it runs, until it has ended.
  bool stopped = false;
  std::unique_lock lock(serving_mu_);
  for (;;) {
    if (serving_ended_) break;
    if (!stopped && srv_ && srv_->is_running()) {
      srv_->stop();
      stopped = true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    serving_cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  lock.unlock();
  if (serving_.joinable()) serving_.join();
  return true;
}

void Api::Terminate() {
  std::lock_guard lifecycle(lifecycle_mu_);
  isLoaded_ = false;
  shutdown_ = true;
  if (!started_) return;

  if (!stopServing(std::chrono::steady_clock::now() + options_.ShutdownTimeout)) {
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
