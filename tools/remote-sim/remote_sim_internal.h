#pragma once

// What the files of the simulated service share; only they include it. The
// server core (remote_sim.cpp) holds the state folder, the recording and
// overrides of every request, the administration routes and the table of
// every route; each route family has a file of its own:
//   certificate_routes.cpp  the public certificate API: sign and renew
//   pairing_routes.cpp      "/pair" and "/my-app"
//   release_routes.cpp      the release reports and the archive downloads

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "tools/remote-sim/proofs.h"
#include "tools/remote-sim/remote_sim.h"

namespace qor::remote_sim {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

int64_t NowSeconds();
std::string Lower(std::string s);

void Text(httplib::Response& res, int status, const std::string& body);
void JsonAnswer(httplib::Response& res, int status, const ordered_json& body);
ordered_json EnvelopeOf(ordered_json data);

bool ConstantTimeEqual(const std::string& a, const std::string& b);

// Members of files that people edit by hand: a member of the wrong type
// reads as absent rather than ending the program.
std::string TextOr(const json& o, const char* key, const std::string& fallback);
bool BoolOr(const json& o, const char* key, bool fallback);

// ---------------------------------------------------------------------------
// The wire format of the two APIs is read and written by these files from
// the service's side, without the product's records.

// Parses a JSON text without exceptions; `discarded` when it is not JSON.
json ParseJson(std::string_view text);

// Request members: absent or null leaves the value empty; a member of
// another JSON type than the field's refuses the body.
Error ReadText(const json& o, const char* key, std::string& out);
Error ReadInt(const json& o, const char* key, int64_t& out);

// The releases of the manifest, or why it does not read (release_routes.cpp).
struct ManifestResult;

// The route handlers, on the service they answer for: the friend of
// RemoteSim that reaches its state. Each is defined in the file of its
// route family.
struct Handlers {
  RemoteSim& sim;

  using Fn = std::function<void(const httplib::Request&, httplib::Response&)>;

  // What every route uses (remote_sim.cpp).

  // Every request is recorded, then answered by an override when one
  // matches, otherwise by its handler.
  httplib::Server::Handler Wrap(Fn fn, bool overridable = true);
  void record(const httplib::Request& req);
  bool applyOverride(const httplib::Request& req, httplib::Response& res);

  // The device id of a verified client certificate, or an answer refusing
  // the request.
  std::optional<std::string> device(const httplib::Request& req, httplib::Response& res);

  // The request body as a JSON object, or an answer refusing it.
  std::optional<json> object(const httplib::Request& req, httplib::Response& res);

  // Reads a body with `read`, or answers 400 with its error.
  template <class T, class Read>
  std::optional<T> body(const httplib::Request& req, httplib::Response& res, Read read) {
    auto j = object(req, res);
    if (!j) return std::nullopt;
    T out;
    if (Error err = read(*j, out)) {
      Text(res, 400, "invalid request body: " + err.Text());
      return std::nullopt;
    }
    return out;
  }

  // Administration (remote_sim.cpp).
  bool admin(const httplib::Request& req, httplib::Response& res);
  void adminOverride(const httplib::Request& req, httplib::Response& res);
  void adminRequests(const httplib::Request& req, httplib::Response& res);

  // Certificates (certificate_routes.cpp).
  bool checkTime(int64_t timestamp, httplib::Response& res);
  std::optional<CertificateRequest> csr(const std::string& pem, httplib::Response& res);
  bool checkRequestSignature(const std::string& deviceId, const std::string& salt, int64_t timestamp,
                             const std::string& signature, httplib::Response& res);
  void issueAnswer(const CertificateRequest& req, httplib::Response& res);
  void sign(const httplib::Request& req, httplib::Response& res);
  void renew(const httplib::Request& req, httplib::Response& res);

  // Pairing (pairing_routes.cpp).
  void pair(const httplib::Request& req, httplib::Response& res);
  void myApp(const httplib::Request& req, httplib::Response& res);

  // Releases (release_routes.cpp).
  ManifestResult manifest();
  void latest(const httplib::Request& req, httplib::Response& res);
  void installed(const httplib::Request& req, httplib::Response& res);
  void download(const std::string& idText, bool publicOnly, httplib::Response& res);
};

}  // namespace qor::remote_sim
