#include "driver-manager/internal/api/middleware/middleware.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "driver-manager/internal/api/router/router.h"

namespace qor::api {
namespace {

TEST(HostPolicy, LoopbackNamesAndTheListenHost) {
  struct Case {
    const char* listen_host;
    const char* host_header;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8042", true},
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "LocalHost:9", true},
      {"127.0.0.1", "[::1]:8042", true},
      {"127.0.0.1", "[::1]", true},
      {"127.0.0.1", "", true},
      {"127.0.0.1", "evil.example", false},
      {"127.0.0.1", "evil.example:8042", false},
      {"127.0.0.1", "localhost.evil.example", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "[::1]x", false},
      {"127.0.0.1", "::1", false},
      {"192.168.1.5", "192.168.1.5:8042", true},
      {"192.168.1.5", "localhost:8042", true},
      {"192.168.1.5", "192.168.1.6:8042", false},
      {"::1", "[::1]:1", true},
      {"fe80::1", "[FE80::1]:1", true},
      {"ws.example", "WS.example:8042", true},
      {"127.0.0.1", "localhost.:8042", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAllowedHost(NewHostPolicy(c.listen_host, "ws-12"), c.host_header), c.allowed)
        << c.listen_host << " / " << c.host_header;
  }
}

// Listening on every interface: addresses and this machine's own names
// only, so that a page cannot reach us under a name of its own that it
// makes resolve to one of our addresses.
TEST(HostPolicy, EveryInterfaceAcceptsAddressesAndOurNames) {
  struct Case {
    const char* host_header;
    bool allowed;
  } cases[] = {
      {"192.168.1.5:8042", true},
      {"10.0.0.1", true},
      {"127.0.0.1:8042", true},
      {"[::1]:8042", true},
      {"[fe80::1]", true},
      {"localhost:8042", true},
      {"ws-12", true},
      {"WS-12:8042", true},
      {"ws-12.:8042", true},
      {"", true},
      {"anything.example", false},
      {"rebound.example:8042", false},
      {"ws-12.rebound.example", false},
      {"192.168.1.5.rebound.example", false},
      {"1.2.3", false},
      {"0x7f000001", false},
      {"::1", false},
      {"[rebound.example]", false},
  };
  for (const char* listen : {"", "0.0.0.0", "::", "[::]"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(IsAllowedHost(NewHostPolicy(listen, "WS-12"), c.host_header), c.allowed)
          << "listen " << listen << " / " << c.host_header;
    }
  }
}

TEST(SingleAccessLimiter, TheMarkIsClearedWhenTheHandlerThrows) {
  SingleOperation op;
  Router r;
  auto& g = r.Group("/", {SingleAccessLimiterMiddleware(op, std::chrono::milliseconds(1))});
  bool seen_ongoing = false;
  g.Handle("GET", "/boom", {[&](routes::Context&) {
             seen_ongoing = op.Ongoing();
             throw std::runtime_error("kaput");
           }});
  routes::Request req;
  req.method = "GET";
  req.path = "/boom";
  routes::Response res;
  r.ServeHTTP(req, res);
  EXPECT_TRUE(seen_ongoing);
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(op.Ongoing());
}

}  // namespace
}  // namespace qor::api
