#pragma once

// The simulated card-processing engine: the engine core behind both the
// engine library (PROCESSOR_* entry points) and a future engine executable.
//
// It honours the engine contract: every entry point may be called from any
// thread at any time; GetNextEventOut waits (on a condition variable) until
// an event is ready or the engine terminates.
//
// Its own settings come from the program's configuration file, section
// [qorproc-sim] (see README.md); "send_logs_to_events" of [qorproc] turns
// log events on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "driver-processor-events/processor_events.h"
#include "tools/engine-sim/control.h"

namespace qor::engine_sim {

// Results of the entry points besides 0 (success).
inline constexpr uint16_t kResultBadInput = 1;
inline constexpr uint16_t kResultTerminated = 2;
inline constexpr uint16_t kResultNoEventStaged = 3;

struct Settings {
  std::string carrier_code = "1234";
  // "", "config", "svcards" or "client": the initialisation failure to report.
  std::string init_error;
  std::string init_error_message = "simulated initialisation failure";
  std::chrono::milliseconds init_delay{0};
  // Delay before the answers to REQ__SV_STATE and REQ__USAGE_TOKEN, so that
  // a request can be caught waiting.
  std::chrono::milliseconds answer_delay{0};
  bool offline = false;
  int64_t retry_seconds = 5;
  bool cpx_inserted = false;
  bool cv_inserted = false;
  std::string cpx_serial_number = "2500000001";
  std::string cv_serial_number = "1800000001";
  bool ask_carrier_code_on_insert = true;
  bool control_socket = true;
  std::string fsv_version = "sim-1.0.0";
  bool send_logs_to_events = false;
};

// Reads the settings from an INI text (missing keys keep their defaults).
Settings ParseSettings(std::string_view ini_text);

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Back to a fresh engine (PROCESSOR_Load): stops the tasks and forgets
  // every state.
  void Reset();

  uint16_t Init(const std::string& base_path, const std::string& config_name, bool config_err);
  uint16_t SetExternalVersions(std::string_view versions_json);
  uint16_t ConnectAndListen();
  uint16_t SendNewEventIn(std::string_view event_json);
  uint16_t GetNextEventOut(int32_t* size);
  uint16_t GetNextEventOutData(char* buffer);
  // Makes a waiting GetNextEventOut return, stops the tasks and removes the
  // control socket.
  uint16_t Terminate();

  // Runs one control command ("insert cpx", "status", ...) and returns the
  // reply line: "ok ..." or "error ...".
  std::string Control(std::string_view line);

  // The control socket's path, empty when none is served.
  std::string ControlSocketPath() const;

 private:
  struct Card {
    bool inserted = false;
    bool pin_logged = false;
  };

  // Everything below `mu_` is guarded by it.
  void pushLocked(processor_events::Event e);
  void logLocked(processor_events::Code level, std::string line);
  void pushStateLocked();
  void askCarrierCodeLocked();
  void attemptConnectLocked();
  void scheduleRetryLocked();
  void finishInit(uint64_t generation);
  // Answers REQ__SV_STATE or REQ__USAGE_TOKEN.
  void answerLocked(const processor_events::Event& in);
  bool carrierCodeMatchesLocked(const std::string& given) const;

  // Delayed work (initialisation delay, connection retries) on one task.
  void after(std::chrono::milliseconds d, std::function<void()> fn);
  void timerLoop();
  void stopTasks();

  mutable std::mutex mu_;
  std::condition_variable out_cv_;
  std::deque<std::string> out_;
  std::optional<std::string> staged_;
  bool terminated_ = false;
  bool shut_down_ = false;  // RES__TERMINATED received: nothing more goes out
  bool terminating_sent_ = false;

  Settings settings_;
  std::string base_path_;
  bool initialized_ = false;
  uint64_t init_generation_ = 0;
  bool connecting_ = false;
  bool connected_ = false;
  bool online_ = true;
  uint64_t connect_generation_ = 0;
  Card cpx_;
  Card cv_;
  bool awaiting_carrier_code_ = false;
  std::map<std::string, std::string> versions_;

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool timer_stop_ = false;
  std::thread timer_;

  mutable std::mutex control_mu_;  // orders starting and stopping the control socket
  ControlServer control_;
  std::string control_path_;
};

}  // namespace qor::engine_sim
