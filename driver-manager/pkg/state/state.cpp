#include "driver-manager/pkg/state/state.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "libs/base/log.h"

namespace qor::state {

std::string FormatUTCMillis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const auto frac = (ms - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

nlohmann::ordered_json Retry::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = Error;
  j["next_try"] = FormatUTCMillis(NextTry);
  j["attempt"] = Attempt;
  return j;
}

nlohmann::ordered_json ExternalState::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ready"] = IsReady;
  j["up_to_date"] = IsUpToDate;
  if (DeviceId) j["id"] = *DeviceId;
  j["registered"] = IsRegistered;
  j["paired"] = IsPaired;
  if (PairedAppId) j["paired_app_id"] = *PairedAppId;
  if (PairedAppName) j["paired_app_name"] = *PairedAppName;
  j["connecting"] = Connecting;
  j["connected"] = Connected;
  nlohmann::ordered_json retry = nlohmann::ordered_json::object();
  if (RemoteRetry) retry["remote"] = RemoteRetry->ToJson();
  if (EngineRetry) retry["engine"] = EngineRetry->ToJson();
  if (UpdateRetry) retry["update"] = UpdateRetry->ToJson();
  j["retry"] = std::move(retry);
  return j;
}

bool State::WaitGroupAdd(int n) {
  bool wentBelowZero = false;
  {
    qor::MutexLock lock(wg_mu_);
    if (n > 0 && wg_closed_) return false;
    wg_count_ += n;
    if (wg_count_ < 0) {
      // More work ended than started: a bookkeeping fault somewhere. Staying
      // at zero lets shutdown finish instead of taking the process down.
      wentBelowZero = true;
      wg_count_ = 0;
    }
    if (wg_count_ == 0) wg_cv_.notify_all();
  }
  if (wentBelowZero) QLOG("[State] work counter went below zero, reset to zero");
  return true;
}

bool State::WaitGroupAddOne() { return WaitGroupAdd(1); }

void State::WaitGroupDone() {
  // Taking away is never refused.
  (void)WaitGroupAdd(-1);  // taking away is never refused
}

void State::WaitGroupClose() {
  qor::MutexLock lock(wg_mu_);
  wg_closed_ = true;
}

bool State::WaitGroupClosed() const {
  qor::MutexLock lock(wg_mu_);
  return wg_closed_;
}

void State::WaitGroupWait() {
  qor::MutexLock lock(wg_mu_);
  while (wg_count_ != 0 && !wg_abandoned_) lock.Wait(wg_cv_);
}

void State::WaitGroupAbandon() {
  {
    qor::MutexLock lock(wg_mu_);
    wg_closed_ = true;
    wg_abandoned_ = true;
  }
  wg_cv_.notify_all();
}

bool State::WaitGroupWaitUntil(std::chrono::steady_clock::time_point deadline) {
  qor::MutexLock lock(wg_mu_);
  while (wg_count_ != 0) {
    if (!lock.WaitUntil(wg_cv_, deadline)) return wg_count_ == 0;
  }
  return true;
}

void State::SetDeviceId(std::string id) {
  qor::MutexLock lock(texts_mu_);
  device_id_ = std::move(id);
}

std::optional<std::string> State::GetDeviceId() const {
  qor::MutexLock lock(texts_mu_);
  return device_id_;
}

void State::SetPairedAppId(std::string id) {
  qor::MutexLock lock(texts_mu_);
  paired_app_id_ = std::move(id);
}

std::optional<std::string> State::GetPairedAppId() const {
  qor::MutexLock lock(texts_mu_);
  return paired_app_id_;
}

void State::SetPairedAppName(std::string name) {
  qor::MutexLock lock(texts_mu_);
  paired_app_name_ = std::move(name);
}

std::optional<std::string> State::GetPairedAppName() const {
  qor::MutexLock lock(texts_mu_);
  return paired_app_name_;
}

void State::SetRetry(RetryOf what, std::optional<Retry> r) {
  qor::MutexLock lock(texts_mu_);
  retries_[static_cast<int>(what)] = std::move(r);
}

std::optional<Retry> State::GetRetry(RetryOf what) const {
  qor::MutexLock lock(texts_mu_);
  return retries_[static_cast<int>(what)];
}

ExternalState State::ToExternal() const {
  ExternalState x;
  x.IsReady = IsReady.load();
  x.IsUpToDate = IsUpToDate.load();
  x.IsRegistered = IsRegistered.load();
  x.IsPaired = IsPaired.load();
  x.Connecting = Connecting.load();
  x.Connected = Connected.load();
  qor::MutexLock lock(texts_mu_);
  x.DeviceId = device_id_;
  x.PairedAppId = paired_app_id_;
  x.PairedAppName = paired_app_name_;
  x.RemoteRetry = retries_[static_cast<int>(RetryOf::Remote)];
  x.EngineRetry = retries_[static_cast<int>(RetryOf::Engine)];
  x.UpdateRetry = retries_[static_cast<int>(RetryOf::Update)];
  return x;
}

}  // namespace qor::state
