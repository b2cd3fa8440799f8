/*
 * Tests the local HTTP API end to end. Each test builds an ApiHarness, which starts an Api on a
 * loopback address with a scripted engine, then drives it with httplib clients or raw sockets.
 * ParseListenAddress is checked on its own against a table of accepted and refused forms. Blocking
 * the scripted engine keeps one request inside its work, and so holding the single-access mark,
 * until Release; this is how the tests observe 423 answers, waiting callers and shutdown. Async
 * runs a call on another thread, and Get with a timeout tells whether it has answered yet.
 */
#include "driver-manager/internal/api/api/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver-manager/internal/api/api/test_support.h"

namespace qor::api {
namespace {

namespace pe = qor::processor_events;
using namespace std::chrono_literals;
using testing::ApiHarness;
using testing::Async;
using testing::Reply;
using testing::ScopedLogCapture;
using testing::ToReply;

// The body the single-access limiter gives, with status 423, while another request holds the mark;
// tests compare it byte for byte.
const std::string kOngoing = R"({"data":null,"error":"A request is already ongoing"})";

// The engine's reply to a usage-token request; the controller returns its usage_token argument in
// the data object, e.g. {"data":{"usage_token":"tok"}}.
pe::Event Token(const std::string& token) {
  pe::Event e;
  e.Code = pe::RES__USAGE_TOKEN;
  e.SetStringArg("usage_token", token);
  return e;
}

// Traces through ParseListenAddress: "[::1]:8042" takes the bracket branch, giving host "::1" and
// port "8042"; "::1:8042" splits at the last colon, leaving host "::1", which still holds a colon
// and is refused; "[::1]" has nothing after ']' and is refused for its missing port; "80x" stops
// from_chars before the end and is an invalid port.
TEST(ParseListenAddress, Forms) {
  struct Case {
    const char* listen;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9000", true, "127.0.0.1", 9000},
      {":8042", true, "", 8042},
      {"[::1]:8042", true, "::1", 8042},
      {"[::]:0", true, "::", 0},
      {"localhost:65535", true, "localhost", 65535},
      {"8042", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"::1:8042", false, "", 0},
      {"[::1]", false, "", 0},
      {"[::1:8042", false, "", 0},
      {"", false, "", 0},
  };
  // Host and port are checked only for accepted forms, since a failed parse returns a default
  // address.
  for (const Case& c : cases) {
    auto [a, err] = ParseListenAddress(c.listen);
    EXPECT_EQ(err.Ok(), c.ok) << c.listen;
    if (c.ok) {
      EXPECT_EQ(a.Host, c.host) << c.listen;
      EXPECT_EQ(a.Port, c.port) << c.listen;
    }
  }
}

// With the harness's listen address ending in ":0", the OS picks a free port and BoundPort reports
// it, hence the port is greater than zero. Start adds one to the state's wait group and Terminate
// takes it back once, guarded by counted_. So WaitGroupWait returns at once, and a second
// Terminate does not take the count below zero.
TEST(Api, StartLogsTheAddressAndCountsTheWork) {
  ScopedLogCapture log;
  {
    ApiHarness h;
    EXPECT_TRUE(h.api->IsLoaded());
    EXPECT_GT(h.port, 0);
    EXPECT_TRUE(log.Contains("[Manager][API] Starting API Server on : [127.0.0.1:0] ..."));
    h.api->Terminate();
    EXPECT_FALSE(h.api->IsLoaded());
    // The counter is back at zero: this returns at once.
    h.state.WaitGroupWait();
    // A second Terminate changes nothing.
    h.api->Terminate();
  }
  // Quiet by default: no request log.
  EXPECT_FALSE(log.Contains("[Manager][API] GET"));
}

// logRequest writes only the method, the path, the status and the duration. The query value
// "secret" must therefore never reach the log, and unmatched routes are logged with their 404 like
// any other answer.
TEST(Api, DebugLogsOneLinePerRequest) {
  ScopedLogCapture log;
  ApiHarness h("debug = true\n");
  auto cli = h.Client();
  EXPECT_EQ(ToReply(cli->Get("/me?waitUntilUnlocked=secret")).status, 200);
  EXPECT_EQ(ToReply(cli->Get("/nope")).status, 404);
  EXPECT_TRUE(log.Contains("[Manager][API] GET /me 200 "));
  EXPECT_TRUE(log.Contains("[Manager][API] GET /nope 404 "));
  EXPECT_FALSE(log.Contains("secret"));
}

// A wrong method gets the not-found answer, 404 with body "null", rather than a method error. A
// trailing slash redirects: 301 for GET and 307 for body methods, so the method and body survive.
// The query is kept in the Location header.
TEST(Api, RouteTableOverHttp) {
  ApiHarness h;
  auto cli = h.Client();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* location;
  } cases[] = {
      {"GET", "/me", 200, nullptr, ""},
      {"GET", "/nope", 404, "null", ""},
      {"GET", "/me/register", 404, "null", ""},
      {"PUT", "/me", 404, "null", ""},
      {"PATCH", "/me/connect", 404, "null", ""},
      {"OPTIONS", "/me", 404, "null", ""},
      {"DELETE", "/me", 404, "null", ""},
      {"GET", "/me/", 301, "", "/me"},
      {"GET", "/state/?waitUntilUnlocked=1", 301, "", "/state?waitUntilUnlocked=1"},
      {"POST", "/me/register/", 307, "", "/me/register"},
      {"DELETE", "/me/connect/", 307, "", "/me/connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    // Body methods are sent with a JSON body, as an API client would.
    if (std::string(c.method) != "GET" && std::string(c.method) != "OPTIONS") {
      req.body = "{}";
      req.set_header("Content-Type", "application/json");
    }
    Reply r = ToReply(cli->send(req));
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // Answers that are not redirects carry no Location header, so the expected location is empty
    // for them.
    EXPECT_EQ(r.location, c.location);
  }
  // HEAD is not registered for /me, so it gets the not-found answer too.
  EXPECT_EQ(ToReply(cli->Head("/me")).status, 404);
}

// "curl -X POST" sends neither a length nor a body; that is an empty body,
// not a bad request.
TEST(Api, BodyMethodsWithoutLengthHaveAnEmptyBody) {
  // The request is written by hand so that it carries neither Content-Length nor
  // Transfer-Encoding.
  ApiHarness h;
  for (const char* method : {"POST", "DELETE"}) {
    SCOPED_TRACE(method);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(h.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The receive timeout bounds the read loop if the server never closes the connection.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request =
        std::string(method) + " /me/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // "Connection: close" makes the server close after answering, so read returns 0 and the loop
    // ends.
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // Not registered: the handler itself answered.
    EXPECT_EQ(answer.rfind("HTTP/1.1 422", 0), 0u) << answer;
    EXPECT_NE(answer.find(R"("error":"not registered")"), std::string::npos) << answer;
  }
}

// While one request is in progress: others get 423 at once, the not-found
// and the 403 answers are not held up, and waiting requests pass after it.
TEST(Api, SingleAccessWhileARequestIsInProgress) {
  // Connected lets /usage-token past IsConnectedMiddleware, and the blocked engine keeps that
  // request inside its work. Waiting for the engine to see it makes sure it holds the mark before
  // the other requests are sent.
  ApiHarness h;
  h.state.Connected = true;
  h.engine.SetScript([](const pe::Event&) { return Result<pe::Event>{Token("tok"), {}}; });
  h.engine.Block();

  Async<Reply> first([&] {
    return ToReply(h.Client()->Post("/usage-token", R"({"pin_code":"1","consent":true})", "application/json"));
  });
  ASSERT_TRUE(h.engine.WaitForRequest(5s));

  auto cli = h.Client();
  Reply r = ToReply(cli->Get("/me"));
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, kOngoing);
  EXPECT_EQ(ToReply(cli->Get("/state")).status, 423);
  EXPECT_EQ(ToReply(cli->Post("/me/register", "{}", "application/json")).body, kOngoing);
  // An empty waitUntilUnlocked value does not ask to wait: the answer is 423 at once.
  EXPECT_EQ(ToReply(cli->Get("/me?waitUntilUnlocked=")).status, 423);
  // The not-found answer is set with NoRoute outside the root group, so the limiter never holds it
  // up.
  r = ToReply(cli->Get("/nope"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "null");
  // The local-request check is installed with Use before the group, so a foreign Origin is refused
  // before the mark is looked at.
  EXPECT_EQ(ToReply(cli->Get("/me", {{"Origin", "https://site.example"}})).status, 403);

  // Any non-empty value asks to wait, "false" and "0" included; more waiting
  // callers than a fixed pool would have threads for.
  std::vector<std::unique_ptr<Async<Reply>>> waiting;
  // Twelve waiting callers, each on its own connection.
  for (const char* v : {"1", "false", "0", "yes", "1", "1", "1", "1", "1", "1", "1", "1"}) {
    std::string target = std::string("/me?waitUntilUnlocked=") + v;
    waiting.push_back(std::make_unique<Async<Reply>>([&h, target] { return ToReply(h.Client()->Get(target.c_str())); }));
  }
  // Gives the waiting callers time to reach the server; none may have an answer yet.
  std::this_thread::sleep_for(100ms);
  // Still answered at once with every waiting caller holding a connection.
  EXPECT_EQ(ToReply(cli->Get("/me")).status, 423);
  for (auto& w : waiting) EXPECT_FALSE(w->Get(0ms).has_value());

  // Once the first request ends and frees the mark, every waiting caller takes its turn and gets
  // 200.
  h.engine.Release();
  auto done = first.Get(5s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, R"({"data":{"usage_token":"tok"}})");
  for (auto& w : waiting) {
    auto got = w->Get(5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
  }
}

// A refusal by the connected filter gives 425 and never reaches the engine. After that, and after
// a 422 for a body that is not JSON, GET /me still gets 200: the mark is freed after each of these
// answers.
TEST(Api, ConnectedFilterAndTheMarkAfterEveryAnswer) {
  ApiHarness h;
  auto cli = h.Client();
  const std::string notConnected = R"({"data":null,"error":"This device is not connected"})";
  Reply r = ToReply(cli->Get("/state"));
  EXPECT_EQ(r.status, 425);
  EXPECT_EQ(r.body, notConnected);
  EXPECT_EQ(ToReply(cli->Post("/usage-token", R"({"pin_code":"1","consent":true})", "")).body, notConnected);
  EXPECT_TRUE(h.engine.Requests().empty());
  // Refusals of every kind leave the way free for the next request.
  EXPECT_EQ(ToReply(cli->Post("/me/pair", "garbage", "")).status, 422);
  EXPECT_EQ(ToReply(cli->Get("/me")).status, 200);
}

TEST(Api, OriginAndHostAnswers) {
  ApiHarness h;
  auto cli = h.Client();
  const std::string origin = R"({"data":null,"error":"origin not allowed"})";
  const std::string host = R"({"data":null,"error":"host not allowed"})";
  struct Case {
    const char* path;
    httplib::Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {"/me", {{"Origin", "https://site.example"}}, 403, origin},
      {"/me", {{"Origin", "null"}}, 403, origin},
      {"/nope", {{"Origin", "http://localhost"}}, 403, origin},
      {"/me/", {{"Origin", "http://localhost"}}, 403, origin},
      {"/me", {{"Host", "rebound.example:8042"}}, 403, host},
      {"/nope", {{"Host", "rebound.example"}}, 403, host},
      {"/me", {{"Host", "localhost:8042"}}, 200, ""},
      {"/me", {{"Host", "[::1]:8042"}}, 200, ""},
      {"/me", {{"Host", "127.0.0.1"}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = ToReply(cli->Get(c.path, c.headers));
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // POST bodies are read first, and the answer is the same.
  EXPECT_EQ(ToReply(cli->Post("/me/register", {{"Origin", "https://site.example"}}, "{}", "application/json")).body,
            origin);
}

// True when any HTTP response arrives; the short connection timeout makes a refused address return
// false quickly.
bool CanConnect(const std::string& host, int port) {
  httplib::Client c(host, port);
  c.set_connection_timeout(1s);
  c.set_read_timeout(2s);
  auto r = c.Get("/me");
  return static_cast<bool>(r);
}

TEST(Api, LoopbackListenAnswersOnThatAddressOnly) {
  ApiHarness h;
  EXPECT_TRUE(CanConnect("127.0.0.1", h.port));
  EXPECT_FALSE(CanConnect("127.0.0.2", h.port));
}

// Every interface: any address and this machine's names are accepted, a
// name that a page could make resolve to us is not (DNS rebinding).
TEST(Api, WildcardListenServesEveryInterfaceButOnlyOurNames) {
  // ":0" parses to an empty host, which means every interface, and a free port.
  ApiHarness h("listen = :0\n");
  ASSERT_GT(h.port, 0);
  EXPECT_TRUE(CanConnect("127.0.0.2", h.port));
  auto cli = h.Client();
  Reply foreign = ToReply(cli->Get("/me", {{"Host", "rebound.example:8042"}}));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"data":null,"error":"host not allowed"})");
  // IP literals of any interface, localhost and the machine's own name pass the host check.
  for (const std::string& host : {std::string("10.20.30.40:8042"), std::string("[fe80::1]:8042"),
                                  std::string("localhost"), MachineName() + ":8042"}) {
    EXPECT_EQ(ToReply(cli->Get("/me", {{"Host", host}})).status, 200) << host;
  }
  // The IPv6 check runs only where an IPv6 socket can be created.
  int s6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (s6 >= 0) {
    ::close(s6);
    EXPECT_TRUE(CanConnect("::1", h.port));
  }
}

// The test binds the port itself first, so the Api's bind fails. The failure is logged with the
// host:port form, the Api still reports loaded with port -1, and Terminate still brings the wait
// group back to zero.
TEST(Api, PortAlreadyInUseIsLoggedAndNothingBreaks) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);

  ScopedLogCapture log;
  {
    ApiHarness h("listen = 127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_TRUE(log.Contains("[Manager][API] Unable to start API Server or Server closed : listen tcp 127.0.0.1:" +
                              std::to_string(port) + ": bind: Address already in use"));
    EXPECT_TRUE(h.api->IsLoaded());
    EXPECT_EQ(h.port, -1);
    h.api->Terminate();
    h.state.WaitGroupWait();
  }
  ::close(fd);

  // "nowhere" has no colon, so the parse error is logged with the "listen tcp: " prefix and no
  // server is made.
  ApiHarness bad("listen = nowhere\n");
  EXPECT_TRUE(log.Contains("[Manager][API] Unable to start API Server or Server closed : listen tcp: address "
                            "nowhere: missing port in address"));
}

// Terminate waits while the request is inside the engine; meanwhile the listener takes no new
// connection.
TEST(Api, ShutdownWaitsForTheRequestInProgress) {
  ApiHarness h;
  h.state.Connected = true;
  h.engine.SetScript([](const pe::Event&) { return Result<pe::Event>{Token("late"), {}}; });
  h.engine.Block();
  Async<Reply> request([&] {
    return ToReply(h.Client()->Post("/usage-token", R"({"pin_code":"1","consent":true})", "application/json"));
  });
  ASSERT_TRUE(h.engine.WaitForRequest(5s));

  Async<bool> terminate([&] {
    h.api->Terminate();
    return true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(terminate.Get(0ms).has_value());
  // No new connection is taken meanwhile.
  EXPECT_FALSE(CanConnect("127.0.0.1", h.port));

  h.engine.Release();
  auto r = request.Get(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"data":{"usage_token":"late"}})");
  // Terminate returns only after the request in progress has been answered.
  EXPECT_TRUE(terminate.Get(5s).has_value());
}

// Requests waiting for their turn are answered at once when the API stops,
// even while the request in progress goes on.
TEST(Api, WaitingRequestsAreAnsweredAtOnceAtShutdown) {
  // Two callers wait for the mark, as the server's Waiting count shows. Terminate answers them 503
  // with the shutting-down body at once, while the request holding the mark is still blocked in
  // the engine.
  ApiHarness h;
  h.state.Connected = true;
  h.engine.SetScript([](const pe::Event&) { return Result<pe::Event>{Token("late"), {}}; });
  h.engine.Block();
  Async<Reply> first([&] {
    return ToReply(h.Client()->Post("/usage-token", R"({"pin_code":"1","consent":true})", "application/json"));
  });
  ASSERT_TRUE(h.engine.WaitForRequest(5s));
  std::vector<std::unique_ptr<Async<Reply>>> waiting;
  for (const char* target : {"/me?waitUntilUnlocked=1", "/state?waitUntilUnlocked=1"}) {
    waiting.push_back(
        std::make_unique<Async<Reply>>([&h, target] { return ToReply(h.Client()->Get(target)); }));
  }
  ASSERT_TRUE(qor::testing::PollUntil([&] { return h.api->HttpServer()->Waiting() == 2; }));

  Async<bool> terminate([&] {
    h.api->Terminate();
    return true;
  });
  for (auto& w : waiting) {
    auto got = w->Get(4s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 503);
    EXPECT_EQ(got->body, R"({"data":null,"error":"the server is shutting down"})");
  }
  EXPECT_FALSE(first.Get(0ms).has_value());
  h.engine.Release();
  auto done = first.Get(5s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 200);
  EXPECT_TRUE(terminate.Get(5s).has_value());
}

// A stop signal while one request pauses before its work and another waits
// for its turn: both are answered and the shutdown ends well within its
// limit, so that the process ends normally.
TEST(ApiDeathTest, ShutdownWithARequestPausingAndOneWaitingEndsNormally) {
  // The threadsafe style runs the child as a fresh process, which is needed here because the tests
  // start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Everything is joined before the exit, so that a thread checker
        // sees no thread left behind.
        const int code = [] {
          ApiOptions o = ApiHarness::FastOptions();
          // The 60 s pause outlasts the test, so only the stop can end the usage-token request,
          // and it must end before the engine is asked. The 2 s shutdown limit would make the
          // process fail if that did not happen.
          o.Controller.UsageTokenPause = 60s;
          o.ShutdownTimeout = 2s;
          auto h = std::make_unique<ApiHarness>("", o);
          h->state.Connected = true;
          // It waits for its turn: a polling GET /me below may hold the
          // mark at the moment it arrives.
          Async<Reply> pausing([&] {
            return ToReply(h->Client()->Post("/usage-token?waitUntilUnlocked=1", R"({"pin_code":"1","consent":true})",
                                             "application/json"));
          });
          std::optional<Async<Reply>> waiting;
          int failed = 0;
          // GET /me answered 423 shows the pausing request holds the mark. Each return code names
          // the step that failed: 3 means it never held, 6 means the waiter never registered, 4
          // means wrong answers, and 5 means the engine was asked.
          if (!qor::testing::PollUntil([&] { return ToReply(h->Client()->Get("/me")).status == 423; })) {
            failed = 3;
          } else {
            waiting.emplace([&] { return ToReply(h->Client()->Get("/me?waitUntilUnlocked=1")); });
            if (!qor::testing::PollUntil([&] { return h->api->HttpServer()->Waiting() == 1; })) failed = 6;
          }
          // Terminate runs even after a failed step, so that every thread ends before the exit.
          h->api->Terminate();
          if (failed != 0) return failed;
          auto p = pausing.Get(1s);
          auto w = waiting->Get(1s);
          if (!p || p->status != 503 || !w || w->status != 503) return 4;
          if (!h->engine.Requests().empty()) return 5;
          return 0;
        }();
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// Three requests over one keep-alive connection leave it idle and open; Terminate must still
// return well before the 5 s limit.
TEST(Api, IdleKeepAliveConnectionsDoNotHoldUpShutdown) {
  ApiHarness h;
  auto cli = h.Client();
  cli->set_keep_alive(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ToReply(cli->Get("/me")).status, 200);
  Async<bool> terminate([&] {
    h.api->Terminate();
    return true;
  });
  // Well inside the 5-second limit, which would end the process.
  EXPECT_TRUE(terminate.Get(4s).has_value());
}

// With a 200 ms limit and a /state request blocked in the engine, Shutdown misses its deadline and
// the fatal message ends the child with code 1. Exit code 0 would mean Terminate returned; code 3
// means the request never reached the engine.
TEST(ApiDeathTest, ShutdownPastTheLimitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ApiOptions o = ApiHarness::FastOptions();
        o.ShutdownTimeout = 200ms;
        auto h = std::make_unique<ApiHarness>("", o);
        h->state.Connected = true;
        h->engine.Block();
        std::thread([port = h->port] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(30s);
          c.Get("/state");
        }).detach();
        if (!h->engine.WaitForRequest(5s)) std::exit(3);
        h->api->Terminate();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "\\[Manager\\]\\[API\\] Server Shutdown:context deadline exceeded");
}

}  // namespace
}  // namespace qor::api
