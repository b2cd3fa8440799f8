#pragma once

// Our router over the HTTP server: exact paths per method, route groups with
// their middlewares, server-wide middlewares that every answer goes through
// (routes, redirects and not-found alike), the not-found chain and the
// trailing-slash redirects.

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver-manager/pkg/routes/routes.h"

namespace qor::api {

class Router;

// Routes sharing a path prefix and middlewares (the middlewares run before
// each route's own chain).
class RouterGroup final : public routes::IRoutes {
 public:
  RouterGroup(Router& router, std::string prefix, routes::HandlersChain middlewares)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

  void Handle(const std::string& method, const std::string& path, routes::HandlersChain chain) override;

 private:
  Router& router_;
  std::string prefix_;
  routes::HandlersChain middlewares_;
};

class Router {
 public:
  struct RouteInfo {
    std::string Method;
    std::string Path;
    friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
  };

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middlewares run in front of every chain, the not-found and redirect
  // answers included. Set them before registering routes.
  void Use(routes::HandlerFunc middleware);
  // A group at `prefix` ("/" for the root) whose middlewares run in front of
  // each of its routes.
  RouterGroup& Group(const std::string& prefix, routes::HandlersChain middlewares);
  // The chain answering requests that no route takes.
  void NoRoute(routes::HandlersChain handlers);

  // Registers a full chain (server-wide middlewares are put in front).
  void AddRoute(const std::string& method, const std::string& path, routes::HandlersChain chain);
  // Says that a route's chain never waits (it may only defer), so that a
  // server may run it on its event loop. Routes may wait unless said so.
  void SetQuick(const std::string& method, const std::string& path);
  // True when the request's chain never waits: quick routes, and the
  // not-found and redirect answers.
  bool Quick(const std::string& method, const std::string& path) const;

  // Answers one request. An exception that escapes a handler is answered
  // with 500 when nothing was written yet; it never reaches the server.
  // With `defer`, a middleware may set the request aside instead (see
  // Context::Defer); returns false then, and nothing is written.
  bool ServeHTTP(const routes::Request& req, routes::Response& res, routes::DeferFunc defer = nullptr) const;

  // What can be answered from the request line and headers alone, before
  // any body is read: requests that no route takes (not found, redirects)
  // and those that the server-wide middlewares refuse. Returns true when
  // `res` holds the answer.
  bool ServeHeaders(const routes::Request& req, routes::Response& res) const;

  // Every route, in registration order.
  const std::vector<RouteInfo>& Routes() const { return routes_; }

 private:
  struct Route {
    routes::HandlersChain chain;
    bool quick = false;
  };
  routes::HandlersChain WithGlobal(const routes::HandlersChain& chain) const;
  const Route* Find(const std::string& method, const std::string& path) const;
  // The chain for a request that no route takes.
  routes::HandlersChain Fallback(const routes::Request& req) const;

  routes::HandlersChain global_;
  std::vector<std::unique_ptr<RouterGroup>> groups_;
  // method -> path -> route
  std::map<std::string, std::unordered_map<std::string, Route>> trees_;
  std::vector<RouteInfo> routes_;
  routes::HandlersChain no_route_;
  routes::HandlersChain redirect_get_;
  routes::HandlersChain redirect_other_;
};

// Joins a group prefix and a relative path ("/" + "me" -> "/me").
std::string JoinPaths(const std::string& prefix, const std::string& path);

}  // namespace qor::api
