#pragma once

// Client of the remote service's public API (certificate requests of devices
// without a valid certificate), and the HTTP transport that the device API
// client shares. Any HTTP status is a successful call: callers interpret
// statuses themselves.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "driver-manager/pkg/qor-client/records.h"
#include "libs/base/error.h"

namespace qor::qor_client {

// Header names as given by callers; Call puts them in canonical form.
using Headers = std::map<std::string, std::string>;

// "content-type" -> "Content-Type": first letter and every letter after "-"
// upper case, the others lower case. A name holding a character that is not
// allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct Response {
  long StatusCode = 0;
  Headers Header;    // canonical names; repeated headers joined with ", "
  std::string Body;  // empty when the body went to a sink
};

// Receives an answer body piece by piece; returning false stops the
// transfer. It is also called with an empty piece (n == 0) about once a
// second (or more often) while the transfer waits for data, so that a receiver can stop a
// transfer that sends nothing, or next to nothing, without waiting for the
// next byte.
using BodySink = std::function<bool(const char* data, size_t n)>;

struct TransportOptions {
  // PEM file of the authorities that vouch for the service, used instead of
  // the system's trust store ("ca_file" of section "remote"); empty: the
  // system's store.
  std::string CaFile;
  // Limit on establishing the connection (TCP and TLS).
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  // A transfer slower than LowSpeedLimit bytes per second for LowSpeedTime
  // ends with an error, so that a stalled peer never blocks a caller forever.
  std::chrono::seconds LowSpeedTime{60};
  long LowSpeedLimit = 1;
  // Largest answer body kept in memory (bodies given to a sink are not
  // bounded).
  size_t MaxBodyBytes = 10 * 1024 * 1024;
  // Once a stop is requested, calls end within about a second, waiting
  // for a connection included, with ErrStopped; new calls fail at once.
  std::stop_token Stop;
};

// The answer body was larger than MaxBodyBytes.
extern const Error ErrBodyTooLarge;
// The sink asked to stop the transfer.
extern const Error ErrAborted;
// The call ended because TransportOptions::Stop was requested.
extern const Error ErrStopped;

// How a failed call ended, so that a caller can tell an outage (worth a new
// try later) from a refusal (an answer with a reason, which a new try would
// only repeat), without reading texts.
//
// ErrTransport is the cause kept in the error of every call that got no
// answer: the connection refused, reset or timed out, the name not
// resolved, the TLS handshake failed, the answer cut short. Errors of ours
// (an address that does not parse, a body too large, a stopped call) do not
// carry it.
extern const Error ErrTransport;
// ErrUnavailable is the cause that callers keep in the error they make from
// an answer whose status says "not now" (see IsUnavailableStatus).
extern const Error ErrUnavailable;

// 5xx, 408 (request timeout) and 429 (too many requests): the service
// answered but cannot serve the request now. Every other status is an
// answer on the request itself.
bool IsUnavailableStatus(long status);
// The error a caller makes from an answer it does not accept: `text`, with
// ErrUnavailable kept as cause when IsUnavailableStatus(status).
Error StatusError(std::string text, long status);
// The service could not be reached or could not serve now (ErrTransport or
// ErrUnavailable in the chain): the same call may succeed later.
bool IsTransient(const Error& err);

namespace detail {
class Share;
}

class QorClient {
 public:
  QorClient(std::string baseUri, std::string bearer, std::string userAgent, TransportOptions options = {});

  // Sends `method` to baseUri + path (plain concatenation). A payload is sent
  // as compact JSON; "Content-Type: application/json" is always set, and
  // "User-Agent" when userAgent is not empty. Returns the answer, whatever
  // its status, or the encoding, address or transport error.
  Result<Response> Call(std::string_view method, std::string_view path,
                        const std::optional<nlohmann::ordered_json>& payload = std::nullopt,
                        const std::optional<Headers>& headers = std::nullopt);
  // Call with "Authorization: Bearer <bearer>" added to the headers.
  Result<Response> CallBearer(std::string_view method, std::string_view path,
                              const std::optional<nlohmann::ordered_json>& payload = std::nullopt,
                              const std::optional<Headers>& headers = std::nullopt);
  // Call whose 2xx answer body goes to `sink` instead of memory; other
  // answers' bodies are kept in the Response as usual.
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
  std::string bearer;  // a secret: never logged
  std::string userAgent;
  TransportOptions options;
  // Created on first use; shares connections between calls, also from
  // several threads.
  std::shared_ptr<detail::Share> client;
};

// POST "/public/csr/device/sign" with the record as body.
Result<Response> CallPublicCsrDeviceSign(QorClient& client, const PublicCsrDeviceSign& body);
// POST "/public/csr/device/renew" with the record as body.
Result<Response> CallPublicCsrDeviceRenew(QorClient& client, const PublicCsrDeviceRenew& body);

// Plain GET of a release address (no client certificate, the environment's
// proxy settings, redirects followed, never from https to http): the 2xx
// body goes to `sink`.
Result<Response> GetStream(const std::string& url, const BodySink& sink, const TransportOptions& options = {},
                           const std::string& userAgent = "");

// ---------------------------------------------------------------------------
// Shared by both clients.

namespace detail {

struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  Headers headers;  // already canonical, final values
  const TransportOptions* options = nullptr;
  Share* share = nullptr;        // connection cache, or none
  bool noProxy = false;          // ignore the environment's proxy settings
  bool http11 = false;           // speak HTTP/1.1 only
  bool followRedirects = false;
  std::string clientCertPem;     // client certificate chain, PEM; empty: none
  std::string clientKeyPem;      // its private key, PEM (a secret)
  const BodySink* sink = nullptr;
};

// Builds the final header set of a call: given headers in canonical form,
// then Content-Type, then User-Agent when not empty. Fails on a header name
// or value that could not travel as given.
Result<Headers> BuildHeaders(const std::optional<Headers>& headers, const std::string& userAgent);

// Encodes an optional payload.
Result<std::optional<std::string>> EncodePayload(const std::optional<nlohmann::ordered_json>& payload);

Result<Response> Perform(const Request& req);

// Process-wide libcurl set-up, done once.
void GlobalInit();

}  // namespace detail

}  // namespace qor::qor_client
