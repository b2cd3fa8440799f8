// Releases: "/component/release/latest" and "/component/release/installed"
// (both recorded as reports), and the downloads of release archives, with
// and without a client certificate, all read from the releases folder's
// manifest at each request.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/remote-sim/remote_sim_internal.h"

namespace qor::remote_sim {

namespace {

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

}  // namespace

// Outside the unnamed namespace, unlike this file's other helpers: Handlers,
// which every route file sees, returns a ManifestResult, whose members'
// types must then have linkage too.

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

struct ManifestResult {
  std::vector<ManifestRelease> releases;
  Error err;
};

namespace {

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

ManifestResult Handlers::manifest() {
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

void Handlers::latest(const httplib::Request& req, httplib::Response& res) {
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

void Handlers::installed(const httplib::Request& req, httplib::Response& res) {
  auto id = device(req, res);
  if (!id) return;
  auto state = body<RemoteStateBody>(req, res, ReadRemoteState);
  if (!state) return;
  sim.report("installed", *id, state->ToJson().dump());
  res.status = 204;
}

void Handlers::download(const std::string& idText, bool publicOnly, httplib::Response& res) {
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

}  // namespace qor::remote_sim
