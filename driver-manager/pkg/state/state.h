#pragma once

// Manager-wide state: the work counter that shutdown waits on and the
// public flags that the components set as the device comes up.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qor::state {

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

  // Keys in declaration order: "ready", "up_to_date", "id", "registered",
  // "paired", "paired_app_id", "paired_app_name", "connecting",
  // "connected"; absent texts are left out.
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
  void WaitGroupAdd(int n);
  void WaitGroupAddOne();
  void WaitGroupDone();
  // Returns when the counter is zero (at once if it already is).
  void WaitGroupWait();

  std::atomic<bool> IsReady{false};
  std::atomic<bool> IsUpToDate{false};
  std::atomic<bool> IsRegistered{false};
  std::atomic<bool> IsPaired{false};
  std::atomic<bool> Connecting{false};
  std::atomic<bool> Connected{false};

  void SetDeviceId(std::string id);
  std::optional<std::string> GetDeviceId() const;
  void SetPairedAppId(std::string id);
  std::optional<std::string> GetPairedAppId() const;
  void SetPairedAppName(std::string name);
  std::optional<std::string> GetPairedAppName() const;

  // A copy of the flags; it may mix values from before and after a
  // concurrent change of another field.
  ExternalState ToExternal() const;

 private:
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  std::int64_t wg_count_ = 0;

  mutable std::mutex texts_mu_;
  std::optional<std::string> device_id_;
  std::optional<std::string> paired_app_id_;
  std::optional<std::string> paired_app_name_;
};

}  // namespace qor::state
