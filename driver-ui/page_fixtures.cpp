#include "driver-ui/page_fixtures.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-processor-events/processor_events.h"
#include "driver-ui/page_state.h"

namespace qor::ui {

namespace {

namespace ev = qor::events;
namespace pe = qor::processor_events;
using json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Every name the tables give a number to. The numbers are looked up rather
// than listed, so that a new entry in the program's tables shows up here.
json EventTypeTable() {
  json t = json::object();
  for (int n = 0; n < 10000; ++n) {
    std::string name = ev::ManagerEventTypeString(static_cast<ev::ManagerEventType>(n));
    if (name.find('(') == std::string::npos) t[name] = n;
  }
  return t;
}

json CodeTable() {
  json t = json::object();
  for (int n = 0; n < 10000; ++n) {
    std::string name = pe::CodeString(static_cast<pe::Code>(n));
    if (!name.empty() && name.find('(') == std::string::npos && name.find("__") != std::string::npos) t[name] = n;
  }
  return t;
}

pe::Event EngineEvent(pe::Code code, std::string msg = "", std::vector<std::pair<std::string, std::string>> args = {}) {
  pe::Event e{code, std::move(msg), nullptr};
  for (auto& [k, v] : args) e.SetStringArg(k, v);
  return e;
}

pe::Event Versions() {
  pe::Event e{pe::RES__VERSIONS, "", nullptr};
  e.SetMapStringArg("versions", pe::ArgMap{{"fsv", "1.40.14"}, {"qor-driver-ui", "1.0.5"}});
  return e;
}

ev::UpdaterProgress Progress(std::int64_t total, std::int64_t done, std::string message = "") {
  return ev::UpdaterProgress{total, done, std::move(message)};
}

// One run of the device as the page bridge sees it: each step changes the
// shared state as the component that publishes the event does, then folds
// the event and writes the payload, half a second after the step before.
class Run {
 public:
  explicit Run(std::string about) : about_(std::move(about)) {}

  Run& State(const std::function<void(state::ExternalState&)>& change) {
    change(external_);
    return *this;
  }
  Run& Retry(state::RetryOf what, int attempt, int inSeconds, std::string error) {
    state::Retry r{std::move(error), now_ + std::chrono::seconds(inSeconds), attempt};
    slot(what) = r;
    return *this;
  }
  Run& RetryDone(state::RetryOf what) {
    slot(what).reset();
    return *this;
  }
  Run& Wait(std::chrono::milliseconds d) {
    now_ += d;
    return *this;
  }
  Run& Bus(ev::ManagerEventType type, ev::EventContent content = {}) {
    ev::ManagerEvent e = ev::NewManagerEvent(type, std::move(content));
    *getEvent(record_, e) = e.Type;
    std::string name = ev::ManagerEventTypeString(type);
    if (const auto* engine = e.ContentAs<pe::Event>()) name += " " + pe::CodeString(engine->Code);
    steps_.push_back({{"event", name},
                      {"at", std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count()},
                      {"payload", EventPayload(record_, external_, false)}});
    now_ += std::chrono::milliseconds(500);
    return *this;
  }
  Run& Out(pe::Event e) { return Bus(ev::PROCESSOR__OUT_EVENT, std::move(e)); }

  json ToJson() const { return {{"about", about_}, {"steps", steps_}}; }

 private:
  std::optional<state::Retry>& slot(state::RetryOf what) {
    switch (what) {
      case state::RetryOf::Remote:
        return external_.RemoteRetry;
      case state::RetryOf::Engine:
        return external_.EngineRetry;
      case state::RetryOf::Update:
        break;
    }
    return external_.UpdateRetry;
  }

  std::string about_;
  Event record_;
  state::ExternalState external_;
  // A fixed start, so that the file is the same at every run.
  Clock::time_point now_ = Clock::time_point(std::chrono::milliseconds(1798797600000));  // 2027-01-01T10:00:00Z
  json steps_ = json::array();
};

const char* kDeviceId = "page-device-1";
const char* kAppId = "9b2d6c1e-4f3a-4e2b-9c1d-0a7e5f3b8c21";
const char* kAppName = "Cabinet Demo";

void Registered(state::ExternalState& s) {
  s.IsRegistered = true;
  s.DeviceId = kDeviceId;
}
void Paired(state::ExternalState& s) {
  s.PairedAppId = kAppId;
  s.PairedAppName = kAppName;
  s.IsPaired = true;
}

// From an identity loaded and paired to the engine connected, with the card
// state the bridge asks for after the connection.
Run& UpdateAndConnect(Run& r) {
  r.Bus(ev::UPDATER__START, Progress(0, 0))
      .State([](auto& s) { s.IsUpToDate = true; })
      .Bus(ev::UPDATER__END, Progress(0, 0))
      .Bus(ev::PROCESSOR__LOADING_START)
      .Bus(ev::PROCESSOR__LOADING_SUCCESS)
      .Bus(ev::PROCESSOR__INIT_START)
      .Bus(ev::PROCESSOR__INIT_SUCCESS)
      .Out(EngineEvent(pe::OK__INITIALIZED))
      .Out(Versions())
      .State([](auto& s) { s.Connecting = true; })
      .Bus(ev::PROCESSOR__CONNECTION_STARTED)
      .State([](auto& s) {
        s.Connecting = false;
        s.Connected = true;
      })
      .Out(EngineEvent(pe::OK__CONNECTED))
      .Out(EngineEvent(pe::RES__SV_STATE, "",
                  {{"cpx__detected", "false"}, {"cpx__pin_logged", "false"}, {"cv__detected", "false"}}));
  return r;
}

Run& RegisteredStart(Run& r) {
  r.State([](auto& s) { s.IsReady = true; })
      .Bus(ev::MANAGER__READY)
      .State(Registered)
      .Bus(ev::MTLS__LOADED)
      .Bus(ev::MTLS__RENEW_NOT_REQUIRED)
      .State(Paired)
      .Bus(ev::MTLS__PAIRED);
  return UpdateAndConnect(r);
}

// The curl text of a service that does not answer, as the remote client
// reports it.
const char* kUnreachable =
    "Post \"https://127.0.0.1:18601/v0/public/csr/device/sign\": Failed to connect to 127.0.0.1 port 18601 after 0 "
    "ms: Couldn't connect to server";

json Scenarios() {
  json out = json::object();

  {
    Run r("a registered, paired device starts and its engine connects");
    out["registered_start"] = RegisteredStart(r).ToJson();
  }
  {
    Run r("a new device: the device id, then the pairing code, then the engine");
    r.State([](auto& s) { s.IsReady = true; })
        .Bus(ev::MANAGER__READY)
        .Bus(ev::MTLS__NOT_AVAILABLE)
        .Bus(ev::MTLS__REGISTER_REQ, ev::RegisterRequest{kDeviceId, true})
        .State(Registered)
        .Bus(ev::MTLS__LOADED)
        .Bus(ev::MTLS__REGISTERED)
        .Bus(ev::MTLS__NOT_PAIRED)
        .Bus(ev::MTLS__PAIRING_REQ, ev::PairingRequest{"123456"})
        .State(Paired)
        .Bus(ev::MTLS__PAIRED);
    out["new_device"] = UpdateAndConnect(r).ToJson();
  }
  {
    Run r("the service refuses the first device id and accepts the second");
    r.State([](auto& s) { s.IsReady = true; })
        .Bus(ev::MANAGER__READY)
        .Bus(ev::MTLS__NOT_AVAILABLE)
        .Bus(ev::MTLS__REGISTER_REQ, ev::RegisterRequest{"bad id", true})
        .Bus(ev::MTLS__REGISTER_RES_ERR,
             std::string("failed to sign csr on remote api : {\"error\":\"device id is not valid\"}"))
        .Bus(ev::MTLS__REGISTER_REQ, ev::RegisterRequest{kDeviceId, true})
        .State(Registered)
        .Bus(ev::MTLS__LOADED)
        .Bus(ev::MTLS__REGISTERED)
        .Bus(ev::MTLS__NOT_PAIRED);
    out["register_refused"] = r.ToJson();
  }
  {
    Run r("the service cannot be reached when the device id is sent");
    r.State([](auto& s) { s.IsReady = true; })
        .Bus(ev::MANAGER__READY)
        .Bus(ev::MTLS__NOT_AVAILABLE)
        .Bus(ev::MTLS__REGISTER_REQ, ev::RegisterRequest{kDeviceId, true})
        .Bus(ev::MTLS__REGISTER_RES_ERR, std::string(kUnreachable));
    out["register_unreachable"] = r.ToJson();
  }
  {
    Run r("the service refuses the first pairing code and accepts the second");
    r.State([](auto& s) { s.IsReady = true; })
        .Bus(ev::MANAGER__READY)
        .State(Registered)
        .Bus(ev::MTLS__LOADED)
        .Bus(ev::MTLS__RENEW_NOT_REQUIRED)
        .Bus(ev::MTLS__NOT_PAIRED)
        .Bus(ev::MTLS__PAIRING_REQ, ev::PairingRequest{"000000"})
        .Bus(ev::MTLS__PAIRING_RES_ERR, std::string("pairing refused : {\"error\":\"invalid pairing code\"}"))
        .Bus(ev::MTLS__PAIRING_REQ, ev::PairingRequest{"123456"})
        .State(Paired)
        .Bus(ev::MTLS__PAIRED);
    out["pairing_refused"] = UpdateAndConnect(r).ToJson();
  }
  {
    Run r("the service is down at start, the program tries again, the service comes back");
    const std::string down = "Get \"https://127.0.0.1:18601/my-app\": Couldn't connect to server";
    r.State([](auto& s) { s.IsReady = true; })
        .Bus(ev::MANAGER__READY)
        .State(Registered)
        .Bus(ev::MTLS__LOADED)
        .Bus(ev::MTLS__RENEW_NOT_REQUIRED)
        .Retry(state::RetryOf::Remote, 1, 5, down)
        .Bus(ev::MTLS__APP_DETAILS_RES_ERR, down)
        .Retry(state::RetryOf::Update, 1, 5, "Unable to get last updates from remote service")
        .Bus(ev::UPDATER__END_FAILED, Progress(0, 0, "Unable to get last updates from remote service"))
        .Wait(std::chrono::seconds(5))
        .Retry(state::RetryOf::Remote, 2, 10, down)
        .Bus(ev::MTLS__APP_DETAILS_RES_ERR, down)
        .Wait(std::chrono::seconds(10))
        .RetryDone(state::RetryOf::Remote)
        .State(Paired)
        .Bus(ev::MTLS__PAIRED)
        .RetryDone(state::RetryOf::Update);
    out["remote_down_at_start"] = UpdateAndConnect(r).ToJson();
  }
  {
    Run r("the engine ends while connected, the program starts it again");
    RegisteredStart(r);
    r.State([](auto& s) { s.Connected = false; })
        .Retry(state::RetryOf::Engine, 1, 2, "the engine can no longer answer")
        .Out(EngineEvent(pe::REQ__TERMINATING))
        .Bus(ev::PROCESSOR__NOT_LOADED)
        .Wait(std::chrono::seconds(2))
        .RetryDone(state::RetryOf::Engine);
    out["engine_restarted"] = UpdateAndConnect(r).ToJson();
  }
  {
    Run r("the engine loses its own service and finds it again");
    RegisteredStart(r);
    r.State([](auto& s) {
       s.Connected = false;
       s.Connecting = true;
     })
        .Out(EngineEvent(pe::ERR__DICONNECTED, "connection lost", {{"conn_next_try", "30"}}))
        .Bus(ev::UPDATER__START, Progress(0, 0))
        .Bus(ev::UPDATER__END, Progress(0, 0))
        .Out(EngineEvent(pe::ERR__CONNECT, "connection refused", {{"conn_next_try", "30"}}))
        .State([](auto& s) {
          s.Connecting = false;
          s.Connected = true;
        })
        .Out(EngineEvent(pe::OK__CONNECTED));
    out["engine_offline"] = r.ToJson();
  }
  {
    Run r("a professional card asks for its code; a wrong code, then the right one");
    RegisteredStart(r);
    r.Out(EngineEvent(pe::RES__SV_STATE, "", {{"cpx__detected", "true"}, {"cpx__pin_logged", "false"}}))
        .Out(EngineEvent(pe::REQ__ASK_CARRIER_CODE))
        .Out(EngineEvent(pe::ERR__CARRIER_CODE_INVALID, "invalid carrier code"))
        .Out(EngineEvent(pe::REQ__ASK_CARRIER_CODE))
        .Out(EngineEvent(pe::OK__CARRIER_CODE_ISVALID))
        .Out(EngineEvent(pe::RES__SV_STATE, "", {{"cpx__detected", "true"}, {"cpx__pin_logged", "true"}}))
        .Bus(ev::UPDATER__START, Progress(0, 0))
        .Out(EngineEvent(pe::OK__CONNECTED));
    out["carrier_code"] = r.ToJson();
  }
  {
    Run r("the engine cannot be loaded; the program tries again");
    r.State([](auto& s) { s.IsReady = true; })
        .Bus(ev::MANAGER__READY)
        .State(Registered)
        .Bus(ev::MTLS__LOADED)
        .Bus(ev::MTLS__RENEW_NOT_REQUIRED)
        .State(Paired)
        .Bus(ev::MTLS__PAIRED)
        .Bus(ev::UPDATER__START, Progress(0, 0))
        .State([](auto& s) { s.IsUpToDate = true; })
        .Bus(ev::UPDATER__END, Progress(0, 0))
        .Bus(ev::PROCESSOR__LOADING_START)
        .Retry(state::RetryOf::Engine, 1, 4, "qorproc library not found at : lib/qorproc/libqorproc.so")
        .Bus(ev::PROCESSOR__LOADING_ERROR, std::string("qorproc library not found at : lib/qorproc/libqorproc.so"));
    out["engine_load_failed"] = r.ToJson();
  }
  return out;
}

}  // namespace

json PageFixtures() {
  return {{"tables", {{"event_types", EventTypeTable()}, {"codes", CodeTable()}}}, {"scenarios", Scenarios()}};
}

}  // namespace qor::ui
