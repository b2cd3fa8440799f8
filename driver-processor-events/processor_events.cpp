#include "driver-processor-events/processor_events.h"

#include <charconv>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace qor::processor_events {

std::string CodeString(Code c) {
  switch (c) {
    case ERR__CONFIG_INIT: return "ERR__CONFIG_INIT";
    case ERR__SVCARDS_INIT: return "ERR__SVCARDS_INIT";
    case ERR__CLIENT_INIT: return "ERR__CLIENT_INIT";
    case ERR__REQ_NOT_VALID: return "ERR__REQ_NOT_VALID";
    case ERR__RES_NOT_VALID: return "ERR__RES_NOT_VALID";
    case ERR__ALREADY_CONNECTED: return "ERR__ALREADY_CONNECTED";
    case ERR__CONNECT: return "ERR__CONNECT";
    case ERR__LISTEN: return "ERR__LISTEN";
    case ERR__NOT_LOADED: return "ERR__NOT_LOADED";
    case ERR__NOT_INITIALIZED: return "ERR__NOT_INITIALIZED";
    case ERR__CRYPTO: return "ERR__CRYPTO";
    case ERR__DICONNECTED: return "ERR__DICONNECTED";
    case ERR__MTLS_INIT: return "ERR__MTLS_INIT";
    case ERR__NOT_CONNECTED: return "ERR__NOT_CONNECTED";
    case ERR__CONNECT_AND_LISTEN_END: return "ERR__CONNECT_AND_LISTEN_END";
    case ERR__NOT_CONNECTING: return "ERR__NOT_CONNECTING";
    case ERR__ALREADY_CONNECTING: return "ERR__ALREADY_CONNECTING";
    case ERR__CARRIER_CODE_INVALID: return "ERR__CARRIER_CODE_INVALID";
    case ERR__SV_STATE_DATA: return "ERR__SV_STATE_DATA";
    case ERR__USAGE_TOKEN: return "ERR__USAGE_TOKEN";
    case OK__INITIALIZED: return "OK__INITIALIZED";
    case OK__CONNECTED: return "OK__CONNECTED";
    case OK__CARRIER_CODE_ISVALID: return "OK__CARRIER_CODE_ISVALID";
    case REQ__INIT: return "REQ__INIT";
    case REQ__CONNECT_AND_LISTEN: return "REQ__CONNECT_AND_LISTEN";
    case REQ__IS_INITIALIZED: return "REQ__IS_INITIALIZED";
    case REQ__IS_CONNECTED: return "REQ__IS_CONNECTED";
    case REQ__TERMINATING: return "REQ__TERMINATING";
    case REQ__ASK_CARRIER_CODE: return "REQ__ASK_CARRIER_CODE";
    case REQ__SV_STATE: return "REQ__SV_STATE";
    case REQ__USAGE_TOKEN: return "REQ__USAGE_TOKEN";
    case REQ__DISCONNECT: return "REQ__DISCONNECT";
    case REQ__VERSIONS: return "REQ__VERSIONS";
    case RES__IS_INITIALIZED: return "RES__IS_INITIALIZED";
    case RES__IS_CONNECTED: return "RES__IS_CONNECTED";
    case RES__TERMINATED: return "RES__TERMINATED";
    case RES__CARRIER_CODE: return "RES__CARRIER_CODE";
    case RES__ASK_CARRIER_CODE_CANCEL: return "RES__ASK_CARRIER_CODE_CANCEL";
    case RES__SV_STATE: return "RES__SV_STATE";
    case RES__USAGE_TOKEN: return "RES__USAGE_TOKEN";
    case RES__DISCONNECTED: return "RES__DISCONNECTED";
    case RES__VERSIONS: return "RES__VERSIONS";
    case LOG__DEBUG: return "LOG__DEBUG";
    case LOG__INFO: return "LOG__INFO";
    case LOG__WARN: return "LOG__WARN";
    case LOG__ERROR: return "LOG__ERROR";
    default: return "Code(" + std::to_string(c) + ")";
  }
}

namespace {

constexpr std::string_view kMapEntrySep = "|,|";
constexpr std::string_view kMapKeyValueSep = "|:|";

// Every occurrence of `sep` splits, so "a||b" on "|" gives three parts.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

}  // namespace

BoolArg ParseBool(std::string_view text) {
  BoolArg r;
  r.present = true;
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    r.value = true;
  } else if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    r.value = false;
  } else {
    r.err = EventError::New("parsing " + Quote(text) + ": invalid syntax");
  }
  return r;
}

IntArg ParseInt(std::string_view text) {
  IntArg r;
  r.present = true;
  // from_chars takes a leading '-' but not '+', and stops at the first
  // non-digit; both cases are handled here so that only an optional sign
  // followed by digits is accepted.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    r.err = EventError::New("parsing " + Quote(text) + ": invalid syntax");
    return r;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || ptr != digits.data() + digits.size() ||
      magnitude > kMaxPositive + (negative ? 1 : 0)) {
    r.err = EventError::New("parsing " + Quote(text) + ": value out of range");
    return r;
  }
  if (negative) {
    r.value = magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
  } else {
    r.value = static_cast<std::int64_t>(magnitude);
  }
  return r;
}

ArgMap ParseMapString(std::string_view text) {
  ArgMap m;
  for (std::string_view piece : SplitAll(text, kMapEntrySep)) {
    auto kv = SplitAll(piece, kMapKeyValueSep);
    if (kv.size() != 2) continue;
    m.insert_or_assign(std::string(kv[0]), std::string(kv[1]));
  }
  return m;
}

std::string FormatMapString(const ArgMap& m) {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.append(kMapEntrySep);
    first = false;
    out.append(k);
    out.append(kMapKeyValueSep);
    out.append(v);
  }
  return out;
}

void Event::SetStringArg(const std::string& key, std::string value) {
  // Copy on write: other copies of this event keep the map they saw.
  auto m = Args ? std::make_shared<ArgMap>(*Args) : std::make_shared<ArgMap>();
  m->insert_or_assign(key, std::move(value));
  Args = std::move(m);
}

void Event::SetBoolArg(const std::string& key, bool value) { SetStringArg(key, value ? "true" : "false"); }

void Event::SetIntArg(const std::string& key, std::int64_t value) { SetStringArg(key, std::to_string(value)); }

void Event::SetMapStringArg(const std::string& key, const ArgMap& value) {
  SetStringArg(key, FormatMapString(value));
}

const std::string* Event::FindArg(const std::string& key) const {
  if (!Args) return nullptr;
  auto it = Args->find(key);
  return it == Args->end() ? nullptr : &it->second;
}

StringArg Event::GetStringArg(const std::string& key) const {
  const std::string* v = FindArg(key);
  if (!v) return {};
  return {*v, true};
}

BoolArg Event::GetBoolArg(const std::string& key) const {
  const std::string* v = FindArg(key);
  if (!v) return {};
  return ParseBool(*v);
}

IntArg Event::GetIntArg(const std::string& key) const {
  const std::string* v = FindArg(key);
  if (!v) return {};
  return ParseInt(*v);
}

MapArg Event::GetMapStringArg(const std::string& key) const {
  const std::string* v = FindArg(key);
  if (!v) return {};
  return {ParseMapString(*v), true};
}

bool operator==(const Event& a, const Event& b) {
  if (a.Code != b.Code || a.Message != b.Message) return false;
  if (!a.Args || !b.Args) return !a.Args && !b.Args;
  return *a.Args == *b.Args;
}

nlohmann::ordered_json ToJson(const Event& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = e.Code;
  j["msg"] = e.Message;
  if (e.Args) {
    // std::map orders keys with char_traits<char>, which compares as
    // unsigned bytes: the byte-wise order the engine expects.
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *e.Args) args[k] = v;
    j["args"] = std::move(args);
  } else {
    j["args"] = nullptr;
  }
  return j;
}

std::string Encode(const Event& e) {
  return ToJson(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string MaskedText(const Event& e) {
  Event shown = e;
  if (e.Args) {
    for (const char* key : kSecretArgs) {
      if (e.FindArg(key) != nullptr) shown.SetStringArg(key, "********");
    }
  }
  return Encode(shown);
}

DecodeResult FromJson(const nlohmann::json& j) {
  DecodeResult r;
  if (!j.is_object()) {
    r.err = EventError::New("event is not a JSON object");
    return r;
  }
  // A null member reads like a missing one, as the absent argument map is
  // itself written as null.
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      r.value.Code = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      r.value.Code = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
      r.err = EventError::New("event code is not a 64-bit integer");
      return r;
    }
  }
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      r.err = EventError::New("event msg is not a string");
      return r;
    }
    r.value.Message = it->get<std::string>();
  }
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      r.err = EventError::New("event args is not an object");
      return r;
    }
    auto m = std::make_shared<ArgMap>();
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) {
        r.err = EventError::New("event argument " + Quote(k) + " is not a string");
        return r;
      }
      m->insert_or_assign(k, v.get<std::string>());
    }
    r.value.Args = std::move(m);
  }
  return r;
}

DecodeResult Decode(std::string_view json_text) {
  // The JSON reader stops at a NUL byte, which would let trailing bytes
  // after a valid event pass unnoticed.
  if (json_text.find('\0') != std::string_view::npos) {
    DecodeResult r;
    r.err = EventError::New("event is not valid JSON");
    return r;
  }
  try {
    nlohmann::json j = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
      DecodeResult r;
      r.err = EventError::New("event is not valid JSON");
      return r;
    }
    return FromJson(j);
  } catch (const std::exception& e) {
    // parse without exceptions should not throw, but allocation can.
    DecodeResult r;
    r.err = EventError::New(std::string("event decoding failed: ") + e.what());
    return r;
  }
}

}  // namespace qor::processor_events
