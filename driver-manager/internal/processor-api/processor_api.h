#pragma once

// The engine binding seen by the supervisor, and its in-process form.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "driver-processor-events/processor_events.h"
#include "libs/base/error.h"

namespace qor::processor_api {

using processor_events::Event;
using Versions = std::map<std::string, std::string>;

// The cause that a binding's GetNextEventOut error carries (test with
// Error::Is) once its engine can no longer answer at all: the engine process
// has gone or its connection was lost, or the engine handed over something
// that nothing after it can be read past. The supervisor then ends every
// request waiting on that engine with an error and releases the binding, so
// that the engine can be loaded again.
const Error& ErrEngineGone();

// The largest event the in-process binding takes from the engine. The
// engine announces a size and the buffer is allocated to it, so the size is
// capped before anything is allocated.
inline constexpr int32_t kMaxEventSize = 16 * 1024 * 1024;

// What GetNextEventOut took from the engine. `taken` is false when no event
// was taken; an event can be taken and still come with an error (data that
// does not decode).
struct NextEvent {
  Event event;
  bool taken = false;
  Error err;
};

// The interface that every engine binding implements (in-process library,
// out-of-process link). Every operation may be called from several threads
// at once; GetNextEventOut waits inside the engine until an event is ready
// or the binding terminates.
class ProcessorApi {
 public:
  virtual ~ProcessorApi() = default;

  virtual void ConnectAndListen() = 0;
  virtual NextEvent GetNextEventOut() = 0;
  // Asks the engine to initialise; its outcome comes as an event. An error
  // means that the engine refused at once and no outcome will come.
  virtual Error InitLibrary(const std::string& base_path, const std::string& config_name, bool config_err) = 0;
  virtual Error SendNewEventIn(const Event& event) = 0;
  virtual Error SetExternalVersions(const Versions& versions) = 0;
  // Stops the engine and releases the binding; a GetNextEventOut waiting in
  // another thread returns.
  virtual void Terminate() = 0;
};

// The binding of the library mode: the engine library loaded into this
// process through the loader layer. It has no state of its own; every
// object works on the loader's one library.
class ProcessorApiUnix final : public ProcessorApi {
 public:
  void ConnectAndListen() override;
  NextEvent GetNextEventOut() override;
  // "[Processor][Init][ERROR] : N" when the engine's PROCESSOR_Init returns
  // its own failure code N.
  Error InitLibrary(const std::string& base_path, const std::string& config_name, bool config_err) override;
  Error SendNewEventIn(const Event& event) override;
  Error SetExternalVersions(const Versions& versions) override;
  void Terminate() override;
  bool IsLoaded() const;
};

// Opens the library at `path`. The binding comes back even when the library
// could not be loaded (the flag says so), so that the supervisor keeps it.
std::pair<std::unique_ptr<ProcessorApiUnix>, bool> NewProcessorApi(const std::string& path);

}  // namespace qor::processor_api
