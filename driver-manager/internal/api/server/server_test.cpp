// The server core against hostile and numerous local clients, through the
// real Api on a loopback port: raw sockets write exactly the bytes a test
// needs, and Beast reads the answers back.

#include "driver-manager/internal/api/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include <gtest/gtest.h>

#include "driver-manager/internal/api/api/test_support.h"
#include "libs/base/test_support.h"

namespace qor::api {
namespace {

namespace pe = qor::processor_events;
using namespace std::chrono_literals;
using qor::testing::PollUntil;
using testing::ApiHarness;
using testing::Async;

using Answer = testing::RawAnswer;
using Raw = testing::RawClient;

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

ApiOptions WithServer(ServerOptions server) {
  ApiOptions o = ApiHarness::FastOptions();
  o.Server = server;
  return o;
}

// GET /me on a connection of its own, as a client that knows nothing of
// the others would; -1 when the connection failed or got no answer.
int FreshGet(int port) {
  Raw c(port, 5s);
  if (!c.Connected() || !c.Send(Get("/me", "Connection: close\r\n"))) return -1;
  return c.Read().status;
}

TEST(Server, SixHundredConnectionsOpenedAtOnceAreAllAnswered) {
  ApiHarness h;
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 600; ++i) {
    clients.push_back(std::make_unique<Raw>(h.port));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  for (auto& c : clients) ASSERT_TRUE(c->Send(Get("/me")));
  int answered = 0;
  for (auto& c : clients) answered += c->Read().status == 200 ? 1 : 0;
  EXPECT_EQ(answered, 600);
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  ApiHarness h;
  Raw c(h.port);
  // The second one runs on a worker (it may wait), the others on the loop:
  // the answers still leave in the order of the requests.
  ASSERT_TRUE(c.Send(Get("/me") +
                     "POST /me/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}" + Get("/nope")));
  Answer first = c.Read();
  Answer second = c.Read();
  Answer third = c.Read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 422);
  EXPECT_EQ(second.body, R"({"data":null,"error":"not registered"})");
  EXPECT_EQ(third.status, 404);
  EXPECT_EQ(third.body, "null");
  // The connection stays open for more.
  ASSERT_TRUE(c.Send(Get("/me")));
  EXPECT_EQ(c.Read().status, 200);
}

// A connection keeps only the bytes that a request still needs: a request
// that arrives in many pieces, with the next one glued to its last piece,
// is read whole, and both are answered in order.
TEST(Server, RequestsInPiecesAndGluedTogetherAreReadWhole) {
  ApiHarness h;
  Raw c(h.port);
  const std::string body = R"({"device_id":")" + std::string(100 * 1024, 'd') + R"("})";
  const std::string first = "POST /me/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string both = first + Get("/me");
  // Pieces that cut the line, the headers, the body and the second request.
  for (std::size_t at = 0; at < both.size();) {
    const std::size_t n = std::min<std::size_t>(both.size() - at, at < 200 ? 7 : 9000);
    ASSERT_TRUE(c.Send(both.substr(at, n)));
    at += n;
  }
  Answer a = c.Read();
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body, R"({"data":null,"error":"not registered"})");
  EXPECT_EQ(c.Read().status, 200);
  ASSERT_TRUE(c.Send(Get("/me")));
  EXPECT_EQ(c.Read().status, 200);
}

// Requests that could cost memory are answered from their headers: the
// body is never read, and the connection closes after the answer.
TEST(Server, AnsweredFromTheHeadersWithoutReadingTheBody) {
  ApiHarness h;
  const std::string big = "Content-Length: 104857600\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
    std::string body;
  } cases[] = {
      {"foreign origin", "POST /me/register HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://site.example\r\n" + big,
       403, R"({"data":null,"error":"origin not allowed"})"},
      {"foreign host", "POST /me/register HTTP/1.1\r\nHost: rebound.example\r\n" + big, 403,
       R"({"data":null,"error":"host not allowed"})"},
      {"unknown path", "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 404, "null"},
      {"body over the cap", "POST /me/register HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 413,
       R"({"data":null,"error":"request body too large"})"},
      {"chunked body over the cap",
       "POST /me/register HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n", 413,
       R"({"data":null,"error":"request body too large"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw client(h.port);
    std::string head = c.head;
    if (head.find("chunked") == std::string::npos) head += "\r\n";
    // A part of the body only: an answer proves it was not waited for.
    ASSERT_TRUE(client.Send(head + std::string(64 * 1024, 'x')));
    Answer a = client.Read();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.connection, "close");
    EXPECT_TRUE(client.SeesEnd());
  }
}

TEST(Server, AHundredMegabyteBodyWithAForeignOriginCostsNoMemory) {
  ApiHarness h;
  const std::size_t before = ResidentBytes();
  Raw client(h.port);
  ASSERT_TRUE(client.Send(
      "POST /me/register HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://site.example\r\nContent-Length: 104857600\r\n\r\n"));
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string chunk(64 * 1024, 'x');
    while (sent < 104857600u && client.Send(chunk)) sent += chunk.size();
  });
  Answer a = client.Read();
  sender.join();
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"data":null,"error":"origin not allowed"})");
  const std::size_t after = ResidentBytes();
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "sent " << sent.load() << " bytes";
}

TEST(Server, MalformedRequestsAre400AndClose) {
  ApiHarness h;
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"two lengths", "POST /me/renew HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
       400},
      {"length and chunked",
       "POST /me/renew HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}", 400},
      {"not a path", Get("http://127.0.0.1/me"), 400},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"huge header", Get("/me", "X-Pad: " + std::string(20000, 'a') + "\r\n"), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw client(h.port);
    ASSERT_TRUE(client.Send(c.request));
    Answer a = client.Read();
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(client.SeesEnd());
  }
}

// Slow clients hold a socket each until their deadline, and nothing else:
// a fast client is served meanwhile.
TEST(Server, SlowHeaderClientsDoNotHoldUpOthersAndAreClosedAtTheirDeadline) {
  ServerOptions so;
  so.IoTimeout = 1500ms;
  ApiHarness h("", WithServer(so));
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 500; ++i) {
    slow.push_back(std::make_unique<Raw>(h.port));
    ASSERT_TRUE(slow.back()->Connected());
    ASSERT_TRUE(slow.back()->Send("GET /me HTTP/1.1\r\nHo"));
  }
  Raw fast(h.port);
  ASSERT_TRUE(fast.Send(Get("/me")));
  EXPECT_EQ(fast.Read().status, 200);
  // The slow ones are cut at their deadline; the fast one, idle now, stays.
  int ended = 0;
  for (auto& s : slow) ended += s->SeesEnd() ? 1 : 0;
  EXPECT_EQ(ended, 500);
  ASSERT_TRUE(fast.Send(Get("/me")));
  EXPECT_EQ(fast.Read().status, 200);
}

// At the cap, the connection idle the longest makes way for a new one.
TEST(Server, AtTheCapTheLongestIdleConnectionMakesWay) {
  ServerOptions so;
  so.MaxConnections = 2;
  ApiHarness h("", WithServer(so));
  Raw older(h.port);
  ASSERT_TRUE(older.Send(Get("/me")));
  ASSERT_EQ(older.Read().status, 200);
  Raw newer(h.port);
  ASSERT_TRUE(newer.Send(Get("/me")));
  ASSERT_EQ(newer.Read().status, 200);

  EXPECT_EQ(FreshGet(h.port), 200);
  EXPECT_TRUE(older.SeesEnd());
  ASSERT_TRUE(newer.Send(Get("/me")));
  EXPECT_EQ(newer.Read().status, 200);
}

// Only when every connection is being served (here: one in the engine, two
// waiting for their turn) is a new one refused, clearly.
TEST(Server, ConnectionsBeyondTheCapAreRefusedClearlyWhenAllAreServed) {
  ServerOptions so;
  so.MaxConnections = 3;
  ApiHarness h("", WithServer(so));
  h.state.Connected = true;
  h.engine.Block();
  Raw busy(h.port);
  ASSERT_TRUE(busy.Send(Get("/state")));
  ASSERT_TRUE(h.engine.WaitForRequest(5s));
  std::vector<std::unique_ptr<Raw>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<Raw>(h.port));
    ASSERT_TRUE(waiting.back()->Send(Get("/me?waitUntilUnlocked=1")));
  }
  ASSERT_TRUE(PollUntil([&] { return h.api->HttpServer()->Waiting() == 2; }));

  Raw refused(h.port);
  Answer a = refused.Read();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"data":null,"error":"too many connections"})");

  h.engine.Release();
  EXPECT_EQ(busy.Read().status, 500);  // the scripted engine has no answer
  for (auto& w : waiting) EXPECT_EQ(w->Read().status, 200);
  EXPECT_EQ(FreshGet(h.port), 200);
}

// Requests waiting for their turn hold no worker: with two workers, one
// blocked in the engine, twenty waiting callers of a route that runs on
// the workers still leave room for an immediate 423.
TEST(Server, WaitingRequestsHoldNoWorker) {
  ServerOptions so;
  so.Workers = 2;
  ApiHarness h("", WithServer(so));
  h.state.Connected = true;
  h.state.IsRegistered = true;
  h.state.IsPaired = true;
  h.engine.SetScript([](const pe::Event&) {
    pe::Event e;
    e.Code = pe::RES__USAGE_TOKEN;
    e.SetStringArg("usage_token", "tok");
    return Result<pe::Event>{e, {}};
  });
  h.engine.Block();
  Async<int> first([&] {
    return testing::ToReply(h.Client()->Post("/usage-token", R"({"pin_code":"1","consent":true})", "")).status;
  });
  ASSERT_TRUE(h.engine.WaitForRequest(5s));

  std::vector<std::unique_ptr<Raw>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<Raw>(h.port));
    ASSERT_TRUE(waiting.back()->Send(
        "DELETE /me/connect?waitUntilUnlocked=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  }
  Raw now(h.port);
  ASSERT_TRUE(now.Send("POST /me/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  Answer a = now.Read();
  EXPECT_EQ(a.status, 423);

  h.engine.Release();
  auto done = first.Get(5s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 200);
  // Each waiting one gets its turn: not connecting, so refused by the handler.
  for (auto& w : waiting) EXPECT_EQ(w->Read().body, R"({"data":null,"error":"not connecting"})");
}

// A connection must send its request line soon after it is accepted; once
// the line is in, the rest of the request has the longer request deadline,
// and an idle keep-alive connection has none.
TEST(Server, ANewConnectionMustSendItsRequestLineQuickly) {
  ServerOptions so;
  so.RequestLineTimeout = 300ms;
  so.IoTimeout = 20s;
  ApiHarness h("", WithServer(so));
  Raw kept(h.port);
  ASSERT_TRUE(kept.Send(Get("/me")));
  ASSERT_EQ(kept.Read().status, 200);

  Raw silent(h.port);
  Raw partial_line(h.port);
  ASSERT_TRUE(partial_line.Send("GET /me HT"));
  Raw whole_line(h.port);
  ASSERT_TRUE(whole_line.Send("GET /me HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(silent.SeesEnd());
  EXPECT_TRUE(partial_line.SeesEnd());
  // The line deadline has passed for these two as well.
  ASSERT_TRUE(whole_line.Send("\r\n"));
  EXPECT_EQ(whole_line.Read().status, 200);
  ASSERT_TRUE(kept.Send(Get("/me")));
  EXPECT_EQ(kept.Read().status, 200);
}

// A local process that opens as many connections as the cap and never
// sends a byte must not keep other clients out.
TEST(Server, SilentConnectionsAtTheCapMakeWayForOthers) {
  ServerOptions so;
  so.MaxConnections = 32;
  ApiHarness h("", WithServer(so));
  std::vector<std::unique_ptr<Raw>> silent;
  for (int i = 0; i < 48; ++i) {
    silent.push_back(std::make_unique<Raw>(h.port));
    ASSERT_TRUE(silent.back()->Connected());
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(FreshGet(h.port), 200) << i;
}

// Clients that send their headers a byte at a time, reconnecting whenever
// they are closed, must not keep other clients out either.
TEST(Server, SlowHeaderClientsAtTheCapMakeWayForOthers) {
  ServerOptions so;
  so.MaxConnections = 32;
  ApiHarness h("", WithServer(so));
  constexpr int kSlow = 48;
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::thread attacker([&] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(h.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto open = [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return -1;
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the background
      return fd;
    };
    std::vector<int> fds(kSlow, -1);
    std::vector<bool> began(kSlow, false);
    const std::string line = "GET /me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    while (!stop.load()) {
      for (int i = 0; i < kSlow; ++i) {
        if (fds[i] < 0) {
          fds[i] = open();
          began[i] = false;
          continue;
        }
        char c;
        // Closed by the server (end of stream or reset): come back at once.
        const ssize_t r = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
        const std::string bytes = began[i] ? std::string("a") : line;
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
            (::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != ENOTCONN)) {
          ::close(fds[i]);
          fds[i] = -1;
          ++reconnects;
          continue;
        }
        began[i] = true;
      }
      std::this_thread::sleep_for(20ms);
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  // The cap is reached, and new connections meet it, while we ask.
  ASSERT_TRUE(PollUntil([&] { return h.api->IsLoaded() && reconnects.load() > 0; }, 10s));
  int answered = 0;
  for (int i = 0; i < 30; ++i) answered += FreshGet(h.port) == 200 ? 1 : 0;
  stop = true;
  attacker.join();
  EXPECT_EQ(answered, 30);
}

TEST(Server, HostMustBeOneAndNamed) {
  ApiHarness h;
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"empty", "GET /me HTTP/1.1\r\nHost:\r\n\r\n", 400},
      {"blank", "GET /me HTTP/1.1\r\nHost:  \r\n\r\n", 400},
      {"two", "GET /me HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"two different", "GET /me HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\n\r\n", 400},
      {"absent in HTTP/1.1", "GET /me HTTP/1.1\r\n\r\n", 400},
      {"two in HTTP/1.0", "GET /me HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"absent in HTTP/1.0", "GET /me HTTP/1.0\r\n\r\n", 200},
      {"one", Get("/me"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw client(h.port);
    ASSERT_TRUE(client.Send(c.request));
    Answer a = client.Read();
    EXPECT_EQ(a.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(a.body, R"({"data":null,"error":"invalid host header"})");
      EXPECT_TRUE(client.SeesEnd());
    }
  }
}

// Answers given from the request line and headers alone keep or close the
// connection as the client asked, like every other answer.
TEST(Server, AnswersFromTheHeadersFollowTheConnectionAsked) {
  ApiHarness h;
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* connection;  // the answer's Connection header
    bool stays_open;
  } cases[] = {
      {"404, close", Get("/nope", "Connection: close\r\n"), 404, "close", false},
      {"301, close", Get("/me/", "Connection: close\r\n"), 301, "close", false},
      {"403, close", Get("/me", "Origin: https://site.example\r\nConnection: close\r\n"), 403, "close", false},
      {"404, HTTP/1.0", "GET /nope HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 404, "", false},
      {"403, HTTP/1.0", "GET /me HTTP/1.0\r\nHost: rebound.example\r\n\r\n", 403, "", false},
      {"404, HTTP/1.0 keep-alive", "GET /nope HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", 404,
       "keep-alive", true},
      {"404, HTTP/1.1", Get("/nope"), 404, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw client(h.port);
    ASSERT_TRUE(client.Send(c.request));
    Answer a = client.Read();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.connection, c.connection);
    if (c.stays_open) {
      ASSERT_TRUE(client.Send(Get("/me")));
      EXPECT_EQ(client.Read().status, 200);
    } else {
      EXPECT_TRUE(client.SeesEnd());
    }
  }
}

// The request line and the header fields share one cap.
TEST(Server, OneCapForTheWholeHeaderBlock) {
  ServerOptions so;
  so.MaxHeaderBytes = 16 * 1024;
  ApiHarness h("", WithServer(so));
  std::string ten_fields;
  for (int i = 0; i < 10; ++i) ten_fields += "X-Field-" + std::to_string(i) + ": " + std::string(2000, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"fields under the cap each, over it together", Get("/me", ten_fields), 431},
      {"long line and long field", Get("/me?pad=" + std::string(10000, 'p'), "X-Pad: " + std::string(10000, 'a') + "\r\n"),
       431},
      {"one long field", Get("/me", "X-Pad: " + std::string(20000, 'a') + "\r\n"), 431},
      {"just under the cap", Get("/me", "X-Pad: " + std::string(16 * 1024 - 100, 'a') + "\r\n"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw client(h.port);
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.Read().status, c.status);
  }
}

TEST(Server, IdleConnectionsAreClosedAtShutdown) {
  ApiHarness h;
  Raw idle(h.port);
  ASSERT_TRUE(idle.Send(Get("/me")));
  ASSERT_EQ(idle.Read().status, 200);
  Raw partial(h.port);
  ASSERT_TRUE(partial.Send("GET /me HTTP/1.1\r\n"));
  Async<bool> terminate([&] {
    h.api->Terminate();
    return true;
  });
  EXPECT_TRUE(idle.SeesEnd());
  EXPECT_TRUE(partial.SeesEnd());
  EXPECT_TRUE(terminate.Get(4s).has_value());
}

}  // namespace
}  // namespace qor::api
