#include "driver-manager/internal/processor/processor.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/base/test_support.h"

namespace qor::processor {
namespace {

using namespace std::chrono_literals;
namespace pe = qor::processor_events;
namespace ev = qor::events;

constexpr auto kWait = 10s;

using qor::testing::PollUntil;

Event E(Code c, std::string msg = "") { return Event{c, std::move(msg), nullptr}; }

// What the fake engine does and what it was asked. Shared between the test
// and the binding that the supervisor owns.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<NextEvent> out;
  bool block_until_terminated = false;
  int gets = 0;
  std::vector<Event> sent;
  int inits = 0;
  int answered_inits = 0;
  std::string init_base, init_name;
  bool init_config_err = false;
  int versions_calls = 0;
  Versions last_versions;
  int connects = 0;
  int terminates = 0;
  Error send_error;
  Error init_error;
  std::function<void(const Event&)> on_send;
  std::function<void()> on_init, on_versions, on_connect;

  void Push(Event e) { PushNext({std::move(e), true, {}}); }
  void PushNext(NextEvent n) {
    std::lock_guard lock(mu);
    out.push_back(std::move(n));
    cv.notify_all();
  }
  int SentCount(Code c) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& e : sent) n += e.Code == c;
    return n;
  }
  template <class T>
  T Get(T Script::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

class FakeApi final : public ProcessorApi {
 public:
  explicit FakeApi(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void ConnectAndListen() override {
    std::function<void()> f;
    {
      std::lock_guard lock(s_->mu);
      s_->connects++;
      f = s_->on_connect;
    }
    if (f) f();
  }
  NextEvent GetNextEventOut() override {
    std::unique_lock lock(s_->mu);
    s_->gets++;
    s_->cv.wait(lock, [&] { return terminated_ || (!s_->block_until_terminated && !s_->out.empty()); });
    if (terminated_ || s_->out.empty()) return {};
    NextEvent n = std::move(s_->out.front());
    s_->out.pop_front();
    return n;
  }
  Error InitLibrary(const std::string& base, const std::string& name, bool config_err) override {
    std::function<void()> f;
    Error refused;
    {
      std::lock_guard lock(s_->mu);
      s_->inits++;
      s_->init_base = base;
      s_->init_name = name;
      s_->init_config_err = config_err;
      f = s_->on_init;
      refused = s_->init_error;
    }
    if (f) f();
    return refused;
  }
  Error SendNewEventIn(const Event& e) override {
    std::function<void(const Event&)> f;
    {
      std::lock_guard lock(s_->mu);
      if (s_->send_error) return s_->send_error;
      s_->sent.push_back(e);
      f = s_->on_send;
    }
    if (f) f(e);
    return {};
  }
  Error SetExternalVersions(const Versions& v) override {
    std::function<void()> f;
    {
      std::lock_guard lock(s_->mu);
      s_->versions_calls++;
      s_->last_versions = v;
      f = s_->on_versions;
    }
    if (f) f();
    return {};
  }
  void Terminate() override {
    std::lock_guard lock(s_->mu);
    terminated_ = true;
    s_->terminates++;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Script> s_;
  // Each binding ends on its own; a later binding of the same script works.
  bool terminated_ = false;  // guarded by s_->mu
};

// One publication as the bus saw it, with the connection flags at that very
// moment.
struct Published {
  ev::ManagerEvent e;
  bool connected = false;
  bool connecting = false;
  std::optional<state::Retry> engine_retry;
};

// The real bus, with a record of every publication taken synchronously.
class RecordingBus final : public ev::ManagerEventHandlerInterface {
 public:
  explicit RecordingBus(state::State& st) : st_(st) {}
  void Publish(ev::ManagerEvent e) override {
    {
      std::lock_guard lock(mu_);
      log_.push_back({e, st_.Connected.load(), st_.Connecting.load(), st_.GetRetry(state::RetryOf::Engine)});
    }
    inner.Publish(std::move(e));
  }
  Result<ev::ManagerEvent> PublishAndWaitForResponse(ev::ManagerEvent e,
                                                     std::vector<ev::ManagerEventType> answers) override {
    return inner.PublishAndWaitForResponse(std::move(e), std::move(answers));
  }
  void Subscribe(ev::ManagerEventSubscriber s) override { inner.Subscribe(std::move(s)); }
  void Unsubscribe(const ev::ManagerEventSubscriber& s) override { inner.Unsubscribe(s); }

  size_t Mark() {
    std::lock_guard lock(mu_);
    return log_.size();
  }
  // The first publication of `type` at or after `from`, waiting for it.
  std::optional<Published> WaitFor(ev::ManagerEventType type, size_t from = 0, Code code = -1) {
    std::optional<Published> found;
    PollUntil([&] {
      std::lock_guard lock(mu_);
      for (size_t i = from; i < log_.size(); ++i) {
        if (log_[i].e.Type != type) continue;
        if (code != -1) {
          auto [pev, ok] = log_[i].e.GetPocessorEvent();
          if (!ok || pev.Code != code) continue;
        }
        found = log_[i];
        return true;
      }
      return false;
    });
    return found;
  }
  // Types published since `from`, without the engine events.
  std::vector<ev::ManagerEventType> TypesSince(size_t from) {
    std::lock_guard lock(mu_);
    std::vector<ev::ManagerEventType> out;
    for (size_t i = from; i < log_.size(); ++i) {
      if (log_[i].e.Type != ev::PROCESSOR__OUT_EVENT) out.push_back(log_[i].e.Type);
    }
    return out;
  }
  int Count(ev::ManagerEventType type, Code code = -1, size_t from = 0) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (size_t i = from; i < log_.size(); ++i) {
      const Published& p = log_[i];
      if (p.e.Type != type) continue;
      auto [pev, ok] = p.e.GetPocessorEvent();
      if (code == -1 || (ok && pev.Code == code)) ++n;
    }
    return n;
  }

  ev::ManagerEventHandler inner;

 private:
  state::State& st_;
  std::mutex mu_;
  std::vector<Published> log_;
};

std::string Text(const std::optional<Published>& p) {
  if (!p) return "<none>";
  return p->e.Text().value_or("<no text>");
}

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUpConfig(const std::string& ini) {
    ASSERT_FALSE(fs::WriteFileAtomic(dir_.Sub("driver.ini"), ini, 0600));
    auto [cfg, err] = config::Config::NewManualConfig(dir_.path(), "app", dir_.path(), "driver.ini", "ua");
    ASSERT_FALSE(err) << err.Text();
    cfg_ = cfg;
    ASSERT_FALSE(cfg_->Load());
  }
  void SetUp() override { SetUpConfig("[qorproc]\n"); }

  std::string LibraryFile() { return fs::Join({cfg_->GetLibPath("qorproc"), "qorproc.so"}); }
  void MakeLibraryFile() {
    ASSERT_FALSE(fs::MkdirAll(cfg_->GetLibPath("qorproc"), 0700));
    ASSERT_FALSE(fs::WriteFileAtomic(LibraryFile(), "", 0600));
  }
  void DeviceReady() {
    state_.IsReady = true;
    state_.IsRegistered = true;
    state_.IsPaired = true;
    state_.IsUpToDate = true;
  }
  // The scripted engine answers each initialisation once it has the
  // versions.
  void EngineInitialises() {
    script_->on_versions = [s = script_.get()] {
      bool answer = false;
      {
        std::lock_guard lock(s->mu);
        answer = s->answered_inits < s->inits;
        s->answered_inits = s->inits;
      }
      if (answer) s->Push(E(pe::OK__INITIALIZED));
    };
  }
  void Start(bool loads = true) {
    Options opt = opt_;
    opt.poll_interval = 20ms;
    opt.library_factory = [this, loads](const std::string& path) -> std::pair<std::unique_ptr<ProcessorApi>, bool> {
      {
        std::lock_guard lock(factory_mu_);
        factory_paths_.push_back(path);
      }
      // A test may hold the load here, as a slow library would.
      if (factory_gate_) factory_gate_();
      return {std::make_unique<FakeApi>(script_), loads && !loads_fail_.load()};
    };
    opt.ipc_factory = ipc_factory_;
    p_ = NewProcessor(*cfg_, state_, bus_, {{"qor-driver-ui", "v1.0.5"}}, std::move(opt));
  }
  void Publish(ev::ManagerEventType t) { bus_.Publish(ev::NewManagerEvent(t)); }
  // Loads and initialises through the connect steps of UPDATER__END.
  void LoadAndInit() {
    MakeLibraryFile();
    EngineInitialises();
    Start();
    size_t m = bus_.Mark();
    Publish(ev::UPDATER__END);
    ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m));
  }
  // A disconnect waiting in the bus task and a request waiting elsewhere,
  // both sent to the engine.
  void DisconnectAndRequestWaiting(std::future<Result<Event>>& waiting) {
    Publish(ev::PROCESSOR__DISCONNECT_REQ);
    waiting = std::async(std::launch::async, [&] {
      return p_->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE});
    });
    ASSERT_TRUE(PollUntil([&] {
      return script_->SentCount(pe::REQ__DISCONNECT) == 1 && script_->SentCount(pe::REQ__SV_STATE) == 1;
    }));
  }
  size_t FactoryCalls() {
    std::lock_guard lock(factory_mu_);
    return factory_paths_.size();
  }

  testing::TempDir dir_;
  std::shared_ptr<config::Config> cfg_;
  state::State state_;
  RecordingBus bus_{state_};
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::mutex factory_mu_;
  std::vector<std::string> factory_paths_;
  IpcLinkFactory ipc_factory_;
  // Loads fail while set (the library on disk is broken).
  std::atomic<bool> loads_fail_{false};
  std::function<void()> factory_gate_;
  // Restarts come only in the tests about them.
  Options opt_ = [] {
    Options o;
    o.restart = {std::chrono::hours(1), std::chrono::hours(1), 0.0};
    return o;
  }();
  std::unique_ptr<Processor> p_;
};

TEST_F(ProcessorTest, ConnectRequestChecksInOrder) {
  Start();
  struct Row {
    bool connected, ready, registered, paired, up_to_date;
    const char* text;
  };
  const Row rows[] = {
      {true, false, false, false, false, "already connected"},
      {false, false, false, false, false, "device is not ready"},
      {false, true, false, false, false, "device is not registered"},
      {false, true, true, false, false, "device is not paired"},
      {false, true, true, true, false, "device is not up-to-date"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    state_.Connected = r.connected;
    state_.IsReady = r.ready;
    state_.IsRegistered = r.registered;
    state_.IsPaired = r.paired;
    state_.IsUpToDate = r.up_to_date;
    size_t m = bus_.Mark();
    Publish(ev::PROCESSOR__CONNECT_REQ);
    EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__CONNECT_RES_ERR, m)), r.text);
    EXPECT_EQ(bus_.TypesSince(m), (std::vector<ev::ManagerEventType>{ev::PROCESSOR__CONNECT_REQ,
                                                                      ev::PROCESSOR__CONNECT_RES_ERR}));
  }
  EXPECT_EQ(FactoryCalls(), 0u);
}

TEST_F(ProcessorTest, DisconnectRequestChecksInOrder) {
  Start();
  struct Row {
    bool connecting, connected, ready, registered, paired, up_to_date;
    const char* text;
  };
  const Row rows[] = {
      {false, true, true, true, true, true, "not connecting"},
      {true, true, false, true, true, true, "device is not ready"},
      {true, true, true, false, true, true, "device is not registered"},
      {true, true, true, true, false, true, "device is not paired"},
      {true, true, true, true, true, false, "device is not up-to-date"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    state_.Connecting = r.connecting;
    state_.Connected = r.connected;
    state_.IsReady = r.ready;
    state_.IsRegistered = r.registered;
    state_.IsPaired = r.paired;
    state_.IsUpToDate = r.up_to_date;
    size_t m = bus_.Mark();
    Publish(ev::PROCESSOR__DISCONNECT_REQ);
    EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__DISCONNECT_RES_ERR, m)), r.text);
    EXPECT_EQ(state_.Connecting.load(), r.connecting);
  }
}

TEST_F(ProcessorTest, MissingLibraryLeavesNoBindingAndIsRetried) {
  DeviceReady();
  Start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    size_t m = bus_.Mark();
    Publish(ev::PROCESSOR__CONNECT_REQ);
    ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__CONNECTION_STARTED, m));
    EXPECT_EQ(bus_.TypesSince(m),
              (std::vector<ev::ManagerEventType>{ev::PROCESSOR__CONNECT_REQ, ev::PROCESSOR__LOADING_START,
                                                 ev::PROCESSOR__LOADING_ERROR, ev::PROCESSOR__CONNECTION_STARTED}));
    EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__LOADING_ERROR, m)), "qorproc library not found at : " + LibraryFile());
  }
  EXPECT_EQ(FactoryCalls(), 0u);
  EXPECT_FALSE(p_->IsLoaded());
  EXPECT_TRUE(p_->SendEvent(E(pe::REQ__VERSIONS)));
  EXPECT_TRUE(p_->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE}).err);
  EXPECT_FALSE(state_.Connecting.load());
}

// A binding that failed to load is not kept: the next load tries again, so
// that an engine repaired on disk is found.
TEST_F(ProcessorTest, AFailedLoadLeavesNothingInPlace) {
  DeviceReady();
  MakeLibraryFile();
  Start(/*loads=*/false);
  size_t m = bus_.Mark();
  Publish(ev::PROCESSOR__CONNECT_REQ);
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__CONNECTION_STARTED, m));
  EXPECT_EQ(bus_.TypesSince(m),
            (std::vector<ev::ManagerEventType>{ev::PROCESSOR__CONNECT_REQ, ev::PROCESSOR__LOADING_START,
                                               ev::PROCESSOR__LOADING_ERROR, ev::PROCESSOR__CONNECTION_STARTED}));
  EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__LOADING_ERROR, m)), "qorproc loading failed");
  ASSERT_EQ(FactoryCalls(), 1u);
  EXPECT_EQ(factory_paths_[0], LibraryFile());

  m = bus_.Mark();
  p_->Load();
  EXPECT_EQ(bus_.TypesSince(m), (std::vector<ev::ManagerEventType>{ev::PROCESSOR__LOADING_START,
                                                                    ev::PROCESSOR__LOADING_ERROR}));
  EXPECT_EQ(FactoryCalls(), 2u);
  m = bus_.Mark();
  p_->Init();
  EXPECT_EQ(bus_.TypesSince(m), (std::vector<ev::ManagerEventType>{ev::PROCESSOR__NOT_LOADED}));
  EXPECT_EQ(script_->Get(&Script::inits), 0);
  EXPECT_EQ(script_->Get(&Script::connects), 0);
  EXPECT_TRUE(p_->SendEvent(E(pe::REQ__VERSIONS)));
  // Nothing was added to the work counter.
  auto wait = std::async(std::launch::async, [&] { state_.WaitGroupWait(); });
  EXPECT_EQ(wait.wait_for(kWait), std::future_status::ready);
}

TEST_F(ProcessorTest, UpdaterEndLoadsInitialisesAndConnects) {
  DeviceReady();
  MakeLibraryFile();
  EngineInitialises();
  script_->on_connect = [s = script_.get()] { s->Push(E(pe::OK__CONNECTED)); };
  Start();
  size_t m = bus_.Mark();
  Publish(ev::UPDATER__END);
  ASSERT_TRUE(PollUntil([&] { return state_.Connected.load(); }));
  EXPECT_TRUE(state_.Connecting.load());
  EXPECT_TRUE(p_->IsReady());
  EXPECT_EQ(bus_.TypesSince(m),
            (std::vector<ev::ManagerEventType>{ev::UPDATER__END, ev::PROCESSOR__LOADING_START,
                                               ev::PROCESSOR__LOADING_SUCCESS, ev::PROCESSOR__INIT_START,
                                               ev::PROCESSOR__INIT_SUCCESS}));
  EXPECT_EQ(script_->Get(&Script::init_base), dir_.path());
  EXPECT_EQ(script_->Get(&Script::init_name), "driver.ini");
  EXPECT_TRUE(script_->Get(&Script::init_config_err));
  EXPECT_EQ(script_->Get(&Script::last_versions), (Versions{{"qor-driver-ui", "v1.0.5"}}));
  EXPECT_EQ(script_->Get(&Script::connects), 1);

  // Terminate takes back what the load added, once, and ends the relay.
  p_->Terminate();
  p_->Terminate();
  auto wait = std::async(std::launch::async, [&] { state_.WaitGroupWait(); });
  EXPECT_EQ(wait.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(script_->Get(&Script::terminates), 1);
  EXPECT_TRUE(p_->IsLoaded());
}

TEST_F(ProcessorTest, UpdaterEndOnUnregisteredDeviceDoesNotConnect) {
  state_.IsReady = true;
  state_.IsUpToDate = true;
  MakeLibraryFile();
  EngineInitialises();
  Start();
  size_t m = bus_.Mark();
  Publish(ev::UPDATER__END);
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m));
  // A request behind it shows that the UPDATER__END step has ended.
  Publish(ev::PROCESSOR__DISCONNECT_REQ);
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__DISCONNECT_RES_ERR, m));
  EXPECT_EQ(script_->Get(&Script::connects), 0);
  EXPECT_FALSE(state_.Connecting.load());
  EXPECT_EQ(bus_.Count(ev::PROCESSOR__CONNECT_RES_ERR), 0);
  EXPECT_EQ(bus_.Count(ev::PROCESSOR__CONNECTION_STARTED), 0);
}

// An update pass asks for the connection once the device is ready,
// registered, paired and up to date. Pairing (from the registration request)
// and readiness race with the pass and the engine's initialisation; the
// outcome must not depend on which comes first.
TEST_F(ProcessorTest, AutomaticConnectionWhateverTheOrderOfTheLastFlag) {
  enum When { kBefore, kDuringInit, kAfterInit };
  struct Row {
    const char* name;
    bool auto_on;
    When when;
    std::atomic<bool> state::State::*flag;
    ev::ManagerEventType signal;
    int connects;
  };
  const Row rows[] = {
      {"paired before the pass ends", true, kBefore, &state::State::IsPaired, ev::MTLS__PAIRED, 1},
      {"paired while the engine initialises", true, kDuringInit, &state::State::IsPaired, ev::MTLS__PAIRED, 1},
      {"paired after the engine is initialised", true, kAfterInit, &state::State::IsPaired, ev::MTLS__PAIRED, 1},
      {"ready after the engine is initialised", true, kAfterInit, &state::State::IsReady, ev::MANAGER__READY, 1},
      // Without "auto" an update pass asks for nothing, whatever comes later.
      {"paired after a pass without auto", false, kAfterInit, &state::State::IsPaired, ev::MTLS__PAIRED, 0},
  };
  MakeLibraryFile();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUpConfig(r.auto_on ? "[qorproc]\n" : "[qorproc]\nauto = false\n");
    script_ = std::make_shared<Script>();
    DeviceReady();
    state_.Connecting = false;
    state_.Connected = false;
    (state_.*r.flag) = false;
    // The engine answers its initialisation only once let go.
    std::atomic<bool> let_go{r.when != kDuringInit};
    script_->on_versions = [s = script_.get(), &let_go] {
      if (!let_go.load()) return;
      bool answer = false;
      {
        std::lock_guard lock(s->mu);
        answer = s->answered_inits < s->inits;
        s->answered_inits = s->inits;
      }
      if (answer) s->Push(E(pe::OK__INITIALIZED));
    };
    script_->on_send = [s = script_.get()](const Event& e) {
      if (e.Code == pe::REQ__DISCONNECT) s->Push(E(pe::RES__DISCONNECTED));
    };
    Start();
    auto complete = [&] {
      (state_.*r.flag) = true;
      Publish(r.signal);
    };

    size_t m = bus_.Mark();
    if (r.when == kBefore) complete();
    Publish(ev::UPDATER__END);
    if (r.when == kDuringInit) {
      ASSERT_TRUE(PollUntil([&] { return script_->Get(&Script::versions_calls) >= 1; }));
      complete();
      let_go = true;
    }
    if (r.when == kAfterInit) {
      if (r.auto_on) {
        ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m));
      }
      // The pass's step has ended once a request behind it is answered.
      Publish(ev::PROCESSOR__CONNECT_REQ);
      ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__CONNECT_RES_ERR, m));
      complete();
    }
    // A disconnect request behind everything shows that all was handled.
    Publish(ev::PROCESSOR__DISCONNECT_REQ);
    ASSERT_TRUE(PollUntil([&] {
      return bus_.Count(ev::PROCESSOR__DISCONNECTED, -1, m) + bus_.Count(ev::PROCESSOR__DISCONNECT_RES_ERR, -1, m) > 0;
    }));
    EXPECT_EQ(script_->Get(&Script::connects), r.connects);
    EXPECT_EQ(bus_.Count(ev::PROCESSOR__DISCONNECTED, -1, m), r.connects);
    p_.reset();
  }
}

TEST_F(ProcessorTest, UpdaterEndWithAutoOffDoesNothing) {
  SetUpConfig("[qorproc]\nauto = false\n");
  DeviceReady();
  MakeLibraryFile();
  Start();
  size_t m = bus_.Mark();
  Publish(ev::UPDATER__END);
  Publish(ev::PROCESSOR__DISCONNECT_REQ);
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__DISCONNECT_RES_ERR, m));
  EXPECT_EQ(bus_.TypesSince(m),
            (std::vector<ev::ManagerEventType>{ev::UPDATER__END, ev::PROCESSOR__DISCONNECT_REQ,
                                               ev::PROCESSOR__DISCONNECT_RES_ERR}));
  EXPECT_EQ(FactoryCalls(), 0u);
}

TEST_F(ProcessorTest, ModeSelectsTheBinding) {
  struct Row {
    const char* mode;
    bool library;
  };
  for (const Row& r : {Row{"IPC", true}, Row{"lib", true}, Row{"ipc", false}}) {
    SCOPED_TRACE(r.mode);
    SetUpConfig(std::string("[qorproc]\nmode = ") + r.mode + "\n");
    MakeLibraryFile();
    factory_paths_.clear();
    Start();
    size_t m = bus_.Mark();
    p_->Load();
    if (r.library) {
      EXPECT_EQ(FactoryCalls(), 1u);
      EXPECT_EQ(bus_.TypesSince(m), (std::vector<ev::ManagerEventType>{ev::PROCESSOR__LOADING_START,
                                                                        ev::PROCESSOR__LOADING_SUCCESS}));
    } else {
      EXPECT_EQ(FactoryCalls(), 0u);
      EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__LOADING_ERROR, m)), kIpcUnavailable);
      EXPECT_FALSE(p_->IsLoaded());
      EXPECT_TRUE(p_->SendEvent(E(pe::REQ__VERSIONS)));
    }
    p_.reset();
  }
}

TEST_F(ProcessorTest, IpcModeUsesTheLinkFactory) {
  SetUpConfig("[qorproc]\nmode = ipc\nipc_auto_start_client = false\n");
  std::vector<std::string> calls;
  ipc_factory_ = [&](const std::string& name, const std::string& folder, const std::string& exe, bool auto_start,
                     std::stop_token) {
    calls.push_back(name + "|" + folder + "|" + exe + "|" + (auto_start ? "true" : "false"));
    return LinkResult{std::make_unique<FakeApi>(script_), false, Error::New("link failed: no engine")};
  };
  Start();
  size_t m = bus_.Mark();
  p_->Load();
  EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__LOADING_ERROR, m)), "link failed: no engine");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "qorproc|" + cfg_->GetLibPath("qorproc") + "|qorproc|false");
}

// An engine that reports a failed initialisation is released, so that a
// later load starts it afresh (and an engine or configuration repaired
// meanwhile gets its chance) instead of repeating the old failure.
TEST_F(ProcessorTest, AnInitialisationFailureReleasesTheEngine) {
  MakeLibraryFile();
  script_->on_init = [s = script_.get()] { s->Push(E(pe::ERR__SVCARDS_INIT, "no card reader")); };
  Start();
  p_->Load();
  size_t m = bus_.Mark();
  p_->Init();
  EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__INIT_ERROR, m)), "no card reader");
  EXPECT_EQ(bus_.TypesSince(m), (std::vector<ev::ManagerEventType>{ev::PROCESSOR__INIT_START,
                                                                    ev::PROCESSOR__INIT_ERROR,
                                                                    ev::PROCESSOR__NOT_LOADED}));
  EXPECT_FALSE(p_->IsLoaded());
  EXPECT_FALSE(p_->IsInitialized());
  EXPECT_EQ(script_->Get(&Script::terminates), 1);
  EXPECT_EQ(p_->SendEvent(E(pe::REQ__VERSIONS)).Text(),
            "[Manager][Processor] the engine can no longer answer : its initialisation failed : no card reader");
  auto counter = std::async(std::launch::async, [&] { state_.WaitGroupWait(); });
  EXPECT_EQ(counter.wait_for(kWait), std::future_status::ready);

  // Once the reader is back, a fresh engine initialises.
  script_->on_init = nullptr;
  EngineInitialises();
  m = bus_.Mark();
  p_->Load();
  p_->Init();
  EXPECT_EQ(bus_.TypesSince(m),
            (std::vector<ev::ManagerEventType>{ev::PROCESSOR__LOADING_START, ev::PROCESSOR__LOADING_SUCCESS,
                                               ev::PROCESSOR__INIT_START, ev::PROCESSOR__INIT_SUCCESS}));
  EXPECT_TRUE(p_->IsReady());
  EXPECT_EQ(FactoryCalls(), 2u);
}

// An engine that refuses to initialise reports nothing more: its refusal is
// the initialisation error, and the bus task is free again.
TEST_F(ProcessorTest, AnEngineThatRefusesToInitialiseEndsTheWaitWithItsError) {
  MakeLibraryFile();
  script_->init_error = Error::New("[Processor][Init][ERROR] : 7");
  Start();
  size_t m = bus_.Mark();
  Publish(ev::UPDATER__END);
  EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__INIT_ERROR, m)), "[Processor][Init][ERROR] : 7");
  EXPECT_FALSE(p_->IsInitialized());
  // The bus task takes the next request.
  m = bus_.Mark();
  Publish(ev::PROCESSOR__CONNECT_REQ);
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__CONNECT_RES_ERR, m));
}

TEST_F(ProcessorTest, MtlsInitErrorDoesNotEndTheInitialisationWait) {
  MakeLibraryFile();
  script_->on_init = [s = script_.get()] { s->Push(E(pe::ERR__MTLS_INIT, "no identity")); };
  Start();
  p_->Load();
  size_t m = bus_.Mark();
  auto init = std::async(std::launch::async, [&] { p_->Init(); });
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__OUT_EVENT, m, pe::ERR__MTLS_INIT));
  // Still polling with the versions.
  ASSERT_TRUE(PollUntil([&] { return script_->Get(&Script::versions_calls) >= 3; }));
  EXPECT_NE(init.wait_for(0ms), std::future_status::ready);
  script_->Push(E(pe::OK__INITIALIZED));
  ASSERT_EQ(init.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(bus_.Count(ev::PROCESSOR__INIT_ERROR), 0);
  EXPECT_EQ(bus_.Count(ev::PROCESSOR__INIT_SUCCESS), 1);
}

TEST_F(ProcessorTest, RelayPublishesBeforeChangingFlags) {
  ASSERT_NO_FATAL_FAILURE(LoadAndInit());
  struct Row {
    Code code;
    bool connected_before, connecting_before;
    bool connected_after, connecting_after;
  };
  const Row rows[] = {
      {pe::OK__CONNECTED, false, true, true, true},
      {pe::ERR__CONNECT, true, true, false, true},
      {pe::ERR__DICONNECTED, true, true, false, true},
      {pe::ERR__LISTEN, true, true, false, true},
      {pe::RES__DISCONNECTED, true, true, false, true},
      {pe::ERR__CONNECT_AND_LISTEN_END, true, true, true, false},
      {pe::ERR__NOT_CONNECTED, true, true, true, true},
      {pe::LOG__INFO, false, true, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(pe::CodeString(r.code));
    state_.Connected = r.connected_before;
    state_.Connecting = r.connecting_before;
    size_t m = bus_.Mark();
    script_->Push(E(r.code));
    auto seen = bus_.WaitFor(ev::PROCESSOR__OUT_EVENT, m, r.code);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->connected, r.connected_before);
    EXPECT_EQ(seen->connecting, r.connecting_before);
    // A marker event behind it shows that the relay has dealt with the row.
    script_->Push(E(pe::LOG__DEBUG));
    ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__OUT_EVENT, m, pe::LOG__DEBUG));
    EXPECT_EQ(state_.Connected.load(), r.connected_after);
    EXPECT_EQ(state_.Connecting.load(), r.connecting_after);
  }
}

TEST_F(ProcessorTest, RelayLogsErrorsAndGoesOn) {
  struct Lines : log::Sink {
    std::mutex mu;
    std::vector<std::string> lines;
    void Write(std::string_view l) override {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    }
  };
  auto sink = std::make_shared<Lines>();
  log::SetOutput(sink);
  ASSERT_NO_FATAL_FAILURE(LoadAndInit());
  size_t m = bus_.Mark();
  script_->PushNext({{}, false, Error::New("[Processor][GetNextEventOut][ERROR] : 7")});
  script_->PushNext({{}, true, Error::New("undecodable")});
  script_->Push(E(pe::LOG__WARN, "after"));
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__OUT_EVENT, m, pe::LOG__WARN));
  log::SetOutput(nullptr);
  std::lock_guard lock(sink->mu);
  int errors = 0;
  for (auto& l : sink->lines) {
    if (l.find("[Manager][Processor][processOutEvents] get next out event error :  ") != std::string::npos) ++errors;
  }
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(bus_.Count(ev::PROCESSOR__OUT_EVENT), 2);  // OK__INITIALIZED and the warning
}

// An engine that can no longer answer, because it announced its end or
// because its binding reports it gone, must not leave requests waiting for
// good, nor flags that claim a connection, nor a binding that keeps the
// engine from being loaded again.
TEST_F(ProcessorTest, EngineThatCanNoLongerAnswerReleasesEverythingAndLoadsAgain) {
  struct Row {
    const char* name;
    NextEvent end;
    int res_terminated;
    std::string error;
  };
  const Row rows[] = {
      {"announced end", {E(pe::REQ__TERMINATING), true, {}}, 1,
       "[Manager][Processor] the engine can no longer answer : it announced its end"},
      {"binding reports it gone", {{}, false, Error::Wrap("engine process ended : ", processor_api::ErrEngineGone())}, 0,
       "[Manager][Processor] the engine can no longer answer : engine process ended : engine gone"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    script_ = std::make_shared<Script>();
    factory_paths_.clear();
    ASSERT_NO_FATAL_FAILURE(LoadAndInit());
    DeviceReady();
    state_.Connecting = true;
    state_.Connected = true;
    // On an engine that answers neither.
    std::future<Result<Event>> waiting;
    ASSERT_NO_FATAL_FAILURE(DisconnectAndRequestWaiting(waiting));

    size_t m = bus_.Mark();
    script_->PushNext(r.end);
    script_->Push(E(pe::OK__CONNECTED));  // never taken
    ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
    auto [answer, err] = waiting.get();
    EXPECT_EQ(err.Text(), r.error);
    EXPECT_TRUE(err.Is(processor_api::ErrEngineGone()));
    EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__DISCONNECT_RES_ERR, m)), r.error);
    ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__NOT_LOADED, m));
    EXPECT_EQ(script_->SentCount(pe::RES__TERMINATED), r.res_terminated);
    EXPECT_EQ(bus_.Count(ev::PROCESSOR__OUT_EVENT, pe::OK__CONNECTED), 0);
    EXPECT_FALSE(state_.Connected.load());
    EXPECT_FALSE(state_.Connecting.load());
    EXPECT_FALSE(p_->IsLoaded());
    EXPECT_EQ(script_->Get(&Script::terminates), 1);
    auto counter = std::async(std::launch::async, [&] { state_.WaitGroupWait(); });
    EXPECT_EQ(counter.wait_for(kWait), std::future_status::ready);
    // Later requests fail at once, saying why, and nothing is sent.
    EXPECT_EQ(p_->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE}).err.Text(), r.error);
    EXPECT_EQ(p_->SendEvent(E(pe::REQ__VERSIONS)).Text(), r.error);
    EXPECT_EQ(script_->SentCount(pe::REQ__SV_STATE), 1);

    // A connect request loads, initialises and connects a fresh binding
    // (the scripted engine starts afresh too).
    {
      std::lock_guard lock(script_->mu);
      script_->out.clear();
    }
    m = bus_.Mark();
    Publish(ev::PROCESSOR__CONNECT_REQ);
    ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__CONNECTION_STARTED, m));
    EXPECT_EQ(bus_.TypesSince(m),
              (std::vector<ev::ManagerEventType>{ev::PROCESSOR__CONNECT_REQ, ev::PROCESSOR__LOADING_START,
                                                 ev::PROCESSOR__LOADING_SUCCESS, ev::PROCESSOR__INIT_START,
                                                 ev::PROCESSOR__INIT_SUCCESS, ev::PROCESSOR__CONNECTION_STARTED}));
    EXPECT_EQ(FactoryCalls(), 2u);
    EXPECT_TRUE(state_.Connecting.load());
    script_->on_send = [s = script_.get()](const Event& e) {
      if (e.Code == pe::REQ__SV_STATE) s->Push(E(pe::RES__SV_STATE, "again"));
    };
    auto again = p_->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE});
    EXPECT_FALSE(again.err) << again.err.Text();
    EXPECT_EQ(again.value().Message, "again");
    p_.reset();
  }
}

TEST_F(ProcessorTest, EngineEndDuringInitialisationEndsTheWait) {
  MakeLibraryFile();
  script_->on_init = [s = script_.get()] { s->Push(E(pe::REQ__TERMINATING)); };
  Start();
  size_t m = bus_.Mark();
  Publish(ev::UPDATER__END);
  EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__INIT_ERROR, m)),
            "[Manager][Processor] the engine can no longer answer : it announced its end");
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__NOT_LOADED, m));

  // The next update pass starts over with a fresh engine.
  script_->on_init = nullptr;
  EngineInitialises();
  m = bus_.Mark();
  Publish(ev::UPDATER__END);
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m));
  EXPECT_EQ(FactoryCalls(), 2u);
  EXPECT_TRUE(p_->IsReady());
}

TEST_F(ProcessorTest, RequestHelperMatchesByCode) {
  ASSERT_NO_FATAL_FAILURE(LoadAndInit());
  script_->on_send = [s = script_.get()](const Event& e) {
    if (e.Code != pe::REQ__SV_STATE) return;
    s->Push(E(pe::LOG__INFO, "noise"));
    s->Push(E(pe::RES__USAGE_TOKEN));
    Event answer = E(pe::RES__SV_STATE);
    answer.SetBoolArg("cpx__detected", true);
    s->Push(answer);
  };
  auto [answer, err] = p_->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE),
                                                              {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(answer.Code, pe::RES__SV_STATE);
  EXPECT_EQ(answer.GetStringArg("cpx__detected").value, "true");
}

TEST_F(ProcessorTest, TwoWaitingRequestsShareTheFirstAnswer) {
  ASSERT_NO_FATAL_FAILURE(LoadAndInit());
  auto ask = [&] {
    return p_->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
  };
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  ASSERT_TRUE(PollUntil([&] { return script_->SentCount(pe::REQ__SV_STATE) == 2; }));
  Event answer = E(pe::RES__SV_STATE, "first");
  script_->Push(answer);
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(kWait), std::future_status::ready);
    auto r = f->get();
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.value().Message, "first");
  }
}

TEST_F(ProcessorTest, FailedSendLeavesNoSubscriptionBehind) {
  ASSERT_NO_FATAL_FAILURE(LoadAndInit());
  size_t before = bus_.inner.SubscribedQueues().size();
  Error boom = Error::New("boom");
  {
    std::lock_guard lock(script_->mu);
    script_->send_error = boom;
  }
  auto [answer, err] = p_->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE});
  EXPECT_EQ(err.Text(), "[Manager][Processor] unable to send event : boom");
  EXPECT_TRUE(err.Is(boom));
  EXPECT_EQ(bus_.inner.SubscribedQueues().size(), before);
  // Matching events later pile up nowhere: more than a queue's worth pass.
  size_t m = bus_.Mark();
  for (int i = 0; i < 12; ++i) script_->Push(E(pe::RES__SV_STATE));
  script_->Push(E(pe::LOG__DEBUG));
  EXPECT_TRUE(bus_.WaitFor(ev::PROCESSOR__OUT_EVENT, m, pe::LOG__DEBUG));
}

TEST_F(ProcessorTest, DisconnectAnswers) {
  ASSERT_NO_FATAL_FAILURE(LoadAndInit());
  DeviceReady();
  struct Row {
    Code answer;
    ev::ManagerEventType published;
  };
  for (const Row& r : {Row{pe::RES__DISCONNECTED, ev::PROCESSOR__DISCONNECTED},
                       Row{pe::ERR__NOT_CONNECTING, ev::PROCESSOR__NOT_CONNECTING},
                       Row{pe::ERR__NOT_CONNECTED, ev::PROCESSOR__NOT_CONNECTED}}) {
    SCOPED_TRACE(pe::CodeString(r.answer));
    script_->on_send = [s = script_.get(), code = r.answer](const Event& e) {
      if (e.Code == pe::REQ__DISCONNECT) s->Push(E(code));
    };
    state_.Connecting = true;
    state_.Connected = true;
    size_t m = bus_.Mark();
    Publish(ev::PROCESSOR__DISCONNECT_REQ);
    ASSERT_TRUE(bus_.WaitFor(r.published, m));
    EXPECT_FALSE(state_.Connecting.load());
  }
  {
    std::lock_guard lock(script_->mu);
    script_->send_error = Error::New("engine gone");
  }
  state_.Connecting = true;
  size_t m = bus_.Mark();
  Publish(ev::PROCESSOR__DISCONNECT_REQ);
  EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__DISCONNECT_RES_ERR, m)),
            "[Manager][Processor] unable to send event : engine gone");
}

TEST_F(ProcessorTest, TerminateReleasesEveryWaiter) {
  ASSERT_NO_FATAL_FAILURE(LoadAndInit());
  DeviceReady();
  // An engine that never answers, and a relay inside GetNextEventOut.
  {
    std::lock_guard lock(script_->mu);
    script_->block_until_terminated = true;
  }
  state_.Connecting = true;
  std::future<Result<Event>> waiting;
  ASSERT_NO_FATAL_FAILURE(DisconnectAndRequestWaiting(waiting));
  auto done = std::async(std::launch::async, [&] { p_->Terminate(); });
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(waiting.get().err);
  auto gone = std::async(std::launch::async, [&] { p_.reset(); });
  ASSERT_EQ(gone.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(bus_.inner.SubscribedQueues().empty());
}

TEST_F(ProcessorTest, DestroyingEndsTheTasks) {
  ASSERT_NO_FATAL_FAILURE(LoadAndInit());
  auto gone = std::async(std::launch::async, [&] { p_.reset(); });
  ASSERT_EQ(gone.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(script_->Get(&Script::terminates), 1);
  auto wait = std::async(std::launch::async, [&] { state_.WaitGroupWait(); });
  EXPECT_EQ(wait.wait_for(kWait), std::future_status::ready);
}

// ---- Restarts ----

// The first publication of `type` since `from`, with the state as it was.
class RestartTest : public ProcessorTest {
 protected:
  void SetUp() override {
    ProcessorTest::SetUp();
    log::SetOutput(log_);
    opt_.restart = {20ms, 20ms, 0.0};
  }
  void TearDown() override {
    p_.reset();
    log::SetOutput(nullptr);
  }
  // An engine that initialises and connects whenever asked, loaded,
  // initialised and connected through an update pass.
  void ConnectedEngine() {
    DeviceReady();
    MakeLibraryFile();
    EngineInitialises();
    script_->on_connect = [s = script_.get()] { s->Push(E(pe::OK__CONNECTED)); };
    Start();
    Publish(ev::UPDATER__END);
    ASSERT_TRUE(PollUntil([&] { return state_.Connected.load(); })) << log_->Text();
  }
  // The restart lines of the log, without their time stamp: "<pause>
  // (attempt <n>)".
  std::vector<std::string> RestartPauses() {
    std::vector<std::string> out;
    const std::string head = "[Manager][Processor] engine restart in ";
    for (const auto& l : log_->Lines()) {
      if (l.rfind(head, 0) != 0) continue;
      out.push_back(l.substr(head.size(), l.find(" : ") - head.size()));
    }
    return out;
  }

  std::shared_ptr<qor::testing::LogCapture> log_ = std::make_shared<qor::testing::LogCapture>();
};

// A killed engine process and an engine that announces its end come back by
// themselves, connected again; the pending restart shows in the state from
// before the failure is published until the success is.
TEST_F(RestartTest, ALostEngineIsRestartedAndConnectedAgain) {
  struct Row {
    const char* name;
    NextEvent end;
    std::string why;
  };
  const Row rows[] = {
      {"process killed", {{}, false, Error::Wrap("engine process ended : ", processor_api::ErrEngineGone())},
       "[Manager][Processor] the engine can no longer answer : engine process ended : engine gone"},
      {"announced end", {E(pe::REQ__TERMINATING), true, {}},
       "[Manager][Processor] the engine can no longer answer : it announced its end"},
  };
  ASSERT_NO_FATAL_FAILURE(ConnectedEngine());
  int round = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t m = bus_.Mark();
    script_->PushNext(r.end);
    auto lost = bus_.WaitFor(ev::PROCESSOR__NOT_LOADED, m);
    ASSERT_TRUE(lost);
    ASSERT_TRUE(lost->engine_retry) << "the restart was not shown before the failure";
    EXPECT_EQ(lost->engine_retry->Error, r.why);
    EXPECT_GE(lost->engine_retry->Attempt, 1);
    EXPECT_FALSE(lost->connected);

    auto up = bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m);
    ASSERT_TRUE(up) << log_->Text();
    EXPECT_FALSE(up->engine_retry) << "the restart still showed when it had succeeded";
    ASSERT_TRUE(PollUntil([&] { return state_.Connected.load(); })) << log_->Text();
    ++round;
    EXPECT_EQ(FactoryCalls(), static_cast<size_t>(round));
    EXPECT_EQ(script_->Get(&Script::connects), round);
    EXPECT_EQ(script_->Get(&Script::terminates), round - 1);
  }
  EXPECT_EQ(bus_.Count(ev::PROCESSOR__ALREADY_LOADED), 0);
  EXPECT_FALSE(state_.GetRetry(state::RetryOf::Engine));
}

// A load or a start that failed is tried again until the engine, repaired
// on disk, loads; it is then really connected.
TEST_F(RestartTest, AFailedLoadOrStartIsRetriedUntilTheEngineIsRepaired) {
  enum Fault { kMissing, kUnloadable, kLinkFails, kInitFails };
  struct Row {
    const char* name;
    Fault fault;
    std::string error;
  };
  const Row rows[] = {
      {"library missing", kMissing, "qorproc library not found at : "},
      {"library does not load", kUnloadable, "qorproc loading failed"},
      {"engine process does not start", kLinkFails, "fork/exec qorproc: No such file or directory"},
      {"initialisation fails", kInitFails, "no card reader"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUpConfig(r.fault == kLinkFails ? "[qorproc]\nmode = ipc\n" : "[qorproc]\n");
    script_ = std::make_shared<Script>();
    DeviceReady();
    state_.Connected = false;
    state_.Connecting = false;
    std::atomic<bool> repaired{false};
    if (r.fault == kMissing) {
      ASSERT_FALSE(fs::RemoveAll(LibraryFile()));
    } else {
      MakeLibraryFile();
    }
    loads_fail_ = r.fault == kUnloadable;
    ipc_factory_ = [&](const std::string&, const std::string&, const std::string&, bool, std::stop_token) {
      if (!repaired.load()) {
        return LinkResult{nullptr, false, Error::New("fork/exec qorproc: No such file or directory")};
      }
      return LinkResult{std::make_unique<FakeApi>(script_), true, {}};
    };
    script_->on_versions = [s = script_.get(), &repaired, &r] {
      bool answer = false;
      {
        std::lock_guard lock(s->mu);
        answer = s->answered_inits < s->inits;
        s->answered_inits = s->inits;
      }
      if (!answer) return;
      if (r.fault == kInitFails && !repaired.load()) {
        s->Push(E(pe::ERR__SVCARDS_INIT, "no card reader"));
      } else {
        s->Push(E(pe::OK__INITIALIZED));
      }
    };
    script_->on_connect = [s = script_.get()] { s->Push(E(pe::OK__CONNECTED)); };
    Start();
    size_t m = bus_.Mark();
    Publish(ev::UPDATER__END);
    // It keeps failing while broken, each failure with the next try shown.
    const ev::ManagerEventType failure =
        r.fault == kInitFails ? ev::PROCESSOR__INIT_ERROR : ev::PROCESSOR__LOADING_ERROR;
    ASSERT_TRUE(PollUntil([&] { return bus_.Count(failure, -1, m) >= 3; })) << log_->Text();
    auto first = bus_.WaitFor(failure, m);
    ASSERT_TRUE(first && first->engine_retry);
    EXPECT_EQ(first->engine_retry->Error.rfind(r.error, 0), 0u) << first->engine_retry->Error;
    EXPECT_FALSE(state_.Connected.load());

    // Repaired on disk.
    if (r.fault == kMissing) MakeLibraryFile();
    loads_fail_ = false;
    repaired = true;
    ASSERT_TRUE(PollUntil([&] { return state_.Connected.load(); })) << log_->Text();
    EXPECT_TRUE(p_->IsReady());
    EXPECT_EQ(bus_.Count(ev::PROCESSOR__ALREADY_LOADED, -1, m), 0);
    EXPECT_FALSE(state_.GetRetry(state::RetryOf::Engine));
    p_.reset();
  }
}

// The pauses double up to their cap while the engine keeps failing, and
// start again from the first once the engine has run long enough.
TEST_F(RestartTest, PausesGrowToTheirCapAndStartAgainAfterAHealthyRun) {
  struct Row {
    const char* name;
    std::chrono::milliseconds healthy_after;
    bool starts_again;
  };
  for (const Row& r : {Row{"long enough", 0ms, true}, Row{"not long enough", std::chrono::hours(1), false}}) {
    SCOPED_TRACE(r.name);
    log_ = std::make_shared<qor::testing::LogCapture>();
    log::SetOutput(log_);
    script_ = std::make_shared<Script>();
    opt_.restart = {10ms, 40ms, 0.0};
    opt_.healthy_after = r.healthy_after;
    DeviceReady();
    ASSERT_FALSE(fs::RemoveAll(LibraryFile()));
    EngineInitialises();
    Start();
    size_t m = bus_.Mark();
    Publish(ev::UPDATER__END);
    ASSERT_TRUE(PollUntil([&] { return RestartPauses().size() >= 5; })) << log_->Text();
    auto pauses = RestartPauses();
    EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 5),
              (std::vector<std::string>{"10ms (attempt 1)", "20ms (attempt 2)", "40ms (attempt 3)",
                                        "40ms (attempt 4)", "40ms (attempt 5)"}));

    // The engine comes up, then fails again.
    MakeLibraryFile();
    ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m)) << log_->Text();
    const size_t before = RestartPauses().size();
    script_->PushNext({{}, false, Error::Wrap("engine process ended : ", processor_api::ErrEngineGone())});
    ASSERT_TRUE(PollUntil([&] { return RestartPauses().size() > before; }));
    const std::string next = RestartPauses()[before];
    if (r.starts_again) {
      EXPECT_EQ(next, "10ms (attempt 1)");
    } else {
      EXPECT_EQ(next, "40ms (attempt " + std::to_string(before + 1) + ")");
    }
    p_.reset();
  }
}

// An engine that stops answering does not hold the request for good: the
// request ends after the limit with an error that says so, the engine is
// treated as lost (stopped, released) and restarted, connected again.
TEST_F(RestartTest, AnEngineThatDoesNotAnswerIsTreatedAsLost) {
  opt_.answer_timeout = 100ms;
  ASSERT_NO_FATAL_FAILURE(ConnectedEngine());
  // The engine takes requests and never answers them.
  auto ask = [&] {
    return p_->SendEventRequestAndWaitForResponse(E(pe::REQ__SV_STATE), {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
  };
  size_t m = bus_.Mark();
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(kWait), std::future_status::ready) << "the request waits for an engine that never answers";
    auto [answer, err] = f->get();
    EXPECT_EQ(err.Text(), "[Manager][Processor] the engine did not answer within 100ms");
    EXPECT_TRUE(err.Is(processor_api::ErrEngineGone()));
  }
  auto lost = bus_.WaitFor(ev::PROCESSOR__NOT_LOADED, m);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->connected);
  ASSERT_TRUE(lost->engine_retry);
  EXPECT_EQ(lost->engine_retry->Error, "[Manager][Processor] the engine did not answer within 100ms");
  EXPECT_EQ(script_->Get(&Script::terminates), 1);

  // Back, connected, and answering.
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m));
  ASSERT_TRUE(PollUntil([&] { return state_.Connected.load(); }));
  EXPECT_EQ(FactoryCalls(), 2u);
  script_->on_send = [s = script_.get()](const Event& e) {
    if (e.Code == pe::REQ__SV_STATE) s->Push(E(pe::RES__SV_STATE, "again"));
  };
  auto again = ask();
  EXPECT_FALSE(again.err) << again.err.Text();
}

TEST_F(RestartTest, AnEngineThatDoesNotReportItsInitialisationIsTreatedAsLost) {
  opt_.init_timeout = 100ms;
  DeviceReady();
  MakeLibraryFile();
  // Silent on its first initialisation, answering from the second on.
  script_->on_versions = [s = script_.get()] {
    bool answer = false;
    {
      std::lock_guard lock(s->mu);
      answer = s->inits >= 2 && s->answered_inits < s->inits;
      if (answer) s->answered_inits = s->inits;
    }
    if (answer) s->Push(E(pe::OK__INITIALIZED));
  };
  Start();
  size_t m = bus_.Mark();
  Publish(ev::UPDATER__END);
  EXPECT_EQ(Text(bus_.WaitFor(ev::PROCESSOR__INIT_ERROR, m)),
            "[Manager][Processor] the engine did not report its initialisation within 100ms");
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m)) << log_->Text();
  EXPECT_EQ(FactoryCalls(), 2u);
  EXPECT_EQ(script_->Get(&Script::terminates), 1);
  EXPECT_TRUE(p_->IsReady());
}

// An engine disconnected on request comes back disconnected.
TEST_F(RestartTest, ADisconnectedEngineIsRestartedWithoutConnecting) {
  ASSERT_NO_FATAL_FAILURE(ConnectedEngine());
  script_->on_send = [s = script_.get()](const Event& e) {
    if (e.Code == pe::REQ__DISCONNECT) s->Push(E(pe::RES__DISCONNECTED));
  };
  size_t m = bus_.Mark();
  Publish(ev::PROCESSOR__DISCONNECT_REQ);
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__DISCONNECTED, m));
  script_->PushNext({{}, false, Error::Wrap("engine process ended : ", processor_api::ErrEngineGone())});
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__INIT_SUCCESS, m));
  // A request behind the restart shows that it has run to its end.
  Publish(ev::PROCESSOR__DISCONNECT_REQ);
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__DISCONNECT_RES_ERR, m));
  EXPECT_EQ(script_->Get(&Script::connects), 1);
  EXPECT_FALSE(state_.Connecting.load());

  Publish(ev::PROCESSOR__CONNECT_REQ);
  ASSERT_TRUE(PollUntil([&] { return state_.Connected.load(); }));
  EXPECT_EQ(script_->Get(&Script::connects), 2);
}

// Shutdown: a pending restart never comes, and an engine whose load is under
// way (or completes once the work counter is closed) is stopped as soon as
// it exists, never counted.
TEST_F(RestartTest, TerminateEndsRestartsAndStopsAnEngineBeingLoaded) {
  opt_.restart = {std::chrono::hours(1), std::chrono::hours(1), 0.0};
  ASSERT_NO_FATAL_FAILURE(ConnectedEngine());
  size_t m = bus_.Mark();
  script_->PushNext({{}, false, Error::Wrap("engine process ended : ", processor_api::ErrEngineGone())});
  ASSERT_TRUE(bus_.WaitFor(ev::PROCESSOR__NOT_LOADED, m));
  ASSERT_TRUE(state_.GetRetry(state::RetryOf::Engine));
  p_->Terminate();
  EXPECT_FALSE(state_.GetRetry(state::RetryOf::Engine)) << "a restart that will never come is still shown";
  EXPECT_EQ(FactoryCalls(), 1u);
  p_.reset();

  struct Row {
    const char* name;
    bool close_counter;  // the manager's shutdown closes it before terminating
  };
  for (const Row& r : {Row{"terminated while loading", false}, Row{"counter closed while loading", true}}) {
    SCOPED_TRACE(r.name);
    script_ = std::make_shared<Script>();
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool entered = false, released = false;
    factory_gate_ = [&] {
      std::unique_lock lock(gate_mu);
      entered = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return released; });
    };
    Start();
    m = bus_.Mark();
    Publish(ev::UPDATER__END);
    {
      std::unique_lock lock(gate_mu);
      ASSERT_TRUE(gate_cv.wait_for(lock, kWait, [&] { return entered; }));
    }
    if (r.close_counter) state_.WaitGroupClose();
    auto terminated = std::async(std::launch::async, [&] { p_->Terminate(); });
    EXPECT_EQ(terminated.wait_for(kWait), std::future_status::ready) << "Terminate waits for the load";
    {
      std::lock_guard lock(gate_mu);
      released = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(PollUntil([&] { return script_->Get(&Script::terminates) == 1; }))
        << "the engine loaded after Terminate was not stopped";
    auto counter = std::async(std::launch::async, [&] { state_.WaitGroupWait(); });
    EXPECT_EQ(counter.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(p_->IsLoaded());
    p_.reset();
    EXPECT_EQ(bus_.Count(ev::PROCESSOR__LOADING_SUCCESS, -1, m), 0);
    EXPECT_EQ(script_->Get(&Script::inits), 0);
    factory_gate_ = nullptr;
  }
}

}  // namespace
}  // namespace qor::processor
