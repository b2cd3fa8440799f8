// A scriptable engine library for the binding's tests. The test opens the
// same file a second time to reach the TEST_* controls. Built twice: in
// full, and "bare" (no PROCESSOR_Load, PROCESSOR_SendNewEventIn or
// PROCESSOR_Terminate).

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "driver-processor-events/engine_abi.h"

namespace {

struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, uint16_t> results;
  std::map<std::string, int> calls;
  std::map<std::string, std::string> texts;
  int32_t out_size = 0;
  std::string out_data;
  bool block_out = false;
  bool terminated = false;
  int waiting_out = 0;  // GetNextEventOut calls blocked right now
};

Script& S() {
  static Script s;
  return s;
}

uint16_t Called(const char* name, const char* text = nullptr) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.calls[name]++;
  if (text) s.texts[name] = text;
  auto it = s.results.find(name);
  return it == s.results.end() ? 0 : it->second;
}

}  // namespace

extern "C" {

QOR_ENGINE_EXPORT void TEST_Reset() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.results.clear();
  s.calls.clear();
  s.texts.clear();
  s.out_size = 0;
  s.out_data.clear();
  s.block_out = false;
  s.terminated = false;
  s.waiting_out = 0;
}

QOR_ENGINE_EXPORT void TEST_SetResult(const char* name, uint16_t rc) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.results[name] = rc;
}

QOR_ENGINE_EXPORT void TEST_SetOut(int32_t size, const char* data, int32_t data_len) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.out_size = size;
  s.out_data.assign(data, static_cast<size_t>(data_len));
}

// GetNextEventOut waits until PROCESSOR_Terminate.
QOR_ENGINE_EXPORT void TEST_SetBlockingOut(bool on) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  s.block_out = on;
}

// How many GetNextEventOut calls are blocked inside the engine.
QOR_ENGINE_EXPORT int TEST_WaitingOut() {
  auto& s = S();
  std::lock_guard lock(s.mu);
  return s.waiting_out;
}

QOR_ENGINE_EXPORT int TEST_Calls(const char* name) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  return s.calls[name];
}

// Copies the last text argument of `name` into `out` (NUL-terminated).
QOR_ENGINE_EXPORT void TEST_LastText(const char* name, char* out, int32_t cap) {
  auto& s = S();
  std::lock_guard lock(s.mu);
  std::string t = s.texts[name];
  std::strncpy(out, t.c_str(), static_cast<size_t>(cap) - 1);
  out[cap - 1] = 0;
}

#ifndef QOR_TEST_ENGINE_WITHOUT_OPTIONAL
QOR_ENGINE_EXPORT uint16_t PROCESSOR_Load(void) { return Called("PROCESSOR_Load"); }
QOR_ENGINE_EXPORT uint16_t PROCESSOR_SendNewEventIn(const char* json) {
  return Called("PROCESSOR_SendNewEventIn", json);
}
QOR_ENGINE_EXPORT uint16_t PROCESSOR_Terminate(void) {
  auto& s = S();
  {
    std::lock_guard lock(s.mu);
    s.terminated = true;
  }
  s.cv.notify_all();
  return Called("PROCESSOR_Terminate");
}
#endif

QOR_ENGINE_EXPORT uint16_t PROCESSOR_Init(const char* path, const char* config, bool config_err) {
  std::string text = std::string(path) + "|" + config + "|" + (config_err ? "true" : "false");
  return Called("PROCESSOR_Init", text.c_str());
}

QOR_ENGINE_EXPORT uint16_t PROCESSOR_SetExternalVersions(const char* json) {
  return Called("PROCESSOR_SetExternalVersions", json);
}

QOR_ENGINE_EXPORT uint16_t PROCESSOR_ConnectAndListen(void) { return Called("PROCESSOR_ConnectAndListen"); }

QOR_ENGINE_EXPORT uint16_t PROCESSOR_GetNextEventOut(int32_t* size) {
  auto& s = S();
  {
    std::unique_lock lock(s.mu);
    ++s.waiting_out;
    s.cv.wait(lock, [&] { return !s.block_out || s.terminated; });
    --s.waiting_out;
    *size = s.terminated && s.block_out ? 0 : s.out_size;
  }
  return Called("PROCESSOR_GetNextEventOut");
}

QOR_ENGINE_EXPORT uint16_t PROCESSOR_GetNextEventOutData(char* buffer) {
  {
    auto& s = S();
    std::lock_guard lock(s.mu);
    std::memcpy(buffer, s.out_data.data(), s.out_data.size());
  }
  return Called("PROCESSOR_GetNextEventOutData");
}

}  // extern "C"
