#pragma once

// Client of the remote service's device API: every call presents the device
// identity's client certificate (mutual TLS).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "driver-manager/pkg/qor-client/qor_client.h"
#include "driver-manager/pkg/qor-client/records.h"
#include "libs/base/error.h"

namespace qor::qor_device_client {

using qor_client::App;
using qor_client::BodySink;
using qor_client::DevicePair;
using qor_client::Envelope;
using qor_client::Headers;
using qor_client::Release;
using qor_client::RemoteState;
using qor_client::Response;
using qor_client::TransportOptions;

// Gives the identity to present: (certificate chain PEM, private key PEM).
// It is asked at every call, so that a call always presents the identity of
// that moment. Empty texts: the call goes out without a client certificate.
using IdentityProvider = std::function<std::pair<std::string, std::string>()>;

class QorDeviceClient {
 public:
  QorDeviceClient(std::string baseUri, std::string userAgent, IdentityProvider mtls,
                  TransportOptions options = {});

  // As QorClient::Call, over a connection of its own that presents the
  // identity, requires TLS 1.2 or later, uses no proxy and speaks HTTP/1.1.
  Result<Response> Call(std::string_view method, std::string_view path,
                        const std::optional<nlohmann::ordered_json>& payload = std::nullopt,
                        const std::optional<Headers>& headers = std::nullopt);
  // Call whose 2xx answer body goes to `sink`.
  Result<Response> CallStream(std::string_view method, std::string_view path,
                              const std::optional<nlohmann::ordered_json>& payload,
                              const std::optional<Headers>& headers, const BodySink& sink);

  const std::string& BaseUri() const { return baseUri; }
  const std::string& UserAgent() const { return userAgent; }
  const TransportOptions& Options() const { return options; }

 private:
  Result<Response> call(std::string_view method, std::string_view path,
                        const std::optional<nlohmann::ordered_json>& payload,
                        const std::optional<Headers>& headers, const BodySink* sink);

  std::string baseUri;
  std::string userAgent;
  IdentityProvider mtls;
  TransportOptions options;
};

// POST "/pair" with {"code": code}.
Result<Response> CallDevicePair(QorDeviceClient& client, const std::string& code);
// GET "/my-app".
Result<Response> CallGetMyApp(QorDeviceClient& client);
// POST "/component/release/latest" with the releases installed.
Result<Response> CallPostComponentsReleasesLatest(QorDeviceClient& client, const RemoteState& state);
// POST "/component/release/installed" with the releases now installed.
Result<Response> CallPostComponentsReleasesInstalled(QorDeviceClient& client, const RemoteState& state);
// GET "/component/release/{{component_release_id}}/proxy-download" with the
// release id put in place of the placeholder as given (unescaped); a 2xx
// body (the archive) streams to `sink`, never whole in memory.
Result<Response> CallGetComponentReleaseProxied(QorDeviceClient& client, const std::string& releaseId,
                                                const BodySink& sink);

}  // namespace qor::qor_device_client
