#include "driver-manager/pkg/qor-client/records.h"

#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "libs/base/encoding.h"

namespace qor::qor_client {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// UUID

namespace {

// The 16 bytes of 32 hexadecimal digits.
std::optional<std::array<uint8_t, 16>> BytesOfHex(std::string_view digits) {
  auto [raw, err] = encoding::HexDecode(digits);
  if (err || raw.size() != 16) return std::nullopt;
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), raw.data(), b.size());
  return b;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<UUID> UUID::Parse(std::string_view s) {
  const Error formatErr = Error::New("invalid UUID format");
  switch (s.size()) {
    case 36:
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return {{}, formatErr};
      s = s.substr(1, 36);
      break;
    case 45:
      if (!EqualFold(s.substr(0, 9), "urn:uuid:")) return {{}, formatErr};
      s = s.substr(9);
      break;
    case 32: {
      auto b = BytesOfHex(s);
      if (!b) return {{}, formatErr};
      return {UUID(*b), {}};
    }
    default:
      return {{}, Error::New("invalid UUID length: " + std::to_string(s.size()))};
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return {{}, formatErr};
  std::string digits;
  digits.reserve(32);
  digits.append(s.substr(0, 8)).append(s.substr(9, 4)).append(s.substr(14, 4)).append(s.substr(19, 4)).append(s.substr(24));
  auto b = BytesOfHex(digits);
  if (!b) return {{}, formatErr};
  return {UUID(*b), {}};
}

std::string UUID::String() const {
  const std::string hex = encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool UUID::IsNil() const {
  for (auto x : b_) {
    if (x != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ComponentRelease_OS

const ComponentRelease_OS ComponentRelease_OS_LINUX{"LINUX"};
const ComponentRelease_OS ComponentRelease_OS_DARWIN{"DARWIN"};
const ComponentRelease_OS ComponentRelease_OS_WINDOWS{"WINDOWS"};
const ComponentRelease_OS ComponentRelease_OS_IOS{"IOS"};
const ComponentRelease_OS ComponentRelease_OS_ANDROID{"ANDROID"};

const std::vector<std::string>& ComponentRelease_OS::Values() {
  static const std::vector<std::string> kValues = {"LINUX", "DARWIN", "WINDOWS", "IOS", "ANDROID"};
  return kValues;
}

bool ComponentRelease_OS::IsValid() const {
  for (const auto& v : Values()) {
    if (v == v_) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

ordered_json Ids(const std::optional<std::vector<UUID>>& ids) {
  if (!ids) return nullptr;
  ordered_json arr = ordered_json::array();
  for (const auto& id : *ids) arr.push_back(id.String());
  return arr;
}

ordered_json OptText(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

}  // namespace

ordered_json ToJson(const PublicCsrDeviceSign& v) {
  ordered_json j = ordered_json::object();
  j["device_type"] = v.DeviceType;
  j["certificate"] = v.Certificate;
  j["timestamp"] = v.Timestamp;
  j["salt"] = v.Salt;
  j["signature"] = v.Signature;
  return j;
}

ordered_json ToJson(const PublicCsrDeviceRenew& v) {
  ordered_json j = ordered_json::object();
  j["certificate"] = v.Certificate;
  j["timestamp"] = v.Timestamp;
  j["salt"] = v.Salt;
  j["signature"] = v.Signature;
  j["prev_cert_sn"] = v.PreviousCertSerialNumber;
  j["prev_cert_signature"] = v.PreviousCertSignature;
  return j;
}

ordered_json ToJson(const DevicePair& v) {
  ordered_json j = ordered_json::object();
  j["code"] = v.Code;
  return j;
}

ordered_json ToJson(const RemoteState& v) {
  ordered_json j = ordered_json::object();
  j["components_releases_ids"] = Ids(v.ComponentReleaseIds);
  j["os"] = v.OS.Raw();
  return j;
}

ordered_json ToJson(const Envelope& v) {
  ordered_json j = ordered_json::object();
  j["code"] = v.Code;
  // The payload keeps the member order that its text had when it was read.
  try {
    j["data"] = ordered_json::parse(v.Data.dump());
  } catch (const std::exception&) {
    j["data"] = nullptr;
  }
  j["message"] = OptText(v.Message);
  j["details"] = OptText(v.Details);
  return j;
}

ordered_json ToJson(const App& v) {
  ordered_json j = ordered_json::object();
  j["id"] = v.Id;
  j["name"] = v.Name;
  return j;
}

ordered_json ToJson(const Release& v) {
  ordered_json j = ordered_json::object();
  j["component_id"] = v.ComponentId.String();
  j["component_name"] = v.ComponentName;
  j["component_path"] = v.ComponentPath;
  j["release_id"] = v.ReleaseId.String();
  j["release_version"] = v.ReleaseVersion;
  if (v.ReleaseUri) j["release_uri"] = *v.ReleaseUri;
  j["release_download_mtls"] = v.ReleaseDownloadMtls;
  j["release_hash"] = v.ReleaseHash;
  j["release_hash_method"] = v.ReleaseHashMethod;
  return j;
}

ordered_json ToJson(const std::vector<Release>& v) {
  ordered_json arr = ordered_json::array();
  for (const auto& r : v) arr.push_back(ToJson(r));
  return arr;
}

Result<std::string> Dump(const ordered_json& v) {
  try {
    return {v.dump(), {}};
  } catch (const std::exception& e) {
    return {{}, FromException("json: ", e)};
  }
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Stops the parser as soon as nesting passes the limit: deep documents would
// otherwise cost recursion later, when they are copied or written.
struct TooDeep : std::exception {
  const char* what() const noexcept override { return "nesting too deep"; }
};

const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error TypeError(const char* key, const char* want) {
  return Error::New(std::string("json: member \"") + key + "\" is not " + want);
}

Error GetText(const json& obj, const char* key, std::string& out) {
  const json* m = Member(obj, key);
  if (!m) return {};
  if (!m->is_string()) return TypeError(key, "a string");
  out = m->get<std::string>();
  return {};
}

Error GetOptText(const json& obj, const char* key, std::optional<std::string>& out) {
  const json* m = Member(obj, key);
  if (!m) {
    out.reset();
    return {};
  }
  if (!m->is_string()) return TypeError(key, "a string");
  out = m->get<std::string>();
  return {};
}

Error GetInt64(const json& obj, const char* key, int64_t& out) {
  const json* m = Member(obj, key);
  if (!m) return {};
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return {};
  }
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return TypeError(key, "a 64-bit integer");
    out = static_cast<int64_t>(u);
    return {};
  }
  return TypeError(key, "an integer");
}

Error GetBool(const json& obj, const char* key, bool& out) {
  const json* m = Member(obj, key);
  if (!m) return {};
  if (!m->is_boolean()) return TypeError(key, "a boolean");
  out = m->get<bool>();
  return {};
}

Error GetUUID(const json& obj, const char* key, UUID& out) {
  const json* m = Member(obj, key);
  if (!m) return {};
  if (!m->is_string()) return TypeError(key, "a string");
  auto [id, err] = UUID::Parse(m->get_ref<const std::string&>());
  if (err) return Error::Wrap(std::string("json: member \"") + key + "\": ", err);
  out = id;
  return {};
}

// Null stands for an empty record; anything else but an object is refused.
Result<bool> Start(const json& j, const char* what) {
  if (j.is_null()) return {false, {}};
  if (!j.is_object()) return {false, Error::New(std::string("json: ") + what + " is not an object")};
  return {true, {}};
}

}  // namespace

Result<json> ParseJson(std::string_view text, int maxDepth) {
  try {
    json::parser_callback_t cb = [maxDepth](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= maxDepth) {
        throw TooDeep();
      }
      return true;
    };
    return {json::parse(text.begin(), text.end(), cb), {}};
  } catch (const TooDeep&) {
    return {{}, Error::New("json: nesting deeper than " + std::to_string(maxDepth) + " levels")};
  } catch (const std::exception& e) {
    return {{}, FromException("json: ", e)};
  }
}

#define QOR_TRY(expr)              \
  do {                             \
    if (Error e_ = (expr)) return e_; \
  } while (0)

Error FromJson(const json& j, PublicCsrDeviceSign& out) {
  auto [isObj, err] = Start(j, "sign request");
  if (err || !isObj) return err;
  QOR_TRY(GetText(j, "device_type", out.DeviceType));
  QOR_TRY(GetText(j, "certificate", out.Certificate));
  QOR_TRY(GetInt64(j, "timestamp", out.Timestamp));
  QOR_TRY(GetText(j, "salt", out.Salt));
  QOR_TRY(GetText(j, "signature", out.Signature));
  return {};
}

Error FromJson(const json& j, PublicCsrDeviceRenew& out) {
  auto [isObj, err] = Start(j, "renew request");
  if (err || !isObj) return err;
  QOR_TRY(GetText(j, "certificate", out.Certificate));
  QOR_TRY(GetInt64(j, "timestamp", out.Timestamp));
  QOR_TRY(GetText(j, "salt", out.Salt));
  QOR_TRY(GetText(j, "signature", out.Signature));
  QOR_TRY(GetText(j, "prev_cert_sn", out.PreviousCertSerialNumber));
  QOR_TRY(GetText(j, "prev_cert_signature", out.PreviousCertSignature));
  return {};
}

Error FromJson(const json& j, DevicePair& out) {
  auto [isObj, err] = Start(j, "pairing request");
  if (err || !isObj) return err;
  return GetText(j, "code", out.Code);
}

Error FromJson(const json& j, RemoteState& out) {
  auto [isObj, err] = Start(j, "release state");
  if (err || !isObj) return err;
  const json* ids = Member(j, "components_releases_ids");
  if (!ids) {
    out.ComponentReleaseIds.reset();
  } else {
    if (!ids->is_array()) return TypeError("components_releases_ids", "an array");
    std::vector<UUID> list;
    list.reserve(ids->size());
    for (const auto& e : *ids) {
      if (!e.is_string()) return TypeError("components_releases_ids", "an array of strings");
      auto [id, perr] = UUID::Parse(e.get_ref<const std::string&>());
      if (perr) return Error::Wrap("json: member \"components_releases_ids\": ", perr);
      list.push_back(id);
    }
    out.ComponentReleaseIds = std::move(list);
  }
  std::string os = out.OS.Raw();
  QOR_TRY(GetText(j, "os", os));
  out.OS = ComponentRelease_OS(os);
  return {};
}

Error FromJson(const json& j, Envelope& out) {
  auto [isObj, err] = Start(j, "envelope");
  if (err || !isObj) return err;
  QOR_TRY(GetInt64(j, "code", out.Code));
  auto it = j.find("data");
  out.Data = it == j.end() ? json() : *it;
  QOR_TRY(GetOptText(j, "message", out.Message));
  QOR_TRY(GetOptText(j, "details", out.Details));
  return {};
}

Error FromJson(const json& j, App& out) {
  auto [isObj, err] = Start(j, "app");
  if (err || !isObj) return err;
  QOR_TRY(GetText(j, "id", out.Id));
  QOR_TRY(GetText(j, "name", out.Name));
  return {};
}

Error FromJson(const json& j, Release& out) {
  auto [isObj, err] = Start(j, "release");
  if (err || !isObj) return err;
  QOR_TRY(GetUUID(j, "component_id", out.ComponentId));
  QOR_TRY(GetText(j, "component_name", out.ComponentName));
  QOR_TRY(GetText(j, "component_path", out.ComponentPath));
  QOR_TRY(GetUUID(j, "release_id", out.ReleaseId));
  QOR_TRY(GetText(j, "release_version", out.ReleaseVersion));
  QOR_TRY(GetOptText(j, "release_uri", out.ReleaseUri));
  QOR_TRY(GetBool(j, "release_download_mtls", out.ReleaseDownloadMtls));
  QOR_TRY(GetText(j, "release_hash", out.ReleaseHash));
  QOR_TRY(GetText(j, "release_hash_method", out.ReleaseHashMethod));
  return {};
}

#undef QOR_TRY

Result<Envelope> DecodeEnvelope(std::string_view body) {
  auto [j, err] = ParseJson(body);
  if (err) return {{}, err};
  Envelope env;
  if (Error e = FromJson(j, env)) return {{}, e};
  return {std::move(env), {}};
}

Result<App> DecodeApp(const json& data) {
  if (data.is_null()) return {{}, Error::New("envelope has no data")};
  App app;
  if (Error e = FromJson(data, app)) return {{}, e};
  return {std::move(app), {}};
}

Result<std::vector<Release>> DecodeReleases(const json& data) {
  std::vector<Release> out;
  if (data.is_null()) return {std::move(out), {}};
  if (!data.is_array()) return {std::move(out), Error::New("json: release list is not an array")};
  Error first;
  size_t index = 0;
  for (const auto& e : data) {
    Release r;
    Error err = FromJson(e, r);
    if (!err && e.is_null()) err = Error::New("json: release is null");
    if (err) {
      if (!first) first = Error::Wrap("release " + std::to_string(index) + ": ", err);
    } else {
      out.push_back(std::move(r));
    }
    ++index;
  }
  return {std::move(out), first};
}

}  // namespace qor::qor_client
