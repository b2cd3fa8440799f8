// The event stream of the local API in the whole program: the real
// executable, the simulated remote service, the simulated engine installed
// by the updater and driven through its control tool, and the example
// clients of docs/examples run as an integrator would run them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/process.h"
#include "tools/test-support/simulated_deployment.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qor::testing::PollUntil;
using qor::testing::Process;
using qor::testing::TempDir;

// One server-sent event as Next parses it: id from an "id: " line, name from an "event: " line,
// data from a "data: " line. When a line is missing, id stays 0 or name stays empty.
struct Event {
  std::uint64_t id = 0;
  std::string name;
  json data;
};

// One event stream on 127.0.0.1; every read is bounded in time.
class Stream {
 public:
  // Connects a blocking socket to the loopback port and sends the request at once. On any failure
  // ok_ stays false, so Open returns -1 and Next returns nullopt without waiting.
  explicit Stream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test. A short send
    // counts as a failure.
    ok_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~Stream() {
    if (fd_ >= 0) ::close(fd_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The status of the answer.
  int Open() {
    // The head ends at the first blank line. The status is the number after "HTTP/1.1 ", so
    // "HTTP/1.1 200 OK" gives 200; any other head gives -1.
    auto head = Until("\r\n\r\n", 10s);
    if (!head || head->rfind("HTTP/1.1 ", 0) != 0) return -1;
    return std::atoi(head->c_str() + 9);
  }
  // The next event (comments skipped).
  std::optional<Event> Next(std::chrono::milliseconds limit = 20s) {
    // Blocks end at a blank line and are read until one carries a data line. A block without one,
    // such as a comment, is dropped, and the next wait gets the full limit again.
    for (;;) {
      auto block = Until("\n\n", limit);
      if (!block) return std::nullopt;
      Event e;
      bool data = false;
      std::size_t at = 0;
      while (at < block->size()) {
        // Every block ends in "\n\n", so each line finds its newline. The last, empty line moves
        // at to the block's size, which ends the loop.
        const std::size_t end = block->find('\n', at);
        const std::string line = block->substr(at, end - at);
        at = end + 1;
        if (line.rfind("id: ", 0) == 0) e.id = std::stoull(line.substr(4));
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) {
          // Malformed JSON throws and fails the test instead of returning nullopt. When a block
          // has several data lines, the last one wins.
          e.data = json::parse(line.substr(6));
          data = true;
        }
      }
      if (data) return e;
    }
  }

 private:
  // Hands out and removes everything up to and including the first `text` in the buffer, and reads
  // more only while it is absent. Bytes after it stay in in_ for the next call, so Open and Next
  // share one buffer. Gives nullopt on a timeout, on a closed or failed connection, or when the
  // request was never sent.
  std::optional<std::string> Until(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto at = in_.find(text);
      if (at != std::string::npos) {
        std::string out = in_.substr(0, at + text.size());
        in_.erase(0, at + text.size());
        return out;
      }
      if (!ok_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or interruption loops back, and the deadline check above then ends the
      // wait.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 means the server closed. Buffered bytes that lack the delimiter are then never returned.
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  // Bytes received but not yet consumed by Until.
  std::string in_;
};

// A number from /proc/<pid>/status ("VmRSS:" in kB, "Threads:").
long ProcStatus(pid_t pid, const std::string& key) {
  // Parses the number after the first line starting with key. stol skips the spaces and stops at "
  // kB", so "VmRSS:   10240 kB" gives 10240. Gives -1 when the file or the key is missing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// Before each test body runs, SetUp starts a simulated deployment on a free loopback port and the
// real program, headless, in a fresh folder. It then brings the program to registered, paired, up
// to date and connected.
class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.Sub("app");
    port_ = qor::testing::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    auto [sim, err] = qor::testing::StartSimulatedDeployment(dir_.path(), port_, QOR_ENGINE_LIB);
    ASSERT_FALSE(err) << err.Text();
    sim_ = std::move(sim);
    // app_ is the program's working folder, and Engine passes the same folder to the control tool
    // as --base.
    program_ = std::make_unique<Process>(QOR_DRIVER_UI_EXE, std::vector<std::string>{"-headless", "-fucp"}, app_,
                                         dir_.Sub("program.log"));
    ASSERT_TRUE(program_->Started());
    // Registration is posted only after /me reports ready.
    ASSERT_TRUE(Eventually([&] { return Me().value("ready", false); }, 30s)) << program_->Output();
    auto r = qor::testing::LocalApiClient(port_).Post(
        "/me/register?waitUntilUnlocked=1", R"({"device_id":"stream-device-1","pairing_code":"123456"})",
        "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204) << r->body << "\n" << program_->Output();
    ASSERT_TRUE(Eventually(
        [&] {
          json m = Me();
          return m.value("registered", false) && m.value("paired", false) && m.value("up_to_date", false);
        },
        60s))
        << Me().dump() << "\n"
        << program_->Output();
    // The program may connect by itself after registering. Only when it has not done so within 5 s
    // is a connect requested; its answer is ignored because the wait below checks the outcome.
    if (!Eventually([&] { return Me().value("connected", false); }, 5s)) {
      (void)qor::testing::LocalApiClient(port_).Post("/me/connect?waitUntilUnlocked=1", "", "application/json");
    }
    ASSERT_TRUE(Eventually([&] { return Me().value("connected", false); }, 30s)) << Me().dump() << "\n"
                                                                                 << program_->Output();
  }

  void TearDown() override {
    // Nothing to stop when SetUp failed before the program was created. Otherwise SIGTERM must end
    // the program with status 0 within 30 s.
    if (!program_) return;
    program_->Signal(SIGTERM);
    auto exit = program_->Wait(30s);
    EXPECT_TRUE(exit.exited && exit.status == 0) << program_->Output();
  }

  // Checks that ask the program over HTTP look every 100 ms.
  static bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds deadline) {
    return PollUntil(check, deadline, 100ms);
  }

  json Me() { return qor::testing::GetMe(port_); }

  void Engine(const std::vector<std::string>& command) {
    // {"insert","cpx"} becomes `--base <app_> insert cpx`. A nonzero exit fails the test.
    std::vector<std::string> args = {"--base", app_};
    args.insert(args.end(), command.begin(), command.end());
    auto r = qor::testing::RunProgram(QOR_ENGINE_CTL, args, app_, dir_.Sub("ctl.log"), 10s);
    ASSERT_TRUE(r.exit.exited && r.exit.status == 0) << r.output;
  }

  // Runs an example client to its end; the card goes in once it waits for
  // it.
  void RunExample(const std::string& interpreter, const std::string& script, const std::string& name) {
    const std::string out = dir_.Sub(name + ".log");
    Process client(interpreter, {std::string(QOR_EXAMPLES_DIR) + "/" + script, "1234"}, app_, out,
                   {{"QOR_API", "http://127.0.0.1:" + std::to_string(port_)}, {"QOR_WAIT", "60"}});
    ASSERT_TRUE(client.Started());
    // The card goes in only after the client says it is waiting. It is removed afterwards, so the
    // next example also starts without it.
    ASSERT_TRUE(PollUntil([&] { return client.Output().find("waiting for the professional card") != std::string::npos; },
                          30s))
        << client.Output();
    Engine({"insert", "cpx"});
    auto exit = client.Wait(60s);
    EXPECT_TRUE(exit.exited && exit.status == 0) << client.Output();
    EXPECT_NE(client.Output().find("usage token received (32 characters)"), std::string::npos) << client.Output();
    Engine({"remove", "cpx"});
  }

  TempDir dir_;
  std::string app_;
  std::unique_ptr<qor::remote_sim::RemoteSim> sim_;
  std::unique_ptr<Process> program_;
  int port_ = 0;
};

TEST_F(EventStreamTest, CardsInsertedAndRemovedComeInOrder) {
  Stream s(port_);
  ASSERT_EQ(s.Open(), 200);
  auto first = s.Next();
  ASSERT_TRUE(first) << program_->Output();
  ASSERT_EQ(first->name, "state");
  EXPECT_TRUE(first->data["me"]["connected"].get<bool>());

  struct Step {
    std::vector<std::string> command;
    const char* card;
    bool detected;
  } steps[] = {
      {{"insert", "cpx"}, "cpx", true},
      {{"insert", "cv"}, "cv", true},
      {{"remove", "cpx"}, "cpx", false},
      {{"remove", "cv"}, "cv", false},
  };
  // Holds the highest id seen so far; each later event must have a larger one.
  std::uint64_t last = first->id;
  // The cards stay null until the engine first reports them, which may
  // come after the connection: a step must not take that report for its
  // own.
  if (first->data["cards"].is_null()) {
    std::optional<Event> known;
    do {
      known = s.Next();
      ASSERT_TRUE(known) << program_->Output();
      last = known->id;
    } while (known->name != "cards");
    // The engine's first report must show cpx as not detected, or the first insert step could not
    // be told apart from it.
    ASSERT_FALSE(known->data["cpx"]["detected"].get<bool>()) << known->data.dump();
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command[0] + " " + step.command[1]);
    Engine(step.command);
    std::optional<Event> e;
    // Other events, such as state, may come first; they are skipped but their ids must still grow.
    do {
      e = s.Next();
      ASSERT_TRUE(e) << program_->Output();
      EXPECT_GT(e->id, last);
      last = e->id;
    } while (e->name != "cards");
    EXPECT_EQ(e->data[step.card]["detected"], step.detected) << e->data.dump();
  }
}

TEST_F(EventStreamTest, TwoHundredIdleStreamsCostNoThreadAndLessThanFourMebibytes) {
  const pid_t pid = program_->Pid();
  // One stream first, so that what any stream needs once is counted before.
  Stream warm(port_);
  ASSERT_EQ(warm.Open(), 200);
  ASSERT_TRUE(warm.Next());
  // Counted after the warm stream's first event, so what any stream needs once is already
  // included.
  const long threads = ProcStatus(pid, "Threads:");
  const long rss_kb = ProcStatus(pid, "VmRSS:");
  ASSERT_GT(threads, 0);
  ASSERT_GT(rss_kb, 0);

  std::vector<std::unique_ptr<Stream>> streams;
  // Each stream is opened and its first event is read, so the server has fully taken it on before
  // anything is measured.
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<Stream>(port_));
    ASSERT_EQ(streams.back()->Open(), 200) << i;
    ASSERT_TRUE(streams.back()->Next()) << i;
  }
  const long threads_after = ProcStatus(pid, "Threads:");
  const long rss_after_kb = ProcStatus(pid, "VmRSS:");
  EXPECT_EQ(threads_after, threads);
  // The 200 streams together may add at most 4096 kB of resident memory.
  EXPECT_LT(rss_after_kb - rss_kb, 4 * 1024) << "before " << rss_kb << " kB, after " << rss_after_kb << " kB";
  // Every one of them is still served.
  Engine({"insert", "cv"});
  for (auto& s : streams) {
    // The insertion must reach every stream, and as the very next event on each.
    auto e = s->Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "cards");
  }
  Engine({"remove", "cv"});
}

TEST_F(EventStreamTest, TheExampleClientsGetAUsageToken) {
  // Both examples run against the same program, one after the other; each inserts and removes cpx.
  RunExample("/bin/sh", "usage-token.sh", "shell-example");
  RunExample(QOR_PYTHON3, "usage_token.py", "python-example");
}

}  // namespace
