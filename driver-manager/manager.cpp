#include "driver-manager/manager.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "driver-manager/internal/api/api/api.h"
#include "driver-manager/internal/processor/processor.h"
#include "driver-manager/internal/remote/remote_client.h"
#include "driver-manager/internal/updater/updater.h"
#include "driver-manager/remote_release_source.h"
#include "libs/base/log.h"

namespace qor::manager {

namespace pe = qor::processor_events;

namespace {

// The interrupt and terminate signals are blocked in every thread (the
// program blocks them in main before any thread starts) and taken by the
// watcher with sigwaitinfo.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Some libraries start threads that unblock every signal (the window's
// JavaScript engine does); a termination signal delivered to one of them is
// handed to the watcher, or kept for it when it is not watching yet.
std::atomic<int> g_pendingSignal{0};
std::atomic<bool> g_watching{false};
pthread_t g_watcher;  // valid while g_watching

void ForwardToWatcher(int signo) {
  const int saved = errno;
  g_pendingSignal.store(signo);
  if (g_watching.load()) pthread_kill(g_watcher, signo);
  errno = saved;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa{};
  sa.sa_handler = ForwardToWatcher;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

std::string SignalText(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

Manager::Manager(std::shared_ptr<config::Config> config, std::string deviceType)
    : config_(std::move(config)), deviceType_(std::move(deviceType)), h_(events::NewManagerEventHandler()) {}

Manager::~Manager() {
  // The watcher first: a signal taken now would run the shutdown sequence
  // on components that are going away.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  // Then the components: they hold references to the bus and the state.
  updater_.reset();
  api_.reset();
  if (rc_) rc_->Stop();
  rc_.reset();
  processor_.reset();
}

Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<config::Config> config, std::string deviceType,
                                            Versions versions, ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager(std::move(config), std::move(deviceType)));
  m->onSignal_ = std::move(options.OnSignal);
  m->shutdownTimeout_ = options.ShutdownTimeout;
  processor::Options processorOptions = std::move(options.Processor);
  if (!processorOptions.ipc_factory) processorOptions.ipc_factory = EngineProcessLink();
  m->processor_ = processor::NewProcessor(*m->config_, m->state_, *m->h_, std::move(versions), processorOptions);

  m->rc_ = remote::NewRemoteClient(m->config_, m->deviceType_, m->state_, m->h_);

  api::ApiOptions apiOptions;
  apiOptions.Controller.UsageTokenPause = options.UsageTokenDelay;
  processor::Processor* p = m->processor_.get();
  m->api_ = api::NewApi(
      m->config_->GetSection("api"), m->state_, *m->h_,
      [p](const pe::Event& request, const std::vector<pe::Code>& expected) {
        return p->SendEventRequestAndWaitForResponse(request, expected);
      },
      apiOptions);

  updater::Options updaterOptions;
  // Release addresses of a private deployment are vouched for by the same
  // authority as the service itself.
  updaterOptions.transport.CaFile = m->rc_->CaFile();
  m->updater_ = updater::Updater::NewUpdater(m->config_, m->state_, m->h_,
                                             std::make_shared<RemoteReleaseSource>(*m->rc_), updaterOptions);
  return {std::move(m), {}};
}

void Manager::Run() {
  if (ran_.exchange(true)) return;  // a Manager runs once
  watcher_ = std::jthread([this](std::stop_token stop) { watchSignals(std::move(stop)); });

  {
    // A signal that came first has already run the shutdown sequence:
    // starting the API now would hold the work counter for good.
    qor::MutexLock lock(lifecycle_mu_);
    if (!shuttingDown_) api_->Start();
  }
  LoadRemoteClient();
  state_.IsReady = true;
  h_->Publish(events::NewManagerEvent(events::MANAGER__READY));

  // The work ends once a signal has stopped it; the shutdown sequence may
  // give up waiting for the last of it at its deadline, and then so does
  // this wait.
  state_.WaitGroupWait();
  bool signalled = false;
  {
    qor::MutexLock lock(lifecycle_mu_);
    signalled = shuttingDown_;
  }
  // Let the watcher finish its last log line before the caller ends the
  // process. Without a signal the work simply ran out; the watcher keeps
  // waiting and the destructor stops it.
  if (signalled) watcher_.join();
}

void Manager::watchSignals(std::stop_token stop) {
  // Signals must stay blocked here even if the caller forgot, or the
  // default action would end the process instead; the wake-up below relies
  // on it too.
  BlockTerminationSignals();
  const sigset_t set = TerminationSignals();
  int signo = 0;
  {
    // The owner wakes the wait with a terminate signal aimed at this thread
    // alone; the stop request tells it apart from a real one.
    const pthread_t self = ::pthread_self();
    g_watcher = self;
    g_watching.store(true);
    std::stop_callback wake(stop, [self] { ::pthread_kill(self, SIGTERM); });
    while (!stop.stop_requested()) {
      // A signal that reached another thread before this one watched was
      // kept for it; later ones are forwarded here and taken by the wait.
      int got = g_pendingSignal.exchange(0);
      if (got == 0) got = ::sigwaitinfo(&set, nullptr);
      if (got == SIGINT || got == SIGTERM) {
        signo = got;
        break;
      }
      // Interrupted by another signal: wait again.
    }
    g_watching.store(false);
  }
  // A signal that meets the manager going away is not acted upon: the
  // components are about to be destroyed.
  if (stop.stop_requested()) return;
  g_pendingSignal.store(0);
  // A second signal during a long shutdown ends the process: this thread
  // takes it now, with the default action.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (onSignal_) onSignal_(signo);
  shutdownSequence(signo);
}

void Manager::shutdownSequence(int signo) {
  const auto deadline = std::chrono::steady_clock::now() + shutdownTimeout_;
  {
    qor::MutexLock lock(lifecycle_mu_);
    shuttingDown_ = true;
  }
  // The door closes first: no work may start from now on, so none can come
  // to hold the wait below (an engine whose load completes now, an update
  // pass that would begin).
  state_.WaitGroupClose();
  QLOG("[Manager] Signal", SignalText(signo), "received, exiting...");
  // Whether loaded, being loaded or about to be: a load in progress stops
  // what it made once it returns, and no later one starts.
  if (processor_) processor_->Terminate();
  {
    qor::MutexLock lock(lifecycle_mu_);
    if (api_ && api_->IsLoaded()) api_->Terminate();
  }
  h_->Publish(events::NewManagerEvent(events::MANAGER__CLOSE));
  QLOG("[Manager] Waiting the end ...");
  if (state_.WaitGroupWaitUntil(deadline)) {
    QLOG("[Manager] State WG finished");
  } else {
    QLOG("[Manager] State WG not finished at the end of the shutdown delay, exiting anyway");
    state_.WaitGroupAbandon();
  }
}

void Manager::Subscribe(events::ManagerEventSubscriber s) { h_->Subscribe(std::move(s)); }

void Manager::Unsubscribe(const events::ManagerEventSubscriber& s) { h_->Unsubscribe(s); }

void Manager::SendManagerEvent(events::ManagerEvent e) {
  if (e.Type == events::DEFAULT__EMPTY) return;
  h_->Publish(std::move(e));
}

void Manager::SendProcessorEvent(const pe::Event& e) {
  if (e.Code == 0) return;
  // Without an engine binding the supervisor refuses and nothing is sent;
  // callers of this fire-and-forget path are not told.
  (void)processor_->SendEvent(e);
}

Result<pe::Event> Manager::SendProcessorEventAndWaitForResponse(const pe::Event& e,
                                                                const std::vector<pe::Code>& answers) {
  if (e.Code == 0) return {pe::Event{}, Error::New("input event code must not equal 0")};
  return processor_->SendEventRequestAndWaitForResponse(e, answers);
}

state::ExternalState Manager::GetExternalState() const { return state_.ToExternal(); }

void Manager::LoadRemoteClient() { rc_->Load(); }

int Manager::ApiPort() const { return api_ ? api_->BoundPort() : -1; }

}  // namespace qor::manager
