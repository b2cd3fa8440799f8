// The supervisor of processor.h in one file, on purpose: loading,
// initialising, connecting, relaying, restarting and the deadlines all
// read and change the same binding and waiter list under one lock, and the
// order of their events on the bus is part of what the page and the local
// API rely on. Kept together, the lock's invariants are read in one place.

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

// "30s", or "250ms" for a limit that is not a whole number of seconds.
std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// An engine that let a limit pass is treated as one that can no longer
// answer.
Error Unanswered(const std::string& text) { return Error::WrapText(text, processor_api::ErrEngineGone()); }

LibraryBindingFactory DefaultLibraryFactory() {
  return [](const std::string& path) -> std::pair<std::unique_ptr<ProcessorApi>, bool> {
    auto [api, loaded] = processor_api::NewProcessorApi(path);
    return {std::move(api), loaded};
  };
}

}  // namespace

Processor::Processor(config::Config& config, state::State& state, events::ManagerEventHandlerInterface& h,
                     Versions versions, Options options)
    : config_(config),
      state_(state),
      h_(h),
      versions(std::move(versions)),
      options_(std::move(options)),
      backoff_(options_.restart) {
  if (!options_.library_factory) options_.library_factory = DefaultLibraryFactory();
  subscriber.Events = ev::NewEventQueue(5);
  subscriber.Subscriptions = {ev::UPDATER__END, ev::PROCESSOR__CONNECT_REQ, ev::PROCESSOR__DISCONNECT_REQ,
                              ev::MTLS__PAIRED, ev::MANAGER__READY};
  h_.Subscribe(subscriber);
  watchdog_ = std::jthread([this] { watch(); });
  listener_ = std::jthread([this] { listen(); });
}

std::unique_ptr<Processor> NewProcessor(config::Config& config, state::State& state,
                                        events::ManagerEventHandlerInterface& h, Versions versions,
                                        Options options) {
  return std::make_unique<Processor>(config, state, h, std::move(versions), std::move(options));
}

Processor::~Processor() {
  // Terminate closes the bus task's queue and joins the relay and the
  // watchdog; the bus task then ends by itself, once a load it may be in
  // has returned.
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

// The bus task, which also runs the restarts, so that they never overlap
// with the steps that requests ask for. Terminate removes the subscription,
// which closes the queue and ends the loop.
void Processor::listen() {
  for (;;) {
    const auto due = nextRestart();
    std::optional<ev::ManagerEvent> e;
    if (due == Clock::time_point::max()) {
      e = subscriber.Events->Receive();
    } else {
      e = subscriber.Events->ReceiveFor(std::max(Clock::duration::zero(), due - Clock::now()));
    }
    if (stopping()) return;
    if (e) {
      handleEvent(*e);
    } else if (subscriber.Events->Closed()) {
      return;
    }
    restartIfDue();
  }
}

void Processor::nudge() {
  // An empty event is never published; it only wakes the bus task. When the
  // queue is full the task has events to take and looks again after each.
  (void)subscriber.Events->TrySend(ev::NewManagerEvent(ev::DEFAULT__EMPTY));  // full or closed: see above
}

Processor::Clock::time_point Processor::nextRestart() const {
  qor::MutexLock lock(mu_);
  return restartAt_.value_or(Clock::time_point::max());
}

void Processor::scheduleRestart(const std::string& why) {
  if (stopping() || !engineWanted_.load()) return;
  std::chrono::milliseconds wait{0};
  int attempt = 0;
  {
    qor::MutexLock lock(mu_);
    if (restartAt_) return;  // one restart answers every failure before it
    const auto now = Clock::now();
    if (upSince_ && now - *upSince_ >= options_.healthy_after) backoff_.Reset();
    upSince_.reset();
    wait = backoff_.Next();
    attempt = backoff_.Failures();
    restartAt_ = now + wait;
  }
  state_.SetRetry(state::RetryOf::Engine,
                  state::Retry{why, std::chrono::system_clock::now() + wait, attempt});
  QLOG("[Manager][Processor] engine restart in " + Duration(wait) + " (attempt " + std::to_string(attempt) +
       ") : " + why);
  nudge();
}

void Processor::restartIfDue() {
  int attempt = 0;
  {
    qor::MutexLock lock(mu_);
    if (!restartAt_ || Clock::now() < *restartAt_) return;
    restartAt_.reset();
    attempt = backoff_.Failures();
  }
  if (stopping() || !engineWanted_.load()) return;
  QLOG("[Manager][Processor] restarting the engine (attempt " + std::to_string(attempt) + ")");
  // As an update pass would: load, initialise, and connect again when a
  // connection is wanted and the device's flags allow it (or as soon as
  // they do).
  const bool connect = connectWanted_.load();
  const bool asked = connectSteps(connect);
  if (connect && !asked && IsReady() && !state_.Connected.load()) autoConnectPending_.store(true);
}

void Processor::engineUp() {
  {
    qor::MutexLock lock(mu_);
    restartAt_.reset();
    upSince_ = Clock::now();
  }
  state_.SetRetry(state::RetryOf::Engine, std::nullopt);
}

void Processor::loadFailed(const std::string& why) {
  scheduleRestart(why);
  publish(ev::PROCESSOR__LOADING_ERROR, why);
}

void Processor::handleEvent(const events::ManagerEvent& e) {
  switch (e.Type) {
    case ev::UPDATER__END:
      if (config_.GetSectionKey(kSection, "auto").MustBool(true)) {
        bool asked = connectSteps(true);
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
      connectSteps(true);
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

bool Processor::connectSteps(bool connect) {
  engineWanted_.store(true);
  if (connect) connectWanted_.store(true);
  {
    // An engine that has just gone is still being released: deciding now
    // would find its binding loaded and initialised and send the connection
    // to an engine that will never answer. The release is bounded; Load
    // gives up on one that is not.
    qor::MutexLock lock(mu_);
    const auto until = Clock::now() + options_.answer_timeout;
    while (retiring_ && !stopping()) {
      if (!lock.WaitUntil(changed_, until)) break;
    }
  }
  if (!apiLoaded.load()) Load();
  if (apiLoaded.load() && !apiInitialized.load()) Init();
  if (!connect || state_.Connected.load() || !IsReady() || !deviceReady()) return false;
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
  // A restarted engine stays disconnected, as this one is asked to be.
  connectWanted_.store(false);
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
  bool releasing = false;
  {
    qor::MutexLock lock(mu_);
    const auto until = Clock::now() + options_.answer_timeout;
    while (retiring_ && !stopping()) {
      if (!lock.WaitUntil(changed_, until)) break;
    }
    releasing = retiring_;
    present = api != nullptr;
  }
  if (stopping()) return;
  if (present) {
    publish(ev::PROCESSOR__ALREADY_LOADED);
    return;
  }
  publish(ev::PROCESSOR__LOADING_START);
  if (releasing) {
    // The engine before it has not let go (an engine library that does not
    // return from its calls): the loader takes one library at a time.
    loadFailed("qorproc loading failed : the previous engine is still being released");
    return;
  }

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
      loaded = link.loaded && created != nullptr;
      err = link.err;
      if (!loaded && !err) err = Error::New("qorproc loading failed");
    } else {
      err = Error::New(kIpcUnavailable);
    }
  } else {
    std::string path = fs::Join({config_.GetLibPath("qorproc"), platform::EngineLibraryName(platform::Current())});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (!stopping()) loadFailed("qorproc library not found at : " + path);
      return;
    }
    auto [lib, ok] = options_.library_factory(path);
    created = std::move(lib);
    loaded = ok && created != nullptr;
    if (!loaded) err = Error::New("qorproc loading failed");
  }

  if (!loaded) {
    // Nothing stays in place, so that the next try loads afresh: an engine
    // repaired on disk meanwhile is then found. What was made goes with
    // `created` (a link stops the engine process it started).
    created.reset();
    if (!stopping()) loadFailed(err.Text());
    return;
  }

  // Counted before it can be seen, so that Terminate never takes back more
  // than was added; refused once shutdown has begun, when this engine must
  // not start at all.
  const bool counted = state_.WaitGroupAddOne();
  bool installed = false;
  if (counted) {
    qor::MutexLock lock(mu_);
    if (!stopping()) {
      api = created;
      live_.store(created.get());
      apiLoaded.store(true);
      apiInitialized.store(false);
      apiInitializeErr = {};
      gone_ = {};
      loadCounted_ = true;
      installed = true;
    }
  }
  if (!installed) {
    // Shutdown began while the binding was being made: it must not outlive
    // the supervisor's shutdown.
    created->Terminate();
    if (counted) state_.WaitGroupDone();
    return;
  }
  publish(ev::PROCESSOR__LOADING_SUCCESS);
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
  if (gone_) return std::pair{InitOutcome::kLost, gone_.Text()};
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
  {
    // The watchdog takes an engine that reports no outcome in time for hung.
    qor::MutexLock lock(mu_);
    if (api == b) initDeadline_ = Clock::now() + options_.init_timeout;
  }
  changed_.notify_all();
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
  std::optional<std::pair<InitOutcome, std::string>> outcome;
  for (;;) {
    {
      qor::MutexLock lock(mu_);
      outcome = initOutcomeLocked(b.get());
    }
    if (outcome) break;
    // The engine takes the versions while it initialises; whether it
    // accepted them shows in its outcome, which this loop waits for.
    (void)b->SetExternalVersions(versions);  // refusal shows in the outcome awaited below
    const auto until = Clock::now() + options_.poll_interval;
    qor::MutexLock lock(mu_);
    while (!(outcome = initOutcomeLocked(b.get())) && lock.WaitUntil(changed_, until)) {
    }
    if (outcome) break;
  }
  {
    qor::MutexLock lock(mu_);
    if (api == b) initDeadline_.reset();
  }
  switch (outcome->first) {
    case InitOutcome::kSucceeded:
      engineUp();
      publish(ev::PROCESSOR__INIT_SUCCESS);
      return;
    case InitOutcome::kFailed:
      // The failure is the engine's word; it is started afresh later (an
      // engine or a configuration repaired meanwhile then succeeds).
      scheduleRestart(outcome->second);
      publish(ev::PROCESSOR__INIT_ERROR, outcome->second);
      retire(b, Error::WrapText(std::string(kGonePrefix) + "its initialisation failed : " + outcome->second,
                                processor_api::ErrEngineGone()),
             /*restart=*/false);
      return;
    case InitOutcome::kLost:
      // Whoever found it lost has released it and scheduled its restart.
      publish(ev::PROCESSOR__INIT_ERROR, outcome->second);
      return;
    case InitOutcome::kStopped:
      return;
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

// The relay task, one per binding. It ends with its binding: once the
// supervisor terminates, or once the binding is released, by this task or
// another.
void Processor::processOutEvents(const std::shared_ptr<ProcessorApi>& b) {
  while (live(b.get())) {
    NextEvent next = b->GetNextEventOut();
    // A binding released under us makes its wait return; nothing it hands
    // over after that counts.
    if (!live(b.get())) return;
    if (next.err) {
      if (next.err.Is(processor_api::ErrEngineGone())) {
        retire(b, Error::Wrap(kGonePrefix, next.err), /*restart=*/true);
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
      retire(b, Error::WrapText(std::string(kGonePrefix) + "it announced its end", processor_api::ErrEngineGone()),
             /*restart=*/true);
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
      setFlagFrom(b.get(), state_.Connected, true);
    } else if (Contains(kConnectionDownCodes, e.Code)) {
      setFlagFrom(b.get(), state_.Connected, false);
    } else if (e.Code == pe::ERR__CONNECT_AND_LISTEN_END) {
      setFlagFrom(b.get(), state_.Connecting, false);
    }
  }
}

void Processor::setFlagFrom(const ProcessorApi* b, std::atomic<bool>& flag, bool value) {
  // Under mu_, against a release that begins meanwhile: the release clears
  // the flags after it has marked the binding as going, so a flag set here
  // either comes before and is cleared, or is not set at all.
  qor::MutexLock lock(mu_);
  if (live_.load() == b && !stopping()) flag.store(value);
}

void Processor::releaseWaiters(std::vector<std::shared_ptr<Waiter>> waiters) {
  // Closing the queue ends the wait (the bus gives up delivering to a closed
  // queue); each waiter removes its own subscription then. Removing it from
  // here would wait for the bus's write lock, and with it for publishers
  // that may be waiting for the bus task.
  for (auto& w : waiters) w->queue->Close();
}

void Processor::retire(const std::shared_ptr<ProcessorApi>& b, Error why, bool restart) {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    qor::MutexLock lock(mu_);
    // Terminate owns the binding once stopping; another release owns it if
    // one has begun.
    if (stopping() || api != b || retiring_) return;
    gone_ = why;
    retiring_ = true;
    live_.store(nullptr);
    initDeadline_.reset();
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

  // Stops the engine: a waiting GetNextEventOut returns, and an engine
  // process, answering or not, is ended and reaped.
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
  if (restart) scheduleRestart(why.Text());
  // Published while a new load still waits, so that it cannot come after
  // the events of the next engine.
  publish(ev::PROCESSOR__NOT_LOADED);
  {
    qor::MutexLock lock(mu_);
    retiring_ = false;
  }
  changed_.notify_all();
}

std::optional<std::pair<Processor::Clock::time_point, std::string>> Processor::nextDeadlineLocked() const {
  if (!api || retiring_ || live_.load() != api.get()) return std::nullopt;
  std::optional<std::pair<Clock::time_point, std::string>> next;
  // Every listed waiter waits on the engine in place: the list is emptied
  // whenever that engine goes.
  for (const auto& w : waiters_) {
    if (!next || w->deadline < next->first) {
      next = std::pair{w->deadline, "[Manager][Processor] the engine did not answer within " +
                                        Duration(options_.answer_timeout)};
    }
  }
  if (initDeadline_ && (!next || *initDeadline_ < next->first)) {
    next = std::pair{*initDeadline_, "[Manager][Processor] the engine did not report its initialisation within " +
                                         Duration(options_.init_timeout)};
  }
  return next;
}

void Processor::watch() {
  for (;;) {
    std::shared_ptr<ProcessorApi> hung;
    std::string why;
    {
      qor::MutexLock lock(mu_);
      for (;;) {
        if (stopping()) return;
        auto next = nextDeadlineLocked();
        if (next && Clock::now() >= next->first) {
          hung = api;
          why = std::move(next->second);
          break;
        }
        if (next) {
          (void)lock.WaitUntil(changed_, next->first);  // woken or due: look again
        } else {
          lock.Wait(changed_);
        }
      }
    }
    // An engine that does not answer is treated as lost: the requests
    // waiting on it end now, its process is stopped, and it is restarted.
    retire(hung, Unanswered(why), /*restart=*/true);
  }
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
      waiter->deadline = Clock::now() + options_.answer_timeout;
      waiters_.push_back(waiter);
    }
  }
  // The watchdog learns of the deadline.
  changed_.notify_all();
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
      // A binding being released is closed by its release.
      if (!retiring_) b = api;
      live_.store(nullptr);
      waiting = std::move(waiters_);
      waiters_.clear();
      for (auto& w : waiting) w->released = Terminated();
      restartAt_.reset();
      initDeadline_.reset();
    }
  }
  changed_.notify_all();
  if (!first) return;
  // No further try will come.
  state_.SetRetry(state::RetryOf::Engine, std::nullopt);

  releaseWaiters(std::move(waiting));
  h_.Unsubscribe(subscriber);

  // The binding's Terminate makes a waiting GetNextEventOut return (and
  // stops an engine process); the relay is joined before anything else can
  // release the binding. A load in progress on the bus task is not waited
  // for: it stops what it made once it returns.
  if (b) b->Terminate();
  {
    qor::MutexLock lock(relay_mu_);
    if (relay_.joinable() && relay_.get_id() != std::this_thread::get_id()) relay_.join();
  }
  if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) watchdog_.join();
  bool counted = false;
  {
    qor::MutexLock lock(mu_);
    counted = std::exchange(loadCounted_, false);
  }
  if (counted) state_.WaitGroupDone();
}

}  // namespace qor::processor
