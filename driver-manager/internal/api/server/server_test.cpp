// The server core against hostile and numerous local clients, through the
// real Api on a loopback port: raw sockets write exactly the bytes a test
// needs, and Beast reads the answers back.

#include "driver-manager/internal/api/server/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "driver-manager/internal/api/api/test_support.h"
#include "libs/base/test_support.h"

namespace qor::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace pe = qor::processor_events;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using qor::testing::PollUntil;
using testing::ApiHarness;
using testing::Async;

struct Answer {
  int status = -1;  // -1: no answer (closed, reset or timed out)
  std::string body;
  std::string connection;
};

// One client connection writing raw bytes; reads are bounded in time.
class Raw {
 public:
  explicit Raw(int port) : socket_(io_) {
    beast::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    connected_ = !ec;
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  Answer Read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return {};
    const auto& msg = parser.get();
    return {static_cast<int>(msg.result_int()), msg.body(), std::string(msg[http::field::connection])};
  }
  // True when the server closed the connection (end of stream or reset).
  bool SeesEnd() {
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& Socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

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

TEST(Server, ConnectionsBeyondTheCapAreRefusedClearly) {
  ServerOptions so;
  so.MaxConnections = 5;
  ApiHarness h("", WithServer(so));
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Raw>(h.port));
    ASSERT_TRUE(held.back()->Send(Get("/me")));
    ASSERT_EQ(held.back()->Read().status, 200);
  }
  Raw refused(h.port);
  Answer a = refused.Read();
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"data":null,"error":"too many connections"})");
  held.pop_back();
  ASSERT_TRUE(PollUntil([&] {
    Raw again(h.port);
    return again.Send(Get("/me")) && again.Read().status == 200;
  }));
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

// A request set aside until another ends must not hold the shutdown for
// that long: it is served again at once, and answers without waiting.
TEST(Server, RequestsSetAsideAreServedAgainAtShutdown) {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  std::atomic<bool> closing{false};
  std::atomic<int> waits{0};
  ServerHandlers handlers;
  handlers.OnHeaders = [](const routes::Request&, routes::Response&) { return false; };
  handlers.Quick = [](const routes::Request& req) { return req.path == "/wait"; };
  handlers.Serve = [&](const routes::Request& req, routes::Response& res, const routes::DeferFunc& defer,
                       std::chrono::steady_clock::time_point) {
    if (req.path == "/hold") {
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      res.status = 200;
      return true;
    }
    ++waits;
    if (!closing.load() && defer(20s)) return false;
    res.status = 423;
    return true;
  };
  Server srv(handlers);
  auto [port, err] = srv.Start("127.0.0.1", 0);
  ASSERT_FALSE(err) << err.Text();

  Raw hold(port);
  ASSERT_TRUE(hold.Send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
  }
  Raw wait(port);
  ASSERT_TRUE(wait.Send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(PollUntil([&] { return waits.load() == 1; }));

  closing = true;
  Async<bool> shutdown([&] { return srv.Shutdown(std::chrono::steady_clock::now() + 30s); });
  // Answered while the other request still runs, not after its pause.
  EXPECT_EQ(wait.Read().status, 423);
  EXPECT_FALSE(shutdown.Get(0ms).has_value());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(hold.Read().status, 200);
  auto ended = shutdown.Get(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);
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
