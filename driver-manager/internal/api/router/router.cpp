#include "driver-manager/internal/api/router/router.h"

#include <exception>
#include <utility>

#include "driver-manager/internal/api/router/envelope.h"
#include "libs/base/log.h"

namespace qor::api {

namespace {

// The same path with its trailing "/" removed, or with one added.
std::string ToggleTrailingSlash(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path + "/";
}

// Redirects to the route's own path, keeping the query as the client wrote
// it. The location is always a path of ours: never a host taken from the
// request.
routes::HandlerFunc RedirectTrailingSlash(int status) {
  return [status](routes::Context& c) {
    std::string location = ToggleTrailingSlash(c.Path());
    const std::string& target = c.Request().target;
    auto q = target.find('?');
    if (q != std::string::npos && q + 1 < target.size()) location += target.substr(q);
    c.Redirect(status, location);
  };
}

}  // namespace

std::string JoinPaths(const std::string& prefix, const std::string& path) {
  if (path.empty()) return prefix.empty() ? "/" : prefix;
  if (prefix.empty() || prefix == "/") return path.front() == '/' ? path : "/" + path;
  std::string p = prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
  return path.front() == '/' ? p + path : p + "/" + path;
}

void RouterGroup::Handle(const std::string& method, const std::string& path, routes::HandlersChain chain) {
  routes::HandlersChain full = middlewares_;
  full.insert(full.end(), chain.begin(), chain.end());
  router_.AddRoute(method, JoinPaths(prefix_, path), std::move(full));
}

void Router::Use(routes::HandlerFunc middleware) { global_.push_back(std::move(middleware)); }

RouterGroup& Router::Group(const std::string& prefix, routes::HandlersChain middlewares) {
  groups_.push_back(std::make_unique<RouterGroup>(*this, prefix, std::move(middlewares)));
  return *groups_.back();
}

void Router::NoRoute(routes::HandlersChain handlers) { no_route_ = std::move(handlers); }

routes::HandlersChain Router::WithGlobal(const routes::HandlersChain& chain) const {
  routes::HandlersChain full = global_;
  full.insert(full.end(), chain.begin(), chain.end());
  return full;
}

void Router::AddRoute(const std::string& method, const std::string& path, routes::HandlersChain chain) {
  trees_[method][path] = Route{WithGlobal(chain), false};
  routes_.push_back({method, path});
}

void Router::SetQuick(const std::string& method, const std::string& path) {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return;
  auto it = tree->second.find(path);
  if (it != tree->second.end()) it->second.quick = true;
}

bool Router::Quick(const std::string& method, const std::string& path) const {
  const Route* route = Find(method, path);
  return route == nullptr || route->quick;
}

const Router::Route* Router::Find(const std::string& method, const std::string& path) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return nullptr;
  auto it = tree->second.find(path);
  return it == tree->second.end() ? nullptr : &it->second;
}

routes::HandlersChain Router::Fallback(const routes::Request& req) const {
  // Built per request so that the server-wide middlewares set after the
  // routes still apply; these chains are a few entries long.
  // A path that differs from a route of the same method only by a trailing
  // "/" is sent to the route; anything else is not found.
  if (req.path != "/" && Find(req.method, ToggleTrailingSlash(req.path)) != nullptr) {
    return WithGlobal({RedirectTrailingSlash(req.method == "GET" ? 301 : 307)});
  }
  return WithGlobal(no_route_);
}

bool Router::ServeHeaders(const routes::Request& req, routes::Response& res) const {
  if (Find(req.method, req.path) == nullptr) {
    // Neither the not-found nor the redirect answer reads a body.
    (void)ServeHTTP(req, res);  // nothing to set aside without a defer function
    return true;
  }
  // The server-wide middlewares alone: a chain that reaches its end passed.
  routes::Context c(req, res);
  c.SetHandlers(&global_);
  try {
    c.Next();
  } catch (const std::exception& e) {
    QLOG("[Manager][API] request handling failed :", req.method, req.path, ":", e.what());
    if (!c.Written()) c.JSON(500, ErrorEnvelope("internal error").ToJson());
  } catch (...) {
    QLOG("[Manager][API] request handling failed :", req.method, req.path);
    if (!c.Written()) c.JSON(500, ErrorEnvelope("internal error").ToJson());
  }
  return c.Written() || c.IsAborted();
}

bool Router::ServeHTTP(const routes::Request& req, routes::Response& res, routes::DeferFunc defer) const {
  routes::Context c(req, res);
  c.SetDefer(std::move(defer));
  routes::HandlersChain fallback;
  const routes::HandlersChain* chain = nullptr;
  if (const Route* route = Find(req.method, req.path)) {
    chain = &route->chain;
  } else {
    fallback = Fallback(req);
    chain = &fallback;
  }

  c.SetHandlers(chain);
  try {
    c.Next();
  } catch (const std::exception& e) {
    QLOG("[Manager][API] request handling failed :", req.method, req.path, ":", e.what());
    if (!c.Written()) c.JSON(500, ErrorEnvelope("internal error").ToJson());
  } catch (...) {
    QLOG("[Manager][API] request handling failed :", req.method, req.path);
    if (!c.Written()) c.JSON(500, ErrorEnvelope("internal error").ToJson());
  }
  if (c.Deferred() && !c.Written()) return false;
  // A chain that ended without an answer still gets a well-formed one.
  if (!c.Written() && res.status == -1) res.status = 200;
  return true;
}

}  // namespace qor::api
