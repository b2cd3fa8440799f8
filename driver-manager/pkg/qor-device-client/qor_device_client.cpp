/*
 * Sends requests to the device API. The public Call and CallStream, and the route helpers built on
 * them, all funnel into the private call. It encodes the payload and headers with the shared
 * qor_client helpers, fills a request, attaches the identity the provider gives at that moment,
 * and hands the request to Perform. Call and CallStream differ only in whether a body sink is
 * passed. The route helpers supply fixed paths and bodies built from the shared records.
 */
#include "driver-manager/pkg/qor-device-client/qor_device_client.h"

namespace qor::qor_device_client {

namespace {
constexpr std::string_view kReleaseIdPlaceholder = "{{component_release_id}}";
}

QorDeviceClient::QorDeviceClient(std::string baseUri, std::string userAgent, IdentityProvider mtls,
                                 TransportOptions options)
    : baseUri(std::move(baseUri)),
      userAgent(std::move(userAgent)),
      mtls(std::move(mtls)),
      options(std::move(options)) {}

Result<Response> QorDeviceClient::call(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::ordered_json>& payload,
                                       const std::optional<Headers>& headers, const BodySink* sink) {
  // Encoding or header errors return before the identity is asked for or any request is made.
  auto [body, err] = qor_client::detail::EncodePayload(payload);
  if (err) return {{}, err};
  auto [hdrs, herr] = qor_client::detail::BuildHeaders(headers, userAgent);
  if (herr) return {{}, herr};
  qor_client::detail::Request req;
  req.method = std::string(method);
  req.url = baseUri + std::string(path);
  req.body = std::move(body);
  req.headers = std::move(hdrs);
  // Points at the client's own options, so the client must stay alive while Perform runs.
  req.options = &options;
  // Every call opens its own connection with the identity of the moment, so
  // that a renewed certificate is presented as soon as it is loaded.
  if (mtls) {
    auto [crt, key] = mtls();
    req.clientCertPem = std::move(crt);
    req.clientKeyPem = std::move(key);
  }
  req.noProxy = true;
  req.http11 = true;
  // A null sink, as from Call, leaves the body in the Response; CallStream passes its sink here.
  req.sink = sink;
  return qor_client::detail::Perform(req);
}

Result<Response> QorDeviceClient::Call(std::string_view method, std::string_view path,
                                       const std::optional<nlohmann::ordered_json>& payload,
                                       const std::optional<Headers>& headers) {
  return call(method, path, payload, headers, nullptr);
}

Result<Response> QorDeviceClient::CallStream(std::string_view method, std::string_view path,
                                             const std::optional<nlohmann::ordered_json>& payload,
                                             const std::optional<Headers>& headers, const BodySink& sink) {
  return call(method, path, payload, headers, &sink);
}

Result<Response> CallDevicePair(QorDeviceClient& client, const std::string& code) {
  return client.Call("POST", "/pair", qor_client::ToJson(DevicePair{code}));
}

Result<Response> CallGetMyApp(QorDeviceClient& client) { return client.Call("GET", "/my-app"); }

Result<Response> CallPostComponentsReleasesLatest(QorDeviceClient& client, const RemoteState& state) {
  return client.Call("POST", "/component/release/latest", qor_client::ToJson(state));
}

Result<Response> CallPostComponentsReleasesInstalled(QorDeviceClient& client, const RemoteState& state) {
  return client.Call("POST", "/component/release/installed", qor_client::ToJson(state));
}

Result<Response> CallGetComponentReleaseProxied(QorDeviceClient& client, const std::string& releaseId,
                                                const BodySink& sink) {
  std::string path = "/component/release/{{component_release_id}}/proxy-download";
  // The literal always contains the placeholder, so find succeeds. The id goes in unescaped: "abc"
  // gives "/component/release/abc/proxy-download".
  path.replace(path.find(kReleaseIdPlaceholder), kReleaseIdPlaceholder.size(), releaseId);
  // A download sends no payload and no extra headers.
  return client.CallStream("GET", path, std::nullopt, std::nullopt, sink);
}

}  // namespace qor::qor_device_client
