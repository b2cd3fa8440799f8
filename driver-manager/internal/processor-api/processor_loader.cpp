#include "driver-manager/internal/processor-api/processor_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "driver-processor-events/engine_abi.h"

namespace {

// The loaded flag is atomic so that any thread may read it at any time; the
// mutex orders opening and closing against the calls in progress, so that
// the library is never closed under a thread that is still inside it.
struct LoaderState {
  std::mutex mu;
  std::condition_variable idle;
  void* handle = nullptr;
  std::atomic<bool> loaded{false};
  int in_flight = 0;
  bool closing = false;
  std::string last_error;
};

LoaderState& Loader() {
  static LoaderState s;
  return s;
}

// Marks one call in progress; `handle` stays valid until Leave().
class CallGuard {
 public:
  CallGuard() {
    auto& s = Loader();
    std::lock_guard lock(s.mu);
    if (!s.loaded.load() || s.handle == nullptr) return;
    ++s.in_flight;
    handle_ = s.handle;
  }
  ~CallGuard() {
    if (handle_ == nullptr) return;
    auto& s = Loader();
    std::lock_guard lock(s.mu);
    if (--s.in_flight == 0) s.idle.notify_all();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// A fresh lookup at every call: nothing is cached.
template <class Fn>
Fn Lookup(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

template <class Fn, class... A>
int64_t Forward(const char* name, A... args) {
  CallGuard guard;
  if (guard.handle() == nullptr) return -1;
  Fn fn = Lookup<Fn>(guard.handle(), name);
  if (fn == nullptr) return -2;
  return static_cast<int64_t>(static_cast<uint16_t>(fn(args...)));
}

}  // namespace

extern "C" {

bool PROCESSOR_LoadLibrary(const char* path) {
  auto& s = Loader();
  void* handle = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (s.loaded.load() || s.closing) return false;
    dlerror();
    handle = dlopen(path, RTLD_LAZY);
    if (handle == nullptr) {
      const char* e = dlerror();
      s.last_error = e ? e : "";
      return false;
    }
    s.handle = handle;
    s.loaded.store(true);
  }
  // PROCESSOR_Load goes through the same accounting as every other call so
  // that a concurrent close waits for it.
  (void)Forward<PROCESSOR_Load_fn>("PROCESSOR_Load");
  return PROCESSOR_IS_LOADED();
}

bool PROCESSOR_IS_LOADED(void) { return Loader().loaded.load(); }

const char* PROCESSOR_GetLastError(void) {
  // The caller keeps a pointer: hand out a per-thread copy that no other
  // thread can change under it.
  thread_local std::string copy;
  auto& s = Loader();
  std::lock_guard lock(s.mu);
  if (const char* e = dlerror()) s.last_error = e;
  copy = s.last_error;
  return copy.c_str();
}

int64_t PROCESSOR_Init(const char* path, const char* config_name, bool config_err) {
  return Forward<PROCESSOR_Init_fn>("PROCESSOR_Init", path, config_name, config_err);
}

int64_t PROCESSOR_SendNewEventIn(const char* event_json) {
  return Forward<PROCESSOR_SendNewEventIn_fn>("PROCESSOR_SendNewEventIn", event_json);
}

int64_t PROCESSOR_GetNextEventOut(int32_t* size) {
  return Forward<PROCESSOR_GetNextEventOut_fn>("PROCESSOR_GetNextEventOut", size);
}

int64_t PROCESSOR_GetNextEventOutData(char* buffer) {
  return Forward<PROCESSOR_GetNextEventOutData_fn>("PROCESSOR_GetNextEventOutData", buffer);
}

int64_t PROCESSOR_ConnectAndListen(void) {
  return Forward<PROCESSOR_ConnectAndListen_fn>("PROCESSOR_ConnectAndListen");
}

int64_t PROCESSOR_SetExternalVersions(const char* versions_json) {
  return Forward<PROCESSOR_SetExternalVersions_fn>("PROCESSOR_SetExternalVersions", versions_json);
}

int64_t PROCESSOR_CloseLibrary(void) {
  auto& s = Loader();
  void* handle = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (!s.loaded.load() || s.closing) return -1;
    // From here on new calls get -1; the calls already inside stay counted.
    s.closing = true;
    s.loaded.store(false);
    handle = s.handle;
  }
  // Terminate first, outside the lock, so that an engine waiting inside
  // PROCESSOR_GetNextEventOut gets to return.
  if (auto term = Lookup<PROCESSOR_Terminate_fn>(handle, "PROCESSOR_Terminate")) (void)term();
  std::unique_lock lock(s.mu);
  s.idle.wait(lock, [&] { return s.in_flight == 0; });
  s.handle = nullptr;
  int rc = dlclose(handle);
  if (rc != 0) {
    const char* e = dlerror();
    s.last_error = e ? e : "";
  }
  s.closing = false;
  return rc;
}

}  // extern "C"
