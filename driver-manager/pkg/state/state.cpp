#include "driver-manager/pkg/state/state.h"

#include <utility>

#include "libs/base/log.h"

namespace qor::state {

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
  return j;
}

void State::WaitGroupAdd(int n) {
  bool wentBelowZero = false;
  {
    qor::MutexLock lock(wg_mu_);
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
}

void State::WaitGroupAddOne() { WaitGroupAdd(1); }

void State::WaitGroupDone() { WaitGroupAdd(-1); }

void State::WaitGroupWait() {
  qor::MutexLock lock(wg_mu_);
  while (wg_count_ != 0) lock.Wait(wg_cv_);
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
  return x;
}

}  // namespace qor::state
