#pragma once

// The handlers behind the routes of the local API. They check the shared
// state, bind and validate the body, then ask the bus or the engine and turn
// the answer into one envelope answer.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/routes/routes.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-processor-events/processor_events.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"

namespace qor::api {

// Sends the engine a request and waits for the first engine event with one
// of the expected codes (the supervisor's SendEventRequestAndWaitForResponse).
using EngineRequest = std::function<qor::Result<processor_events::Event>(
    const processor_events::Event& request, const std::vector<processor_events::Code>& expected)>;

// Request bodies. Binding reads the body as JSON whatever its content type;
// unknown members are ignored; a member of the wrong JSON type, an empty or
// non-JSON body, or a broken rule fails.
struct RegisterRequest {
  std::string DeviceId;                    // "device_id", required, not empty
  std::optional<std::string> PairingCode;  // "pairing_code", may be absent or null
};
struct PairRequest {
  std::string PairingCode;  // "pairing_code", required, not empty
};
struct RenewRequest {
  bool Force = false;  // "force", optional
};
struct UsageTokenRequest {
  std::string PinCode;   // "pin_code", required, not empty
  bool Consent = false;  // "consent", required: present and true
};

qor::Result<RegisterRequest> BindRegisterRequest(const std::string& body);
qor::Result<PairRequest> BindPairRequest(const std::string& body);
qor::Result<RenewRequest> BindRenewRequest(const std::string& body);
qor::Result<UsageTokenRequest> BindUsageTokenRequest(const std::string& body);

// Answer data.
struct StateResponse__CPx {
  bool Detected = false;
  bool PinLogged = false;
  std::string SerialNumber;
};
struct StateResponse__CV {
  bool Detected = false;
  std::string SerialNumber;
};
struct StateResponse {
  StateResponse__CPx CPx;
  StateResponse__CV CV;
  nlohmann::ordered_json ToJson() const;
};
struct UsageTokenResponse {
  std::string UsageToken;
  nlohmann::ordered_json ToJson() const;
};

struct ControllerOptions {
  // The pause of "/usage-token" before anything else.
  std::chrono::nanoseconds UsageTokenPause = std::chrono::seconds(5);
  // The pause between a registration and the pairing that its body asks for.
  std::chrono::nanoseconds RegisterPairingPause = std::chrono::milliseconds(500);
};

class Controller {
 public:
  Controller(state::State& state, events::ManagerEventHandlerInterface& h, EngineRequest p,
             ControllerOptions options = {});

  void c_Me(routes::Context& c);
  void c_Me_Register(routes::Context& c);
  void c_Me_Renew(routes::Context& c);
  void c_Me_Pair(routes::Context& c);
  void c_Me_Connect(routes::Context& c);
  void c_Me_Disconnect(routes::Context& c);
  void c_State(routes::Context& c);
  void c_UsageToken(routes::Context& c);

  // The API is stopping: the pauses in progress end at once, and their
  // requests are answered 503 without doing anything.
  void Stop() QOR_EXCLUDES(mu_);

 private:
  // Waits `d`; false when Stop came first.
  bool pause(std::chrono::nanoseconds d) QOR_EXCLUDES(mu_);

  // Publishes a pairing request and answers a failure; true when paired.
  bool pair(routes::Context& c, const std::string& code);

  state::State& state_;
  events::ManagerEventHandlerInterface& h_;
  EngineRequest p_;
  ControllerOptions options_;

  qor::Mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ QOR_GUARDED_BY(mu_) = false;
};

}  // namespace qor::api
