/*
 * Turns local API requests into requests to the device's components and answers with JSON
 * envelopes. The body binders parse a JSON object and read optional typed members; they fail with
 * one shared invalid-body error on a wrong type or a missing required value. Most handlers check
 * the state's flags first. They then publish a request on the bus and wait for the first of a
 * listed set of answer types, mapping each to a status. Two handlers call the engine function
 * directly and read named arguments from its answer. Stop sets a flag and wakes any pause, so a
 * handler waiting in one answers 503.
 */
#include "driver-manager/internal/api/controller/controller.h"

#include <utility>

#include "driver-manager/internal/api/router/envelope.h"
#include "driver-manager/internal/api/server/server.h"

namespace qor::api {

namespace ev = qor::events;
namespace pe = qor::processor_events;

namespace {

const char* const kInvalidBody = "json and/or data is not valid";
const char* const kMissingData = "missing data in response from internal component";

Error invalidBody() {
  // Built once. Every binder failure returns this same error.
  static const Error e = Error::New(kInvalidBody);
  return e;
}

// The body as a JSON object; `null` reads as an object without members, as
// it leaves every field at its zero value.
Result<nlohmann::json> parseObject(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return {{}, invalidBody()};
  if (j.is_null()) return {nlohmann::json::object(), {}};
  // An array, string or number body fails. Only an object or null passes.
  if (!j.is_object()) return {{}, invalidBody()};
  return {std::move(j), {}};
}

// Reads an optional member: absent or null leaves `out` alone; another JSON
// type than the field's fails.
bool readString(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  // For example, {"pairing_code": null} leaves the value untouched, while {"pairing_code": 5}
  // fails the whole bind.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readString(const nlohmann::json& obj, const char* key, std::string& out) {
  std::optional<std::string> v;
  if (!readString(obj, key, v)) return false;
  // A member that is absent or null keeps the field's current value.
  if (v) out = std::move(*v);
  return true;
}

bool readBool(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

void answerError(routes::Context& c, int status, std::string text) {
  c.JSON(status, ErrorEnvelope(std::move(text)).ToJson());
}

}  // namespace

Result<RegisterRequest> BindRegisterRequest(const std::string& body) {
  auto [j, err] = parseObject(body);
  if (err) return {{}, err};
  RegisterRequest r;
  // Either member having the wrong JSON type fails the bind. The pairing code may be left out.
  if (!readString(j, "device_id", r.DeviceId) || !readString(j, "pairing_code", r.PairingCode)) {
    return {{}, invalidBody()};
  }
  // A device_id given as "" fails just as a missing one does.
  if (r.DeviceId.empty()) return {{}, invalidBody()};
  return {std::move(r), {}};
}

Result<PairRequest> BindPairRequest(const std::string& body) {
  auto [j, err] = parseObject(body);
  if (err) return {{}, err};
  PairRequest r;
  // The code must be present and not empty.
  if (!readString(j, "pairing_code", r.PairingCode) || r.PairingCode.empty()) return {{}, invalidBody()};
  return {std::move(r), {}};
}

Result<RenewRequest> BindRenewRequest(const std::string& body) {
  auto [j, err] = parseObject(body);
  if (err) return {{}, err};
  RenewRequest r;
  if (!readBool(j, "force", r.Force)) return {{}, invalidBody()};
  return {r, {}};
}

Result<UsageTokenRequest> BindUsageTokenRequest(const std::string& body) {
  auto [j, err] = parseObject(body);
  if (err) return {{}, err};
  UsageTokenRequest r;
  if (!readString(j, "pin_code", r.PinCode) || !readBool(j, "consent", r.Consent)) return {{}, invalidBody()};
  // A missing or empty pin fails, and so does consent unless it reads as true.
  if (r.PinCode.empty() || !r.Consent) return {{}, invalidBody()};
  return {std::move(r), {}};
}

// ordered_json keeps the insertion order, so cpx comes before cv and each card's fields appear in
// the order written here.
nlohmann::ordered_json StateResponse::ToJson() const {
  nlohmann::ordered_json cpx = nlohmann::ordered_json::object();
  cpx["detected"] = CPx.Detected;
  cpx["pin_logged"] = CPx.PinLogged;
  cpx["serial_number"] = CPx.SerialNumber;
  nlohmann::ordered_json cv = nlohmann::ordered_json::object();
  cv["detected"] = CV.Detected;
  cv["serial_number"] = CV.SerialNumber;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["cpx"] = std::move(cpx);
  j["cv"] = std::move(cv);
  return j;
}

nlohmann::ordered_json UsageTokenResponse::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["usage_token"] = UsageToken;
  return j;
}

Controller::Controller(state::State& state, ev::ManagerEventHandlerInterface& h, EngineRequest p,
                       ControllerOptions options)
    : state_(state), h_(h), p_(std::move(p)), options_(options) {}

void Controller::Stop() {
  {
    qor::MutexLock lock(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

// Waits until d has passed or Stop runs. stopped_ is checked again after each wake, and the wait
// ends when WaitUntil returns false. The result is false only when stopped. With d of zero, as
// FastOptions sets, until is already past, so the pause returns at once unless Stop has already
// run.
bool Controller::pause(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  qor::MutexLock lock(mu_);
  while (!stopped_) {
    if (!lock.WaitUntil(stopped_cv_, until)) break;
  }
  return !stopped_;
}

void Controller::c_Me(routes::Context& c) { c.JSON(200, state_.ToExternal().ToJson()); }

void Controller::c_Me_Register(routes::Context& c) {
  // Flags are checked before the body: a registered device gets 422 even when it is not ready and
  // its body is bad.
  if (state_.IsRegistered.load()) return answerError(c, 422, "already registered");
  if (!state_.IsReady.load()) return answerError(c, 425, "device is not ready yet");
  auto [body, bindErr] = BindRegisterRequest(c.Body());
  if (bindErr) return answerError(c, 422, kInvalidBody);

  // Waits for the first answer of either listed type. A failed wait answers 500 with its error
  // text.
  auto [answer, err] = h_.PublishAndWaitForResponse(
      ev::NewManagerEvent(ev::MTLS__REGISTER_REQ, ev::RegisterRequest{body.DeviceId, /*AutoLoad=*/true}),
      {ev::MTLS__REGISTERED, ev::MTLS__REGISTER_RES_ERR});
  if (err) return answerError(c, 500, err.Text());
  if (answer.Type != ev::MTLS__REGISTERED) {
    // An error answer that carries text gives 422; one without text gives 500.
    if (auto text = answer.Text()) return answerError(c, 422, "registration error : " + *text);
    return answerError(c, 500, "registration error : unable to get error details");
  }

  // A pairing code that is absent or empty means register only.
  if (body.PairingCode && !body.PairingCode->empty()) {
    // Registered already: a shutdown skips the pairing, and says so.
    if (!pause(options_.RegisterPairingPause)) return answerError(c, 503, kShuttingDown);
    // pair writes its own error answer, so only a successful pairing reaches the 204.
    if (!pair(c, *body.PairingCode)) return;
  }
  c.NoContent(204);
}

void Controller::c_Me_Renew(routes::Context& c) {
  if (!state_.IsRegistered.load()) return answerError(c, 422, "you mus be registered to renew");
  if (!state_.IsReady.load()) return answerError(c, 425, "device is not ready yet");
  auto [body, bindErr] = BindRenewRequest(c.Body());
  if (bindErr) return answerError(c, 422, kInvalidBody);

  auto [answer, err] = h_.PublishAndWaitForResponse(
      ev::NewManagerEvent(ev::MTLS__RENEW_REQ, ev::RenewRequest{body.Force}),
      {ev::MTLS__RENEW_REQ_ERR, ev::MTLS__RENEWING_CHECK_ERR, ev::MTLS__RENEW_NOT_REQUIRED,
       ev::MTLS__RENEWING_RES_ERR, ev::MTLS__RENEWING_ERR, ev::MTLS__RENEWED});
  if (err) return answerError(c, 500, err.Text());
  // "Not required" gets 425 with a data envelope, not an error envelope.
  if (answer.Type == ev::MTLS__RENEW_NOT_REQUIRED) {
    return c.JSON(425, DataEnvelope("renewal is not required").ToJson());
  }
  if (answer.Type == ev::MTLS__RENEWED) return c.NoContent(204);
  // Every other answer carries its error text; one that does not would
  // otherwise print as garbage.
  auto text = answer.Text();
  answerError(c, 422, "renew error : " + (text ? *text : std::string("unable to get error details")));
}

bool Controller::pair(routes::Context& c, const std::string& code) {
  // Only these two answer a pairing request: MTLS__NOT_PAIRED and
  // MTLS__APP_DETAILS_RES_ERR also come from the application look-up that
  // follows every identity load, which may still be running, so they say
  // nothing about this request. The remote client ends every pairing
  // request with one of these two.
  auto [answer, err] = h_.PublishAndWaitForResponse(ev::NewManagerEvent(ev::MTLS__PAIRING_REQ, ev::PairingRequest{code}),
                                                    {ev::MTLS__PAIRED, ev::MTLS__PAIRING_RES_ERR});
  // Here a failed bus wait answers 422, where registration and renewal answer 500.
  if (err) {
    answerError(c, 422, err.Text());
    return false;
  }
  if (answer.Type == ev::MTLS__PAIRED) return true;
  if (auto text = answer.Text()) {
    answerError(c, 422, "pairing error : " + *text);
  } else {
    answerError(c, 500, "pairing error : unable to get error details");
  }
  return false;
}

void Controller::c_Me_Pair(routes::Context& c) {
  if (!state_.IsRegistered.load()) return answerError(c, 422, "not registered");
  if (state_.IsPaired.load()) return answerError(c, 422, "already paired");
  auto [body, bindErr] = BindPairRequest(c.Body());
  if (bindErr) return answerError(c, 422, kInvalidBody);
  if (pair(c, body.PairingCode)) c.NoContent(204);
}

void Controller::c_Me_Connect(routes::Context& c) {
  if (!state_.IsRegistered.load()) return answerError(c, 422, "not registered");
  if (!state_.IsPaired.load()) return answerError(c, 422, "not paired");

  // PROCESSOR__ALREADY_CONNECTED is not a success: it falls to the text path and gives 422, or 500
  // when it carries no text.
  auto [answer, err] = h_.PublishAndWaitForResponse(
      ev::NewManagerEvent(ev::PROCESSOR__CONNECT_REQ),
      {ev::PROCESSOR__CONNECT_RES_ERR, ev::PROCESSOR__CONNECTION_STARTED, ev::PROCESSOR__ALREADY_CONNECTED});
  if (err) return answerError(c, 422, err.Text());
  if (answer.Type == ev::PROCESSOR__CONNECTION_STARTED) return c.NoContent(204);
  if (auto text = answer.Text()) return answerError(c, 422, "connect error : " + *text);
  answerError(c, 500, "connection error : unable to get error details");
}

void Controller::c_Me_Disconnect(routes::Context& c) {
  if (!state_.IsRegistered.load()) return answerError(c, 422, "not registered");
  if (!state_.IsPaired.load()) return answerError(c, 422, "not paired");
  // Disconnecting needs the Connecting flag set, as well as registration and pairing.
  if (!state_.Connecting.load()) return answerError(c, 422, "not connecting");

  auto [answer, err] = h_.PublishAndWaitForResponse(
      ev::NewManagerEvent(ev::PROCESSOR__DISCONNECT_REQ),
      {ev::PROCESSOR__DISCONNECT_RES_ERR, ev::PROCESSOR__DISCONNECTED, ev::PROCESSOR__NOT_CONNECTED,
       ev::PROCESSOR__NOT_CONNECTING});
  if (err) return answerError(c, 422, err.Text());
  if (answer.Type == ev::PROCESSOR__DISCONNECTED) return c.NoContent(204);
  if (auto text = answer.Text()) return answerError(c, 422, "disconnect error : " + *text);
  answerError(c, 500, "disconnect error : unable to get error details");
}

void Controller::c_State(routes::Context& c) {
  pe::Event request;
  request.Code = pe::REQ__SV_STATE;
  // Any code other than RES__SV_STATE, such as ERR__SV_STATE_DATA, answers 500 with the engine's
  // message.
  auto [answer, err] = p_(request, {pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA});
  if (err) return answerError(c, 500, err.Text());
  if (answer.Code != pe::RES__SV_STATE) return answerError(c, 500, answer.Message);

  // Only presence counts: an unreadable boolean reads as false.
  auto cpxDetected = answer.GetBoolArg("cpx__detected");
  auto cpxPinLogged = answer.GetBoolArg("cpx__pin_logged");
  auto cpxSerial = answer.GetStringArg("cpx__serial_number");
  auto cvDetected = answer.GetBoolArg("cv__detected");
  auto cvSerial = answer.GetStringArg("cv__serial_number");
  // Any one of the five arguments missing answers 500. Values are never filled in.
  if (!cpxDetected.present || !cpxPinLogged.present || !cpxSerial.present || !cvDetected.present ||
      !cvSerial.present) {
    return answerError(c, 500, kMissingData);
  }
  StateResponse r;
  r.CPx = {cpxDetected.value, cpxPinLogged.value, cpxSerial.value};
  r.CV = {cvDetected.value, cvSerial.value};
  c.JSON(200, DataEnvelope(r.ToJson()).ToJson());
}

void Controller::c_UsageToken(routes::Context& c) {
  // The pause comes before the body is read, so even a bad body waits out the pause. A shutdown
  // during the pause answers 503.
  if (!pause(options_.UsageTokenPause)) return answerError(c, 503, kShuttingDown);
  auto [body, bindErr] = BindUsageTokenRequest(c.Body());
  if (bindErr) return answerError(c, 422, kInvalidBody);

  pe::Event request;
  request.Code = pe::REQ__USAGE_TOKEN;
  // The request's pin travels to the engine as carrier_code.
  request.SetStringArg("carrier_code", body.PinCode);
  auto [answer, err] = p_(request, {pe::RES__USAGE_TOKEN, pe::ERR__USAGE_TOKEN});
  if (err) return answerError(c, 500, err.Text());
  if (answer.Code != pe::RES__USAGE_TOKEN) return answerError(c, 500, answer.Message);
  auto token = answer.GetStringArg("usage_token");
  if (!token.present) return answerError(c, 500, kMissingData);
  // The token goes out only in this reply's data envelope.
  c.JSON(200, DataEnvelope(UsageTokenResponse{token.value}.ToJson()).ToJson());
}

}  // namespace qor::api
