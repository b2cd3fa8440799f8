#pragma once

// The record exchanged with the card-processing engine in both directions,
// its codes and the typed argument helpers.
//
// This library is also compiled into the simulated engine, so it depends on
// nothing but the standard library and nlohmann/json, and it reports
// failures with its own small EventError instead of qor::Error.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor::processor_events {

using Code = std::int64_t;

// Errors.
inline constexpr Code ERR__CONFIG_INIT = 11;
inline constexpr Code ERR__SVCARDS_INIT = 12;
inline constexpr Code ERR__CLIENT_INIT = 13;
inline constexpr Code ERR__REQ_NOT_VALID = 14;
inline constexpr Code ERR__RES_NOT_VALID = 15;
inline constexpr Code ERR__ALREADY_CONNECTED = 16;
inline constexpr Code ERR__CONNECT = 17;
inline constexpr Code ERR__LISTEN = 18;
inline constexpr Code ERR__NOT_LOADED = 19;
inline constexpr Code ERR__NOT_INITIALIZED = 20;
inline constexpr Code ERR__CRYPTO = 21;
// Spelled so on the engine side as well; the name is part of the contract.
inline constexpr Code ERR__DICONNECTED = 22;
inline constexpr Code ERR__MTLS_INIT = 23;
inline constexpr Code ERR__NOT_CONNECTED = 24;
inline constexpr Code ERR__CONNECT_AND_LISTEN_END = 25;
inline constexpr Code ERR__NOT_CONNECTING = 26;
inline constexpr Code ERR__ALREADY_CONNECTING = 27;
inline constexpr Code ERR__CARRIER_CODE_INVALID = 101;
inline constexpr Code ERR__SV_STATE_DATA = 102;
inline constexpr Code ERR__USAGE_TOKEN = 103;

// Successes.
inline constexpr Code OK__INITIALIZED = 200;
inline constexpr Code OK__CONNECTED = 201;
inline constexpr Code OK__CARRIER_CODE_ISVALID = 202;

// Requests.
inline constexpr Code REQ__INIT = 300;
inline constexpr Code REQ__CONNECT_AND_LISTEN = 301;
inline constexpr Code REQ__IS_INITIALIZED = 302;
inline constexpr Code REQ__IS_CONNECTED = 303;
inline constexpr Code REQ__TERMINATING = 304;
inline constexpr Code REQ__ASK_CARRIER_CODE = 305;
inline constexpr Code REQ__SV_STATE = 306;
inline constexpr Code REQ__USAGE_TOKEN = 307;
inline constexpr Code REQ__DISCONNECT = 308;
inline constexpr Code REQ__VERSIONS = 309;

// Responses.
inline constexpr Code RES__IS_INITIALIZED = 400;
inline constexpr Code RES__IS_CONNECTED = 401;
inline constexpr Code RES__TERMINATED = 402;
inline constexpr Code RES__CARRIER_CODE = 403;
inline constexpr Code RES__ASK_CARRIER_CODE_CANCEL = 404;
inline constexpr Code RES__SV_STATE = 405;
inline constexpr Code RES__USAGE_TOKEN = 406;
inline constexpr Code RES__DISCONNECTED = 407;
inline constexpr Code RES__VERSIONS = 408;

// Log lines relayed from the engine; the message is the line.
inline constexpr Code LOG__DEBUG = 501;
inline constexpr Code LOG__INFO = 502;
inline constexpr Code LOG__WARN = 503;
inline constexpr Code LOG__ERROR = 504;

// The name of a known code, "Code(N)" for any other value.
std::string CodeString(Code c);

// A failure of this library: empty means success (same reading as
// qor::Error, without depending on it).
class EventError {
 public:
  EventError() = default;
  static EventError New(std::string text) {
    EventError e;
    e.text_ = std::move(text);
    e.set_ = true;
    return e;
  }
  explicit operator bool() const { return set_; }
  bool Ok() const { return !set_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

using ArgMap = std::map<std::string, std::string>;

struct StringArg {
  std::string value;
  bool present = false;
};
struct BoolArg {
  bool value = false;
  bool present = false;
  EventError err;
};
struct IntArg {
  std::int64_t value = 0;
  bool present = false;
  EventError err;
};
// `value` is empty when the key is absent; a present key always gives a
// map, possibly empty.
struct MapArg {
  ArgMap value;
  bool present = false;
};

// One exchange with the engine. A plain value: copies share the argument
// map, and the setters replace the shared map by a modified copy, so an
// event handed to someone else never changes under their feet.
struct Event {
  processor_events::Code Code = 0;
  std::string Message;
  // Absent (null) when the event has no argument map.
  std::shared_ptr<const ArgMap> Args;

  // Create the map if there is none, then store the encoded value under
  // the key, replacing an earlier one.
  void SetStringArg(const std::string& key, std::string value);
  void SetBoolArg(const std::string& key, bool value);
  void SetIntArg(const std::string& key, std::int64_t value);
  // Entries written as key "|:|" value, joined by "|,|". There is no
  // escaping: keys or values holding either separator do not survive.
  void SetMapStringArg(const std::string& key, const ArgMap& value);

  StringArg GetStringArg(const std::string& key) const;
  BoolArg GetBoolArg(const std::string& key) const;
  IntArg GetIntArg(const std::string& key) const;
  MapArg GetMapStringArg(const std::string& key) const;

  // The argument's raw text, or nullptr when absent.
  const std::string* FindArg(const std::string& key) const;
};

// Equal code, message and argument maps (an absent map differs from an
// empty one).
bool operator==(const Event& a, const Event& b);

struct DecodeResult {
  Event value;
  EventError err;
};

// {"code":N,"msg":"...","args":{...}|null}: keys in that order, argument
// keys sorted byte by byte.
nlohmann::ordered_json ToJson(const Event& e);
// The compact JSON text of ToJson. Invalid UTF-8 in texts is replaced by
// U+FFFD rather than failing.
std::string Encode(const Event& e);

// Arguments whose values are secrets (usage tokens, carrier codes): never
// written to a log in clear.
inline constexpr const char* kSecretArgs[] = {"usage_token", "carrier_code"};
// Encode, with the values of secret arguments replaced by "********", for
// log lines.
std::string MaskedText(const Event& e);

// Missing keys leave the empty value, unknown keys are ignored; a code that
// is not an integer, a message that is not a string, arguments that are not
// an object of strings, or a document that is not an object make the event
// undecodable. Never throws.
DecodeResult Decode(std::string_view json_text);
DecodeResult FromJson(const nlohmann::json& j);

// Parse rules of the argument encodings, usable on their own.
BoolArg ParseBool(std::string_view text);
IntArg ParseInt(std::string_view text);
ArgMap ParseMapString(std::string_view text);
std::string FormatMapString(const ArgMap& m);

}  // namespace qor::processor_events
