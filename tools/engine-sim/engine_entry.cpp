// The entry points of the engine library (qorproc.so), over one engine
// core. Only these symbols leave the library (see exports.map).

#include "driver-processor-events/engine_abi.h"
#include "tools/engine-sim/engine.h"

namespace {

qor::engine_sim::Engine& TheEngine() {
  static qor::engine_sim::Engine engine;
  return engine;
}

}  // namespace

extern "C" {

// A library that the loader closes may stay mapped (and its statics with
// it), so a new load starts from a fresh engine.
QOR_ENGINE_EXPORT uint16_t PROCESSOR_Load(void) {
  TheEngine().Reset();
  return 0;
}

QOR_ENGINE_EXPORT uint16_t PROCESSOR_Init(const char* base_path, const char* config_name, bool config_err) {
  if (base_path == nullptr || config_name == nullptr) return qor::engine_sim::kResultBadInput;
  return TheEngine().Init(base_path, config_name, config_err);
}

QOR_ENGINE_EXPORT uint16_t PROCESSOR_SetExternalVersions(const char* versions_json) {
  if (versions_json == nullptr) return qor::engine_sim::kResultBadInput;
  return TheEngine().SetExternalVersions(versions_json);
}

QOR_ENGINE_EXPORT uint16_t PROCESSOR_ConnectAndListen(void) { return TheEngine().ConnectAndListen(); }

QOR_ENGINE_EXPORT uint16_t PROCESSOR_SendNewEventIn(const char* event_json) {
  if (event_json == nullptr) return qor::engine_sim::kResultBadInput;
  return TheEngine().SendNewEventIn(event_json);
}

QOR_ENGINE_EXPORT uint16_t PROCESSOR_GetNextEventOut(int32_t* size) { return TheEngine().GetNextEventOut(size); }

QOR_ENGINE_EXPORT uint16_t PROCESSOR_GetNextEventOutData(char* buffer) {
  return TheEngine().GetNextEventOutData(buffer);
}

QOR_ENGINE_EXPORT uint16_t PROCESSOR_Terminate(void) { return TheEngine().Terminate(); }

}  // extern "C"
