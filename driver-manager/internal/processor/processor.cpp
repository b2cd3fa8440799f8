#include "driver-manager/internal/processor/processor.h"

#include <sys/stat.h>

#include <algorithm>

#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/platform/platform.h"

namespace qor::processor {

namespace pe = processor_events;
namespace ev = events;

namespace {

constexpr const char* kSection = "qorproc";

const std::vector<Code> kInitFailureCodes = {pe::ERR__CONFIG_INIT, pe::ERR__CLIENT_INIT, pe::ERR__SVCARDS_INIT};
const std::vector<Code> kConnectionDownCodes = {pe::ERR__CONNECT, pe::ERR__DICONNECTED, pe::ERR__LISTEN,
                                                pe::RES__DISCONNECTED};

bool Contains(const std::vector<Code>& codes, Code c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); }

// Stands in for a binding whose creation gave nothing usable, so that a
// failed load still leaves a binding in place.
class FailedBinding final : public ProcessorApi {
 public:
  explicit FailedBinding(std::string reason) : reason_(std::move(reason)) {}
  void ConnectAndListen() override {}
  NextEvent GetNextEventOut() override { return {{}, false, Error::New(reason_)}; }
  void InitLibrary(const std::string&, const std::string&, bool) override {}
  Error SendNewEventIn(const Event&) override { return Error::New(reason_); }
  Error SetExternalVersions(const Versions&) override { return Error::New(reason_); }
  void Terminate() override {}

 private:
  std::string reason_;
};

LibraryBindingFactory DefaultLibraryFactory() {
  return [](const std::string& path) -> std::pair<std::unique_ptr<ProcessorApi>, bool> {
    auto [api, loaded] = processor_api::NewProcessorApi(path);
    return {std::move(api), loaded};
  };
}

}  // namespace

Processor::Processor(config::Config& config, state::State& state, events::ManagerEventHandlerInterface& h,
                     Versions versions, Options options)
    : config_(config), state_(state), h_(h), versions(std::move(versions)), options_(std::move(options)) {
  if (!options_.library_factory) options_.library_factory = DefaultLibraryFactory();
  subscriber.Events = ev::NewEventQueue(5);
  subscriber.Subscriptions = {ev::UPDATER__END, ev::PROCESSOR__CONNECT_REQ, ev::PROCESSOR__DISCONNECT_REQ};
  h_.Subscribe(subscriber);
  listener_ = std::thread([this] { listen(); });
}

std::unique_ptr<Processor> NewProcessor(config::Config& config, state::State& state,
                                        events::ManagerEventHandlerInterface& h, Versions versions,
                                        Options options) {
  return std::make_unique<Processor>(config, state, h, std::move(versions), std::move(options));
}

Processor::~Processor() {
  Terminate();
  if (listener_.joinable()) listener_.join();
}

void Processor::publish(events::ManagerEventType type, events::EventContent content) {
  h_.Publish(ev::NewManagerEvent(type, std::move(content)));
}

std::shared_ptr<ProcessorApi> Processor::binding() const {
  std::lock_guard lock(api_mu_);
  return api;
}

void Processor::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait_for(lock, d, [&] { return terminated_.load(); });
}

void Processor::recordInitError(std::string text) {
  std::lock_guard lock(init_err_mu_);
  apiInitializeErr = Error::New(std::move(text));
  hasInitializeErr_.store(true);
}

Error Processor::initError() const {
  std::lock_guard lock(init_err_mu_);
  return apiInitializeErr;
}

// The bus task.
void Processor::listen() {
  while (!stopping()) {
    auto e = subscriber.Events->Receive();
    if (!e) {
      // Closed only once the subscription is gone.
      pause(options_.poll_interval);
      continue;
    }
    handleEvent(*e);
  }
}

void Processor::handleEvent(const events::ManagerEvent& e) {
  switch (e.Type) {
    case ev::UPDATER__END:
      if (config_.GetSectionKey(kSection, "auto").MustBool(true)) connectSteps();
      break;
    case ev::PROCESSOR__CONNECT_REQ: {
      const char* why = state_.Connected.load() ? "already connected" : deviceNotReadyReason();
      if (why != nullptr) {
        publish(ev::PROCESSOR__CONNECT_RES_ERR, std::string(why));
        break;
      }
      connectSteps();
      publish(ev::PROCESSOR__CONNECTION_STARTED);
      break;
    }
    case ev::PROCESSOR__DISCONNECT_REQ:
      onDisconnectRequest();
      break;
    default:
      break;
  }
}

void Processor::connectSteps() {
  if (!apiLoaded.load()) Load();
  if (apiLoaded.load() && !apiInitialized.load()) Init();
  if (!state_.Connected.load() && apiLoaded.load() && apiInitialized.load() && state_.IsReady.load() &&
      state_.IsRegistered.load() && state_.IsPaired.load() && state_.IsUpToDate.load()) {
    ConnectAndListen();
  }
}

// The device checks shared by connect and disconnect requests, in their
// order; nullptr when all pass.
const char* Processor::deviceNotReadyReason() const {
  if (!state_.IsReady.load()) return "device is not ready";
  if (!state_.IsRegistered.load()) return "device is not registered";
  if (!state_.IsPaired.load()) return "device is not paired";
  if (!state_.IsUpToDate.load()) return "device is not up-to-date";
  return nullptr;
}

void Processor::onDisconnectRequest() {
  const char* why = !state_.Connecting.load() ? "not connecting" : deviceNotReadyReason();
  if (why != nullptr) {
    publish(ev::PROCESSOR__DISCONNECT_RES_ERR, std::string(why));
    return;
  }
  state_.Connecting.store(false);
  auto [answer, err] = SendEventRequestAndWaitForResponse(
      Event{pe::REQ__DISCONNECT, "", nullptr}, {pe::RES__DISCONNECTED, pe::ERR__NOT_CONNECTING, pe::ERR__NOT_CONNECTED});
  if (err) {
    publish(ev::PROCESSOR__DISCONNECT_RES_ERR, err.Text());
    return;
  }
  switch (answer.Code) {
    case pe::RES__DISCONNECTED:
      publish(ev::PROCESSOR__DISCONNECTED);
      break;
    case pe::ERR__NOT_CONNECTING:
      publish(ev::PROCESSOR__NOT_CONNECTING);
      break;
    case pe::ERR__NOT_CONNECTED:
      publish(ev::PROCESSOR__NOT_CONNECTED);
      break;
    default:
      break;
  }
}

void Processor::Load() {
  if (terminated_.load()) return;
  if (binding()) {
    publish(ev::PROCESSOR__ALREADY_LOADED);
    return;
  }
  publish(ev::PROCESSOR__LOADING_START);

  std::string mode = config_.GetSectionKey(kSection, "mode").MustString("lib");
  std::shared_ptr<ProcessorApi> created;
  bool loaded = false;
  Error err;
  if (mode == "ipc") {
    std::string folder = config_.GetSectionKey(kSection, "ipc_path").MustString(config_.GetLibPath("qorproc"));
    bool auto_start = config_.GetSectionKey(kSection, "ipc_auto_start_client").MustBool(true);
    if (options_.ipc_factory) {
      LinkResult link = options_.ipc_factory("qorproc", folder, "qorproc", auto_start, loadStop_.get_token());
      created = std::move(link.api);
      loaded = link.loaded;
      err = link.err;
      if (!loaded && !err) err = Error::New("qorproc loading failed");
    } else {
      err = Error::New(kIpcUnavailable);
    }
    if (!created) created = std::make_shared<FailedBinding>(err ? err.Text() : std::string(kIpcUnavailable));
  } else {
    std::string path = fs::Join({config_.GetLibPath("qorproc"), platform::EngineLibraryName(platform::Current())});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      publish(ev::PROCESSOR__LOADING_ERROR, "qorproc library not found at : " + path);
      return;
    }
    auto [lib, ok] = options_.library_factory(path);
    created = std::move(lib);
    loaded = ok;
    if (!loaded) err = Error::New("qorproc loading failed");
    if (!created) created = std::make_shared<FailedBinding>("qorproc loading failed");
  }

  {
    std::lock_guard lock(api_mu_);
    if (terminated_.load()) {
      // Terminate ran while the binding was being made: it must not outlive
      // the supervisor's shutdown.
      created->Terminate();
      return;
    }
    api = created;
    apiLoaded.store(loaded);
  }
  if (loaded) {
    state_.WaitGroupAddOne();
    loadCounted_.store(true);
    publish(ev::PROCESSOR__LOADING_SUCCESS);
  } else {
    publish(ev::PROCESSOR__LOADING_ERROR, err.Text());
  }
}

void Processor::startRelay() {
  std::lock_guard lock(relay_mu_);
  if (relayRunning_.load() || terminated_.load()) return;
  if (relay_.joinable()) relay_.join();  // an earlier relay that has ended
  relayRunning_.store(true);
  relay_ = std::thread([this] {
    processOutEvents();
    relayRunning_.store(false);
  });
}

void Processor::Init() {
  if (!apiLoaded.load()) {
    publish(ev::PROCESSOR__NOT_LOADED);
    return;
  }
  if (apiInitialized.load()) {
    publish(ev::PROCESSOR__ALREADY_INITIALIZED);
    return;
  }
  if (terminated_.load()) return;
  publish(ev::PROCESSOR__INIT_START);
  stopListening.store(false);
  startRelay();
  auto b = binding();
  b->InitLibrary(config_.GetBasePath(), config_.GetFilename(), true);
  for (;;) {
    if (apiInitialized.load()) {
      publish(ev::PROCESSOR__INIT_SUCCESS);
      return;
    }
    if (hasInitializeErr_.load()) {
      publish(ev::PROCESSOR__INIT_ERROR, initError().Text());
      return;
    }
    // The engine went away under us: nobody will report any more.
    if (terminated_.load()) return;
    (void)b->SetExternalVersions(versions);
    pause(options_.poll_interval);
  }
}

void Processor::ConnectAndListen() {
  if (!(apiLoaded.load() && apiInitialized.load())) {
    publish(ev::PROCESSOR__NOT_READY);
    return;
  }
  if (state_.Connected.load()) {
    publish(ev::PROCESSOR__ALREADY_CONNECTED);
    return;
  }
  state_.Connecting.store(true);
  if (auto b = binding()) b->ConnectAndListen();
}

// The relay task.
void Processor::processOutEvents() {
  auto b = binding();
  if (!b) return;
  while (!stopping()) {
    NextEvent next = b->GetNextEventOut();
    if (next.err) {
      // Once stopping, a failure is the binding being closed under us.
      if (stopping()) break;
      QLOG("[Manager][Processor][processOutEvents] get next out event error : ", next.err.Text());
      // A binding that keeps failing without handing anything over would
      // otherwise spin and flood the log.
      if (!next.taken) pause(options_.poll_interval / 5);
      continue;
    }
    if (!next.taken) continue;
    const Event& e = next.event;
    publish(ev::PROCESSOR__OUT_EVENT, e);
    if (e.Code == pe::REQ__TERMINATING) {
      (void)b->SendNewEventIn(Event{pe::RES__TERMINATED, "", nullptr});
      return;
    }
    if (e.Code == pe::OK__INITIALIZED) {
      apiInitialized.store(true);
    } else if (Contains(kInitFailureCodes, e.Code)) {
      apiInitialized.store(false);
      recordInitError(e.Message);
    } else if (e.Code == pe::OK__CONNECTED) {
      state_.Connected.store(true);
    } else if (Contains(kConnectionDownCodes, e.Code)) {
      state_.Connected.store(false);
    } else if (e.Code == pe::ERR__CONNECT_AND_LISTEN_END) {
      state_.Connecting.store(false);
    }
  }
}

Error Processor::SendEvent(const Event& event) {
  auto b = binding();
  if (!b) return Error::New("[Manager][Processor] engine is not loaded");
  return b->SendNewEventIn(event);
}

Result<Event> Processor::SendEventRequestAndWaitForResponse(const Event& request, const std::vector<Code>& expected) {
  auto b = binding();
  if (!b) return {{}, Error::New("[Manager][Processor] engine is not loaded")};

  ev::ManagerEventSubscriber sub;
  sub.Events = ev::NewEventQueue(5);
  sub.Subscriptions = {ev::PROCESSOR__OUT_EVENT};
  sub.ProcessorSubscriptions = expected;
  h_.Subscribe(sub);
  {
    std::lock_guard lock(pending_mu_);
    pending_.push_back(sub.Events);
  }
  auto forget = [&] {
    std::lock_guard lock(pending_mu_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), sub.Events), pending_.end());
  };
  // Terminate flags first and then takes the pending list, so either it saw
  // this queue or this check sees the flag.
  if (terminated_.load()) {
    h_.Unsubscribe(sub);
    forget();
    return {{}, Error::New("[Manager][Processor] engine is terminated")};
  }

  if (Error err = b->SendNewEventIn(request)) {
    h_.Unsubscribe(sub);
    forget();
    return {{}, Error::Wrap("[Manager][Processor] unable to send event : ", err)};
  }

  Event answer;
  bool answered = false;
  Error noted;
  while (auto e = sub.Events->Receive()) {
    auto [pev, ok] = e->GetPocessorEvent();
    if (ok) {
      answer = std::move(pev);
      answered = true;
      h_.Unsubscribe(sub);
    } else {
      noted = Error::New("[Manager][Processor] received event is not a processor event");
    }
  }
  forget();
  if (!answered && !noted) noted = Error::New("[Manager][Processor] no answer: the engine was terminated");
  return {answer, noted};
}

void Processor::Terminate() {
  std::shared_ptr<ProcessorApi> b;
  bool first = false;
  {
    std::lock_guard lock(api_mu_);
    first = !terminated_.exchange(true);
    b = api;
  }
  stopListening.store(true);
  loadStop_.request_stop();
  {
    std::lock_guard lock(stop_mu_);
  }
  stop_cv_.notify_all();
  if (!first) return;

  h_.Unsubscribe(subscriber);
  std::vector<events::EventQueue> waiting;
  {
    std::lock_guard lock(pending_mu_);
    waiting = pending_;
  }
  for (auto& q : waiting) h_.Unsubscribe(ev::ManagerEventSubscriber{q, {}, {}});

  // The binding's Terminate makes a waiting GetNextEventOut return; the
  // relay is joined before anything else can release the binding.
  if (b) b->Terminate();
  {
    std::lock_guard lock(relay_mu_);
    if (relay_.joinable() && relay_.get_id() != std::this_thread::get_id()) relay_.join();
  }
  if (loadCounted_.exchange(false)) state_.WaitGroupDone();
}

}  // namespace qor::processor
