#include "tools/remote-sim/remote_sim.h"

#include <fcntl.h>
#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "tools/remote-sim/proofs.h"

namespace qor::remote_sim {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr size_t kMaxRecordedRequests = 200;
constexpr std::string_view kDeviceDnsSuffix = ".device.qor";

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void Text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

void JsonAnswer(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

ordered_json EnvelopeOf(ordered_json data) {
  ordered_json env = ordered_json::object();
  env["code"] = 200;
  env["data"] = std::move(data);
  env["message"] = nullptr;
  env["details"] = nullptr;
  return env;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsDecimal(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, FromErrno("open", path, errno)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  char buf[1 << 16];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {{}, FromErrno("read", path, e)};
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1) return {{}, Error::New("sha256 failed")};
  return {encoding::HexEncode(std::string_view(reinterpret_cast<char*>(md), mdLen)), {}};
}

// Members of files that people edit by hand: a member of the wrong type
// reads as absent rather than ending the program.
std::string TextOr(const json& o, const char* key, const std::string& fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool BoolOr(const json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// ---------------------------------------------------------------------------
// The wire format of the two APIs, read and written here from the service's
// side, without the product's records.

// Parses a JSON text without exceptions; `discarded` when it is not JSON.
json ParseJson(std::string_view text) { return json::parse(text, nullptr, /*allow_exceptions=*/false); }

// Request members: absent or null leaves the value empty; a member of
// another JSON type than the field's refuses the body.
Error ReadText(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return Error::New(std::string("\"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

Error ReadInt(const json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return Error::New(std::string("\"") + key + "\" is not an integer");
  out = it->get<int64_t>();
  return {};
}

// The canonical text of a UUID (36 characters, lower case), or nothing.
std::optional<std::string> CanonicalUuid(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

// "/public/csr/device/sign" and "/public/csr/device/renew" bodies.
struct CsrBody {
  std::string deviceType;  // sign only
  std::string certificate;
  int64_t timestamp = 0;
  std::string salt;
  std::string signature;
  std::string prevSerial;     // renew only
  std::string prevSignature;  // renew only
};

Error ReadCsrBody(const json& o, bool renewal, CsrBody& b) {
  Error err;
  if (!renewal && !err) err = ReadText(o, "device_type", b.deviceType);
  if (!err) err = ReadText(o, "certificate", b.certificate);
  if (!err) err = ReadInt(o, "timestamp", b.timestamp);
  if (!err) err = ReadText(o, "salt", b.salt);
  if (!err) err = ReadText(o, "signature", b.signature);
  if (renewal && !err) err = ReadText(o, "prev_cert_sn", b.prevSerial);
  if (renewal && !err) err = ReadText(o, "prev_cert_signature", b.prevSignature);
  return err;
}

constexpr std::string_view kOperatingSystems[] = {"LINUX", "DARWIN", "WINDOWS", "IOS", "ANDROID"};

// The body of both release reports: {"components_releases_ids": null or a
// list of canonical UUIDs, "os": one of kOperatingSystems}.
struct RemoteStateBody {
  std::optional<std::vector<std::string>> ids;
  std::string os;

  ordered_json ToJson() const {
    ordered_json j = ordered_json::object();
    j["components_releases_ids"] = ids ? ordered_json(*ids) : ordered_json(nullptr);
    j["os"] = os;
    return j;
  }
};

Error ReadRemoteState(const json& o, RemoteStateBody& b) {
  auto it = o.find("components_releases_ids");
  if (it != o.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("\"components_releases_ids\" is not a list");
    b.ids.emplace();
    for (const auto& v : *it) {
      // The device writes canonical lower-case text; anything else is its fault.
      if (!v.is_string() || CanonicalUuid(v.get<std::string>()) != v.get<std::string>()) {
        return Error::New("invalid release id " + v.dump());
      }
      b.ids->push_back(v.get<std::string>());
    }
  }
  if (Error err = ReadText(o, "os", b.os)) return err;
  if (std::find(std::begin(kOperatingSystems), std::end(kOperatingSystems), b.os) == std::end(kOperatingSystems)) {
    return Error::New("invalid os \"" + b.os + "\"");
  }
  return {};
}

// One element of the data of "/component/release/latest".
struct ReleaseRecord {
  std::string componentId;  // canonical UUID
  std::string componentName;
  std::string componentPath;
  std::string releaseId;  // canonical UUID
  std::string releaseVersion;
  std::optional<std::string> releaseUri;
  bool downloadMtls = true;
  std::string releaseHash;
  std::string releaseHashMethod;

  ordered_json ToJson() const {
    ordered_json j = ordered_json::object();
    j["component_id"] = componentId;
    j["component_name"] = componentName;
    j["component_path"] = componentPath;
    j["release_id"] = releaseId;
    j["release_version"] = releaseVersion;
    if (releaseUri) j["release_uri"] = *releaseUri;
    j["release_download_mtls"] = downloadMtls;
    j["release_hash"] = releaseHash;
    j["release_hash_method"] = releaseHashMethod;
    return j;
  }
};

// A manifest entry, with where its archive lies.
struct ManifestRelease {
  ReleaseRecord release;
  std::string file;  // full path
  std::vector<std::string> os;
  bool publicDownload = false;
};

// Reads the release members of a manifest entry (ids in any case).
Error ReadManifestRelease(const json& e, ReleaseRecord& r) {
  std::string componentId, releaseId;
  Error err;
  for (auto [key, out] : {std::pair{"component_id", &componentId}, std::pair{"component_name", &r.componentName},
                          std::pair{"component_path", &r.componentPath}, std::pair{"release_id", &releaseId},
                          std::pair{"release_version", &r.releaseVersion}, std::pair{"release_hash", &r.releaseHash},
                          std::pair{"release_hash_method", &r.releaseHashMethod}}) {
    if (!err) err = ReadText(e, key, *out);
  }
  if (err) return err;
  auto cid = CanonicalUuid(componentId);
  auto rid = CanonicalUuid(releaseId);
  if (!cid || !rid) return Error::New("invalid UUID in \"component_id\" or \"release_id\"");
  r.componentId = *cid;
  r.releaseId = *rid;
  std::string uri;
  if (Error uriErr = ReadText(e, "release_uri", uri)) return uriErr;
  if (!uri.empty()) r.releaseUri = uri;
  return {};
}

// A relative path that stays inside its folder.
bool IsContainedRelative(const std::string& p) {
  if (p.empty() || fs::IsAbs(p)) return false;
  std::string c = fs::Clean(p);
  return c != "." && c != ".." && c.rfind("../", 0) != 0;
}

}  // namespace

Result<std::chrono::seconds> ParseDuration(const std::string& text) {
  if (text.empty()) return {{}, Error::New("empty duration")};
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return {{}, Error::New("invalid duration \"" + text + "\"")};
  long long n = std::stoll(text.substr(0, digits));
  std::string unit = text.substr(digits);
  long long mul = 0;
  if (unit.empty() || unit == "s") mul = 1;
  else if (unit == "m") mul = 60;
  else if (unit == "h") mul = 3600;
  else if (unit == "d") mul = 86400;
  else return {{}, Error::New("invalid duration unit in \"" + text + "\"")};
  return {std::chrono::seconds(n * mul), {}};
}

std::string RecordedRequest::HeaderValue(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (Lower(k) == Lower(name)) return v;
  }
  return {};
}

size_t RecordedRequest::HeaderCount(const std::string& name) const {
  size_t n = 0;
  for (const auto& [k, v] : Headers) n += Lower(k) == Lower(name) ? 1 : 0;
  return n;
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<RemoteSim>> RemoteSim::Start(Options options) {
  if (options.StateDir.empty()) return {nullptr, Error::New("a state folder is required")};
  std::unique_ptr<RemoteSim> sim(new RemoteSim(std::move(options)));
  if (Error err = sim->init()) return {nullptr, err};
  QLOG("[RemoteSim] Listening on", sim->BaseUrl(), "api_uri", sim->ApiUri(), "device_api_uri",
       sim->DeviceApiUri(), "ca_file", sim->CaFile());
  return {std::move(sim), {}};
}

RemoteSim::~RemoteSim() { Stop(); }

void RemoteSim::Stop() {
  if (server_) server_->Stop();
}

int RemoteSim::Port() const { return server_ ? server_->Port() : 0; }
std::string RemoteSim::BaseUrl() const { return server_ ? server_->Url() : std::string(); }
std::string RemoteSim::ApiUri() const { return BaseUrl() + "/v0"; }
std::string RemoteSim::DeviceApiUri() const { return BaseUrl(); }
std::string RemoteSim::CaFile() const { return fs::Join({options_.StateDir, "ca.pem"}); }

std::string RemoteSim::releasesDir() const {
  return options_.ReleasesDir.empty() ? fs::Join({options_.StateDir, "releases"}) : options_.ReleasesDir;
}

Error RemoteSim::init() {
  const std::string& dir = options_.StateDir;
  if (Error e = fs::MkdirAll(fs::Join({dir, "issued"}), 0700)) return e;
  (void)fs::MkdirAll(releasesDir(), 0755);

  // The authority: kept from the first start, so that clients keep trusting it.
  std::string caPath = fs::Join({dir, "ca.pem"}), caKeyPath = fs::Join({dir, "ca_key.pem"});
  auto [caPem, e1] = fs::ReadFile(caPath);
  auto [caKey, e2] = fs::ReadFile(caKeyPath);
  if (!e1 && !e2) {
    auto [ca, err] = testing::TestCa::FromPem(caPem, caKey);
    if (err) return Error::Wrap("unable to read the authority of " + dir + " : ", err);
    ca_ = std::move(ca);
  } else {
    auto [ca, err] = testing::TestCa::New("Qorvane Remote Simulator CA");
    if (err) return Error::Wrap("unable to create the authority : ", err);
    ca_ = std::move(ca);
    if (Error e = fs::WriteFileAtomic(caKeyPath, ca_.KeyPem(), 0600)) return e;
    if (Error e = fs::WriteFileAtomic(caPath, ca_.CertPem(), 0644)) return e;
  }

  std::string tokenPath = fs::Join({dir, "admin_token"});
  adminToken_ = options_.AdminToken;
  if (adminToken_.empty()) {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) return Error::New("no random source for the admin token");
    adminToken_ = encoding::HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  }
  if (Error e = fs::WriteFileAtomic(tokenPath, adminToken_, 0600)) return e;

  std::string pairingsPath = fs::Join({dir, "pairings.json"});
  auto [pairings, perr] = fs::ReadFile(pairingsPath);
  if (!perr) {
    json j = ParseJson(pairings);
    if (!j.is_object()) return Error::New("unable to read " + pairingsPath + " : not a JSON object");
    for (const auto& [device, p] : j.items()) {
      if (!p.is_object()) continue;
      pairings_[device] = {TextOr(p, "app_id", ""), TextOr(p, "app_name", "")};
    }
  }

  auto [identity, ierr] = ca_.IssueServer();
  if (ierr) return Error::Wrap("unable to issue the server certificate : ", ierr);
  testing::HttpsServerOptions so;
  so.Identity = identity;
  so.Identity.CertPem += ca_.CertPem();
  so.ClientCaPem = ca_.CertPem();
  so.RequireClientCert = false;  // the public API is served without one
  so.Host = options_.Host;
  so.Port = options_.Port;
  so.PayloadMaxLength = 1 << 20;
  auto [server, serr] = testing::HttpsServer::Start(so, [this](httplib::Server& s) { routes(s); });
  if (serr) return serr;
  server_ = std::move(server);

  ordered_json info = ordered_json::object();
  info["url"] = BaseUrl();
  info["api_uri"] = ApiUri();
  info["device_api_uri"] = DeviceApiUri();
  info["ca_file"] = CaFile();
  return fs::WriteFileAtomic(fs::Join({dir, "remote-sim.json"}), info.dump(2) + "\n", 0644);
}

// ---------------------------------------------------------------------------
// State

void RemoteSim::SetOverride(const Override& o) {
  std::lock_guard lock(mu_);
  overrides_.push_back(o);
}

void RemoteSim::ClearOverrides() {
  std::lock_guard lock(mu_);
  overrides_.clear();
}

std::vector<RecordedRequest> RemoteSim::Requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}

void RemoteSim::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool RemoteSim::IsPaired(const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  return pairings_.count(deviceId) > 0;
}

std::vector<std::string> RemoteSim::Reports() const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  auto [text, err] = fs::ReadFile(fs::Join({options_.StateDir, "reports.jsonl"}));
  if (err) return out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Error RemoteSim::savePairings() {
  ordered_json j = ordered_json::object();
  for (const auto& [device, app] : pairings_) {
    ordered_json p = ordered_json::object();
    p["app_id"] = app.first;
    p["app_name"] = app.second;
    j[device] = p;
  }
  return fs::WriteFileAtomic(fs::Join({options_.StateDir, "pairings.json"}), j.dump(2) + "\n", 0600);
}

void RemoteSim::report(const std::string& kind, const std::string& deviceId, const std::string& stateJson) {
  ordered_json line = ordered_json::object();
  line["kind"] = kind;
  line["device_id"] = deviceId;
  line["state"] = ordered_json::parse(stateJson, nullptr, /*allow_exceptions=*/false);
  line["time"] = NowSeconds();
  std::string text = line.dump() + "\n";
  std::lock_guard lock(mu_);
  std::string path = fs::Join({options_.StateDir, "reports.jsonl"});
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    QLOG("[RemoteSim] unable to record a report :", FromErrno("open", path, errno));
    return;
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool RemoteSim::checkAndRememberSignature(const std::string& signature, int64_t timestamp) {
  std::lock_guard lock(mu_);
  int64_t now = NowSeconds();
  int64_t skew = options_.MaxClockSkew.count();
  for (auto it = seenSignatures_.begin(); it != seenSignatures_.end();) {
    it = it->second < now - 2 * skew ? seenSignatures_.erase(it) : std::next(it);
  }
  return seenSignatures_.emplace(Lower(signature), timestamp).second;
}

Result<RemoteSim::Issue> RemoteSim::issueFor(EVP_PKEY* key,
                                             const std::vector<std::pair<std::string, std::string>>& subject,
                                             const std::string& commonName, std::vector<std::string> dnsNames,
                                             std::vector<std::string> ipAddresses, std::chrono::seconds validity) {
  testing::CertOptions o;
  o.CommonName = commonName;
  o.Subject = subject;
  if (dnsNames.empty()) dnsNames.push_back(commonName + std::string(kDeviceDnsSuffix));
  o.DnsNames = std::move(dnsNames);
  o.IpAddresses = std::move(ipAddresses);
  o.ClientAuth = true;
  auto now = std::chrono::system_clock::now();
  o.NotBefore = now - std::chrono::minutes(5);
  o.NotAfter = now + validity;
  o.SerialDecimal = testing::RandomSerialDecimal();
  auto [pem, err] = ca_.IssueForKey(key, o);
  if (err) return {{}, err};
  if (Error e = fs::WriteFileAtomic(fs::Join({options_.StateDir, "issued", o.SerialDecimal + ".pem"}), pem, 0644)) {
    return {{}, e};
  }
  QLOG("[RemoteSim] Issued certificate", o.SerialDecimal, "for device", commonName, "valid for",
       std::to_string(validity.count()) + "s");
  return {Issue{pem, o.SerialDecimal}, {}};
}

Result<testing::PemPair> RemoteSim::IssueDeviceCertificate(const std::string& deviceId,
                                                           std::chrono::seconds validity) {
  auto [keyPem, kerr] = testing::GenerateKeyPem(testing::KeyKind::kRsa2048);
  if (kerr) return {{}, kerr};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())),
                                                 BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return {{}, Error::New("generated key does not read back")};
  std::vector<std::pair<std::string, std::string>> subject = {
      {"C", "FR"}, {"ST", "Val-Serein"}, {"L", "Mont-Ardel"}, {"O", "Tarvel"}, {"OU", "Nimbra"}, {"CN", deviceId}};
  auto [issued, err] = issueFor(key.get(), subject, deviceId, {}, {"127.0.0.1", "::1"}, validity);
  if (err) return {{}, err};
  return {testing::PemPair{issued.certPem + ca_.CertPem(), keyPem}, {}};
}

// ---------------------------------------------------------------------------
// Handlers

namespace {

struct ManifestResult {
  std::vector<ManifestRelease> releases;
  Error err;
};

}  // namespace

struct Handlers {
  RemoteSim& sim;

  using Fn = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Every request is recorded, then answered by an override when one
  // matches, otherwise by its handler.
  httplib::Server::Handler Wrap(Fn fn, bool overridable = true) {
    return [this, fn, overridable](const httplib::Request& req, httplib::Response& res) {
      try {
        if (overridable) {
          record(req);
          if (applyOverride(req, res)) return;
        }
        fn(req, res);
      } catch (const std::exception& e) {
        Text(res, 500, std::string("internal error: ") + e.what());
      }
    };
  }

  void record(const httplib::Request& req) {
    RecordedRequest r;
    r.Method = req.method;
    r.Path = req.path;
    r.Version = req.version;
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they did not come from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.Headers.emplace_back(k, v);
    }
    r.Body = req.body;
    auto peer = testing::VerifiedPeerCertificate(req);
    r.ClientCommonName = CommonNameOf(peer.get());
    std::lock_guard lock(sim.mu_);
    sim.requests_.push_back(std::move(r));
    while (sim.requests_.size() > kMaxRecordedRequests) sim.requests_.pop_front();
  }

  bool applyOverride(const httplib::Request& req, httplib::Response& res) {
    std::optional<Override> chosen;
    {
      std::lock_guard lock(sim.mu_);
      for (auto it = sim.overrides_.begin(); it != sim.overrides_.end(); ++it) {
        if (it->Method != req.method || it->Path != req.path) continue;
        chosen = *it;
        if (it->Times > 0 && --it->Times == 0) sim.overrides_.erase(it);
        break;
      }
    }
    if (!chosen) return false;
    // Only this request's task waits; the others go on.
    if (chosen->Delay.count() > 0) std::this_thread::sleep_for(chosen->Delay);
    res.status = chosen->Status;
    if (!chosen->Body.empty()) res.set_content(chosen->Body, chosen->ContentType.c_str());
    return true;
  }

  // The device id of a verified client certificate, or an answer refusing
  // the request.
  std::optional<std::string> device(const httplib::Request& req, httplib::Response& res) {
    auto peer = testing::VerifiedPeerCertificate(req);
    std::string cn = CommonNameOf(peer.get());
    if (!peer || cn.empty()) {
      Text(res, 401, "a client certificate issued by this service is required");
      return std::nullopt;
    }
    return cn;
  }

  // The request body as a JSON object, or an answer refusing it.
  std::optional<json> object(const httplib::Request& req, httplib::Response& res) {
    json j = ParseJson(req.body);
    if (!j.is_object()) {
      Text(res, 400, "invalid request body: not a JSON object");
      return std::nullopt;
    }
    return j;
  }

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

  bool checkTime(int64_t timestamp, httplib::Response& res) {
    int64_t skew = sim.options_.MaxClockSkew.count();
    int64_t now = NowSeconds();
    if (timestamp < now - skew || timestamp > now + skew) {
      Text(res, 400, "timestamp outside the accepted window");
      return false;
    }
    return true;
  }

  std::optional<CertificateRequest> csr(const std::string& pem, httplib::Response& res) {
    auto [parsed, err] = ReadCertificateRequest(pem);
    if (err) {
      Text(res, 400, "invalid certificate request: " + err.Text());
      return std::nullopt;
    }
    if (parsed.CommonName.empty()) {
      Text(res, 400, "certificate request without common name");
      return std::nullopt;
    }
    if (EVP_PKEY_get_base_id(parsed.Key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(parsed.Key.get()) < 2048) {
      Text(res, 400, "certificate request key must be RSA of 2048 bits or more");
      return std::nullopt;
    }
    return parsed;
  }

  bool checkRequestSignature(const std::string& deviceId, const std::string& salt, int64_t timestamp,
                             const std::string& signature, httplib::Response& res) {
    if (salt.size() != kSaltLength || salt.find_first_not_of(kSaltAlphabet) != std::string::npos) {
      Text(res, 400, "invalid salt");
      return false;
    }
    if (!RequestSignatureMatches(deviceId, salt, timestamp, signature)) {
      Text(res, 403, "request signature does not match");
      return false;
    }
    if (!sim.checkAndRememberSignature(signature, timestamp)) {
      Text(res, 403, "request signature already used");
      return false;
    }
    return true;
  }

  void issueAnswer(const CertificateRequest& req, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> subject;
    for (const auto& a : req.Subject) subject.emplace_back(a.Type, a.Value);
    auto [issued, err] = sim.issueFor(req.Key.get(), subject, req.CommonName, req.DNSNames, req.IPAddresses,
                                      sim.options_.CertValidity);
    if (err) {
      Text(res, 500, "unable to issue the certificate: " + err.Text());
      return;
    }
    res.status = 200;
    res.set_content(issued.certPem + sim.ca_.CertPem(), "application/x-pem-file");
  }

  void sign(const httplib::Request& req, httplib::Response& res) {
    auto b = body<CsrBody>(req, res, [](const json& j, CsrBody& out) { return ReadCsrBody(j, false, out); });
    if (!b) return;
    if (b->deviceType.empty()) return Text(res, 400, "device type is required");
    if (!checkTime(b->timestamp, res)) return;
    auto parsed = csr(b->certificate, res);
    if (!parsed) return;
    if (!checkRequestSignature(parsed->CommonName, b->salt, b->timestamp, b->signature, res)) return;
    issueAnswer(*parsed, res);
  }

  void renew(const httplib::Request& req, httplib::Response& res) {
    auto b = body<CsrBody>(req, res, [](const json& j, CsrBody& out) { return ReadCsrBody(j, true, out); });
    if (!b) return;
    if (!checkTime(b->timestamp, res)) return;
    // The serial number names a file: only digits reach the file system.
    if (!IsDecimal(b->prevSerial)) return Text(res, 400, "invalid previous certificate serial number");
    auto [prevPem, rerr] = fs::ReadFile(fs::Join({sim.options_.StateDir, "issued", b->prevSerial + ".pem"}));
    if (rerr) return Text(res, 403, "unknown previous certificate");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(prevPem.data(), static_cast<int>(prevPem.size())),
                                                   BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> prev(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                                                     X509_free);
    if (!prev) return Text(res, 500, "stored certificate does not read");
    auto parsed = csr(b->certificate, res);
    if (!parsed) return;
    if (parsed->CommonName != CommonNameOf(prev.get())) {
      return Text(res, 403, "certificate request does not name the device of the previous certificate");
    }
    if (Error e = VerifyPreviousKeySignature(b->signature, b->prevSignature, X509_get0_pubkey(prev.get()))) {
      return Text(res, 403, e.Text());
    }
    if (!checkRequestSignature(parsed->CommonName, b->salt, b->timestamp, b->signature, res)) return;
    issueAnswer(*parsed, res);
  }

  void pair(const httplib::Request& req, httplib::Response& res) {
    auto id = device(req, res);
    if (!id) return;
    auto code = body<std::string>(req, res, [](const json& j, std::string& out) { return ReadText(j, "code", out); });
    if (!code) return;
    if (!ConstantTimeEqual(*code, sim.options_.PairingCode)) return Text(res, 403, "invalid pairing code");
    std::lock_guard lock(sim.mu_);
    sim.pairings_[*id] = {sim.options_.AppId, sim.options_.AppName};
    if (Error e = sim.savePairings()) return Text(res, 500, "unable to record the pairing: " + e.Text());
    QLOG("[RemoteSim] Device", *id, "paired with", sim.options_.AppName);
    res.status = 204;
  }

  void myApp(const httplib::Request& req, httplib::Response& res) {
    auto id = device(req, res);
    if (!id) return;
    std::pair<std::string, std::string> app;
    {
      std::lock_guard lock(sim.mu_);
      auto it = sim.pairings_.find(*id);
      if (it == sim.pairings_.end()) return Text(res, 412, "device is not paired with an app");
      app = it->second;
    }
    ordered_json data = ordered_json::object();
    data["id"] = app.first;
    data["name"] = app.second;
    JsonAnswer(res, 200, EnvelopeOf(std::move(data)));
  }

  ManifestResult manifest() {
    ManifestResult out;
    std::string dir = sim.releasesDir();
    std::string path = fs::Join({dir, "manifest.json"});
    auto [text, rerr] = fs::ReadFile(path);
    if (rerr) return out;  // no manifest: no releases
    json j = ParseJson(text);
    if (!j.is_object() || !j.contains("releases") || !j["releases"].is_array()) {
      out.err = Error::New("invalid manifest " + path);
      return out;
    }
    for (const auto& e : j["releases"]) {
      if (!e.is_object()) {
        out.err = Error::New("invalid manifest entry: not an object");
        return out;
      }
      ManifestRelease m;
      std::string file = TextOr(e, "file", "");
      if (!IsContainedRelative(file)) {
        out.err = Error::New("invalid manifest entry: file \"" + file + "\" is not inside the folder");
        return out;
      }
      if (Error err = ReadManifestRelease(e, m.release)) {
        out.err = Error::Wrap("invalid manifest entry: ", err);
        return out;
      }
      m.file = fs::Join({dir, file});
      if (e.contains("os") && e["os"].is_array()) {
        for (const auto& o : e["os"]) {
          if (o.is_string()) m.os.push_back(o.get<std::string>());
        }
      }
      m.release.downloadMtls = BoolOr(e, "download_mtls", true);
      m.publicDownload = BoolOr(e, "public_download", false);
      if (!m.release.releaseUri && m.publicDownload) {
        m.release.releaseUri = sim.ApiUri() + "/public/release/" + m.release.releaseId + "/download";
      }
      if (m.release.releaseHashMethod.empty()) m.release.releaseHashMethod = "sha256";
      if (m.release.releaseHash.empty()) {
        struct stat st {};
        if (::stat(m.file.c_str(), &st) != 0) {
          out.err = FromErrno("stat", m.file, errno);
          return out;
        }
        std::string stamp = std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
        std::string digest;
        {
          std::lock_guard lock(sim.mu_);
          auto it = sim.hashCache_.find(m.file);
          if (it != sim.hashCache_.end() && it->second.first == stamp) digest = it->second.second;
        }
        if (digest.empty()) {
          auto [d, herr] = Sha256File(m.file);
          if (herr) {
            out.err = herr;
            return out;
          }
          digest = d;
          std::lock_guard lock(sim.mu_);
          sim.hashCache_[m.file] = {stamp, digest};
        }
        m.release.releaseHash = digest;
      }
      out.releases.push_back(std::move(m));
    }
    return out;
  }

  void latest(const httplib::Request& req, httplib::Response& res) {
    auto id = device(req, res);
    if (!id) return;
    auto state = body<RemoteStateBody>(req, res, ReadRemoteState);
    if (!state) return;
    sim.report("latest", *id, state->ToJson().dump());
    auto m = manifest();
    if (m.err) return Text(res, 500, m.err.Text());
    std::set<std::string> installed;
    if (state->ids) installed.insert(state->ids->begin(), state->ids->end());
    // The last release listed for a component is its latest.
    std::map<std::string, size_t> latestOf;
    for (size_t i = 0; i < m.releases.size(); ++i) {
      const auto& r = m.releases[i];
      if (!r.os.empty() && std::find(r.os.begin(), r.os.end(), state->os) == r.os.end()) continue;
      latestOf[r.release.componentId] = i;
    }
    ordered_json out = ordered_json::array();
    for (size_t i = 0; i < m.releases.size(); ++i) {
      const auto& r = m.releases[i];
      auto it = latestOf.find(r.release.componentId);
      if (it == latestOf.end() || it->second != i) continue;
      if (installed.count(r.release.releaseId)) continue;
      out.push_back(r.release.ToJson());
    }
    JsonAnswer(res, 200, EnvelopeOf(std::move(out)));
  }

  void installed(const httplib::Request& req, httplib::Response& res) {
    auto id = device(req, res);
    if (!id) return;
    auto state = body<RemoteStateBody>(req, res, ReadRemoteState);
    if (!state) return;
    sim.report("installed", *id, state->ToJson().dump());
    res.status = 204;
  }

  void download(const std::string& idText, bool publicOnly, httplib::Response& res) {
    auto id = CanonicalUuid(idText);
    if (!id || *id != idText) return Text(res, 404, "unknown release");
    auto m = manifest();
    if (m.err) return Text(res, 500, m.err.Text());
    for (const auto& r : m.releases) {
      if (r.release.releaseId != *id || (publicOnly && !r.publicDownload)) continue;
      int fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Text(res, 500, "release archive missing");
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return Text(res, 500, "release archive unreadable");
      }
      auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
      });
      res.status = 200;
      res.set_content_provider(
          static_cast<size_t>(st.st_size), "application/zip",
          [file](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[1 << 16];
            size_t want = std::min(length, sizeof buf);
            ssize_t n = ::pread(*file, buf, want, static_cast<off_t>(offset));
            if (n <= 0) return false;
            return sink.write(buf, static_cast<size_t>(n));
          });
      return;
    }
    Text(res, 404, "unknown release");
  }

  bool admin(const httplib::Request& req, httplib::Response& res) {
    std::string want = "Bearer " + sim.adminToken_;
    if (!ConstantTimeEqual(req.get_header_value("Authorization"), want)) {
      Text(res, 401, "admin token required");
      return false;
    }
    return true;
  }

  void adminOverride(const httplib::Request& req, httplib::Response& res) {
    if (!admin(req, res)) return;
    json j = ParseJson(req.body);
    if (!j.is_object()) return Text(res, 400, "invalid override");
    try {
      Override o;
      o.Method = j.value("method", "GET");
      o.Path = j.at("path").get<std::string>();
      o.Status = j.value("status", 200);
      o.Body = j.value("body", "");
      o.ContentType = j.value("content_type", "text/plain");
      o.Times = j.value("times", -1);
      o.Delay = std::chrono::milliseconds(j.value("delay_ms", 0));
      if (o.Delay.count() < 0 || o.Delay > std::chrono::minutes(10)) return Text(res, 400, "invalid delay");
      if (o.Status < 100 || o.Status > 599) return Text(res, 400, "invalid status");
      sim.SetOverride(o);
    } catch (const std::exception& e) {
      return Text(res, 400, std::string("invalid override: ") + e.what());
    }
    res.status = 204;
  }

  void adminRequests(const httplib::Request& req, httplib::Response& res) {
    if (!admin(req, res)) return;
    ordered_json arr = ordered_json::array();
    for (const auto& r : sim.Requests()) {
      ordered_json o = ordered_json::object();
      o["method"] = r.Method;
      o["path"] = r.Path;
      ordered_json h = ordered_json::array();
      for (const auto& [k, v] : r.Headers) h.push_back({k, v});
      o["headers"] = h;
      o["body"] = r.Body;
      o["client_common_name"] = r.ClientCommonName;
      arr.push_back(o);
    }
    std::string text;
    try {
      text = arr.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
      text = "[]";
    }
    res.status = 200;
    res.set_content(text, "application/json");
  }
};

void RemoteSim::routes(httplib::Server& s) {
  auto h = std::make_shared<Handlers>(Handlers{*this});
  handlers_ = h;
  auto bind = [h](void (Handlers::*fn)(const httplib::Request&, httplib::Response&)) {
    return [h, fn](const httplib::Request& req, httplib::Response& res) { ((*h).*fn)(req, res); };
  };
  s.Post("/admin/override", h->Wrap(bind(&Handlers::adminOverride), false));
  s.Delete("/admin/override", h->Wrap(
                                  [this, h](const httplib::Request& req, httplib::Response& res) {
                                    if (!h->admin(req, res)) return;
                                    ClearOverrides();
                                    res.status = 204;
                                  },
                                  false));
  s.Get("/admin/requests", h->Wrap(bind(&Handlers::adminRequests), false));

  s.Post("/v0/public/csr/device/sign", h->Wrap(bind(&Handlers::sign)));
  s.Post("/v0/public/csr/device/renew", h->Wrap(bind(&Handlers::renew)));
  s.Get(R"(/v0/public/release/([^/]+)/download)", h->Wrap([h](const httplib::Request& req, httplib::Response& res) {
    h->download(req.matches[1], true, res);
  }));
  s.Get(R"(/v0/public/release/([^/]+)/redirect)", h->Wrap([this](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(ApiUri() + "/public/release/" + std::string(req.matches[1]) + "/download", 302);
  }));

  s.Post("/pair", h->Wrap(bind(&Handlers::pair)));
  s.Get("/my-app", h->Wrap(bind(&Handlers::myApp)));
  s.Post("/component/release/latest", h->Wrap(bind(&Handlers::latest)));
  s.Post("/component/release/installed", h->Wrap(bind(&Handlers::installed)));
  s.Get(R"(/component/release/([^/]+)/proxy-download)",
        h->Wrap([h](const httplib::Request& req, httplib::Response& res) {
          if (!h->device(req, res)) return;
          h->download(req.matches[1], false, res);
        }));

  // Anything else is recorded and may be overridden; otherwise it is unknown.
  auto notFound = h->Wrap([](const httplib::Request&, httplib::Response& res) { Text(res, 404, "404 page not found"); });
  s.Get(".*", notFound);
  s.Post(".*", notFound);
  s.Put(".*", notFound);
  s.Patch(".*", notFound);
  s.Delete(".*", notFound);
  s.Options(".*", notFound);
}

}  // namespace qor::remote_sim
