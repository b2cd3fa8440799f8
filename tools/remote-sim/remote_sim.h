#pragma once

// A stand-in for the remote service, for tests and the demonstration: one
// HTTPS server on loopback with an authority of its own, kept in a state
// folder.
//
//   public API (no client certificate), under "/v0":
//     POST /v0/public/csr/device/sign     issues a device certificate
//     POST /v0/public/csr/device/renew    renews one that it issued
//     GET  /v0/public/release/{id}/download   a release archive, for
//                                         releases published with an address
//     GET  /v0/public/release/{id}/redirect   302 to the address above
//   device API (a client certificate issued by its authority), at the root:
//     POST /pair, GET /my-app, POST /component/release/latest,
//     POST /component/release/installed,
//     GET  /component/release/{id}/proxy-download
//   administration (header "Authorization: Bearer <admin token>"):
//     POST   /admin/override  {"method","path","status","body","content_type","times",
//                              "delay_ms"}
//     DELETE /admin/override  removes every override
//     GET    /admin/requests  the requests received, oldest first
//
// State folder:
//   ca.pem, ca_key.pem    the authority (made on first start); ca.pem is the
//                         "ca_file" that clients trust
//   issued/<serial>.pem   every certificate issued, by decimal serial number
//   pairings.json         {"<device id>": {"app_id", "app_name", "paired_at"}}
//   reports.jsonl         one JSON line per release report received
//   admin_token           the administration token
//   remote-sim.json       {"url", "api_uri", "device_api_uri", "ca_file"}
//   releases/             default releases folder
//
// Releases folder: "manifest.json" describes the archives beside it:
//   {"releases": [{
//      "component_id": UUID, "component_name": text, "component_path": text,
//      "release_id": UUID, "release_version": text,
//      "file": "name.zip"            (relative, inside the folder)
//      "os": ["LINUX", ...]          (optional: every system when absent)
//      "download_mtls": true         (optional, default true)
//      "public_download": false      (optional: publish the public address above)
//      "release_uri": text           (optional: this address instead)
//      "release_hash": hex           (optional: default the file's SHA-256)
//      "release_hash_method": text   (optional, default "sha256")
//   }]}
// "/component/release/latest" answers, per component, the last release
// listed for it, unless its id is among the installed ones of the request.
// The manifest is read at each request, so it can change while running.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"
#include "tools/test-support/https_server.h"
#include "tools/test-support/test_ca.h"

namespace qor::remote_sim {

struct Options {
  std::string StateDir;
  std::string Host = "127.0.0.1";
  int Port = 0;  // 0: a free port
  std::string PairingCode = "123456";
  std::string ReleasesDir;  // empty: <state>/releases
  std::chrono::seconds CertValidity{std::chrono::hours(24 * 365)};
  std::chrono::seconds MaxClockSkew{300};
  std::string AppId = "5b7e0c52-8f0a-4c55-9a4e-2f1d3c6b7a90";
  std::string AppName = "Qorvane Demo";
  std::string AdminToken;  // empty: a random one, written to <state>/admin_token
};

// A chosen answer for one method and path, given `Times` times (-1: until
// removed), before any other handling, after a pause of `Delay` (a slow
// service).
struct Override {
  std::string Method;
  std::string Path;
  int Status = 200;
  std::string Body;
  std::string ContentType = "text/plain";
  int Times = -1;
  std::chrono::milliseconds Delay{0};
};

struct RecordedRequest {
  std::string Method;
  std::string Path;
  std::string Version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> Headers;  // names as received
  std::string Body;
  std::string ClientCommonName;  // of a verified client certificate; empty without
  std::string HeaderValue(const std::string& name) const;  // first, case-insensitive; "" when absent
  size_t HeaderCount(const std::string& name) const;
};

// "90", "90s", "15m", "24h", "30d".
Result<std::chrono::seconds> ParseDuration(const std::string& text);

class RemoteSim {
 public:
  static Result<std::unique_ptr<RemoteSim>> Start(Options options);
  ~RemoteSim();
  RemoteSim(const RemoteSim&) = delete;
  RemoteSim& operator=(const RemoteSim&) = delete;

  void Stop();

  int Port() const;
  std::string BaseUrl() const;       // https://127.0.0.1:PORT
  std::string ApiUri() const;        // BaseUrl() + "/v0"
  std::string DeviceApiUri() const;  // BaseUrl()
  std::string CaFile() const;        // <state>/ca.pem
  const std::string& CaPem() const { return ca_.CertPem(); }
  const testing::TestCa& Authority() const { return ca_; }
  const std::string& AdminToken() const { return adminToken_; }
  const Options& GetOptions() const { return options_; }

  void SetOverride(const Override& o);
  void ClearOverrides();
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  bool IsPaired(const std::string& deviceId) const;
  // Every release report received: {"kind": "latest"|"installed",
  // "device_id", "components_releases_ids", "os", "time"}.
  std::vector<std::string> Reports() const;

  // A device identity issued directly (as the sign endpoint would, without
  // the request and its proofs), recorded as issued. The chain holds the
  // device certificate, then the authority's.
  Result<testing::PemPair> IssueDeviceCertificate(const std::string& deviceId,
                                                  std::chrono::seconds validity = std::chrono::hours(24));

 private:
  explicit RemoteSim(Options options) : options_(std::move(options)) {}
  Error init();
  void routes(httplib::Server& s);

  struct Issue {
    std::string certPem;  // the device certificate alone
    std::string serial;
  };
  Result<Issue> issueFor(EVP_PKEY* key, const std::vector<std::pair<std::string, std::string>>& subject,
                         const std::string& commonName, std::vector<std::string> dnsNames,
                         std::vector<std::string> ipAddresses, std::chrono::seconds validity);
  bool checkAndRememberSignature(const std::string& signature, int64_t timestamp);
  Error savePairings();
  void report(const std::string& kind, const std::string& deviceId, const std::string& stateJson);
  std::string releasesDir() const;

  Options options_;
  testing::TestCa ca_;
  std::string adminToken_;
  std::unique_ptr<testing::HttpsServer> server_;
  std::shared_ptr<void> handlers_;  // the route handlers' shared state

  mutable std::mutex mu_;
  std::vector<Override> overrides_;                    // guarded by mu_
  std::deque<RecordedRequest> requests_;               // guarded by mu_
  std::map<std::string, std::pair<std::string, std::string>> pairings_;  // device -> (app id, app name); mu_
  std::map<std::string, int64_t> seenSignatures_;      // signature -> timestamp; mu_
  std::map<std::string, std::pair<std::string, std::string>> hashCache_;  // file -> (stamp, sha256); mu_
  friend struct Handlers;
};

}  // namespace qor::remote_sim
