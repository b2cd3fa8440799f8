#include "driver-manager/pkg/routes/routes.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace qor::routes {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) < std::tolower(y);
  });
}

namespace {
std::string FirstValue(const Headers& headers, const std::string& key) {
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}
}  // namespace

std::string Request::Header(const std::string& key) const { return FirstValue(headers, key); }
bool Request::HasHeader(const std::string& key) const { return headers.find(key) != headers.end(); }

std::string Response::Header(const std::string& key) const { return FirstValue(headers, key); }
void Response::SetHeader(const std::string& key, std::string value) {
  headers.erase(key);
  headers.emplace(key, std::move(value));
}

std::string Context::Query(const std::string& key) const {
  auto it = req_.params.find(key);
  return it == req_.params.end() ? std::string() : it->second;
}

std::string Context::GetHeader(const std::string& key) const { return req_.Header(key); }

bool Context::HasHeader(const std::string& key) const { return req_.HasHeader(key); }

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  res_.status = status;
  res_.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  res_.SetHeader("Content-Type", kJsonContentType);
  written_ = true;
}

void Context::NoContent(int status) {
  res_.status = status;
  res_.body.clear();
  res_.SetHeader("Content-Type", kJsonContentType);
  written_ = true;
}

void Context::Redirect(int status, const std::string& location) {
  res_.status = status;
  res_.body.clear();
  res_.SetHeader("Location", location);
  written_ = true;
}

void Context::EventStream(std::string first) {
  res_.status = 200;
  res_.body = std::move(first);
  res_.SetHeader("Content-Type", kEventStreamContentType);
  // Neither browsers nor proxies may keep or hold back a part of it.
  res_.SetHeader("Cache-Control", "no-store");
  res_.SetHeader("X-Accel-Buffering", "no");
  res_.Stream = true;
  written_ = true;
}

bool Context::Defer(std::chrono::nanoseconds delay) {
  if (!defer_ || !defer_(delay)) return false;
  deferred_ = true;
  Abort();
  return true;
}

void Context::Next() {
  if (handlers_ == nullptr) return;
  ++index_;  // from kStart, wraps to the first handler
  while (!aborted_ && index_ < handlers_->size()) {
    const HandlerFunc& h = (*handlers_)[index_];
    if (h) h(*this);
    ++index_;
  }
}

void Context::Abort() { aborted_ = true; }

void Context::AbortWithStatusJSON(int status, const nlohmann::ordered_json& body) {
  Abort();
  JSON(status, body);
}

void AddRoutesToRouter(IRoutes& group, const std::vector<RouteDefinition>& definitions) {
  for (const RouteDefinition& def : definitions) {
    HandlersChain chain;
    chain.reserve(def.Middlewares.size() + 1 + def.AfterHandlers.size());
    for (const HandlerFunc& m : def.Middlewares) chain.push_back(m);
    chain.push_back(def.Handler);
    for (const HandlerFunc& h : def.AfterHandlers) chain.push_back(h);

    if (def.Methods.empty()) {
      group.Handle(def.Method, def.Path, chain);
    } else {
      for (const std::string& method : def.Methods) group.Handle(method, def.Path, chain);
    }
  }
}

}  // namespace qor::routes
