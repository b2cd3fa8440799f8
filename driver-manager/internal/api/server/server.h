#pragma once

// The local API's HTTP/1.1 server core: one event loop (Boost.Asio) that
// accepts, reads, parses (Boost.Beast) and writes for every connection, and
// a small pool of workers for the requests that may wait. An idle
// keep-alive connection costs a socket and a few kilobytes, no thread and no
// wake-up.
//
// Hostile local clients are expected: a request's Host and Origin are
// checked as soon as its headers are in, before any body is read; bodies
// are capped; a request has a deadline from its first byte to its last;
// pipelined requests are answered in order; open connections are capped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "driver-manager/pkg/routes/routes.h"
#include "libs/base/error.h"

namespace qor::api {

struct ServerOptions {
  // The kernel's queue of connections not yet accepted (it caps this with
  // net.core.somaxconn).
  int Backlog = 1024;
  // Open connections beyond this are answered 503 and closed at once.
  std::size_t MaxConnections = 1024;
  // Request bodies beyond this are answered 413 without being read; the
  // API's own bodies are a few dozen bytes.
  std::size_t MaxBodyBytes = 1024 * 1024;
  // Request line and headers beyond this are answered 431.
  std::size_t MaxHeaderBytes = 16 * 1024;
  // From a request's first byte to its last, and for writing an answer; a
  // connection that takes longer is closed. Idle connections have no limit.
  std::chrono::nanoseconds IoTimeout = std::chrono::seconds(10);
  // How long a connection closed with a body still unread keeps draining
  // it, so that the client reads the answer instead of a reset.
  std::chrono::nanoseconds LingerTimeout = std::chrono::seconds(2);
  // Threads for the requests that may wait. Only one request at a time
  // passes the API's single-access filter, so a few are plenty; two at
  // least.
  std::size_t Workers = 4;
};

// What the server asks of the application, for every request.
struct ServerHandlers {
  // The request line and headers are in, the body not yet read (it is
  // empty): true when `res` holds the answer, and the body is then never
  // read.
  std::function<bool(const routes::Request& req, routes::Response& res)> OnHeaders;
  // True when Serve never waits for this request, so that it runs on the
  // event loop; the others run on the workers.
  std::function<bool(const routes::Request& req)> Quick;
  // Answers the request, or sets it aside through `defer` and returns
  // false: the server then calls it again after the delay asked.
  // `received` is when the request's first byte arrived.
  std::function<bool(const routes::Request& req, routes::Response& res, const routes::DeferFunc& defer,
                     std::chrono::steady_clock::time_point received)>
      Serve;
};

class Server {
 public:
  Server(ServerHandlers handlers, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `host` ("" or a wildcard: every interface) and
  // `port` (0: any free port), then serves on a task of its own. Returns
  // the port listened on.
  Result<int> Start(const std::string& host, int port);

  // Stops accepting, closes the connections that wait for a request, serves
  // the requests set aside again at once (the application is then to answer
  // them without waiting), lets the requests in progress finish (their
  // connections close after the answer) and stops the tasks. False when requests were still in
  // progress at `deadline`; the tasks then keep running.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  // Open connections (for tests and benchmarks).
  std::size_t Connections() const;

  // Defined in server.cpp only.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::api
