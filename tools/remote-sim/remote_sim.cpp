// The server core: start, the state folder, every request recorded and the
// overrides, the administration routes and the table of all routes. The
// route families have files of their own (see remote_sim_internal.h).

#include "tools/remote-sim/remote_sim.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <thread>

#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "tools/remote-sim/proofs.h"
#include "tools/remote-sim/remote_sim_internal.h"

namespace qor::remote_sim {

namespace {

constexpr size_t kMaxRecordedRequests = 200;

}  // namespace

// The helpers of remote_sim_internal.h, which says what they do.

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

std::string TextOr(const json& o, const char* key, const std::string& fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool BoolOr(const json& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

json ParseJson(std::string_view text) { return json::parse(text, nullptr, /*allow_exceptions=*/false); }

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

// ---------------------------------------------------------------------------
// Handlers every route goes through, and the administration routes

httplib::Server::Handler Handlers::Wrap(Fn fn, bool overridable) {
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

void Handlers::record(const httplib::Request& req) {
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

bool Handlers::applyOverride(const httplib::Request& req, httplib::Response& res) {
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

std::optional<std::string> Handlers::device(const httplib::Request& req, httplib::Response& res) {
  auto peer = testing::VerifiedPeerCertificate(req);
  std::string cn = CommonNameOf(peer.get());
  if (!peer || cn.empty()) {
    Text(res, 401, "a client certificate issued by this service is required");
    return std::nullopt;
  }
  return cn;
}

std::optional<json> Handlers::object(const httplib::Request& req, httplib::Response& res) {
  json j = ParseJson(req.body);
  if (!j.is_object()) {
    Text(res, 400, "invalid request body: not a JSON object");
    return std::nullopt;
  }
  return j;
}

bool Handlers::admin(const httplib::Request& req, httplib::Response& res) {
  std::string want = "Bearer " + sim.adminToken_;
  if (!ConstantTimeEqual(req.get_header_value("Authorization"), want)) {
    Text(res, 401, "admin token required");
    return false;
  }
  return true;
}

void Handlers::adminOverride(const httplib::Request& req, httplib::Response& res) {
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

void Handlers::adminRequests(const httplib::Request& req, httplib::Response& res) {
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

// ---------------------------------------------------------------------------
// The table of every route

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
