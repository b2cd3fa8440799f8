#pragma once

// The request context that handlers and middlewares share, and the helper
// that registers a table of routes on a route group.
//
// A route's chain is a list of handlers run in order; a middleware runs the
// rest of the chain with Next() and stops it with Abort(), so that it can act
// both before and after the handlers behind it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::routes {

class Context;

// Header names compare without regard to case, as HTTP has them.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

// One request as the server hands it over, whatever library parsed it.
struct Request {
  std::string method;
  // As sent: the path and the query.
  std::string target;
  // The decoded path, without the query.
  std::string path;
  // The decoded query parameters.
  Params params;
  Headers headers;
  std::string body;

  // The first value of a header; "" when absent.
  std::string Header(const std::string& key) const;
  bool HasHeader(const std::string& key) const;
};

// The answer to write; status -1 until a handler sets one.
struct Response {
  int status = -1;
  Headers headers;
  std::string body;
  // The answer opens an event stream: the server sends the status, the
  // headers and the body at once, then keeps the connection for what the
  // application broadcasts to its streams, until the client leaves or the
  // server stops. No length is sent; the stream ends with the connection.
  bool Stream = false;

  std::string Header(const std::string& key) const;
  // Replaces every value of the header.
  void SetHeader(const std::string& key, std::string value);
};

// What a server that can set a request aside offers its handlers: runs the
// request's chain again, from its start, after `delay`, without holding a
// thread meanwhile. Returns false when it cannot, and the caller waits.
using DeferFunc = std::function<bool(std::chrono::nanoseconds delay)>;

using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";
inline constexpr const char* kEventStreamContentType = "text/event-stream; charset=utf-8";

// One request on its way through a chain. It reads the request and writes
// the response of the HTTP server directly.
class Context {
 public:
  Context(const routes::Request& req, routes::Response& res) : req_(req), res_(res) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const routes::Request& Request() const { return req_; }
  routes::Response& Response() { return res_; }

  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& Body() const { return req_.body; }
  // The first value of a query parameter; "" when absent.
  std::string Query(const std::string& key) const;
  // The first value of a header; "" when absent.
  std::string GetHeader(const std::string& key) const;
  bool HasHeader(const std::string& key) const;

  // Answers with the compact JSON of `body`. Texts that are not valid UTF-8
  // are replaced rather than failing the answer.
  void JSON(int status, const nlohmann::ordered_json& body);
  // Answers with the JSON content type and no body (204 answers).
  void NoContent(int status);
  // Answers with a redirection to `location` and no body.
  void Redirect(int status, const std::string& location);
  // Answers 200 with an event stream (Response::Stream) whose first bytes
  // are `first`.
  void EventStream(std::string first);

  // Runs the rest of the chain; returns when it has ended.
  void Next();
  // The handlers not yet run are skipped; the ones running finish.
  void Abort();
  void AbortWithStatusJSON(int status, const nlohmann::ordered_json& body);
  bool IsAborted() const { return aborted_; }

  // Sets the request aside and runs its chain again from the start after
  // `delay`, when the server can (the chain is aborted then); false when it
  // cannot, and the caller must wait where it is.
  bool Defer(std::chrono::nanoseconds delay);
  void SetDefer(DeferFunc defer) { defer_ = std::move(defer); }
  // True when the request was set aside: no answer is written for this run.
  bool Deferred() const { return deferred_; }

  // An answer was written.
  bool Written() const { return written_; }
  int Status() const { return res_.status; }

  // Used by the router: the chain to run, then Next() starts it.
  void SetHandlers(const HandlersChain* handlers) {
    handlers_ = handlers;
    index_ = kStart;
    aborted_ = false;
  }

 private:
  static constexpr std::size_t kStart = std::numeric_limits<std::size_t>::max();

  const routes::Request& req_;
  routes::Response& res_;
  DeferFunc defer_;
  const HandlersChain* handlers_ = nullptr;
  // kStart before the first handler: Next() wraps it to 0.
  std::size_t index_ = kStart;
  bool aborted_ = false;
  bool written_ = false;
  bool deferred_ = false;
};

// Where route definitions are registered: a group of routes sharing a path
// prefix and middlewares.
class IRoutes {
 public:
  virtual ~IRoutes() = default;
  // Registers `chain` (the group's middlewares are put in front) for the
  // method and path, relative to the group's prefix.
  virtual void Handle(const std::string& method, const std::string& path, HandlersChain chain) = 0;
};

// One entry of a route table.
struct RouteDefinition {
  std::string Path{};
  std::string Method{};
  // When not empty, the route is registered for each of these methods
  // instead of Method alone.
  std::vector<std::string> Methods{};
  HandlerFunc Handler{};
  // Run before the handler, in order.
  std::vector<HandlerFunc> Middlewares{};
  // Run after the handler, in order.
  std::vector<HandlerFunc> AfterHandlers{};
};

// Registers each definition on the group, in order: for each of its methods,
// the chain is its middlewares, then its handler, then its after-handlers.
void AddRoutesToRouter(IRoutes& group, const std::vector<RouteDefinition>& definitions);

}  // namespace qor::routes
