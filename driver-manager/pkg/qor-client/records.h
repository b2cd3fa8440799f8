#pragma once

// Request and answer records of the remote service, shared by the public API
// client and the device API client. Writers keep the members in the declared
// order (ordered_json, compact); readers ignore unknown members and leave
// missing or null ones empty.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"

namespace qor::qor_client {

// A 16-byte universally unique identifier, written as canonical lower-case
// 36-character text.
class UUID {
 public:
  UUID() = default;  // the nil UUID
  explicit UUID(const std::array<uint8_t, 16>& bytes) : b_(bytes) {}

  // Accepts the canonical form in either case, the same inside braces, with
  // an "urn:uuid:" prefix, or as 32 hexadecimal digits; fails with
  // "invalid UUID length: N" or "invalid UUID format".
  static Result<UUID> Parse(std::string_view text);

  std::string String() const;
  bool IsNil() const;
  const std::array<uint8_t, 16>& Bytes() const { return b_; }

  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// Operating system of a release report.
class ComponentRelease_OS {
 public:
  ComponentRelease_OS() = default;
  explicit ComponentRelease_OS(std::string value) : v_(std::move(value)) {}

  // "LINUX", "DARWIN", "WINDOWS", "IOS", "ANDROID", in this order.
  static const std::vector<std::string>& Values();
  // Exact, case-sensitive membership in Values.
  bool IsValid() const;
  const std::string& Raw() const { return v_; }
  std::string String() const { return v_; }

  friend bool operator==(const ComponentRelease_OS&, const ComponentRelease_OS&) = default;

 private:
  std::string v_;
};

extern const ComponentRelease_OS ComponentRelease_OS_LINUX;
extern const ComponentRelease_OS ComponentRelease_OS_DARWIN;
extern const ComponentRelease_OS ComponentRelease_OS_WINDOWS;
extern const ComponentRelease_OS ComponentRelease_OS_IOS;
extern const ComponentRelease_OS ComponentRelease_OS_ANDROID;

// Body of "/public/csr/device/sign".
struct PublicCsrDeviceSign {
  std::string DeviceType;   // "device_type"
  std::string Certificate;  // "certificate": PEM certificate request
  int64_t Timestamp = 0;    // "timestamp"
  std::string Salt;         // "salt"
  std::string Signature;    // "signature"
};

// Body of "/public/csr/device/renew".
struct PublicCsrDeviceRenew {
  std::string Certificate;               // "certificate"
  int64_t Timestamp = 0;                 // "timestamp"
  std::string Salt;                      // "salt"
  std::string Signature;                 // "signature"
  std::string PreviousCertSerialNumber;  // "prev_cert_sn": decimal
  std::string PreviousCertSignature;     // "prev_cert_signature": Base64
};

// Body of "/pair".
struct DevicePair {
  std::string Code;  // "code"
};

// Body of the two release reports.
struct RemoteState {
  // "components_releases_ids": nullopt is written as null, an empty list as [].
  std::optional<std::vector<UUID>> ComponentReleaseIds;
  ComponentRelease_OS OS;  // "os"
};

// Wrapper of the device API's data answers.
struct Envelope {
  int64_t Code = 0;                    // "code"
  nlohmann::json Data;                 // "data", kept undecoded (null when absent)
  std::optional<std::string> Message;  // "message"
  std::optional<std::string> Details;  // "details"
};

// Data of "/my-app".
struct App {
  std::string Id;    // "id"
  std::string Name;  // "name"
};

// One release of "/component/release/latest".
struct Release {
  UUID ComponentId;                       // "component_id"
  std::string ComponentName;              // "component_name"
  std::string ComponentPath;              // "component_path"
  UUID ReleaseId;                         // "release_id"
  std::string ReleaseVersion;             // "release_version"
  std::optional<std::string> ReleaseUri;  // "release_uri", written only when present
  bool ReleaseDownloadMtls = false;       // "release_download_mtls"
  std::string ReleaseHash;                // "release_hash"
  std::string ReleaseHashMethod;          // "release_hash_method"
};

// ---------------------------------------------------------------------------
// Encoding

nlohmann::ordered_json ToJson(const PublicCsrDeviceSign& v);
nlohmann::ordered_json ToJson(const PublicCsrDeviceRenew& v);
nlohmann::ordered_json ToJson(const DevicePair& v);
nlohmann::ordered_json ToJson(const RemoteState& v);
nlohmann::ordered_json ToJson(const Envelope& v);
nlohmann::ordered_json ToJson(const App& v);
nlohmann::ordered_json ToJson(const Release& v);
nlohmann::ordered_json ToJson(const std::vector<Release>& v);

// Compact text of a JSON value; fails (instead of throwing) on strings that
// are not valid UTF-8.
Result<std::string> Dump(const nlohmann::ordered_json& v);

// ---------------------------------------------------------------------------
// Decoding. A member of the wrong type fails the record; null and missing
// members leave the field empty. A record given as null stays empty.

// Parses JSON text, refusing nesting deeper than `maxDepth`.
Result<nlohmann::json> ParseJson(std::string_view text, int maxDepth = 64);

Error FromJson(const nlohmann::json& j, PublicCsrDeviceSign& out);
Error FromJson(const nlohmann::json& j, PublicCsrDeviceRenew& out);
Error FromJson(const nlohmann::json& j, DevicePair& out);
Error FromJson(const nlohmann::json& j, RemoteState& out);
Error FromJson(const nlohmann::json& j, Envelope& out);
Error FromJson(const nlohmann::json& j, App& out);
Error FromJson(const nlohmann::json& j, Release& out);

// An answer body as an Envelope.
Result<Envelope> DecodeEnvelope(std::string_view body);
// An envelope's data as an App; missing or null data fails with
// "envelope has no data".
Result<App> DecodeApp(const nlohmann::json& data);
// An envelope's data as a list of releases. Null data is an empty list.
// Elements that do not decode are left out; the error then names the first
// of them, beside the releases that did decode.
Result<std::vector<Release>> DecodeReleases(const nlohmann::json& data);

}  // namespace qor::qor_client
