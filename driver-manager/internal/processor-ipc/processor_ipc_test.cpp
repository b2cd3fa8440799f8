#include "driver-manager/internal/processor-ipc/processor_ipc.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "libs/ipc/test_peer.h"

namespace qor::processor_ipc {
namespace {

using namespace std::chrono_literals;
namespace pe = processor_events;
using ipc::testing::Peer;
using ipc::testing::WithinDeadline;

constexpr const char* kCmdLine = "[TMP][IPC][CMD] : ";

// The link's log, kept for the test.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetOutput(log_); }
  void TearDown() override {
    // Links end before the log goes back.
    link_.reset();
    log::SetOutput(nullptr);
  }

  // The token of the command line the link logged, once it is there.
  std::string LoggedToken() {
    std::string token;
    EXPECT_TRUE(qor::testing::PollUntil([&] {
      const std::string text = log_->Text();
      const size_t at = text.find("--token=");
      if (at == std::string::npos) return false;
      token = text.substr(at + 8, 32);
      return true;
    }));
    return token;
  }

  // A link without auto-start in `folder`, loaded by a peer that presents
  // the logged token.
  void StartLoaded(const std::string& folder) {
    auto pending = std::async(std::launch::async, [folder] { return NewProcessorIpc("qorproc", folder, "qorproc", false); });
    token_ = LoggedToken();
    socket_ = ipc::SocketPath(folder, "qorproc");
    ASSERT_FALSE(engine_.Connect(socket_, token_));
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    NewResult r = pending.get();
    ASSERT_TRUE(r.loaded) << r.err.Text();
    ASSERT_FALSE(r.err);
    link_ = std::move(r.link);
  }

  // The next event the link sent to the engine.
  std::optional<pe::Event> EngineGot(Peer& peer) {
    auto f = peer.Next();
    if (!f) return std::nullopt;
    EXPECT_EQ(f->Type, ipc::Type::APP_MSG);
    auto d = pe::Decode(f->Data);
    EXPECT_FALSE(d.err) << d.err.Text();
    return d.value;
  }

  void EngineSends(const pe::Event& e) { ASSERT_FALSE(engine_.Send(ipc::Type::APP_MSG, pe::Encode(e))); }

  // Initialises through a peer that answers `answer`; returns what the
  // engine was asked.
  pe::Event InitAnswered(pe::Code answer) {
    auto init = std::async(std::launch::async, [this] { EXPECT_FALSE(link_->InitLibrary("/base", "driver.ini", true)); });
    auto req = EngineGot(engine_);
    EXPECT_TRUE(req);
    EXPECT_EQ(link_->SendNewEventIn(pe::Event{pe::REQ__SV_STATE, "", nullptr}).Text(), "processor is not ready");
    EngineSends(pe::Event{answer, "why", nullptr});
    EXPECT_EQ(init.wait_for(5s), std::future_status::ready);
    return req.value_or(pe::Event{});
  }

  std::shared_ptr<qor::testing::LogCapture> log_ = std::make_shared<qor::testing::LogCapture>();
  qor::testing::TempDir dir_;
  std::unique_ptr<ProcessorIpc> link_;
  Peer engine_;
  std::string token_;
  std::string socket_;
};

TEST_F(LinkTest, WithoutAutoStartTheCommandLineIsLoggedAndLoadingWaitsForIt) {
  struct Case {
    std::string folder;
    std::string program;
    std::string path_arg;
  } cases[] = {
      {dir_.Sub("engine"), dir_.Sub("engine/qorproc"), " --path=" + dir_.Sub("engine")},
      // No folder: the bare name, no --path, the socket in the working folder.
      {"", "qorproc", ""},
  };
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE("folder [" + c.folder + "]");
    engine_.Close();
    link_.reset();
    log_ = std::make_shared<qor::testing::LogCapture>();
    log::SetOutput(log_);
    StartLoaded(c.folder);
    EXPECT_NE(log_->Text().find(kCmdLine + c.program + " --name=qorproc --token=" + token_ + c.path_arg + "\n"),
              std::string::npos)
        << log_->Text();
    EXPECT_EQ(token_.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
    struct stat st {};
    EXPECT_EQ(::lstat(fs::Join({c.folder.empty() ? dir_.path() : c.folder, "qorproc.sock"}).c_str(), &st), 0);
    EXPECT_TRUE(link_->IsLoaded());
    EXPECT_FALSE(link_->IsInitialized());
  }
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
}

// Other programs on the socket, one silent and one with a wrong token,
// before the engine: the engine still loads, and the log says once that a
// client was refused.
TEST_F(LinkTest, ClientsThatAreSilentOrRefusedDoNotKeepTheEngineOut) {
  auto pending = std::async(std::launch::async, [&] { return NewProcessorIpc("qorproc", dir_.path(), "qorproc", false); });
  const std::string token = LoggedToken();
  const std::string socket = ipc::SocketPath(dir_.path(), "qorproc");
  auto [silent, dialErr] = ipc::Dial(socket);
  ASSERT_FALSE(dialErr) << dialErr.Text();
  std::string wrong = token;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  for (int i = 0; i < 2; ++i) {
    Peer intruder;
    EXPECT_TRUE(intruder.Connect(socket, wrong));
  }
  ASSERT_TRUE(qor::testing::PollUntil([&] { return log_->Text().find("a client was refused") != std::string::npos; }));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "loading still waits for the engine";

  ASSERT_FALSE(engine_.Connect(socket, token));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  NewResult r = pending.get();
  EXPECT_TRUE(r.loaded) << r.err.Text();
  EXPECT_FALSE(r.err);
  link_ = std::move(r.link);
  const std::string text = log_->Text();
  EXPECT_NE(text.find("[MANAGER][PROCESSOR][IPC] a client was refused : wrong token\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("a client was refused"), text.rfind("a client was refused")) << "said once";
  ::close(silent);
}

// The engine it started is refused and ends: loading fails with the
// refusal, not with the engine's exit.
TEST_F(LinkTest, AnEngineThatEndsAfterARefusalFailsLoadingWithIt) {
  const std::string folder = dir_.Sub("engine");
  const std::string go = dir_.Sub("go");
  ASSERT_FALSE(fs::MkdirAll(folder, 0700));
  ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({folder, "qorproc"}),
                                   "#!/bin/sh\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\nexit 1\n", 0700));
  auto pending = std::async(std::launch::async, [&] { return NewProcessorIpc("qorproc", folder, "qorproc", true); });
  const std::string socket = ipc::SocketPath(folder, "qorproc");
  ASSERT_TRUE(qor::testing::PollUntil([&] {
    struct stat st {};
    return ::lstat(socket.c_str(), &st) == 0;
  }));
  Peer refused;
  EXPECT_TRUE(refused.Connect(socket, "not-the-token"));
  ASSERT_TRUE(qor::testing::PollUntil([&] { return log_->Text().find("a client was refused") != std::string::npos; }));
  ASSERT_FALSE(fs::WriteFileAtomic(go, "", 0600));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  NewResult r = pending.get();
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.err.Text(), "client auth failed");
  ASSERT_NE(r.link, nullptr);
  EXPECT_EQ(r.link->SendNewEventIn(pe::Event{pe::REQ__SV_STATE, "", nullptr}).Text(), "processor is not ready");
}

TEST_F(LinkTest, AnEngineThatCannotStartOrEndsBeforeConnectingFailsLoading) {
  const std::string args_file = dir_.Sub("args");
  struct Case {
    const char* name;
    std::string script;  // empty: no executable at all
    std::string error;
  } cases[] = {
      {"missing", "", "fork/exec " + dir_.Sub("missing/qorproc") + ": No such file or directory"},
      {"failing", "#!/bin/sh\necho \"$@\" > '" + args_file + "'\nexit 3\n", "exit status 3"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", "signal: Killed"},
      // Only the engine knew the token: one that ends, even without an
      // error, can never connect any more.
      {"quiet end", "#!/bin/sh\nexit 0\n", "qorproc ended before connecting"},
      // One that never connects is given up on, and stopped.
      {"hangs", "#!/bin/sh\nexec sleep 60\n", "qorproc did not connect within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.Sub(c.name);
    if (!c.script.empty()) {
      ASSERT_FALSE(fs::MkdirAll(folder, 0700));
      ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({folder, "qorproc"}), c.script, 0700));
    }
    NewResult r;
    Options o;
    o.connect_timeout = 300ms;
    WithinDeadline([&] { r = NewProcessorIpc("qorproc", folder, "qorproc", true, o); }, 10s, "NewProcessorIpc");
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(r.err.Text(), c.error);
    const pid_t pid = r.link ? r.link->EnginePid() : 0;
    WithinDeadline([&] { r.link.reset(); }, 10s, "the link's end");
    // Whatever it did, the engine process is gone and reaped with its link.
    if (pid > 0) {
      EXPECT_EQ(::kill(pid, 0), -1) << "engine process " << pid << " outlived its link";
    }
  }
  // The engine was given its arguments.
  auto [args, err] = fs::ReadFile(args_file);
  ASSERT_FALSE(err);
  EXPECT_EQ(args.rfind("--name=qorproc --token=", 0), 0u) << args;
  EXPECT_NE(args.find(" --path=" + dir_.Sub("failing") + "\n"), std::string::npos) << args;
}

// No child is left running, stopped or as a zombie: stopping a process (or
// dropping its watcher) ends it, a stopped one included, and reaps it, in a
// bounded time.
TEST(ProcessWatcherTest, StoppingEndsAndReapsTheProcessWhateverItsState) {
  struct Row {
    const char* name;
    const char* script;
    int signal_first;  // sent before stopping it; 0 for none
    bool by_destructor;
  };
  const Row rows[] = {
      {"running", "exec sleep 60", 0, false},
      {"stopped", "exec sleep 60", SIGSTOP, false},
      {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done", 0, false},
      {"stopped, watcher dropped", "exec sleep 60", SIGSTOP, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [pid, err] = StartProcess("/bin/sh", {"-c", r.script});
    ASSERT_FALSE(err) << err.Text();
    std::atomic<int> ends{0};
    auto w = std::make_unique<ProcessWatcher>(pid, [&](int) { ++ends; });
    if (r.signal_first != 0) {
      ASSERT_EQ(::kill(pid, r.signal_first), 0);
    }
    WithinDeadline(
        [&] {
          if (r.by_destructor) {
            w.reset();
          } else {
            EXPECT_TRUE(w->Stop(200ms));
            EXPECT_TRUE(w->Reaped());
          }
        },
        10s, "stopping the process");
    EXPECT_EQ(::kill(pid, 0), -1) << "still there, or a zombie";
    EXPECT_EQ(errno, ESRCH);
    w.reset();
    EXPECT_EQ(ends.load(), 1) << "its end is reported once";
  }
}

TEST_F(LinkTest, StoppingEndsTheWaitForAnEngine) {
  // Made on the heap: at -Og, GCC 12 takes std::stop_source's constructor
  // (which hands the object to its own state by reference) for a read of an
  // uninitialised local, a false positive inside the standard library.
  const auto owned = std::make_unique<std::stop_source>();
  std::stop_source& stop = *owned;
  Options o;
  o.stop = stop.get_token();
  auto pending = std::async(std::launch::async, [&] { return NewProcessorIpc("qorproc", dir_.path(), "qorproc", false, o); });
  (void)LoggedToken();  // it is waiting
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  NewResult r = pending.get();
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.err.Text(), "qorproc loading stopped");
}

TEST_F(LinkTest, InitialisationRequestAndItsOutcomes) {
  StartLoaded(dir_.path());
  pe::Event req = InitAnswered(pe::OK__INITIALIZED);
  EXPECT_EQ(req.Code, pe::REQ__INIT);
  EXPECT_EQ(req.GetStringArg("path").value, "/base");
  EXPECT_EQ(req.GetStringArg("config").value, "driver.ini");
  EXPECT_EQ(*req.FindArg("config_err"), "true");
  EXPECT_TRUE(link_->IsReady());
  // The relay sees the engine's answer too.
  NextEvent next = link_->GetNextEventOut();
  EXPECT_TRUE(next.taken);
  EXPECT_EQ(next.event.Code, pe::OK__INITIALIZED);

  // Versions are not sent; requests and connection are, in order.
  ASSERT_FALSE(link_->SetExternalVersions({{"qor-driver-ui", "v1"}}));
  ASSERT_FALSE(link_->SendNewEventIn(pe::Event{pe::REQ__SV_STATE, "", nullptr}));
  link_->ConnectAndListen();
  EXPECT_EQ(EngineGot(engine_).value_or(pe::Event{}).Code, pe::REQ__SV_STATE);
  EXPECT_EQ(EngineGot(engine_).value_or(pe::Event{}).Code, pe::REQ__CONNECT_AND_LISTEN);
}

TEST_F(LinkTest, AnIdentityFailureEndsTheInitialisationWait) {
  StartLoaded(dir_.path());
  (void)InitAnswered(pe::ERR__MTLS_INIT);  // the outcome is what the lines below check
  EXPECT_FALSE(link_->IsInitialized());
  NextEvent next = link_->GetNextEventOut();
  EXPECT_EQ(next.event.Code, pe::ERR__MTLS_INIT);
  EXPECT_EQ(next.event.Message, "why");
}

TEST_F(LinkTest, UndecodableFramesAreLoggedAndSecretsMasked) {
  StartLoaded(dir_.path());
  ASSERT_FALSE(engine_.Send(ipc::Type::APP_MSG, "{not json"));
  pe::Event token{pe::RES__USAGE_TOKEN, "", nullptr};
  token.SetStringArg("usage_token", "TOKEN-IN-CLEAR");
  EngineSends(token);
  NextEvent next = link_->GetNextEventOut();
  ASSERT_TRUE(next.taken);
  EXPECT_EQ(next.event.GetStringArg("usage_token").value, "TOKEN-IN-CLEAR");
  const std::string text = log_->Text();
  EXPECT_NE(text.find("[MANAGER][PROCESSOR][IPC][EVENT_IN][READ][ERROR] Unable to unmarshal :  "), std::string::npos)
      << text;
  EXPECT_NE(text.find("[MANAGER][PROCESSOR][IPC][EVENT_IN][READ][DEBUG] Event :  RES__USAGE_TOKEN "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("TOKEN-IN-CLEAR"), std::string::npos) << text;
}

TEST_F(LinkTest, ALostEngineIsReportedAndAnotherMayTakeItsPlace) {
  StartLoaded(dir_.path());
  (void)InitAnswered(pe::OK__INITIALIZED);  // only the set-up: the loss below is under test
  (void)link_->GetNextEventOut();          // the OK__INITIALIZED event, taken off the queue
  EngineSends(pe::Event{pe::OK__CONNECTED, "", nullptr});
  engine_.Close();

  EXPECT_EQ(link_->GetNextEventOut().event.Code, pe::OK__CONNECTED) << "events before the loss come first";
  NextEvent lost = link_->GetNextEventOut();
  EXPECT_FALSE(lost.taken);
  EXPECT_TRUE(lost.err.Is(processor_api::ErrEngineGone()));
  EXPECT_EQ(lost.err.Text(), "qorproc disconnected or closed : DISCONNECTED");
  EXPECT_EQ(link_->LoadError().Text(), lost.err.Text());
  EXPECT_EQ(link_->SendNewEventIn(pe::Event{pe::REQ__SV_STATE, "", nullptr}).Text(), "not connected");

  Peer again;
  ASSERT_FALSE(again.Connect(socket_, token_));
  ASSERT_TRUE(qor::testing::PollUntil(
      [&] { return !link_->SendNewEventIn(pe::Event{pe::REQ__SV_STATE, "", nullptr}); }));
  EXPECT_EQ(EngineGot(again).value_or(pe::Event{}).Code, pe::REQ__SV_STATE);
}

TEST_F(LinkTest, TerminateReleasesEveryWait) {
  StartLoaded(dir_.path());
  // Neither the relay's wait for an event nor the initialisation wait may
  // outlive Terminate: the supervisor joins the one and its bus task sits in
  // the other.
  auto relay = std::async(std::launch::async, [&] { return link_->GetNextEventOut(); });
  auto init = std::async(std::launch::async, [&] {
    (void)link_->InitLibrary("/base", "driver.ini", true);  // only its return matters here
  });
  ASSERT_TRUE(EngineGot(engine_));  // REQ__INIT is out: the wait has begun
  link_->Terminate();
  WithinDeadline([&] { relay.wait(); init.wait(); }, 5s, "waits after Terminate");
  // The supervisor's end and a lost engine's release may both close the link.
  link_->Terminate();
  NextEvent next = relay.get();
  EXPECT_FALSE(next.taken);
  EXPECT_TRUE(next.err);
  EXPECT_FALSE(next.err.Is(processor_api::ErrEngineGone())) << "a terminated link has lost nothing";
  EXPECT_FALSE(engine_.Next()) << "the engine's connection is closed";
  EXPECT_EQ(link_->SendNewEventIn(pe::Event{pe::REQ__SV_STATE, "", nullptr}).Text(), "processor is not ready");
}

TEST_F(LinkTest, ALostEngineEndsTheInitialisationWait) {
  StartLoaded(dir_.path());
  auto init = std::async(std::launch::async, [&] {
    (void)link_->InitLibrary("/base", "driver.ini", true);  // only its return matters here
  });
  ASSERT_TRUE(EngineGot(engine_));
  engine_.Close();
  WithinDeadline([&] { init.wait(); }, 5s, "InitLibrary after the engine left");
  EXPECT_FALSE(link_->IsInitialized());
}

}  // namespace
}  // namespace qor::processor_ipc
