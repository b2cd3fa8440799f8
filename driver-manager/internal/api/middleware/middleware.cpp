#include "driver-manager/internal/api/middleware/middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include "driver-manager/internal/api/router/envelope.h"

namespace qor::api {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port", without a
// trailing dot; `bracketed` tells the IPv6 form.
std::string HostOf(const std::string& value, bool& bracketed) {
  bracketed = false;
  std::string host;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string::npos) return value;
    std::string rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return value;  // junk after "]": matches nothing
    bracketed = true;
    return value.substr(1, close - 1);
  }
  auto colon = value.find(':');
  host = colon == std::string::npos ? value : value.substr(0, colon);
  // "localhost." names the same host as "localhost".
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

// An IPv4 address in dotted-decimal form, or (in brackets) an IPv6 one.
bool IsAddress(const std::string& host, bool bracketed) {
  unsigned char buf[sizeof(in6_addr)];
  if (bracketed) return ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// Clears the mark when the chain ends, also when a handler throws.
class OngoingMark {
 public:
  explicit OngoingMark(SingleOperation& op) : op_(op) {}
  ~OngoingMark() { op_.Clear(); }
  OngoingMark(const OngoingMark&) = delete;
  OngoingMark& operator=(const OngoingMark&) = delete;

 private:
  SingleOperation& op_;
};

}  // namespace

routes::HandlerFunc SingleAccessLimiterMiddleware(SingleOperation& op,
                                                  std::chrono::nanoseconds waitUntilUnlockedWaitTime) {
  // A zero or negative pause would spin a core while the other request runs.
  auto pause = std::max<std::chrono::nanoseconds>(waitUntilUnlockedWaitTime, std::chrono::milliseconds(1));
  return [&op, pause](routes::Context& c) {
    while (!op.TryMark()) {
      if (c.Query("waitUntilUnlocked").empty()) {
        c.AbortWithStatusJSON(423, ErrorEnvelope("A request is already ongoing").ToJson());
        return;
      }
      // The chain runs again from its start after the pause.
      if (c.Defer(pause)) return;
      std::this_thread::sleep_for(pause);
    }
    OngoingMark mark(op);
    c.Next();
  };
}

routes::HandlerFunc IsConnectedMiddleware(const state::State& state) {
  return [&state](routes::Context& c) {
    if (state.Connected.load()) {
      c.Next();
      return;
    }
    c.AbortWithStatusJSON(425, ErrorEnvelope("This device is not connected").ToJson());
  };
}

std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return Lower(name);
}

HostPolicy NewHostPolicy(const std::string& listen_host, const std::string& machine_name) {
  HostPolicy p;
  std::string h = Lower(listen_host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || h == "0.0.0.0" || h == "::") {
    p.AnyAddress = true;
    p.Hosts = {"localhost"};
    std::string own = Lower(machine_name);
    if (!own.empty() && own.back() == '.') own.pop_back();
    if (!own.empty() && own != "localhost") p.Hosts.push_back(own);
    return p;
  }
  p.Hosts = {"localhost", "127.0.0.1", "::1"};
  if (std::find(p.Hosts.begin(), p.Hosts.end(), h) == p.Hosts.end()) p.Hosts.push_back(h);
  return p;
}

bool IsAllowedHost(const HostPolicy& policy, const std::string& host_header) {
  if (host_header.empty()) return true;
  bool bracketed = false;
  std::string host = Lower(HostOf(host_header, bracketed));
  if (policy.AnyAddress && IsAddress(host, bracketed)) return true;
  return std::find(policy.Hosts.begin(), policy.Hosts.end(), host) != policy.Hosts.end();
}

routes::HandlerFunc LocalRequestOnlyMiddleware(HostPolicy policy) {
  return [policy = std::move(policy)](routes::Context& c) {
    if (c.HasHeader("Origin")) {
      c.AbortWithStatusJSON(403, ErrorEnvelope("origin not allowed").ToJson());
      return;
    }
    if (!IsAllowedHost(policy, c.GetHeader("Host"))) {
      c.AbortWithStatusJSON(403, ErrorEnvelope("host not allowed").ToJson());
      return;
    }
    c.Next();
  };
}

}  // namespace qor::api
