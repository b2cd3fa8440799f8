#pragma once

// Manager-wide state: the work counter that shutdown waits on and the
// public flags that the components set as the device comes up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/base/thread_annotations.h"

namespace qor::state {

// A failure that its owner tries again by itself: why the last try failed,
// when the next one comes, and how many tries failed in a row.
struct Retry {
  std::string Error;
  std::chrono::system_clock::time_point NextTry{};
  int Attempt = 0;

  // {"error", "next_try" (RFC 3339, UTC, milliseconds), "attempt"}.
  nlohmann::ordered_json ToJson() const;
  friend bool operator==(const Retry&, const Retry&) = default;
};

// What is being retried: the remote service, the engine, an update pass.
enum class RetryOf { Remote, Engine, Update };

// A copy of the public flags, as reported by the page and the local API.
struct ExternalState {
  bool IsReady = false;
  bool IsUpToDate = false;
  std::optional<std::string> DeviceId;
  bool IsRegistered = false;
  bool IsPaired = false;
  std::optional<std::string> PairedAppId;
  std::optional<std::string> PairedAppName;
  bool Connecting = false;
  bool Connected = false;
  // Set while its owner waits to try again; absent otherwise.
  std::optional<Retry> RemoteRetry;
  std::optional<Retry> EngineRetry;
  std::optional<Retry> UpdateRetry;

  // Keys in declaration order: "ready", "up_to_date", "id", "registered",
  // "paired", "paired_app_id", "paired_app_name", "connecting",
  // "connected", "retry"; absent texts are left out. "retry" is always an
  // object, with "remote", "engine" and "update" present only while that
  // retry is pending.
  nlohmann::ordered_json ToJson() const;

  friend bool operator==(const ExternalState&, const ExternalState&) = default;
};

// Held by the Manager, handed by reference to every component. Each flag is
// written by one component and read by anyone, so each is atomic on its
// own; nothing orders one flag against another.
class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The work counter: running work that shutdown waits for.
  //
  // Shutdown closes it first (WaitGroupClose): from then on no new work may
  // start, so adding is refused (false, nothing counted) and the caller must
  // not start the work it was about to count. Taking away is always
  // accepted: work that runs may still end.
  [[nodiscard]] bool WaitGroupAdd(int n) QOR_EXCLUDES(wg_mu_);
  [[nodiscard]] bool WaitGroupAddOne() QOR_EXCLUDES(wg_mu_);
  void WaitGroupDone() QOR_EXCLUDES(wg_mu_);
  // Refuses every later addition, for good.
  void WaitGroupClose() QOR_EXCLUDES(wg_mu_);
  bool WaitGroupClosed() const QOR_EXCLUDES(wg_mu_);
  // Returns when the counter is zero (at once if it already is), or once
  // the wait was abandoned.
  void WaitGroupWait() QOR_EXCLUDES(wg_mu_);
  // The same, giving up at `deadline`; whether the counter reached zero.
  bool WaitGroupWaitUntil(std::chrono::steady_clock::time_point deadline) QOR_EXCLUDES(wg_mu_);
  // Shutdown has given up waiting for the work still counted: every
  // WaitGroupWait, now or later, returns at once. Closes the counter too.
  void WaitGroupAbandon() QOR_EXCLUDES(wg_mu_);

  std::atomic<bool> IsReady{false};
  std::atomic<bool> IsUpToDate{false};
  std::atomic<bool> IsRegistered{false};
  std::atomic<bool> IsPaired{false};
  std::atomic<bool> Connecting{false};
  std::atomic<bool> Connected{false};

  void SetDeviceId(std::string id) QOR_EXCLUDES(texts_mu_);
  std::optional<std::string> GetDeviceId() const QOR_EXCLUDES(texts_mu_);
  void SetPairedAppId(std::string id) QOR_EXCLUDES(texts_mu_);
  std::optional<std::string> GetPairedAppId() const QOR_EXCLUDES(texts_mu_);
  void SetPairedAppName(std::string name) QOR_EXCLUDES(texts_mu_);
  std::optional<std::string> GetPairedAppName() const QOR_EXCLUDES(texts_mu_);

  // Set by the owner of what is retried before it publishes the failure
  // that made it wait, and cleared before it publishes the success, so that
  // whoever reads the state on that event sees the retry as it stands.
  void SetRetry(RetryOf what, std::optional<Retry> r) QOR_EXCLUDES(texts_mu_);
  std::optional<Retry> GetRetry(RetryOf what) const QOR_EXCLUDES(texts_mu_);

  // A copy of the flags; it may mix values from before and after a
  // concurrent change of another field.
  ExternalState ToExternal() const QOR_EXCLUDES(texts_mu_);

 private:
  // Guards the count; wg_cv_ is notified whenever the count reaches zero.
  mutable qor::Mutex wg_mu_;
  std::condition_variable wg_cv_;
  std::int64_t wg_count_ QOR_GUARDED_BY(wg_mu_) = 0;
  bool wg_closed_ QOR_GUARDED_BY(wg_mu_) = false;
  bool wg_abandoned_ QOR_GUARDED_BY(wg_mu_) = false;

  // Guards the three texts and the retries, which (unlike the flags) cannot be replaced
  // atomically on their own. Each is written by one component and read by
  // anyone; nothing else hides behind this lock.
  mutable qor::Mutex texts_mu_;
  std::optional<std::string> device_id_ QOR_GUARDED_BY(texts_mu_);
  std::optional<std::string> paired_app_id_ QOR_GUARDED_BY(texts_mu_);
  std::optional<std::string> paired_app_name_ QOR_GUARDED_BY(texts_mu_);
  std::optional<Retry> retries_[3] QOR_GUARDED_BY(texts_mu_);
};

// RFC 3339 in UTC with milliseconds ("2026-12-17T10:00:05.123Z").
std::string FormatUTCMillis(std::chrono::system_clock::time_point t);

}  // namespace qor::state
