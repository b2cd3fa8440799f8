#include "driver-manager/pkg/routes/routes.h"

#include <utility>

namespace qor::routes {

std::string Context::Query(const std::string& key) const {
  auto it = req_.params.find(key);
  return it == req_.params.end() ? std::string() : it->second;
}

std::string Context::GetHeader(const std::string& key) const { return req_.get_header_value(key); }

bool Context::HasHeader(const std::string& key) const { return req_.has_header(key); }

void Context::JSON(int status, const nlohmann::ordered_json& body) {
  res_.status = status;
  res_.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), kJsonContentType);
  written_ = true;
}

void Context::NoContent(int status) {
  res_.status = status;
  res_.body.clear();
  res_.set_header("Content-Type", kJsonContentType);
  written_ = true;
}

void Context::Redirect(int status, const std::string& location) {
  res_.status = status;
  res_.body.clear();
  res_.set_header("Location", location);
  written_ = true;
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
