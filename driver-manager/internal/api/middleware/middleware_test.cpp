#include "driver-manager/internal/api/middleware/middleware.h"

#include <chrono>
#include <future>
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
      {"", "anything.example", true},
      {"0.0.0.0", "anything.example", true},
      {"::", "anything.example", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAllowedHost(NewHostPolicy(c.listen_host), c.host_header), c.allowed)
        << c.listen_host << " / " << c.host_header;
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

// Once the API shuts down, a request that asked to wait for its turn is
// refused at once instead of waiting for the one in progress.
TEST(SingleAccessLimiter, AClosedMarkRefusesWaitingRequestsAtOnce) {
  SingleOperation op;
  Router r;
  auto& g = r.Group("/", {SingleAccessLimiterMiddleware(op, std::chrono::milliseconds(1))});
  g.Handle("GET", "/me", {[](routes::Context& c) { c.JSON(200, nullptr); }});
  ASSERT_TRUE(op.TryMark());
  op.Close();
  auto answer = std::async(std::launch::async, [&r] {
    routes::Request req;
    req.method = "GET";
    req.target = "/me?waitUntilUnlocked=1";
    req.path = "/me";
    req.params = {{"waitUntilUnlocked", "1"}};
    routes::Response res;
    r.ServeHTTP(req, res);
    return res;
  });
  const bool atOnce = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Lets a waiting loop end, so that a failure does not hang the test.
  op.Clear();
  EXPECT_TRUE(atOnce) << "the request still waits for its turn";
  routes::Response res = answer.get();
  if (atOnce) {
    EXPECT_EQ(res.status, 423);
    EXPECT_NE(res.body.find("A request is already ongoing"), std::string::npos) << res.body;
  }
  EXPECT_TRUE(op.Closing());
}

}  // namespace
}  // namespace qor::api
