/*
 * Tests the controller's body binding on its own, then drives every handler over real HTTP through
 * ApiHarness. Each table case builds a fresh harness, copies a set of state flags onto it, scripts
 * the bus responder or the harness engine, sends one request and compares the status and the exact
 * body byte for byte. Bus-backed routes are scripted per published request code. The engine routes
 * "/state" and "/usage-token" get one fixed Result per case. The last tests check what was
 * published on the bus or sent to the engine, the usage-token pause, and the unwrapped "/me"
 * answer.
 */
#include "driver-manager/internal/api/controller/controller.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver-manager/internal/api/api/test_support.h"

namespace qor::api {
namespace {

namespace ev = qor::events;
namespace pe = qor::processor_events;
using testing::Answer;
using testing::ApiHarness;
using testing::BusResponder;
using testing::Reply;
using testing::ToReply;

// ---------------------------------------------------------------------------
// Binding rules.

struct BindCase {
  // The raw request body, passed to the binder as is, so the empty string and non-JSON text test
  // the failure paths.
  const char* body;
  // Whether binding must succeed; only the error's Ok() is compared, not the bound value.
  bool ok;
};

// A null or absent pairing code and unknown members bind. An empty, null, absent or numeric device
// id fails, as do a non-object top level, an empty body, form text and truncated JSON.
TEST(Binding, RegisterRequest) {
  const BindCase cases[] = {
      {R"({"device_id":"dev-1"})", true},
      {R"({"device_id":"dev-1","pairing_code":null})", true},
      {R"({"device_id":"dev-1","pairing_code":"P1","extra":[1,2]})", true},
      {R"({"device_id":""})", false},
      {R"({"device_id":null})", false},
      {R"({})", false},
      {R"(null)", false},
      {R"({"device_id":42})", false},
      {R"({"device_id":"dev-1","pairing_code":7})", false},
      {R"(["dev-1"])", false},
      {"", false},
      {"device_id=dev-1", false},
      {R"({"device_id":"dev-1")", false},
  };
  // The body is streamed into each failure message, so a failing row names itself.
  for (const auto& c : cases) {
    auto [r, err] = BindRegisterRequest(c.body);
    EXPECT_EQ(err.Ok(), c.ok) << c.body;
  }
  // One positive case also checks that both members are copied into the struct, with the pairing
  // code present.
  auto [r, err] = BindRegisterRequest(R"({"device_id":"dev-1","pairing_code":"P1"})");
  ASSERT_TRUE(err.Ok());
  EXPECT_EQ(r.DeviceId, "dev-1");
  EXPECT_EQ(r.PairingCode, std::optional<std::string>("P1"));
}

TEST(Binding, PairRenewAndUsageTokenRequests) {
  const BindCase pair[] = {
      {R"({"pairing_code":"P1"})", true}, {R"({"pairing_code":""})", false}, {R"({"pairing_code":1})", false},
      {R"({})", false},                   {"", false},
  };
  // Only a non-empty string code binds. A number, an absent member and an empty body all fail.
  for (const auto& c : pair) EXPECT_EQ(BindPairRequest(c.body).err.Ok(), c.ok) << c.body;

  // Force is optional, so an empty object, a null force and even a JSON null body bind. A string
  // or number force fails, because JSON typing does not turn 1 or "true" into a boolean. An empty
  // body and an array also fail.
  const BindCase renew[] = {
      {R"({})", true},          {R"({"force":true})", true}, {R"({"force":null})", true}, {R"(null)", true},
      {R"({"force":"true"})", false}, {R"({"force":1})", false},   {"", false},               {R"([])", false},
  };
  for (const auto& c : renew) EXPECT_EQ(BindRenewRequest(c.body).err.Ok(), c.ok) << c.body;
  // Only the positive case reads the value, through value(), and force must come back true.
  EXPECT_TRUE(BindRenewRequest(R"({"force":true})").value().Force);

  // Consent must be present and the boolean true. False, absent or a string fails, just as an
  // empty or numeric pin code or a missing pin does.
  const BindCase token[] = {
      {R"({"pin_code":"1234","consent":true})", true},
      {R"({"pin_code":"1234","consent":false})", false},
      {R"({"pin_code":"1234"})", false},
      {R"({"pin_code":"1234","consent":"true"})", false},
      {R"({"pin_code":"","consent":true})", false},
      {R"({"pin_code":1234,"consent":true})", false},
      {R"({"consent":true})", false},
  };
  for (const auto& c : token) EXPECT_EQ(BindUsageTokenRequest(c.body).err.Ok(), c.ok) << c.body;
}

// ---------------------------------------------------------------------------
// Handlers over real HTTP, one table per handler: state x body x answer.

struct Flags {
  // Ready defaults to true so most cases pass the readiness check. The other flags default to
  // false, giving a ready, unregistered device.
  bool ready = true;
  bool registered = false;
  bool paired = false;
  bool connecting = false;
  bool connected = false;
};

struct HandlerCase {
  const char* name;
  Flags flags;
  std::string body;
  // Maps a published bus request code to the answers sent back. An empty script answers nothing
  // and is used where the handler must reply before publishing.
  BusResponder::Script bus;
  int status;
  // The whole expected body, compared exactly, so member order and spacing matter.
  std::string reply;
};

// Copies the flags onto the shared state before the responder and client exist, so the first
// request already sees them.
void Apply(state::State& s, const Flags& f) {
  s.IsReady = f.ready;
  s.IsRegistered = f.registered;
  s.IsPaired = f.paired;
  s.Connecting = f.connecting;
  s.Connected = f.connected;
}

// Builds the error envelope exactly as the handlers write it. For example, Err("not paired") gives
// {"data":null,"error":"not paired"}.
std::string Err(const std::string& text) { return R"({"data":null,"error":")" + text + R"("})"; }

Reply Send(httplib::Client& cli, const std::string& method, const std::string& path, const std::string& body) {
  // GET sends no body. The other two methods pass the case body through.
  if (method == "GET") return ToReply(cli.Get(path.c_str()));
  if (method == "DELETE") return ToReply(cli.Delete(path.c_str(), body, "application/json"));
  // A body is JSON whatever its content type says.
  return ToReply(cli.Post(path.c_str(), body, "text/plain"));
}

// Runs one row per case on a single method and path, with SCOPED_TRACE tagging every expectation
// with the row's name.
void RunTable(const std::string& method, const std::string& path, const std::vector<HandlerCase>& cases) {
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case keeps state, bus answers and recorded requests from carrying over
    // between rows.
    ApiHarness h;
    Apply(h.state, c.flags);
    // The responder is built after the flags are applied and lives until the end of the iteration,
    // so it answers while the request is in flight.
    BusResponder responder(h.bus, c.bus);
    auto cli = h.Client();
    Reply r = Send(*cli, method, path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

// A ready device with nothing done, then registered, then registered and paired.
const Flags kReady{};
const Flags kRegistered{.registered = true};
const Flags kPaired{.registered = true, .paired = true};

TEST(Handlers, MeRegister) {
  const std::string ok = R"({"device_id":"dev-1"})";
  const std::string withCode = R"({"device_id":"dev-1","pairing_code":"P1"})";
  // The registration request is answered MTLS__REGISTERED; the tables reuse this for the success
  // paths.
  const BusResponder::Script registered = {{ev::MTLS__REGISTER_REQ, {Answer(ev::MTLS__REGISTERED)}}};
  // Copies the registration script and adds the pairing answers, because a body with a code
  // publishes a pairing request after the registration succeeds.
  auto withPairing = [&](std::vector<ev::ManagerEvent> answers) {
    BusResponder::Script s = registered;
    s[ev::MTLS__PAIRING_REQ] = std::move(answers);
    return s;
  };
  // The registration check comes before binding, so an empty body still gets "already registered".
  // Readiness is checked next, answering 425. A refusal carrying a text answers 422 with the text
  // after "registration error : ", while one without a text answers 500. An empty pairing code
  // skips the pairing.
  RunTable("POST", "/me/register",
           {
               {"registered already, whatever the body", kRegistered, "", {}, 422, Err("already registered")},
               {"not ready", Flags{.ready = false}, ok, {}, 425, Err("device is not ready yet")},
               {"empty device id", kReady, R"({"device_id":""})", {}, 422, Err("json and/or data is not valid")},
               {"not json", kReady, "nope", {}, 422, Err("json and/or data is not valid")},
               {"registered", kReady, ok, registered, 204, ""},
               {"refused with a text",
                kReady,
                ok,
                {{ev::MTLS__REGISTER_REQ,
                  {Answer(ev::MTLS__REGISTER_RES_ERR, "failed to sign csr on remote api : bad csr")}}},
                422,
                Err("registration error : failed to sign csr on remote api : bad csr")},
               {"refused without a text",
                kReady,
                ok,
                {{ev::MTLS__REGISTER_REQ, {Answer(ev::MTLS__REGISTER_RES_ERR)}}},
                500,
                Err("registration error : unable to get error details")},
               {"empty pairing code pairs nothing", kReady, R"({"device_id":"dev-1","pairing_code":""})", registered,
                204, ""},
               {"registered and paired", kReady, withCode, withPairing({Answer(ev::MTLS__PAIRED)}), 204, ""},
               {"pairing refused",
                kReady,
                withCode,
                withPairing({Answer(ev::MTLS__PAIRING_RES_ERR, "failed to pair app on remote api : unknown code")}),
                422,
                Err("pairing error : failed to pair app on remote api : unknown code")},
               {"pairing refused without a text", kReady, withCode, withPairing({Answer(ev::MTLS__PAIRING_RES_ERR)}),
                500, Err("pairing error : unable to get error details")},
               // The look-up that follows the registration's load may answer
               // while the pairing request waits: only the pairing's own
               // answer counts.
               {"a look-up's answers before the pairing's own", kReady, withCode,
                withPairing({Answer(ev::MTLS__NOT_PAIRED), Answer(ev::MTLS__APP_DETAILS_RES_ERR, "slow"),
                             Answer(ev::MTLS__PAIRED)}),
                204, ""},
               {"pairing accepted, application unreadable", kReady, withCode,
                withPairing({Answer(ev::MTLS__NOT_PAIRED),
                             Answer(ev::MTLS__PAIRING_RES_ERR,
                                    "pairing accepted but the paired application could not be read : not paired with an app")}),
                422,
                Err("pairing error : pairing accepted but the paired application could not be read : not paired with an "
                    "app")},
           });
}

// The order is the registration check, then readiness, then binding. RENEW_NOT_REQUIRED answers
// 425 with a data string and no error member. Every renew error code answers 422, even without a
// text, unlike registration and pairing.
TEST(Handlers, MeRenew) {
  // Wraps a single answer to the renew request into a script.
  auto answering = [](ev::ManagerEvent answer) {
    return BusResponder::Script{{ev::MTLS__RENEW_REQ, {std::move(answer)}}};
  };
  RunTable("POST", "/me/renew",
           {
               {"not registered", kReady, "{}", {}, 422, Err("you mus be registered to renew")},
               {"not ready", Flags{.ready = false, .registered = true}, "{}", {}, 425,
                Err("device is not ready yet")},
               {"wrong type", kRegistered, R"({"force":"yes"})", {}, 422, Err("json and/or data is not valid")},
               {"empty body", kRegistered, "", {}, 422, Err("json and/or data is not valid")},
               {"renewed", kRegistered, R"({"force":true})", answering(Answer(ev::MTLS__RENEWED)), 204, ""},
               {"not required", kRegistered, "{}", answering(Answer(ev::MTLS__RENEW_NOT_REQUIRED)), 425,
                R"({"data":"renewal is not required"})"},
               {"refused while connected",
                kRegistered,
                "{}",
                answering(Answer(ev::MTLS__RENEW_REQ_ERR, "renewal not available when connected yet, please restart")),
                422,
                Err("renew error : renewal not available when connected yet, please restart")},
               {"check failed", kRegistered, "{}", answering(Answer(ev::MTLS__RENEWING_CHECK_ERR, "bad crt")), 422,
                Err("renew error : bad crt")},
               {"service refused", kRegistered, "{}", answering(Answer(ev::MTLS__RENEWING_RES_ERR, "no")), 422,
                Err("renew error : no")},
               {"failed", kRegistered, "{}", answering(Answer(ev::MTLS__RENEWING_ERR, "io")), 422,
                Err("renew error : io")},
               {"failed without a text", kRegistered, "{}", answering(Answer(ev::MTLS__RENEWING_ERR)), 422,
                Err("renew error : unable to get error details")},
           });
}

// The registered and paired checks precede binding. A pairing refusal answers 422 with its text or
// 500 without one. Look-up answers such as APP_DETAILS_RES_ERR and NOT_PAIRED ahead of the
// pairing's own answer are passed over. A PAIRING_RES_ERR that follows a failed look-up still ends
// the request with 422.
TEST(Handlers, MePair) {
  const std::string ok = R"({"pairing_code":"P1"})";
  auto answering = [](ev::ManagerEvent answer) {
    return BusResponder::Script{{ev::MTLS__PAIRING_REQ, {std::move(answer)}}};
  };
  RunTable(
      "POST", "/me/pair",
      {
          {"not registered", kReady, ok, {}, 422, Err("not registered")},
          {"already paired", kPaired, ok, {}, 422, Err("already paired")},
          {"empty code", kRegistered, R"({"pairing_code":""})", {}, 422, Err("json and/or data is not valid")},
          {"no body", kRegistered, "", {}, 422, Err("json and/or data is not valid")},
          {"paired", kRegistered, ok, answering(Answer(ev::MTLS__PAIRED)), 204, ""},
          {"refused", kRegistered, ok, answering(Answer(ev::MTLS__PAIRING_RES_ERR, "failed to pair app on remote api : x")),
           422, Err("pairing error : failed to pair app on remote api : x")},
          {"refused without a text", kRegistered, ok, answering(Answer(ev::MTLS__PAIRING_RES_ERR)), 500,
           Err("pairing error : unable to get error details")},
          {"a look-up's answers before the pairing's own",
           kRegistered,
           ok,
           BusResponder::Script{{ev::MTLS__PAIRING_REQ,
                                 {Answer(ev::MTLS__APP_DETAILS_RES_ERR, "failed to get app on remote api : boom"),
                                  Answer(ev::MTLS__NOT_PAIRED), Answer(ev::MTLS__PAIRED)}}},
           204,
           ""},
          {"accepted, then lookup failed",
           kRegistered,
           ok,
           BusResponder::Script{
               {ev::MTLS__PAIRING_REQ,
                {Answer(ev::MTLS__APP_DETAILS_RES_ERR, "failed to get app on remote api : boom"),
                 Answer(ev::MTLS__PAIRING_RES_ERR, "pairing accepted but the paired application could not be read : "
                                                   "failed to get app on remote api : boom")}}},
           422,
           Err("pairing error : pairing accepted but the paired application could not be read : failed to get app on "
               "remote api : boom")},
      });
}

// Connect needs registration and pairing and reads no body. CONNECTION_STARTED answers 204, a
// CONNECT_RES_ERR text answers 422, and ALREADY_CONNECTED answers 500 with "connection error" and
// no details.
TEST(Handlers, MeConnectAndDisconnect) {
  auto connect = [](ev::ManagerEvent answer) {
    return BusResponder::Script{{ev::PROCESSOR__CONNECT_REQ, {std::move(answer)}}};
  };
  RunTable("POST", "/me/connect",
           {
               {"not registered", kReady, "", {}, 422, Err("not registered")},
               {"not paired", kRegistered, "", {}, 422, Err("not paired")},
               {"started", kPaired, "", connect(Answer(ev::PROCESSOR__CONNECTION_STARTED)), 204, ""},
               {"refused", kPaired, "", connect(Answer(ev::PROCESSOR__CONNECT_RES_ERR, "engine not ready")), 422,
                Err("connect error : engine not ready")},
               {"already connected", kPaired, "", connect(Answer(ev::PROCESSOR__ALREADY_CONNECTED)), 500,
                Err("connection error : unable to get error details")},
           });

  auto disconnect = [](ev::ManagerEvent answer) {
    return BusResponder::Script{{ev::PROCESSOR__DISCONNECT_REQ, {std::move(answer)}}};
  };
  // Disconnect also requires Connecting, so its success rows use this flag set.
  const Flags connecting{.registered = true, .paired = true, .connecting = true};
  // The same route under DELETE disconnects. NOT_CONNECTED from the engine side answers 500
  // without details, while DISCONNECT_RES_ERR answers 422 with its text.
  RunTable("DELETE", "/me/connect",
           {
               {"not registered", kReady, "", {}, 422, Err("not registered")},
               {"not paired", kRegistered, "", {}, 422, Err("not paired")},
               {"not connecting", kPaired, "", {}, 422, Err("not connecting")},
               {"disconnected", connecting, "", disconnect(Answer(ev::PROCESSOR__DISCONNECTED)), 204, ""},
               {"refused", connecting, "", disconnect(Answer(ev::PROCESSOR__DISCONNECT_RES_ERR, "busy")), 422,
                Err("disconnect error : busy")},
               {"engine not connected", connecting, "", disconnect(Answer(ev::PROCESSOR__NOT_CONNECTED)), 500,
                Err("disconnect error : unable to get error details")},
           });
}

// One responder answers all three request kinds, so the test can read back everything published,
// in order, and check that each request carries what its body asked for.
TEST(Handlers, RequestsPublishedOnTheBusCarryTheBody) {
  ApiHarness h;
  Apply(h.state, kReady);
  BusResponder responder(h.bus, {{ev::MTLS__REGISTER_REQ, {Answer(ev::MTLS__REGISTERED)}},
                                 {ev::MTLS__PAIRING_REQ, {Answer(ev::MTLS__PAIRED)}},
                                 {ev::MTLS__RENEW_REQ, {Answer(ev::MTLS__RENEWED)}}});
  auto cli = h.Client();
  // An empty content type still binds, and the pairing code makes this one call publish both a
  // registration and a pairing request.
  EXPECT_EQ(ToReply(cli->Post("/me/register", R"({"device_id":"dev-9","pairing_code":"P9"})", "")).status, 204);
  // Renew checks IsRegistered, and the test sets it itself before the call.
  h.state.IsRegistered = true;
  EXPECT_EQ(ToReply(cli->Post("/me/renew", R"({"force":true})", "application/json")).status, 204);

  auto received = responder.Received();
  // Three publications: registration, pairing, then renew.
  ASSERT_EQ(received.size(), 3u);
  ASSERT_NE(received[0].ContentAs<ev::RegisterRequest>(), nullptr);
  // The registration is compared whole against an ev::RegisterRequest built from the device id and
  // true.
  EXPECT_EQ(*received[0].ContentAs<ev::RegisterRequest>(), (ev::RegisterRequest{"dev-9", true}));
  ASSERT_NE(received[1].ContentAs<ev::PairingRequest>(), nullptr);
  EXPECT_EQ(received[1].ContentAs<ev::PairingRequest>()->PairingCode, "P9");
  ASSERT_NE(received[2].ContentAs<ev::RenewRequest>(), nullptr);
  EXPECT_TRUE(received[2].ContentAs<ev::RenewRequest>()->Force);
}

// ---------------------------------------------------------------------------
// Engine requests.

pe::Event EngineAnswer(pe::Code code, std::vector<std::pair<std::string, std::string>> args = {},
                       std::string msg = "") {
  // Builds an engine answer from a code, an optional message and string arguments, the forms the
  // handlers read back.
  pe::Event e;
  e.Code = code;
  e.Message = std::move(msg);
  for (auto& [k, v] : args) e.SetStringArg(k, v);
  return e;
}

struct EngineCase {
  const char* name;
  // Either the engine's event or an error from the request itself, which skips any event.
  Result<pe::Event> answer;
  int status;
  std::string reply;
};

void RunEngineTable(const std::string& path, const std::string& body, const std::vector<EngineCase>& cases) {
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ApiHarness h;
    // Each case's state is marked connected before the request is sent.
    h.state.Connected = true;
    Result<pe::Event> answer = c.answer;
    // The answer is copied into the lambda, so every engine request in the case gets the same
    // Result whatever it asks.
    h.engine.SetScript([answer](const pe::Event&) { return answer; });
    auto cli = h.Client();
    // "/state" is the only GET among the engine routes tested here.
    Reply r = Send(*cli, path == "/state" ? "GET" : "POST", path, body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST(Handlers, State) {
  // Every argument the state answer needs. Both "true" and "1" read as true: cv__detected "1"
  // appears as true in the expected body.
  const std::vector<std::pair<std::string, std::string>> all = {{"cpx__detected", "true"},
                                                                {"cpx__pin_logged", "false"},
                                                                {"cpx__serial_number", "CPX-1"},
                                                                {"cv__detected", "1"},
                                                                {"cv__serial_number", "CV-2"}};
  // The helper "without" drops one key. The helper "with" replaces one key's value while keeping
  // the others.
  auto without = [&](const std::string& key) {
    auto args = all;
    std::erase_if(args, [&](const auto& kv) { return kv.first == key; });
    return args;
  };
  auto with = [&](const std::string& key, const std::string& value) {
    auto args = without(key);
    args.emplace_back(key, value);
    return args;
  };
  // A non-boolean word such as "yes" reads false instead of failing. A missing serial or boolean
  // answers 500 "missing data". An ERR__SV_STATE_DATA answer's message becomes the error text, and
  // so does a failed request's error text.
  RunEngineTable(
      "/state", "",
      {
          {"full state",
           {EngineAnswer(pe::RES__SV_STATE, all), {}},
           200,
           R"({"data":{"cpx":{"detected":true,"pin_logged":false,"serial_number":"CPX-1"},)"
           R"("cv":{"detected":true,"serial_number":"CV-2"}}})"},
          {"a boolean that is not a boolean word reads false",
           {EngineAnswer(pe::RES__SV_STATE, with("cpx__detected", "yes")), {}},
           200,
           R"({"data":{"cpx":{"detected":false,"pin_logged":false,"serial_number":"CPX-1"},)"
           R"("cv":{"detected":true,"serial_number":"CV-2"}}})"},
          {"missing serial", {EngineAnswer(pe::RES__SV_STATE, without("cv__serial_number")), {}}, 500,
           Err("missing data in response from internal component")},
          {"missing boolean", {EngineAnswer(pe::RES__SV_STATE, without("cpx__pin_logged")), {}}, 500,
           Err("missing data in response from internal component")},
          {"engine error", {EngineAnswer(pe::ERR__SV_STATE_DATA, {}, "no reader"), {}}, 500, Err("no reader")},
          {"request failed", {{}, Error::New("processor not loaded")}, 500, Err("processor not loaded")},
      });
}

TEST(Handlers, UsageToken) {
  const std::string ok = R"({"pin_code":"1234","consent":true})";
  // A token answers 200 inside the data envelope. A RES__USAGE_TOKEN with no token is 500, and the
  // refusal message or request error becomes the 500 text.
  RunEngineTable("/usage-token", ok,
                 {
                     {"token", {EngineAnswer(pe::RES__USAGE_TOKEN, {{"usage_token", "tok-1"}}), {}}, 200,
                      R"({"data":{"usage_token":"tok-1"}})"},
                     {"no token", {EngineAnswer(pe::RES__USAGE_TOKEN), {}}, 500,
                      Err("missing data in response from internal component")},
                     {"refused", {EngineAnswer(pe::ERR__USAGE_TOKEN, {}, "bad pin"), {}}, 500, Err("bad pin")},
                     {"request failed", {{}, Error::New("not initialized")}, 500, Err("not initialized")},
                 });
  // Even with the engine ready to answer a token, false consent fails binding with 422.
  RunEngineTable("/usage-token", R"({"pin_code":"1234","consent":false})",
                 {{"no consent", {EngineAnswer(pe::RES__USAGE_TOKEN, {{"usage_token", "t"}}), {}}, 422,
                   Err("json and/or data is not valid")}});
}

// Checks what reaches the engine. The pin code goes as "carrier_code", the only argument, so
// consent and the unknown "extra" member are not passed on. Each request lists its success code
// before its error code, and the state request carries no arguments at all.
TEST(Handlers, EngineRequestsCarryTheCarrierCodeAndExpectedCodes) {
  ApiHarness h;
  h.state.Connected = true;
  auto cli = h.Client();
  // The answer is ignored; only the engine's recorded requests and expected codes are read.
  ToReply(cli->Post("/usage-token", R"({"pin_code":"4321","consent":true,"extra":1})", "application/json"));
  ToReply(cli->Get("/state"));
  auto requests = h.engine.Requests();
  auto expected = h.engine.Expected();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Code, pe::REQ__USAGE_TOKEN);
  EXPECT_EQ(requests[0].GetStringArg("carrier_code").value, "4321");
  EXPECT_EQ(requests[0].Args->size(), 1u);  // the consent is not passed on
  EXPECT_EQ(expected[0], (std::vector<pe::Code>{pe::RES__USAGE_TOKEN, pe::ERR__USAGE_TOKEN}));
  EXPECT_EQ(requests[1].Code, pe::REQ__SV_STATE);
  EXPECT_EQ(requests[1].Args, nullptr);
  EXPECT_EQ(expected[1], (std::vector<pe::Code>{pe::RES__SV_STATE, pe::ERR__SV_STATE_DATA}));
}

// A body that fails binding still takes at least the pause to be answered, which shows the pause
// comes before the body is read.
TEST(Handlers, UsageTokenPausesBeforeReadingTheBody) {
  // Starts from the harness's FastOptions and sets only the usage-token pause, to 300 ms.
  ApiOptions o = ApiHarness::FastOptions();
  o.Controller.UsageTokenPause = std::chrono::milliseconds(300);
  ApiHarness h("", o);
  h.state.Connected = true;
  auto cli = h.Client();
  auto start = std::chrono::steady_clock::now();
  Reply r = ToReply(cli->Post("/usage-token", R"({"pin_code":"1","consent":false})", "application/json"));
  EXPECT_EQ(r.status, 422);
  // Uses the steady clock so a wall-clock change cannot shorten the measured wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// "/me" answers the state's JSON without the data envelope. The id, paired_app_id and
// paired_app_name members appear only once they are set, and retry is an empty object in both
// answers here.
TEST(Handlers, MeAnswersTheExternalStateUnwrapped) {
  ApiHarness h;
  auto cli = h.Client();
  Reply r = ToReply(cli->Get("/me"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"ready":false,"up_to_date":false,"registered":false,"paired":false,"connecting":false,"connected":false,"retry":{}})");
  h.state.IsReady = true;
  h.state.IsRegistered = true;
  h.state.SetDeviceId("dev-1");
  h.state.IsPaired = true;
  h.state.SetPairedAppId("app-1");
  h.state.SetPairedAppName("App");
  r = ToReply(cli->Get("/me"));
  EXPECT_EQ(r.body,
            R"({"ready":true,"up_to_date":false,"id":"dev-1","registered":true,"paired":true,)"
            R"("paired_app_id":"app-1","paired_app_name":"App","connecting":false,"connected":false,"retry":{}})");
}

}  // namespace
}  // namespace qor::api
