#pragma once

// A supervisor over the real binding and the simulated engine library, in a
// base folder of its own, with every bus event collected.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver-manager/supervisor.h"
#include "libs/base/test_support.h"

namespace qor::engine_test {

class EngineRig {
 public:
  // `ini` is the configuration file's text; the engine library is copied to
  // where the configuration says the engine lives.
  explicit EngineRig(const std::string& ini);
  ~EngineRig();

  bool Ok() const { return error_.empty(); }
  const std::string& Problem() const { return error_; }

  void DeviceReady();
  void Publish(events::ManagerEventType type);
  size_t Mark();
  // The first event of `type` (and engine code, when given) since `from`,
  // waiting up to `limit`.
  std::optional<events::ManagerEvent> WaitFor(events::ManagerEventType type, size_t from, processor_events::Code code = -1,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10));
  int Count(events::ManagerEventType type, processor_events::Code code = -1);
  // Runs the control tool with these arguments; returns {exit status, output}.
  std::pair<int, std::string> Ctl(const std::string& args);

  const std::string& Base() const { return dir_.path(); }
  std::string Sub(std::string_view name) const { return dir_.Sub(name); }
  std::string LibraryFile();

  qor::testing::TempDir dir_;
  std::shared_ptr<config::Config> cfg;
  state::State state;
  events::ManagerEventHandler bus;
  std::unique_ptr<processor::Processor> p;

 private:
  std::string error_;
  events::EventQueue drain_;
  std::thread drainer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::ManagerEvent> seen_;
};

}  // namespace qor::engine_test
