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
constexpr const char* kGonePrefix = "[Manager][Processor] the engine can no longer answer : ";

const std::vector<Code> kInitFailureCodes = {pe::ERR__CONFIG_INIT, pe::ERR__CLIENT_INIT, pe::ERR__SVCARDS_INIT};
const std::vector<Code> kConnectionDownCodes = {pe::ERR__CONNECT, pe::ERR__DICONNECTED, pe::ERR__LISTEN,
                                                pe::RES__DISCONNECTED};

bool Contains(const std::vector<Code>& codes, Code c) { return std::find(codes.begin(), codes.end(), c) != codes.end(); }

Error Terminated() { return Error::New("[Manager][Processor] engine is terminated"); }

// Stands in for a binding whose creation gave nothing usable, so that a
// failed load still leaves a binding in place.
class FailedBinding final : public ProcessorApi {
 public:
  explicit FailedBinding(std::string reason) : reason_(std::move(reason)) {}
  void ConnectAndListen() override {}
  NextEvent GetNextEventOut() override { return {{}, false, Error::New(reason_)}; }
  Error InitLibrary(const std::string&, const std::string&, bool) override { return {}; }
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
  subscriber.Subscriptions = {ev::UPDATER__END, ev::PROCESSOR__CONNECT_REQ, ev::PROCESSOR__DISCONNECT_REQ,
                              ev::MTLS__PAIRED, ev::MANAGER__READY};
  h_.Subscribe(subscriber);
  listener_ = std::jthread([this] { listen(); });
}

std::unique_ptr<Processor> NewProcessor(config::Config& config, state::State& state,
                                        events::ManagerEventHandlerInterface& h, Versions versions,
                                        Options options) {
  return std::make_unique<Processor>(config, state, h, std::move(versions), std::move(options));
}

Processor::~Processor() {
  // Terminate closes the bus task's queue and joins the relay; the bus task
  // then ends by itself.
  Terminate();
  listener_.join();
}

void Processor::publish(events::ManagerEventType type, events::EventContent content) {
  h_.Publish(ev::NewManagerEvent(type, std::move(content)));
}

std::shared_ptr<ProcessorApi> Processor::binding() const {
  qor::MutexLock lock(mu_);
  return api;
}

Result<std::shared_ptr<ProcessorApi>> Processor::usableBindingLocked() const {
  if (stopping()) return {nullptr, Terminated()};
  if (gone_) return {nullptr, gone_};
  if (!api) return {nullptr, Error::New("[Manager][Processor] engine is not loaded")};
  return {api, {}};
}

void Processor::pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  qor::MutexLock lock(mu_);
  while (!stopping()) {
    if (!lock.WaitUntil(changed_, until)) return;
  }
}

// The bus task. Terminate removes the subscription, which closes the queue
// and ends the loop once what was queued before has been taken.
void Processor::listen() {
  while (auto e = subscriber.Events->Receive()) {
    if (stopping()) return;
    handleEvent(*e);
  }
}

void Processor::handleEvent(const events::ManagerEvent& e) {
  switch (e.Type) {
    case ev::UPDATER__END:
      if (config_.GetSectionKey(kSection, "auto").MustBool(true)) {
        bool asked = connectSteps();
        // Only the device's flags stood in the way: the connection is owed
        // as soon as they allow it. A flag is set before its event is
        // published, so one that changed since the check still has its event
        // to come.
        autoConnectPending_.store(!asked && IsReady() && !state_.Connected.load());
      }
      break;
    case ev::MTLS__PAIRED:
    case ev::MANAGER__READY:
      connectIfAutoPending();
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

bool Processor::deviceReady() const {
  return state_.IsReady.load() && state_.IsRegistered.load() && state_.IsPaired.load() && state_.IsUpToDate.load();
}

bool Processor::connectSteps() {
  {
    // An engine that has just gone is still being released on its relay
    // task: deciding now would find its binding loaded and initialised and
    // send the connection to an engine that will never answer.
    qor::MutexLock lock(mu_);
    while (retiring_ && !stopping()) lock.Wait(changed_);
  }
  if (!apiLoaded.load()) Load();
  if (apiLoaded.load() && !apiInitialized.load()) Init();
  if (state_.Connected.load() || !IsReady() || !deviceReady()) return false;
  ConnectAndListen();
  return true;
}

void Processor::connectIfAutoPending() {
  if (!autoConnectPending_.load()) return;
  if (!IsReady()) {
    // The engine went away since: the next load starts over.
    autoConnectPending_.store(false);
    return;
  }
  if (state_.Connected.load() || state_.Connecting.load() || !deviceReady()) return;
  ConnectAndListen();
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
  autoConnectPending_.store(false);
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
  if (stopping()) return;
  bool present = false;
  {
    qor::MutexLock lock(mu_);
    while (retiring_ && !stopping()) lock.Wait(changed_);
    present = api != nullptr;
  }
  if (stopping()) return;
  if (present) {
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
      LinkResult link = options_.ipc_factory("qorproc", folder, "qorproc", auto_start, stop_.get_token());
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

  // Counted before it can be seen, so that Terminate never takes back more
  // than was added.
  if (loaded) state_.WaitGroupAddOne();
  bool installed = false;
  {
    qor::MutexLock lock(mu_);
    if (!stopping()) {
      api = created;
      apiLoaded.store(loaded);
      apiInitialized.store(false);
      apiInitializeErr = {};
      gone_ = {};
      loadCounted_ = loaded;
      installed = true;
    }
  }
  if (!installed) {
    // Terminate ran while the binding was being made: it must not outlive
    // the supervisor's shutdown.
    created->Terminate();
    if (loaded) state_.WaitGroupDone();
    return;
  }
  if (loaded) {
    publish(ev::PROCESSOR__LOADING_SUCCESS);
  } else {
    publish(ev::PROCESSOR__LOADING_ERROR, err.Text());
  }
}

void Processor::startRelay(const std::shared_ptr<ProcessorApi>& b) {
  qor::MutexLock lock(relay_mu_);
  if (stopping()) return;
  // One relay per binding: running, or ended because its engine is gone.
  if (relay_.joinable() && relayBinding_ == b) return;
  // A relay of an earlier binding has ended, or is ending, with it.
  if (relay_.joinable()) relay_.join();
  relayBinding_ = b;
  relay_ = std::jthread([this, b] { processOutEvents(b); });
}

std::optional<std::pair<Processor::InitOutcome, std::string>> Processor::initOutcomeLocked(const ProcessorApi* b) const {
  if (stopping()) return std::pair{InitOutcome::kStopped, std::string()};
  if (apiInitialized.load()) return std::pair{InitOutcome::kSucceeded, std::string()};
  if (apiInitializeErr) return std::pair{InitOutcome::kFailed, apiInitializeErr.Text()};
  // Nobody will report any more for this engine.
  if (gone_) return std::pair{InitOutcome::kFailed, gone_.Text()};
  if (api.get() != b) return std::pair{InitOutcome::kStopped, std::string()};
  return std::nullopt;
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
  auto b = binding();
  if (stopping() || !b) return;
  publish(ev::PROCESSOR__INIT_START);
  startRelay(b);
  if (Error refused = b->InitLibrary(config_.GetBasePath(), config_.GetFilename(), true)) {
    // No outcome will come from the engine: the refusal is the outcome.
    {
      qor::MutexLock lock(mu_);
      if (api == b) {
        apiInitialized.store(false);
        apiInitializeErr = refused;
      }
    }
    changed_.notify_all();
  }
  for (;;) {
    std::optional<std::pair<InitOutcome, std::string>> outcome;
    {
      qor::MutexLock lock(mu_);
      outcome = initOutcomeLocked(b.get());
    }
    if (!outcome) {
      // The engine takes the versions while it initialises; whether it
      // accepted them shows in its outcome, which this loop waits for.
      (void)b->SetExternalVersions(versions);  // refusal shows in the outcome awaited below
      const auto until = std::chrono::steady_clock::now() + options_.poll_interval;
      qor::MutexLock lock(mu_);
      while (!(outcome = initOutcomeLocked(b.get())) && lock.WaitUntil(changed_, until)) {
      }
      if (!outcome) continue;
    }
    switch (outcome->first) {
      case InitOutcome::kSucceeded:
        publish(ev::PROCESSOR__INIT_SUCCESS);
        return;
      case InitOutcome::kFailed:
        publish(ev::PROCESSOR__INIT_ERROR, outcome->second);
        return;
      case InitOutcome::kStopped:
        return;
    }
  }
}

void Processor::ConnectAndListen() {
  if (!IsReady()) {
    publish(ev::PROCESSOR__NOT_READY);
    return;
  }
  if (state_.Connected.load()) {
    publish(ev::PROCESSOR__ALREADY_CONNECTED);
    return;
  }
  autoConnectPending_.store(false);
  state_.Connecting.store(true);
  if (auto b = binding()) b->ConnectAndListen();
}

// The relay task, one per binding.
void Processor::processOutEvents(const std::shared_ptr<ProcessorApi>& b) {
  while (!stopping()) {
    NextEvent next = b->GetNextEventOut();
    if (next.err) {
      // Once stopping, a failure is the binding being closed under us.
      if (stopping()) return;
      if (next.err.Is(processor_api::ErrEngineGone())) {
        engineGone(b, Error::Wrap(kGonePrefix, next.err));
        return;
      }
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
      // The engine is told that it was heard; what it does with that is its
      // own affair, as it takes nothing more from here.
      (void)b->SendNewEventIn(Event{pe::RES__TERMINATED, "", nullptr});
      engineGone(b, Error::WrapText(std::string(kGonePrefix) + "it announced its end", processor_api::ErrEngineGone()));
      return;
    }
    if (e.Code == pe::OK__INITIALIZED) {
      {
        qor::MutexLock lock(mu_);
        apiInitialized.store(true);
      }
      changed_.notify_all();
    } else if (Contains(kInitFailureCodes, e.Code)) {
      {
        qor::MutexLock lock(mu_);
        apiInitialized.store(false);
        apiInitializeErr = Error::New(e.Message);
      }
      changed_.notify_all();
    } else if (e.Code == pe::OK__CONNECTED) {
      state_.Connected.store(true);
    } else if (Contains(kConnectionDownCodes, e.Code)) {
      state_.Connected.store(false);
    } else if (e.Code == pe::ERR__CONNECT_AND_LISTEN_END) {
      state_.Connecting.store(false);
    }
  }
}

void Processor::releaseWaiters(std::vector<std::shared_ptr<Waiter>> waiters) {
  // Closing the queue ends the wait (the bus gives up delivering to a closed
  // queue); each waiter removes its own subscription then. Removing it from
  // here would wait for the bus's write lock, and with it for publishers
  // that may be waiting for the bus task.
  for (auto& w : waiters) w->queue->Close();
}

// Runs on the relay task of `b` once its engine can no longer answer: every
// request waiting on it ends with `why`, later ones fail at once, the
// connection flags no longer claim a connection that nothing reports, and the
// binding is released so that the next connect request or update pass loads
// the engine again.
void Processor::engineGone(const std::shared_ptr<ProcessorApi>& b, Error why) {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    qor::MutexLock lock(mu_);
    if (stopping() || api != b) return;  // Terminate owns the binding now
    gone_ = why;
    retiring_ = true;
    waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiting) w->released = why;
  }
  changed_.notify_all();
  QLOG(why.Text());
  // Cleared before the waiters wake, so that whoever they answer already
  // sees the engine as not connected.
  state_.Connected.store(false);
  state_.Connecting.store(false);
  releaseWaiters(std::move(waiting));

  b->Terminate();
  bool counted = false;
  {
    qor::MutexLock lock(mu_);
    if (api == b) {
      api.reset();
      apiLoaded.store(false);
      apiInitialized.store(false);
    }
    counted = std::exchange(loadCounted_, false);
  }
  if (counted) state_.WaitGroupDone();
  // Published while a new load still waits, so that it cannot come after
  // the events of the next engine.
  publish(ev::PROCESSOR__NOT_LOADED);
  {
    qor::MutexLock lock(mu_);
    retiring_ = false;
  }
  changed_.notify_all();
}

Error Processor::SendEvent(const Event& event) {
  std::shared_ptr<ProcessorApi> b;
  {
    qor::MutexLock lock(mu_);
    auto [usable, err] = usableBindingLocked();
    if (err) return err;
    b = std::move(usable);
  }
  return b->SendNewEventIn(event);
}

Result<Event> Processor::SendEventRequestAndWaitForResponse(const Event& request, const std::vector<Code>& expected) {
  auto waiter = std::make_shared<Waiter>();
  waiter->queue = ev::NewEventQueue(5);
  ev::ManagerEventSubscriber sub{waiter->queue, {ev::PROCESSOR__OUT_EVENT}, expected};
  // Subscribed before the request is sent, so that the answer cannot
  // overtake it, and before the waiter is listed, so that releasing a listed
  // waiter always closes its queue.
  h_.Subscribe(sub);
  // Takes the waiter off the list; why it was released, if it was.
  auto forget = [&] {
    qor::MutexLock lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
    return waiter->released;
  };

  std::shared_ptr<ProcessorApi> b;
  Error unusable;
  {
    qor::MutexLock lock(mu_);
    auto [usable, err] = usableBindingLocked();
    if (err) {
      unusable = err;
    } else {
      b = std::move(usable);
      waiters_.push_back(waiter);
    }
  }
  if (unusable) {
    h_.Unsubscribe(sub);
    return {{}, unusable};
  }

  if (Error err = b->SendNewEventIn(request)) {
    Error released = forget();
    h_.Unsubscribe(sub);
    // An engine that went away meanwhile explains the failure best.
    if (released) return {{}, released};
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
  Error released = forget();
  // Released before an answer: the queue was closed but is still listed.
  if (!answered) h_.Unsubscribe(sub);
  if (answered) return {answer, noted};
  if (released) return {{}, released};
  if (noted) return {{}, noted};
  return {{}, Terminated()};
}

void Processor::Terminate() {
  std::shared_ptr<ProcessorApi> b;
  std::vector<std::shared_ptr<Waiter>> waiting;
  bool first = false;
  {
    qor::MutexLock lock(mu_);
    first = stop_.request_stop();
    if (first) {
      // A binding being released by the relay is closed there.
      if (!retiring_) b = api;
      waiting = std::move(waiters_);
      waiters_.clear();
      for (auto& w : waiting) w->released = Terminated();
    }
  }
  changed_.notify_all();
  if (!first) return;

  releaseWaiters(std::move(waiting));
  h_.Unsubscribe(subscriber);

  // The binding's Terminate makes a waiting GetNextEventOut return; the
  // relay is joined before anything else can release the binding.
  if (b) b->Terminate();
  {
    qor::MutexLock lock(relay_mu_);
    if (relay_.joinable() && relay_.get_id() != std::this_thread::get_id()) relay_.join();
  }
  bool counted = false;
  {
    qor::MutexLock lock(mu_);
    counted = std::exchange(loadCounted_, false);
  }
  if (counted) state_.WaitGroupDone();
}

}  // namespace qor::processor
