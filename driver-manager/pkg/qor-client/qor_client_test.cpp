/*
 * Tests the client against a local simulator of the remote service and against purpose-built
 * loopback servers. The tests cover header canonicalization and forced headers, refused requests
 * that send nothing, TLS checks, bounded transport failures, error kinds for retry decisions,
 * stops, body limits, streaming, redirects and proxies. Before each test, the QorClientTest
 * fixture clears proxy variables and starts a simulator in a temporary directory. Trusting gives
 * options that trust the simulator's authority with short limits, and Last reads the newest
 * request the simulator recorded. RawListener, StallingServer, ClosingServer and FakeProxy each
 * produce one kind of network behavior.
 */
#include "driver-manager/pkg/qor-client/qor_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <stop_token>
#include <mutex>
#include <thread>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/https_server.h"
#include "tools/test-support/test_ca.h"

namespace qor::qor_client {
namespace {

using namespace std::chrono_literals;

// Most tests send this agent and check it on the wire.
constexpr char kUserAgent[] = "qor-driver-ui/v1.0.5";

// Environment proxies would send loopback calls elsewhere; tests that need
// one set it themselves.
void ClearProxyEnv() {
  // unsetenv accepts names that are not set, so every listed variable can be removed without a
  // check.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    unsetenv(name);
  }
}

class QorClientTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared before the simulator starts, so no call in a test goes through a
  // proxy from the caller's environment.
  void SetUp() override {
    ClearProxyEnv();
    remote_sim::Options o;
    o.StateDir = dir.path();
    auto [s, err] = remote_sim::RemoteSim::Start(o);
    ASSERT_FALSE(err) << err.Text();
    sim = std::move(s);
  }

  // Short limits keep a failing test from hanging on the 30 s and 60 s defaults.
  TransportOptions Trusting() const {
    TransportOptions t;
    t.CaFile = sim->CaFile();
    t.ConnectTimeout = 5s;
    t.LowSpeedTime = 10s;
    return t;
  }

  QorClient Client(std::string userAgent = kUserAgent) const {
    // Every fixture client carries "bearer-token", which only CallBearer sends.
    return QorClient(sim->ApiUri(), "bearer-token", std::move(userAgent), Trusting());
  }

  remote_sim::RecordedRequest Last() const {
    auto all = sim->Requests();
    // The EXPECT flags a test that expected a request but got none, and the empty record that is
    // returned lets the caller keep running.
    EXPECT_FALSE(all.empty());
    return all.empty() ? remote_sim::RecordedRequest{} : all.back();
  }

  qor::testing::TempDir dir;
  std::unique_ptr<remote_sim::RemoteSim> sim;
};

// The cases cover case folding, repeated and leading dashes, digits, a name with a space (not a
// token, so kept as is) and the empty name.
TEST(CanonicalHeaderKeyTest, Forms) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"content-type", "Content-Type"},
           Case{"CONTENT-TYPE", "Content-Type"},
           Case{"x-my-HEADER", "X-My-Header"},
           Case{"user-agent", "User-Agent"},
           Case{"a--b", "A--B"},
           Case{"-x", "-X"},
           Case{"x1-2y", "X1-2y"},
           Case{"with space", "with space"},
           Case{"", ""},
       }) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
  }
}

TEST_F(QorClientTest, HeaderRules) {
  struct Case {
    std::string name;
    std::string userAgent;
    std::optional<Headers> headers;
    std::vector<std::pair<std::string, std::string>> want;  // exact name on the wire, value
  };
  // The cases are no headers, caller headers that must be canonicalized and overridden, and an
  // empty agent that keeps the caller's.
  for (const Case& c : std::vector<Case>{
           {"none given", kUserAgent, std::nullopt,
            {{"Content-Type", "application/json"}, {"User-Agent", kUserAgent}}},
           {"canonical names, fixed content type and agent", kUserAgent,
            Headers{{"x-request-ID", "42"}, {"content-type", "text/plain"}, {"USER-AGENT", "theirs"}},
            {{"X-Request-Id", "42"}, {"Content-Type", "application/json"}, {"User-Agent", kUserAgent}}},
           {"empty agent keeps the caller's", "", Headers{{"user-agent", "theirs"}}, {{"User-Agent", "theirs"}}},
       }) {
    QorClient client = Client(c.userAgent);
    auto [resp, err] = client.Call("GET", "/anything", std::nullopt, c.headers);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // The simulator answers 404 for this path, which is still a successful call.
    EXPECT_EQ(resp.StatusCode, 404) << c.name;
    auto last = Last();
    // The recorded path carries the "/v0" prefix that ApiUri includes.
    EXPECT_EQ(last.Path, "/v0/anything");
    EXPECT_EQ(last.Body, "") << c.name;
    for (const auto& [name, value] : c.want) {
      bool found = false;
      // The match is on the exact name spelling and value, so a header sent under the caller's
      // spelling would fail it.
      for (const auto& [k, v] : last.Headers) found = found || (k == name && v == value);
      EXPECT_TRUE(found) << c.name << ": " << name << ": " << value;
      // Exactly one of each is sent: overridden caller values must not go out beside the forced
      // ones.
      EXPECT_EQ(last.HeaderCount(name), 1u) << c.name << ": " << name;
    }
    // Perform suppresses the Expect round trip, so no Expect header reaches the service.
    EXPECT_EQ(last.HeaderCount("Expect"), 0u);
  }

  // Without any agent, the transport's own stays in place.
  QorClient bare = Client("");
  auto [resp, err] = bare.Call("GET", "/anything");
  ASSERT_FALSE(err);
  // rfind with position 0 checks a prefix.
  EXPECT_EQ(Last().HeaderValue("User-Agent").rfind("libcurl/", 0), 0u) << Last().HeaderValue("User-Agent");
}

TEST_F(QorClientTest, BearerAndBody) {
  QorClient client = Client();
  nlohmann::ordered_json payload = ToJson(DevicePair{"1"});
  // The caller's Authorization, in another spelling, must be replaced rather than sent next to the
  // bearer.
  auto [resp, err] = client.CallBearer("POST", "/x", payload, Headers{{"AUTHORIZATION", "other"}});
  ASSERT_FALSE(err) << err.Text();
  auto last = Last();
  EXPECT_EQ(last.Method, "POST");
  EXPECT_EQ(last.HeaderValue("Authorization"), "Bearer bearer-token");
  EXPECT_EQ(last.HeaderCount("Authorization"), 1u);
  // The payload arrives as compact JSON in the record's field order.
  EXPECT_EQ(last.Body, R"({"code":"1"})");

  // A plain call carries no Authorization.
  auto [r2, e2] = CallPublicCsrDeviceSign(client, PublicCsrDeviceSign{});
  ASSERT_FALSE(e2);
  EXPECT_EQ(Last().HeaderCount("Authorization"), 0u);
  EXPECT_EQ(Last().Path, "/v0/public/csr/device/sign");
  EXPECT_EQ(r2.StatusCode, 400);  // an empty request is refused by the service
}

TEST_F(QorClientTest, AddressIsPlainConcatenation) {
  // A base ending in "/" is concatenated as is, so the service sees a double slash.
  QorClient slash(sim->ApiUri() + "/", "", kUserAgent, Trusting());
  auto [resp, err] = CallPublicCsrDeviceRenew(slash, PublicCsrDeviceRenew{});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Last().Path, "/v0//public/csr/device/renew");
  EXPECT_EQ(resp.StatusCode, 404);
}

TEST_F(QorClientTest, RequestsThatCannotBeBuiltSendNothing) {
  struct Case {
    std::string name;
    std::string base;
    std::string method;
    std::optional<Headers> headers;
    std::optional<nlohmann::ordered_json> payload;
    std::string want;
  };
  std::string base = sim->ApiUri();
  // Each case fails a different check (header value, header name, method, address parse, scheme,
  // payload encoding), and the error's prefix shows which one.
  for (const Case& c : std::vector<Case>{
           {"header injection", base, "GET", Headers{{"X-A", "1\r\nX-Injected: 2"}}, std::nullopt,
            "invalid header field value for \"X-A\""},
           {"bad header name", base, "GET", Headers{{"X A", "1"}}, std::nullopt, "invalid header field name \"X A\""},
           {"bad method", base, "GE T", std::nullopt, std::nullopt, "invalid method \"GE T\""},
           {"no scheme", "127.0.0.1:1/v0", "GET", std::nullopt, std::nullopt, "parse \"127.0.0.1:1/v0/x\": "},
           {"other scheme", "ftp://127.0.0.1/v0", "GET", std::nullopt, std::nullopt,
            "unsupported protocol scheme \"ftp\""},
           {"payload not utf-8", base, "POST", std::nullopt, ToJson(DevicePair{"\xc3("}), "json: "},
       }) {
    // Cleared for each case, so the final check sees only this case's traffic.
    sim->ClearRequests();
    QorClient client(c.base, "", kUserAgent, Trusting());
    auto [resp, err] = client.Call(c.method, "/x", c.payload, c.headers);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << c.name << ": " << err.Text();
    // Nothing reached the simulator, because all these checks run before any connection.
    EXPECT_TRUE(sim->Requests().empty()) << c.name;
  }
}

TEST_F(QorClientTest, ServerIdentityIsChecked) {
  // The system's store does not know the simulator's authority.
  QorClient system(sim->ApiUri(), "", kUserAgent);
  auto [r1, e1] = system.Call("GET", "/x");
  ASSERT_TRUE(e1);
  // The error starts with the method in title case and the quoted address, as Perform builds it.
  EXPECT_EQ(e1.Text().rfind("Get \"" + sim->ApiUri() + "/x\": ", 0), 0u) << e1.Text();

  // Another authority is refused too.
  auto [other, oerr] = qor::testing::TestCa::New("Other CA");
  ASSERT_FALSE(oerr);
  ASSERT_FALSE(other.WriteCertFile(dir.Sub("other.pem")));
  TransportOptions t = Trusting();
  t.CaFile = dir.Sub("other.pem");
  QorClient wrongCa(sim->ApiUri(), "", kUserAgent, t);
  auto [r2, e2] = wrongCa.Call("GET", "/x");
  EXPECT_TRUE(e2);

  // The right authority but a certificate for another name.
  auto [ca, cerr] = qor::testing::TestCa::New();
  ASSERT_FALSE(cerr);
  auto [id, ierr] = ca.IssueServer({"other.example"});
  ASSERT_FALSE(ierr);
  qor::testing::HttpsServerOptions so;
  so.Identity = id;
  auto [server, serr] = qor::testing::HttpsServer::Start(so, [](httplib::Server& s) {
    s.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  });
  ASSERT_FALSE(serr);
  ASSERT_FALSE(ca.WriteCertFile(dir.Sub("ca2.pem")));
  t.CaFile = dir.Sub("ca2.pem");
  QorClient wrongName(server->Url(), "", kUserAgent, t);
  auto [r3, e3] = wrongName.Call("GET", "/x");
  ASSERT_TRUE(e3);
  // The address that did not match appears in the error text.
  EXPECT_NE(e3.Text().find("127.0.0.1"), std::string::npos) << e3.Text();

  // A missing authority file is an error, not a silent fallback.
  t.CaFile = dir.Sub("missing.pem");
  // A CaFile that does not exist fails the call instead of falling back to the system store.
  QorClient missing(sim->ApiUri(), "", kUserAgent, t);
  auto [r4, e4] = missing.Call("GET", "/x");
  EXPECT_TRUE(e4);
}

// A TCP port on loopback that is listening but never answers, or closed.
class RawListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. Without
  // listen, the socket is closed at once, leaving a port that refuses connections.
  explicit RawListener(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listen) {
      ::listen(fd_, 8);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }
  // The address uses https, so a port that listens but stays silent stalls in the TLS handshake.
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(QorClientTest, TransportFailuresAreBounded) {
  {
    RawListener closed(false);
    QorClient client(closed.Url(), "", kUserAgent, Trusting());
    auto [resp, err] = client.Call("POST", "/public/csr/device/sign");
    ASSERT_TRUE(err);
    // A refused connection fails at once, and its error carries the usual method and address
    // prefix.
    EXPECT_EQ(err.Text().rfind("Post \"" + closed.Url() + "/public/csr/device/sign\": ", 0), 0u) << err.Text();
  }
  {
    // Accepted by the kernel, but the TLS handshake never gets an answer.
    RawListener silent(true);
    TransportOptions t = Trusting();
    // 500 ms instead of Trusting's 5 s keeps the wait short; the 20 s bound only catches a hang.
    t.ConnectTimeout = 500ms;
    QorClient client(silent.Url(), "", kUserAgent, t);
    auto start = std::chrono::steady_clock::now();
    auto [resp, err] = client.Call("GET", "/x");
    EXPECT_TRUE(err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

// An HTTPS server whose "/stall" answers "abc", then nothing until Release
// (or 30 s), with its authority's certificate in `caFile`.
class StallingServer {
 public:
  // Creates its own authority and writes its certificate to caFile, which clients must then use as
  // their CaFile.
  explicit StallingServer(const std::string& caFile) {
    auto [ca, cerr] = qor::testing::TestCa::New();
    EXPECT_FALSE(cerr);
    auto [id, ierr] = ca.IssueServer();
    EXPECT_FALSE(ierr);
    EXPECT_FALSE(ca.WriteCertFile(caFile));
    qor::testing::HttpsServerOptions so;
    so.Identity = id;
    auto [server, serr] = qor::testing::HttpsServer::Start(so, [this](httplib::Server& s) {
      s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
          // The first chunk is three bytes; the next provider call blocks, so the answer stalls
          // mid-body.
          if (offset == 0) return sink.write("abc", 3);
          std::unique_lock lock(mu_);
          // The wait is capped at 30 s, so a forgotten Release cannot keep the server busy
          // forever.
          cv_.wait_for(lock, 30s, [this] { return released_; });
          sink.done();
          return true;
        });
      });
    });
    EXPECT_FALSE(serr);
    server_ = std::move(server);
  }
  ~StallingServer() {
    // Released before stopping, so a blocked provider returns and Stop can finish.
    Release();
    if (server_) server_->Stop();
  }
  // A fallback address for when the server failed to start; calls to it fail.
  std::string Url() const { return server_ ? server_->Url() : std::string("https://127.0.0.1:1"); }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::unique_ptr<qor::testing::HttpsServer> server_;
};

TEST_F(QorClientTest, StalledAnswerEndsWithAnError) {
  StallingServer server(dir.Sub("ca.pem"));
  TransportOptions t;
  t.CaFile = dir.Sub("ca.pem");
  // With LowSpeedTime at 1 s and the default limit of 1 byte/s, the stall after "abc" ends the
  // call in about a second.
  t.LowSpeedTime = 1s;
  QorClient client(server.Url(), "", kUserAgent, t);
  auto start = std::chrono::steady_clock::now();
  auto [resp, err] = client.Call("GET", "/stall");
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// Accepts connections and closes each one at once, before any TLS.
class ClosingServer {
 public:
  ClosingServer() : listener_(true) {
    thread_ = std::thread([this] {
      pollfd p{listener_.fd(), POLLIN, 0};
      while (!stop_) {
        // The 50 ms poll lets the thread notice stop_ and exit.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listener_.fd(), nullptr, nullptr);
        // Closing right after accept gives the client a connection that ends before any TLS.
        if (c >= 0) ::close(c);
      }
    });
  }
  ~ClosingServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url() const { return listener_.Url(); }

 private:
  RawListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a caller needs to decide on a new try: a call that got no answer
// carries ErrTransport, an answer that says "not now" becomes an error with
// ErrUnavailable, and the rest (refusals, faults of ours) carries neither.
TEST_F(QorClientTest, FailureKindsTellAnOutageFromARefusal) {
  StallingServer stalling(dir.Sub("stall-ca.pem"));
  ClosingServer closing;
  RawListener closed(false);
  RawListener silent(true);
  struct Case {
    std::string name;
    std::string url;
    std::function<void(TransportOptions&)> tune;
    bool transport;
  };
  // The first four cases get no answer and must carry ErrTransport; the last two are faults of the
  // call itself.
  const std::vector<Case> cases = {
      {"connection refused", closed.Url() + "/x", nullptr, true},
      {"closed before the handshake", closing.Url() + "/x", nullptr, true},
      {"no answer to the handshake", silent.Url() + "/x", [](TransportOptions& t) { t.ConnectTimeout = 500ms; },
       true},
      {"answer stalled", stalling.Url() + "/stall",
       [&](TransportOptions& t) {
         t.CaFile = dir.Sub("stall-ca.pem");
         t.LowSpeedTime = 1s;
       },
       true},
      {"address that does not parse", "127.0.0.1:1/x", nullptr, false},
      {"answer too large", sim->ApiUri() + "/big", [](TransportOptions& t) { t.MaxBodyBytes = 4; }, false},
  };
  // The simulator answers /v0/big with 64 bytes, more than the MaxBodyBytes of 4 in the last case.
  remote_sim::Override big;
  big.Method = "GET";
  big.Path = "/v0/big";
  big.Status = 200;
  big.Body = std::string(64, 'x');
  sim->SetOverride(big);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions t = Trusting();
    if (c.tune) c.tune(t);
    // With an empty base, each case's url is the full address.
    QorClient client("", "", kUserAgent, t);
    auto [resp, err] = client.Call("GET", c.url);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Is(ErrTransport), c.transport) << err.Text();
    EXPECT_EQ(IsTransient(err), c.transport) << err.Text();
    // ErrUnavailable comes only from StatusError, never from the transport.
    EXPECT_FALSE(err.Is(ErrUnavailable));
  }

  // Any status is an answer; the caller's error from it says whether it
  // was a "not now".
  struct StatusCase {
    int status;
    bool unavailable;
  };
  for (const auto& c : {StatusCase{500, true}, StatusCase{502, true}, StatusCase{503, true}, StatusCase{504, true},
                        StatusCase{408, true}, StatusCase{429, true}, StatusCase{400, false}, StatusCase{401, false},
                        StatusCase{403, false}, StatusCase{404, false}, StatusCase{412, false},
                        StatusCase{200, false}}) {
    SCOPED_TRACE(c.status);
    remote_sim::Override o;
    o.Method = "GET";
    o.Path = "/v0/status";
    o.Status = c.status;
    o.Body = "why";
    o.Times = 1;
    sim->SetOverride(o);
    QorClient client = Client();
    auto [resp, err] = client.Call("GET", "/status");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(resp.StatusCode, c.status);
    EXPECT_EQ(IsUnavailableStatus(resp.StatusCode), c.unavailable);
    // StatusError keeps the text as given, whatever the status.
    Error made = StatusError("failed : " + resp.Body, resp.StatusCode);
    EXPECT_EQ(made.Text(), "failed : why");
    EXPECT_EQ(IsTransient(made), c.unavailable);
    EXPECT_EQ(made.Is(ErrUnavailable), c.unavailable);
    EXPECT_FALSE(made.Is(ErrTransport));
  }
}

// A stop ends a call that waits for a connection long before its own time
// limits would, and a stopped client sends nothing more. Neither is an
// outage to try again.
TEST_F(QorClientTest, AStopEndsTheCallInFlight) {
  RawListener silent(true);
  std::stop_source stop;
  TransportOptions t = Trusting();
  // Both limits are far above the 10 s wait below, so only the stop can end the call in time.
  t.ConnectTimeout = 60s;
  t.LowSpeedTime = 60s;
  t.Stop = stop.get_token();
  QorClient client(silent.Url(), "", kUserAgent, t);
  auto call = std::async(std::launch::async, [&] { return client.Call("GET", "/x"); });
  // The connection waits in the listener's queue: the call is in its TLS
  // handshake, which nothing answers.
  ASSERT_TRUE(qor::testing::PollUntil([&] {
    // A pending connection in the listen queue makes the listening socket readable, which shows
    // that the client has connected.
    pollfd p{silent.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }));
  stop.request_stop();
  // OnProgress sees the stop within about a second.
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the call went on after the stop";
  auto [resp, err] = call.get();
  EXPECT_TRUE(err.Is(ErrStopped)) << err.Text();
  // A stop is not an outage, so it is not transient.
  EXPECT_FALSE(IsTransient(err));

  sim->ClearRequests();
  TransportOptions toSim = Trusting();
  toSim.Stop = stop.get_token();
  // This client has the same token, already stopped, so the call must fail before connecting and
  // the simulator records nothing.
  QorClient stopped(sim->ApiUri(), "", kUserAgent, toSim);
  auto [r2, e2] = stopped.Call("GET", "/x");
  EXPECT_TRUE(e2.Is(ErrStopped)) << e2.Text();
  EXPECT_TRUE(sim->Requests().empty());
}

TEST_F(QorClientTest, BodyLimit) {
  struct Case {
    size_t size;
    bool ok;
  };
  TransportOptions t = Trusting();
  t.MaxBodyBytes = 1000;
  QorClient client(sim->ApiUri(), "", kUserAgent, t);
  // 1000 bytes fit exactly, 1001 fails by one byte, and 300000 arrive in many pieces and fail on
  // the piece that crosses the limit.
  for (const Case& c : {Case{1000, true}, Case{1001, false}, Case{300000, false}}) {
    sim->ClearOverrides();
    sim->SetOverride({"GET", "/v0/big", 200, std::string(c.size, 'x'), "text/plain", -1});
    auto [resp, err] = client.Call("GET", "/big");
    EXPECT_EQ(!err, c.ok) << c.size << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(resp.Body.size(), c.size);
    } else {
      EXPECT_TRUE(err.Is(ErrBodyTooLarge));
      EXPECT_NE(err.Text().find("answer body too large (more than 1000 bytes)"), std::string::npos) << err.Text();
    }
  }
  // The default limit is 10 MiB.
  sim->ClearOverrides();
  // One byte over the 10 MiB default of MaxBodyBytes.
  sim->SetOverride({"GET", "/v0/big", 200, std::string(10 * 1024 * 1024 + 1, 'x'), "text/plain", -1});
  QorClient plain = Client();
  auto [resp, err] = plain.Call("GET", "/big");
  EXPECT_TRUE(err.Is(ErrBodyTooLarge)) << err.Text();
}

TEST_F(QorClientTest, AnswerStatusAndHeadersComeBackAsTheyAre) {
  // A 503 comes back as a response, not an error, and the caller decides what it means.
  sim->SetOverride({"POST", "/v0/public/csr/device/sign", 503, "down for maintenance", "text/plain", 1});
  QorClient client = Client();
  auto [resp, err] = CallPublicCsrDeviceSign(client, PublicCsrDeviceSign{"LINUX", "x", 1, "s", "g"});
  ASSERT_FALSE(err);
  EXPECT_EQ(resp.StatusCode, 503);
  EXPECT_EQ(resp.Body, "down for maintenance");
  // Header names come back canonical, so this key matches.
  EXPECT_EQ(resp.Header["Content-Type"], "text/plain");
  EXPECT_EQ(Last().Body,
            R"({"device_type":"LINUX","certificate":"x","timestamp":1,"salt":"s","signature":"g"})");
}

TEST_F(QorClientTest, ConcurrentCallsShareOneClient) {
  QorClient client = Client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 4 threads each make 5 calls through one client and its share object, and all 20 must succeed.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto [resp, err] = client.Call("GET", "/anything");
        if (!err && resp.StatusCode == 404) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

// ---------------------------------------------------------------------------
// Streaming GET of release addresses

class GetStreamTest : public QorClientTest {
 protected:
  void SetUp() override {
    QorClientTest::SetUp();
    std::string releases = dir.Sub("releases");
    // 300 KiB, large enough to arrive in more than one piece.
    archive.assign(300 * 1024, '\0');
    // A fixed byte pattern, so lost or reordered pieces show up in the comparison.
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i * 7919) % 251);
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({releases, "a.zip"}), archive, 0644));
    // The manifest makes the simulator offer a.zip under the release id that the stream tests ask
    // for.
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({releases, "manifest.json"}),
                                     R"({"releases":[{"component_id":"11111111-1111-1111-1111-111111111111",)"
                                     R"("release_id":"22222222-2222-2222-2222-222222222222","file":"a.zip",)"
                                     R"("public_download":true}]})",
                                     0644));
  }
  std::string archive;
};

TEST_F(GetStreamTest, StreamsToTheSinkAndFollowsRedirects) {
  // Both paths must deliver the same bytes to the sink, with redirects followed by GetStream.
  for (std::string last : {"download", "redirect"}) {
    std::string got;
    size_t pieces = 0;
    auto [resp, err] = GetStream(sim->ApiUri() + "/public/release/22222222-2222-2222-2222-222222222222/" + last,
                                 [&](const char* d, size_t n) {
                                   got.append(d, n);
                                   // Only non-empty pieces are counted; empty ones are the waiting
                                   // calls from OnProgress.
                                   pieces += n > 0;
                                   return true;
                                 },
                                 Trusting(), kUserAgent);
    ASSERT_FALSE(err) << last << ": " << err.Text();
    EXPECT_EQ(resp.StatusCode, 200);
    // With a sink, a 2xx body never lands in Body.
    EXPECT_TRUE(resp.Body.empty());
    EXPECT_EQ(got.size(), archive.size());
    EXPECT_TRUE(got == archive) << last;
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(Last().HeaderValue("User-Agent"), kUserAgent);
    // GetStream drops the JSON Content-Type because a GET has no body.
    EXPECT_EQ(Last().HeaderCount("Content-Type"), 0u);
  }
}

TEST_F(GetStreamTest, ErrorAnswersStayOutOfTheSink) {
  bool called = false;
  // An unknown release gets a 404, and its body stays in Response.Body.
  auto [resp, err] = GetStream(sim->ApiUri() + "/public/release/33333333-3333-3333-3333-333333333333/download",
                               [&](const char*, size_t n) {
                                 // OnProgress also calls the sink with empty pieces during a
                                 // non-2xx answer, so only data counts as a call.
                                 called = called || n > 0;
                                 return true;
                               },
                               Trusting());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.StatusCode, 404);
  EXPECT_EQ(resp.Body, "unknown release");
  EXPECT_FALSE(called);
}

TEST_F(GetStreamTest, SinkCanStopTheTransfer) {
  size_t seen = 0;
  auto [resp, err] = GetStream(sim->ApiUri() + "/public/release/22222222-2222-2222-2222-222222222222/download",
                               [&](const char*, size_t n) {
                                 seen += n;
                                 // Refusing the first piece stops the transfer early with
                                 // ErrAborted.
                                 return false;
                               },
                               Trusting());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrAborted)) << err.Text();
  EXPECT_LT(seen, archive.size());

  auto [r2, e2] = GetStream(sim->ApiUri() + "/public/release/22222222-2222-2222-2222-222222222222/download",
                            [&](const char*, size_t) -> bool { throw std::runtime_error("disk full"); }, Trusting());
  EXPECT_TRUE(e2.Is(ErrAborted)) << e2.Text();
}

TEST_F(QorClientTest, RedirectsNeverLeaveHttps) {
  std::atomic<int> plainHits{0};
  std::string secureUrl;
  httplib::Server plain;
  plain.Get("/a", [&](const httplib::Request&, httplib::Response& res) {
    ++plainHits;
    res.set_content("plain", "text/plain");
  });
  // A redirect from plain http to the https server is allowed, because the start is http.
  plain.Get("/to-https", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(secureUrl + "/a"); });
  const int plainPort = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plainPort, 0);
  std::thread plainThread([&] { plain.listen_after_bind(); });
  const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plainPort);

  auto [ca, cerr] = qor::testing::TestCa::New();
  ASSERT_FALSE(cerr);
  auto [id, ierr] = ca.IssueServer();
  ASSERT_FALSE(ierr);
  ASSERT_FALSE(ca.WriteCertFile(dir.Sub("ca.pem")));
  qor::testing::HttpsServerOptions so;
  so.Identity = id;
  auto [server, serr] = qor::testing::HttpsServer::Start(so, [&](httplib::Server& s) {
    s.Get("/a", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    // A redirect from https to http is refused, because an https start allows only https
    // redirects.
    s.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plainUrl + "/a"); });
    s.Get("/to-https", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a"); });
  });
  ASSERT_FALSE(serr);
  secureUrl = server->Url();
  TransportOptions t;
  t.CaFile = dir.Sub("ca.pem");

  struct Case {
    std::string url;
    const char* body;  // nullptr: refused
  } cases[] = {
      {secureUrl + "/to-https", "secure"},
      {secureUrl + "/to-http", nullptr},
      {plainUrl + "/to-https", "secure"},
      {plainUrl + "/a", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    plainHits = 0;
    std::string got;
    auto [resp, err] = GetStream(c.url, [&](const char* d, size_t n) {
      got.append(d, n);
      return true;
    }, t);
    if (!c.body) {
      EXPECT_TRUE(err);
      // The plain server must not have been reached at all.
      EXPECT_EQ(plainHits, 0);
      EXPECT_EQ(got, "");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got, c.body);
  }
  server->Stop();
  plain.stop();
  plainThread.join();
}

TEST_F(QorClientTest, WaitingSinkStopsAStalledTransfer) {
  StallingServer server(dir.Sub("ca.pem"));
  TransportOptions t;
  t.CaFile = dir.Sub("ca.pem");
  t.LowSpeedTime = 60s;  // far beyond the bound below: only the sink can end it in time
  std::atomic<size_t> received{0};
  std::atomic<bool> stop{false};
  const std::string url = server.Url() + "/stall";
  auto transfer = std::async(std::launch::async, [&] {
    return GetStream(url, [&](const char*, size_t n) {
      received += n;
      // Returns true until the test sets stop, and is also called with empty pieces while the
      // server stalls.
      return !stop;
    }, t);
  });
  // "abc" has arrived, and the server now sends nothing.
  ASSERT_TRUE(qor::testing::PollUntil([&] { return received == 3; }));
  stop = true;
  const bool ended = transfer.wait_for(5s) == std::future_status::ready;
  // The server is released only after the check, so its own wait cannot be what ended the
  // transfer.
  server.Release();
  ASSERT_TRUE(ended) << "the transfer went on after its sink asked to stop";
  auto [resp, err] = transfer.get();
  EXPECT_TRUE(err.Is(ErrAborted)) << err.Text();
}

// ---------------------------------------------------------------------------
// Proxies

// Accepts one connection at a time and records the first request line.
class FakeProxy {
 public:
  // Reads what a client sends first, records it and closes the connection, so no call through it
  // can succeed.
  FakeProxy() : listener_(true) {
    thread_ = std::thread([this] {
      pollfd p{listener_.fd(), POLLIN, 0};
      while (!stop_) {
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listener_.fd(), nullptr, nullptr);
        if (c < 0) continue;
        char buf[512];
        pollfd cp{c, POLLIN, 0};
        // Waits up to 2 s for the client's first bytes.
        if (::poll(&cp, 1, 2000) > 0) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n > 0) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(buf, static_cast<size_t>(n));
          }
        }
        ::close(c);  // refuses to relay anything
      }
    });
  }
  ~FakeProxy() {
    stop_ = true;
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  RawListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(QorClientTest, PublicClientFollowsTheEnvironmentProxy) {
  FakeProxy proxy;
  // Set only for this call and removed right after it.
  setenv("https_proxy", proxy.Url().c_str(), 1);
  QorClient client = Client();
  auto [resp, err] = client.Call("GET", "/x");
  unsetenv("https_proxy");
  EXPECT_TRUE(err);  // the proxy relays nothing
  auto lines = proxy.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // An https address goes through the proxy as a CONNECT to the simulator's host and port.
  EXPECT_EQ(lines[0].rfind("CONNECT 127.0.0.1:" + std::to_string(sim->Port()), 0), 0u) << lines[0];
}

}  // namespace
}  // namespace qor::qor_client
