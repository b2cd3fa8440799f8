#pragma once

// The local API's HTTP/1.1 server core: one event loop (Boost.Asio) that
// accepts, reads, parses (Boost.Beast) and writes for every connection, and
// a small pool of workers for the requests that may wait. An idle
// keep-alive connection costs a socket and a few hundred bytes: it waits
// for readability without a buffer, and takes one only when bytes arrive.
// It needs no thread and no wake-up.
//
// Hostile local clients are expected: a request's Host and Origin are
// checked as soon as its headers are in, before any body is read; bodies
// and header blocks are capped; a new connection must send its request
// line quickly, and a request has a deadline from its first byte to its
// last; pipelined requests are answered in order; open connections are
// capped, and once the cap is reached the connections that are idle or
// slowest to send make way for new ones, so that silent or slow clients
// cannot keep others out.
//
// Event streams: an answer may stay open (routes::Response::Stream); the
// application then sends every stream the same bytes through Broadcast.
// An idle stream costs what an idle connection does, plus its share of one
// keep-alive timer; a stream whose reader does not keep up is dropped.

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
  // Open connections, event streams included. At the cap, a new connection
  // takes the place of the one that has waited longest: silent since its
  // accept, idle since its last answer, or with its request arriving (or
  // its answer leaving) since then; streams and connections being served
  // never make way, and only when no other is left is the new one answered
  // 503 and closed.
  std::size_t MaxConnections = 1024;
  // Request bodies beyond this are answered 413 without being read; the
  // API's own bodies are a few dozen bytes.
  std::size_t MaxBodyBytes = 1024 * 1024;
  // The request line and the header fields together, terminating empty
  // line included; beyond this the request is answered 431.
  std::size_t MaxHeaderBytes = 16 * 1024;
  // A new connection must complete its request line within this of being
  // accepted, and a later request within this of its first byte.
  std::chrono::nanoseconds RequestLineTimeout = std::chrono::seconds(5);
  // From a request's first byte to its last, and for writing an answer; a
  // connection that takes longer is closed. Idle keep-alive connections
  // have no limit (they make way for new ones at the cap).
  std::chrono::nanoseconds IoTimeout = std::chrono::seconds(10);
  // How long a connection closed with a body still unread keeps draining
  // it, so that the client reads the answer instead of a reset.
  std::chrono::nanoseconds LingerTimeout = std::chrono::seconds(2);
  // Threads for the requests that may wait. Only one request at a time
  // passes the API's single-access filter, so a few are plenty; two at
  // least.
  std::size_t Workers = 4;

  // Open event streams; one more is answered 503 "too many event streams".
  std::size_t MaxStreams = 256;
  // Every stream gets a comment line this often, so that proxies keep an
  // idle stream open and a client that left is noticed.
  std::chrono::nanoseconds StreamKeepAlive = std::chrono::seconds(20);
  // Bytes of a stream that the kernel could not take yet; beyond this, the
  // stream's reader does not keep up and the stream is dropped. A stream
  // whose bytes do not move for IoTimeout is dropped too.
  std::size_t StreamBacklogBytes = 64 * 1024;
  // The kernel's send buffer of a stream (SO_SNDBUF), so that a reader
  // that never reads holds little kernel memory either.
  int StreamSendBuffer = 64 * 1024;
};

// What the server asks of the application, for every request.
struct ServerHandlers {
  // The request line and headers are in, the body not yet read (it is
  // empty): true when `res` holds the answer, and the body is then never
  // read.
  std::function<bool(const routes::Request& req, routes::Response& res)> OnHeaders;
  // True when Serve never waits for this request, so that it runs on the
  // event loop; the others run on the workers. A route that opens a stream
  // must be quick, so that its first bytes and the broadcasts are ordered.
  std::function<bool(const routes::Request& req)> Quick;
  // Answers the request, or sets it aside through `defer` and returns
  // false: the server then calls it again after the delay asked (or, once
  // the server is stopping, answers it 503 itself). `received` is when the
  // request's first byte arrived.
  std::function<bool(const routes::Request& req, routes::Response& res, const routes::DeferFunc& defer,
                     std::chrono::steady_clock::time_point received)>
      Serve;
};

// The error of the answers that the server gives to requests it ends
// because it stops.
inline constexpr const char* kShuttingDown = "the server is shutting down";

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

  // Stops accepting, closes the connections that wait for a request and
  // the event streams, answers 503 the requests set aside to wait for their
  // turn, lets the requests in progress finish (their connections close
  // after the answer) and stops the tasks. False when requests were still
  // in progress at `deadline`; the tasks then keep running.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

  // Runs `fn` on the event loop, after what was posted before it. Nothing
  // runs once the server has stopped (`fn` is then dropped unrun).
  void Post(std::function<void()> fn);
  // On the event loop only (in a quick handler or a function given to
  // Post): sends `bytes` to every open event stream.
  void Broadcast(std::shared_ptr<const std::string> bytes);

  // Open connections, requests set aside to wait for their turn, and open
  // event streams (for tests and benchmarks).
  std::size_t Connections() const;
  std::size_t Waiting() const;
  std::size_t Streams() const;

  // Defined in server.cpp only.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::api
