#include "driver-ui/shell/headless_shell.h"

#include <thread>

namespace qor::shell {

HeadlessShell::~HeadlessShell() = default;

Error HeadlessShell::Run(const Options& o) {
  {
    qor::MutexLock lock(mu_);
    options_ = &o;
    cv_.notify_all();
  }
  // The start-up hook runs on a task of its own, as with a window; Run
  // returns only once it is over.
  std::thread startup([this, &o] {
    if (o.OnStartup) o.OnStartup(*this);
  });
  {
    qor::MutexLock lock(mu_);
    while (!quit_) lock.Wait(cv_);
  }
  startup.join();
  if (o.OnShutdown) o.OnShutdown(*this);
  // The options belong to the caller: no call may use them once Run is over.
  qor::MutexLock lock(mu_);
  options_ = nullptr;
  while (inFlight_ > 0) lock.Wait(cv_);
  return {};
}

void HeadlessShell::Quit() {
  qor::MutexLock lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void HeadlessShell::Minimize() {
  qor::MutexLock lock(mu_);
  minimized_ = true;
  ++minimizeCount_;
}

void HeadlessShell::Show() {
  qor::MutexLock lock(mu_);
  minimized_ = false;
  ++showCount_;
}

void HeadlessShell::SetClipboard(const std::string& text) {
  qor::MutexLock lock(mu_);
  clipboard_ = text;
}

void HeadlessShell::Emit(const std::string& name, const nlohmann::ordered_json& data) {
  qor::MutexLock lock(mu_);
  events_.push_back({name, data});
  if (events_.size() > kKeptEvents) events_.pop_front();
}

const Options* HeadlessShell::enter() {
  qor::MutexLock lock(mu_);
  while (!options_ && !quit_) lock.Wait(cv_);
  if (options_) ++inFlight_;
  return options_;
}

void HeadlessShell::leave() {
  qor::MutexLock lock(mu_);
  --inFlight_;
  cv_.notify_all();
}

Result<nlohmann::ordered_json> HeadlessShell::Call(const std::string& method, const nlohmann::ordered_json& args) {
  const Options* o = enter();
  if (!o) return {nullptr, Error::New("the shell is not running")};
  Result<nlohmann::ordered_json> r{nullptr, Error::New("no bound method " + method)};
  if (auto it = o->Bound.find(method); it != o->Bound.end()) r = it->second(args);
  leave();
  return r;
}

void HeadlessShell::PageReady() {
  const Options* o = enter();
  if (!o) return;
  if (o->OnDomReady) o->OnDomReady(*this);
  leave();
}

bool HeadlessShell::Minimized() const {
  qor::MutexLock lock(mu_);
  return minimized_;
}
int HeadlessShell::MinimizeCount() const {
  qor::MutexLock lock(mu_);
  return minimizeCount_;
}
int HeadlessShell::ShowCount() const {
  qor::MutexLock lock(mu_);
  return showCount_;
}
std::string HeadlessShell::Clipboard() const {
  qor::MutexLock lock(mu_);
  return clipboard_;
}
std::vector<HeadlessShell::Emitted> HeadlessShell::Events() const {
  qor::MutexLock lock(mu_);
  return {events_.begin(), events_.end()};
}

}  // namespace qor::shell
