#pragma once

// Shared pieces of the local API tests: a real Api on a fresh loopback port
// with a real bus, a scripted responder on the bus, a scripted engine and a
// log capture.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "driver-manager/internal/api/api/api.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "libs/base/log.h"
#include "libs/base/test_support.h"
#include "libs/ini/ini.h"

namespace qor::api::testing {

// Installs the shared log capture as the standard log for the scope.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  // True when the log so far contains `text`.
  bool Contains(const std::string& text) { return capture_->Text().find(text) != std::string::npos; }

 private:
  std::shared_ptr<qor::testing::LogCapture> capture_;
};

// An answer event: the type, with a text content when given.
events::ManagerEvent Answer(events::ManagerEventType type, std::optional<std::string> text = std::nullopt);

// Answers requests on the bus like the components would: subscribed to the
// request types, it publishes the scripted answers of each request it takes.
class BusResponder {
 public:
  using Script = std::map<events::ManagerEventType, std::vector<events::ManagerEvent>>;
  BusResponder(events::ManagerEventHandlerInterface& bus, Script script);
  ~BusResponder();
  // The requests taken so far.
  std::vector<events::ManagerEvent> Received();

 private:
  events::ManagerEventHandlerInterface& bus_;
  Script script_;
  events::ManagerEventSubscriber sub_;
  std::mutex mu_;
  std::vector<events::ManagerEvent> received_;
  std::thread thread_;
};

// An engine request function answering from a script and keeping the
// requests; Block() makes requests wait until Release().
class ScriptedEngine {
 public:
  using Script = std::function<Result<processor_events::Event>(const processor_events::Event&)>;
  explicit ScriptedEngine(Script script = nullptr);
  ~ScriptedEngine();
  EngineRequest Function();
  void SetScript(Script script);
  std::vector<processor_events::Event> Requests();
  std::vector<std::vector<processor_events::Code>> Expected();
  void Block();
  void Release();
  // Waits (bounded) until a request is in progress; false on timeout.
  bool WaitForRequest(std::chrono::milliseconds timeout);

 private:
  Script script_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  int in_progress_ = 0;
  std::vector<processor_events::Event> requests_;
  std::vector<std::vector<processor_events::Code>> expected_;
};

// The "api" section of a configuration made of `ini_text`.
struct Config {
  explicit Config(const std::string& ini_text);
  std::shared_ptr<ini::File> file;
  ini::Section& Api() { return file->Section("api"); }
};

// A started Api on 127.0.0.1 with a fresh port. The default pauses are short
// so that the tests stay quick.
struct ApiHarness {
  explicit ApiHarness(std::string ini_extra = "", ApiOptions options = FastOptions());
  ~ApiHarness();
  static ApiOptions FastOptions();

  // A client with bounded waits; `host` defaults to the loopback address.
  std::unique_ptr<httplib::Client> Client(const std::string& host = "127.0.0.1");

  Config config;
  state::State state;
  events::ManagerEventHandler bus;
  ScriptedEngine engine;
  std::unique_ptr<Api> api;
  int port = -1;
};

// Runs `f` on a thread and gives its result through a future-like holder.
template <class T>
class Async {
 public:
  explicit Async(std::function<T()> f) : thread_([this, f = std::move(f)] {
    T v = f();
    std::lock_guard lock(mu_);
    value_ = std::move(v);
    cv_.notify_all();
  }) {}
  ~Async() {
    if (thread_.joinable()) thread_.join();
  }
  // The value, or nothing after `timeout`.
  std::optional<T> Get(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  std::thread thread_;
};

// An answer read from a raw connection.
struct RawAnswer {
  int status = -1;  // -1: no answer (closed, reset or timed out)
  std::string body;
  std::string connection;
};

// One client connection on 127.0.0.1 writing exactly the bytes a test
// needs; every read is bounded in time.
class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10), int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return fd_ >= 0 && connected_; }
  bool Send(const std::string& bytes);
  // One whole answer (with a length, or up to the end of the stream).
  RawAnswer Read();
  // An answer's status line and headers only; its body is read with
  // ReadUntil. The status, or -1.
  int ReadHead(std::string* head = nullptr);
  // Reads until `text` has arrived, and returns everything up to and
  // including it; nothing when the connection ended or the time ran out.
  std::optional<std::string> ReadUntil(const std::string& text);
  // True when the server closed the connection (end of stream or reset)
  // within the time limit; what arrives meanwhile is dropped.
  bool SeesEnd();
  int Fd() const { return fd_; }

 private:
  // Waits for bytes and appends them to in_; false at the end of the
  // stream, on an error or at the deadline (eof_ tells the end).
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::chrono::milliseconds timeout_;
  std::string in_;
};

// Status and body of an answer; status -1 when the request failed.
struct Reply {
  int status = -1;
  std::string body;
  std::string location;
};
Reply ToReply(const httplib::Result& r);

}  // namespace qor::api::testing
