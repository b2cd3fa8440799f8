// Update passes against the simulated remote service: real mutual TLS on
// loopback with an identity issued by the service's authority, the real
// remote client behind the updater's release source, real zip archives
// published in the service's releases folder, and a real base folder.
//
// Every case checks what a failure must never do: lose the release already
// installed (its folder and its state entry), or leave an archive or a
// half-unpacked folder in the work folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-manager/remote_client.h"
#include "driver-manager/remote_release_source.h"
#include "driver-manager/updater.h"
#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/https_server.h"
#include "tools/test-support/process.h"
#include "tools/test-support/test_ca.h"

namespace qor::updater {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr auto kPassLimit = 60s;  // bound of the wait for the end of a pass
constexpr const char* kDevice = "device-upd-0001";

// Puts n as twelve hex digits into the last group of a fixed UUID shape: Id(1) gives
// "00000000-0000-4000-8000-000000000001".
std::string Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
  return buf;
}
std::string ComponentId(int c) { return Id(c); }
// The 0x1000 offset keeps release ids apart from component ids: ReleaseId(1) ends in 000000001001,
// while ComponentId(1) ends in 000000000001.
std::string ReleaseId(int r) { return Id(0x1000 + r); }

// lstat, so a link counts as present even when its target does not exist.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}
std::string Read(const std::string& path) {
  auto [data, err] = fs::ReadFile(path);
  // A missing or unreadable file reads as "<missing>", so an EXPECT_EQ on it fails and shows that
  // text instead of aborting the test.
  return err ? "<missing>" : data;
}

// Writes a zip archive holding `files` (stored, so that a test can find an
// entry's bytes in the archive).
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  // The buffers are passed without ownership, so `files` must outlive zip_close, which it does as
  // a parameter. An ASSERT here only returns from this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : files) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, 0);
    ASSERT_GE(idx, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// An archive whose digest is right but whose last entry fails its CRC-32:
// the first entry is unpacked before the failure shows.
void WriteZipWithBadCrc(const std::string& path) {
  // The tail is stored verbatim, so its bytes can be found in the file. Byte 100 of its data
  // becomes 'X' while the CRC recorded for the entry stays as it was.
  const std::string tail(4096, 'T');
  WriteZip(path, {{"a/first.txt", "first entry"}, {"b/second.bin", tail}});
  std::string bytes = Read(path);
  const auto at = bytes.find(tail);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'X';
  ASSERT_FALSE(fs::WriteFileAtomic(path, bytes, 0644));
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // One-shot SHA-256 of the whole buffer: 32 bytes, hex-encoded into 64 characters.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Every regular file under `root` whose name ends with ".zip".
std::vector<std::string> ZipFilesUnder(const std::string& root) {
  // Uses the error_code overloads, so a missing root gives an empty list instead of throwing. The
  // walk also stops at the first error.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".zip") out.push_back(it->path().string());
  }
  return out;
}

std::vector<std::string> Entries(const std::string& dir) {
  // Names only, not paths. A missing folder gives an empty list, so a work folder that was never
  // created also counts as empty.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// A free loopback port with nothing listening on it.
int ClosedPort() { return qor::testing::FreeLoopbackPort(); }

using Quiet = qor::testing::LogCapture;

// A flattened copy of one updater event. total and done are -1 when the event carries no progress
// content.
struct Seen {
  std::string type;
  int64_t total = 0;
  int64_t done = 0;
  std::string message;
};

// One release as the service's manifest lists it.
struct Published {
  // Defaults describe release 1 of component 1 in folder comp1; `extra` is merged over the
  // generated manifest fields.
  int component = 1;
  int release = 1;
  std::string path = "comp1";
  std::string file;  // archive name in the releases folder
  json extra = json::object();
};

class UpdaterServiceTest : public ::testing::Test {
 protected:
  // The log capture is installed first, so everything logged from the service's start onward is
  // kept. The device identity is issued by the service's authority and written as the base
  // folder's key pair, so that Start can load it without registering.
  void SetUp() override {
    logs_ = std::make_shared<Quiet>();
    log::SetOutput(logs_);
    ASSERT_FALSE(fs::MkdirAll(releases(), 0755));
    remote_sim::Options o;
    o.StateDir = simDir_.path();
    o.ReleasesDir = releases();
    o.AdminToken = "admin-token-for-tests";
    auto [sim, err] = remote_sim::RemoteSim::Start(o);
    ASSERT_FALSE(err) << err.Text();
    sim_ = std::move(sim);
    auto [pair, ierr] = sim_->IssueDeviceCertificate(kDevice, std::chrono::hours(24 * 365));
    ASSERT_FALSE(ierr) << ierr.Text();
    ASSERT_FALSE(testing::WritePemPair(pair, base("device_public_key.pem"), base("device_private_key.pem")));
  }

  void TearDown() override {
    // The updater and client stop before the servers they talk to. stallStop_ is set before the
    // stall server stops, so a provider still waiting returns at once instead of after up to 20 s.
    Stop();
    if (stallServer_) {
      stallStop_ = true;
      stallServer_->Stop();
    }
    if (sim_) sim_->Stop();
    log::SetOutput(nullptr);
  }

  void Stop() {
    // The updater goes before the client, and the unsubscribe happens only once a queue exists,
    // that is, after a Start. Stop can run twice, as TearDown does after a test's own Stop.
    updater_.reset();
    if (rc_) rc_->Stop();
    rc_.reset();
    if (bus_ && watch_.Events) bus_->Unsubscribe(watch_);
    bus_.reset();
  }

  // Builds the remote client and the updater over the base folder, as after
  // a start of the product. `deviceApi` replaces the service's address.
  void Start(const std::string& updaterIni = "", Options options = {}, std::string deviceApi = "") {
    if (deviceApi.empty()) deviceApi = sim_->DeviceApiUri();
    // Every Start rewrites driver.ini, so the [remote] addresses follow the current service and
    // `updaterIni` lands under [updater].
    const std::string ini = "[remote]\napi_uri=" + sim_->ApiUri() + "\ndevice_api_uri=" + deviceApi +
                            "\nca_file=" + sim_->CaFile() + "\n[updater]\n" + updaterIni;
    ASSERT_FALSE(fs::WriteFileAtomic(base("driver.ini"), ini, 0600));
    auto [cfg, err] = config::Config::NewManualConfig(base_.path(), "app", base_.path(), "driver.ini", "qor-upd-test");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(cfg->Load());
    cfg_ = cfg;
    // A fresh state and a fresh event queue for each Start: retries, up-to-date flag and leftover
    // events of an earlier case do not carry over.
    state_ = std::make_unique<state::State>();
    bus_ = events::NewManagerEventHandler();
    watch_ = {};
    watch_.Events = events::NewEventQueue(100);
    watch_.Subscriptions = {events::UPDATER__START, events::UPDATER__PROGRESS, events::UPDATER__END,
                            events::UPDATER__END_FAILED};
    bus_->Subscribe(watch_);
    rc_ = remote::NewRemoteClient(cfg_, "LINUX", *state_, bus_);
    // Needs the key pair written in SetUp.
    ASSERT_FALSE(rc_->Mtls().Load());
    options.transport.CaFile = rc_->CaFile();
    // The defaults make a release for the desktop application fail its hand-over, and make any
    // call to exit fail the test.
    if (!options.apply) {
      options.apply = [](const std::string&, config::Config&) { return Error::New("no self-update in this test"); };
    }
    if (!options.exit) options.exit = [](int) { ADD_FAILURE() << "exit called"; };
    updater_ = Updater::NewUpdater(cfg_, *state_, bus_, std::make_shared<manager::RemoteReleaseSource>(*rc_),
                                   std::move(options));
  }

  // Triggers one pass and returns its events up to its end.
  std::vector<Seen> Pass() {
    // An MTLS__RENEWED event is what starts a pass.
    bus_->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
    return PassEnd();
  }

  // The events of the next pass, up to its end, whoever started it.
  std::vector<Seen> PassEnd() {
    // Waits in one-second slices until kPassLimit runs out. It returns at the first UPDATER__END
    // or UPDATER__END_FAILED, so events of a later pass stay queued for the next call; on timeout
    // it records a failure and returns what it saw.
    std::vector<Seen> out;
    const auto deadline = std::chrono::steady_clock::now() + kPassLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = watch_.Events->ReceiveFor(1s);
      if (!e) continue;
      const auto* p = e->ContentAs<events::UpdaterProgress>();
      EXPECT_NE(p, nullptr);
      Seen s{events::ManagerEventTypeString(e->Type), p ? p->Total : -1, p ? p->Done : -1, p ? p->Message : ""};
      out.push_back(s);
      if (e->Type == events::UPDATER__END || e->Type == events::UPDATER__END_FAILED) return out;
    }
    ADD_FAILURE() << "no end of pass within the time limit";
    return out;
  }

  // Publishes the releases; archives named in `files` must be in the folder.
  void Publish(const std::vector<Published>& list) {
    // One manifest entry per item: {1, 2, "comp1", "r2.zip"} gives component Id(1), release
    // Id(0x1002) and version "2.2". `extra` is merged last, so it can replace a field such as
    // release_uri or add release_hash.
    json releases = json::array();
    for (const auto& p : list) {
      json r = {{"component_id", ComponentId(p.component)},
                {"component_name", "Component " + std::to_string(p.component)},
                {"component_path", p.path},
                {"release_id", ReleaseId(p.release)},
                {"release_version", "2." + std::to_string(p.release)},
                {"file", p.file}};
      r.update(p.extra);
      releases.push_back(r);
    }
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({this->releases(), "manifest.json"}),
                                     json{{"releases", releases}}.dump(), 0644));
  }

  // A good archive of release `r`: one file telling which release it is.
  std::string GoodArchive(int r) {
    const std::string name = "r" + std::to_string(r) + ".zip";
    // Stored entries; release.txt holds "release r", so a later read tells which release got
    // unpacked.
    WriteZip(fs::Join({releases(), name}), {{"release.txt", "release " + std::to_string(r)}, {"bin/tool", "t"}});
    return name;
  }

  // Component `c` installed earlier at release `r` in folder `path`, as a
  // previous pass would have left it.
  void Preinstall(int c, int r, const std::string& path) {
    ASSERT_FALSE(fs::MkdirAll(lib(path), 0755));
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({lib(path), "old.txt"}), "old release", 0644));
    // When no state file exists, Read returns "<missing>", which fails to parse, and a fresh
    // releases object is started. Existing entries are kept, so several components can be
    // preinstalled.
    json state = json::parse(Read(mainState()), nullptr, false);
    if (state.is_discarded()) state = {{"releases", json::object()}};
    state["releases"][ComponentId(c)] = {{"component_name", "Component " + std::to_string(c)},
                                         {"component_path", path},
                                         {"release_id", ReleaseId(r)},
                                         {"release_version", "1.0"}};
    ASSERT_FALSE(fs::WriteFileAtomic(mainState(), state.dump(2), 0600));
  }

  // Nothing of a failed release is left behind, and what was installed
  // before is intact.
  void ExpectNothingLost(const std::string& path, const std::string& stateBefore) {
    // Both the zip search over the whole base folder and the empty work folder have to hold,
    // besides the old file and the state being byte-for-byte the same.
    EXPECT_EQ(Read(fs::Join({lib(path), "old.txt"})), "old release") << path;
    EXPECT_EQ(Read(mainState()), stateBefore);
    EXPECT_THAT(ZipFilesUnder(base_.path()), ::testing::IsEmpty());
    EXPECT_THAT(Entries(work()), ::testing::IsEmpty());
  }

  std::vector<json> ReportsOf(const std::string& kind) {
    std::vector<json> out;
    // Reports that are not valid JSON are skipped rather than failing the test.
    for (const auto& line : sim_->Reports()) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
  }
  std::vector<remote_sim::RecordedRequest> RequestsTo(const std::string& path) {
    std::vector<remote_sim::RecordedRequest> out;
    for (auto& r : sim_->Requests()) {
      if (r.Path == path) out.push_back(r);
    }
    return out;
  }

  std::string base(const std::string& name = "") const { return name.empty() ? base_.path() : base_.Sub(name); }
  std::string releases() const { return simDir_.Sub("releases"); }
  std::string lib(const std::string& path) const { return fs::Join({base_.path(), "lib", path}); }
  std::string mainState() const { return base_.Sub("updater_state.json"); }
  std::string extState() const { return base_.Sub("updater_state_ext.json"); }
  // The updater's work folder, where archives and unpacked releases live during a pass.
  std::string work() const { return fs::Join({base_.path(), "travail", "updater"}); }

  // A release address that sends the answer's first bytes and then nothing.
  std::string StallingAddress() {
    // The server's certificate comes from the service's authority, so the client's CA file accepts
    // it. The answer announces 1 MiB but sends only four bytes, then sends nothing until
    // stallStop_, a gone client or 20 s. Returning false then aborts it.
    auto [identity, err] = sim_->Authority().IssueServer();
    EXPECT_FALSE(err) << err.Text();
    testing::HttpsServerOptions o;
    o.Identity = identity;
    auto [server, serr] = testing::HttpsServer::Start(o, [this](httplib::Server& s) {
      s.Get("/stall.zip", [this](const httplib::Request&, httplib::Response& res) {
        ++stallRequests_;
        res.set_content_provider(1 << 20, "application/zip", [this](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0) return sink.write("PK\x03\x04", 4);
          const auto until = std::chrono::steady_clock::now() + 20s;
          while (!stallStop_ && sink.is_writable() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
          }
          return false;
        });
      });
    });
    EXPECT_FALSE(serr) << serr.Text();
    stallServer_ = std::move(server);
    return stallServer_->Url() + "/stall.zip";
  }

  // Short exact pauses for the tests of retries.
  static Options QuickRetries() {
    // With no jitter, the pauses are exact: 200 ms first, never more than 400 ms.
    Options o;
    o.retry.first = 200ms;
    o.retry.max = 400ms;
    o.retry.jitter = 0;
    return o;
  }

  // The service goes down, and comes back on the same address.
  void StopService() {
    // The port is kept so that StartService binds the same address and the client's configuration
    // stays valid.
    port_ = sim_->Port();
    sim_->Stop();
  }
  void StartService() {
    remote_sim::Options o;
    o.StateDir = simDir_.path();
    o.ReleasesDir = releases();
    o.AdminToken = "admin-token-for-tests";
    o.Port = port_;
    // The old instance is destroyed before the new one binds the port. The same state folder keeps
    // the device identity known to the service.
    sim_.reset();
    auto [sim, err] = remote_sim::RemoteSim::Start(o);
    ASSERT_FALSE(err) << err.Text();
    sim_ = std::move(sim);
  }

  // The first `times` matching requests get `status` with a body of "not now". The retry cases
  // expect exactly that many failed passes.
  void Override(const std::string& method, const std::string& path, int status, int times) {
    remote_sim::Override o;
    o.Method = method;
    o.Path = path;
    o.Status = status;
    o.Body = "not now";
    o.Times = times;
    sim_->SetOverride(o);
  }

  std::vector<std::string> LogLinesWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : logs_->Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // port_ survives StopService for StartService. The two atomics are touched by the stall server's
  // thread as well as the test.
  int port_ = 0;
  testing::TempDir simDir_;
  testing::TempDir base_;
  std::shared_ptr<Quiet> logs_;
  std::unique_ptr<remote_sim::RemoteSim> sim_;
  std::shared_ptr<config::Config> cfg_;
  std::unique_ptr<state::State> state_;
  std::shared_ptr<events::ManagerEventHandlerInterface> bus_;
  events::ManagerEventSubscriber watch_;
  std::unique_ptr<remote::RemoteClient> rc_;
  std::unique_ptr<Updater> updater_;
  std::atomic<bool> stallStop_{false};
  std::atomic<int> stallRequests_{0};
  std::unique_ptr<testing::HttpsServer> stallServer_;
};

// The pass's events without their messages, for comparing shapes.
std::vector<std::string> Shape(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  // Gives lines such as "UPDATER__PROGRESS 3/1": total 3, done 1.
  for (const auto& s : seen) out.push_back(s.type + " " + std::to_string(s.total) + "/" + std::to_string(s.done));
  return out;
}

TEST_F(UpdaterServiceTest, PassesWithoutAnyRelease) {
  struct Case {
    const char* name;
    bool unreachable;
    bool manifest;  // publish an empty list rather than no manifest at all
    const char* endMessage;
    bool upToDate;
  } cases[] = {
      {"service unreachable", true, false, "Unable to get last updates from remote service", false},
      {"no manifest", false, false, "", true},
      {"empty list", false, true, "", true},
  };
  // Each case preinstalls again and ends by stopping and removing the manifest, so the next case
  // starts with no list published.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Preinstall(1, 1, "comp1");
    const std::string before = Read(mainState());
    if (c.manifest) Publish({});
    // An empty device address keeps the service's own. The unreachable case points at a loopback
    // port where nothing listens.
    Start("", {}, c.unreachable ? "https://127.0.0.1:" + std::to_string(ClosedPort()) : "");
    auto seen = Pass();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(Shape(seen), (std::vector<std::string>{"UPDATER__START 0/0", "UPDATER__END 0/0"}));
    EXPECT_EQ(seen[1].message, c.endMessage);
    // Only a pass that got the list marks the device up to date; the unreachable pass leaves it
    // false.
    EXPECT_EQ(state_->IsUpToDate.load(), c.upToDate);
    ExpectNothingLost("comp1", before);
    EXPECT_TRUE(ReportsOf("installed").empty());
    if (!c.unreachable) {
      // The request named what is installed.
      auto latest = ReportsOf("latest");
      ASSERT_FALSE(latest.empty());
      // The list request sent the one release installed by Preinstall.
      EXPECT_EQ(latest.back()["state"]["components_releases_ids"], json::array({ReleaseId(1)}));
    }
    Stop();
    (void)fs::RemoveAll(fs::Join({releases(), "manifest.json"}));
  }
}

// Each way a single release can fail ends the same way: one "[ERROR]"
// progress event, the failed end, and the earlier release intact.
TEST_F(UpdaterServiceTest, FailedReleaseKeepsTheInstalledOne) {
  // All the archives are placed once; each case publishes only the one it names.
  const std::string good = GoodArchive(2);
  ASSERT_NO_FATAL_FAILURE(WriteZip(fs::Join({releases(), "other.zip"}), {{"x", "other bytes"}}));
  ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({releases(), "notzip.zip"}), "this is not a zip archive", 0644));
  ASSERT_NO_FATAL_FAILURE(WriteZipWithBadCrc(fs::Join({releases(), "badcrc.zip"})));

  // An address for a release id that is never published.
  const std::string unknownAddress = sim_->ApiUri() + "/public/release/" + Id(0xdead) + "/download";
  struct Case {
    const char* name;
    std::string file;
    json extra;
    std::string errorStart;  // the text after "[ERROR] Component Update [Component 1] : "
    bool stall = false;
  } cases[] = {
      {"digest mismatch", good,
       {{"release_hash", std::string(64, 'a')}},
       "unable to download the release invalid release hash"},
      {"unsupported digest method", good, {{"release_hash_method", "md5"}},
       "unable to download the release unsupported release hash method [md5]"},
      {"archive that is not a zip", "notzip.zip", json::object(), "unable to download the release unable to open zip file ["},
      {"entry failing its CRC after another was unpacked", "badcrc.zip", json::object(),
       "unable to download the release unable to copy data for [b/second.bin] : "},
      // (a digest is given, as the service could not compute one)
      {"device API answering 500", "missing.zip", {{"release_hash", std::string(64, 'b')}},
       "unable to download the release unable to get the release content"},
      {"release address answering 404", good,
       {{"download_mtls", false}, {"release_uri", unknownAddress}},
       "unable to download the release invalid release hash"},
      {"stalled release address", good, {{"download_mtls", false}}, "unable to download the release Get \"", true},
  };
  // Taken by reference because the stall case writes its address into `extra`.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Preinstall(1, 1, "comp1");
    const std::string before = Read(mainState());
    Options options;
    if (c.stall) {
      c.extra["release_uri"] = StallingAddress();
      // A stall counts once fewer than 1 byte/s arrives for 2 s, which keeps the case well under
      // the 15 s checked below.
      options.transport.LowSpeedTime = 2s;
      options.transport.LowSpeedLimit = 1;
    }
    Publish({{1, 2, "comp1", c.file, c.extra}});
    Start("", options);
    const auto t0 = std::chrono::steady_clock::now();
    auto seen = Pass();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(Shape(seen),
              (std::vector<std::string>{"UPDATER__START 0/0", "UPDATER__PROGRESS 1/1", "UPDATER__END_FAILED 1/1"}));
    EXPECT_THAT(seen[1].message, StartsWith("[ERROR] Component Update [Component 1] : " + c.errorStart));
    EXPECT_EQ(seen[2].message, "");
    // The list was obtained, so the device counts as up to date even though its release failed.
    EXPECT_TRUE(state_->IsUpToDate.load());
    ExpectNothingLost("comp1", before);
    EXPECT_FALSE(Exists(fs::Join({lib("comp1"), "release.txt"})));
    EXPECT_TRUE(ReportsOf("installed").empty());
    if (c.stall) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    }
    Stop();
  }
  // The release address was fetched without a client certificate.
  auto fetched = RequestsTo("/v0/public/release/" + Id(0xdead) + "/download");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].ClientCommonName, "");
}

TEST_F(UpdaterServiceTest, ShutdownEndsAPassWhoseDownloadStalls) {
  // The pass is still running when the close arrives: Start sets no stall limit, and the poll
  // waits until the stall server has the request.
  Preinstall(1, 1, "comp1");
  const std::string before = Read(mainState());
  json extra = {{"download_mtls", false}, {"release_uri", StallingAddress()}};
  Publish({{1, 2, "comp1", GoodArchive(2), extra}});
  Start();  // the transport's own stall limit (a minute) is far beyond the bound below
  bus_->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
  ASSERT_TRUE(testing::PollUntil([&] { return stallRequests_ > 0; }));

  const auto t0 = std::chrono::steady_clock::now();
  bus_->Publish(events::NewManagerEvent(events::MANAGER__CLOSE));
  std::vector<std::string> messages;
  while (auto e = watch_.Events->ReceiveFor(10s)) {
    messages.push_back(e->ContentAs<events::UpdaterProgress>()->Message);
    if (e->Type == events::UPDATER__END_FAILED || e->Type == events::UPDATER__END) break;
  }
  // The close has to end the download within 5 s. Start, the error progress and the failed end
  // make three messages.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "[ERROR] Component Update [Component 1] : unable to download the release the update was stopped");
  // After the work counter drains, nothing of the aborted release may remain.
  state_->WaitGroupWait();  // what the manager's shutdown waits for
  ExpectNothingLost("comp1", before);
}

TEST_F(UpdaterServiceTest, DownloadSources) {
  struct Case {
    const char* name;
    json extra;
    std::string path;  // the request that must have fetched the archive
  } cases[] = {
      {"device API", {{"download_mtls", true}}, "proxy"},
      {"device API although an address is given", {{"download_mtls", true}, {"public_download", true}}, "proxy"},
      {"no address: device API", {{"download_mtls", false}}, "proxy"},
      {"digest in capitals, method spelled SHA-256", {{"release_hash_method", "SHA-256"}}, "proxy-upper"},
      {"release address, plain GET", {{"download_mtls", false}, {"public_download", true}}, "public"},
      {"release address that redirects", {{"download_mtls", false}, {"public_download", true}}, "redirect"},
  };
  // n gives each case its own release and archive, so the request counts below only see that
  // case's fetch.
  int n = 0;
  // A copy, since the redirect and capital-digest cases rewrite `extra` and `path`.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    sim_->ClearRequests();
    const std::string archive = GoodArchive(n);
    if (c.path == "redirect") c.extra["release_uri"] = sim_->ApiUri() + "/public/release/" + ReleaseId(n) + "/redirect";
    if (c.path == "proxy-upper") {
      // The real digest of the archive, uppercased; the case then counts as a device-API fetch.
      std::string hash = Sha256Hex(Read(fs::Join({releases(), archive})));
      for (auto& ch : hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      c.extra["release_hash"] = hash;
      c.path = "proxy";
    }
    Publish({{1, n, "comp1", archive, c.extra}});
    Start();
    auto seen = Pass();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].message, "[OK] Component Update [Component 1]");
    EXPECT_EQ(seen[2].type, "UPDATER__END");
    EXPECT_EQ(Read(fs::Join({lib("comp1"), "release.txt"})), "release " + std::to_string(n));
    EXPECT_FALSE(Exists(fs::Join({lib("comp1"), "old.txt"})));

    // The redirect case is counted under the direct download path, so it ends up as its target's
    // request.
    const auto proxied = RequestsTo("/component/release/" + ReleaseId(n) + "/proxy-download");
    const auto direct = RequestsTo("/v0/public/release/" + ReleaseId(n) + "/download");
    if (c.path == "proxy") {
      ASSERT_EQ(proxied.size(), 1u);
      EXPECT_TRUE(direct.empty());
      EXPECT_EQ(proxied[0].ClientCommonName, kDevice);
    } else {
      EXPECT_TRUE(proxied.empty());
      ASSERT_EQ(direct.size(), 1u);
      EXPECT_EQ(direct[0].ClientCommonName, "");
      EXPECT_EQ(direct[0].HeaderValue("User-Agent"), "qor-upd-test");
    }
    EXPECT_EQ(json::parse(Read(mainState()))["releases"][ComponentId(1)]["release_id"], ReleaseId(n));
    EXPECT_THAT(ZipFilesUnder(base()), ::testing::IsEmpty());
    EXPECT_FALSE(Exists(work()));
    Stop();
    // Preinstall marks release n as installed and puts old.txt back. The next case then checks
    // again that an install replaces the whole folder.
    Preinstall(1, n, "comp1");
  }
}

TEST_F(UpdaterServiceTest, ThreeReleasesWithTheSecondFailing) {
  Preinstall(2, 1, "comp2");
  ASSERT_NO_FATAL_FAILURE(WriteZipWithBadCrc(fs::Join({releases(), "bad.zip"})));
  // Three releases with totals of three: the failure of component 2 does not stop component 3.
  Publish({{1, 11, "comp1", GoodArchive(11)}, {2, 12, "comp2", "bad.zip"}, {3, 13, "comp3", GoodArchive(13)}});
  Start();
  auto seen = Pass();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(Shape(seen), (std::vector<std::string>{"UPDATER__START 0/0", "UPDATER__PROGRESS 3/1", "UPDATER__PROGRESS 3/2",
                                                   "UPDATER__PROGRESS 3/3", "UPDATER__END_FAILED 3/3"}));
  EXPECT_EQ(seen[1].message, "[OK] Component Update [Component 1]");
  EXPECT_THAT(seen[2].message, StartsWith("[ERROR] Component Update [Component 2] : unable to download the release "));
  EXPECT_EQ(seen[3].message, "[OK] Component Update [Component 3]");
  EXPECT_TRUE(state_->IsUpToDate.load());

  EXPECT_EQ(Read(fs::Join({lib("comp1"), "release.txt"})), "release 11");
  EXPECT_EQ(Read(fs::Join({lib("comp3"), "release.txt"})), "release 13");
  EXPECT_EQ(Read(fs::Join({lib("comp2"), "old.txt"})), "old release");
  // The bad archive's first entry is a/first.txt, so no "a" folder may reach the installed comp2.
  EXPECT_FALSE(Exists(fs::Join({lib("comp2"), "a"})));
  auto state = json::parse(Read(mainState()));
  EXPECT_EQ(state["releases"][ComponentId(1)]["release_id"], ReleaseId(11));
  EXPECT_EQ(state["releases"][ComponentId(2)]["release_id"], ReleaseId(1));
  EXPECT_EQ(state["releases"][ComponentId(3)]["release_id"], ReleaseId(13));
  EXPECT_THAT(ZipFilesUnder(base()), ::testing::IsEmpty());
  EXPECT_FALSE(Exists(work()));
  // The report names every release now installed.
  auto reports = ReportsOf("installed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["device_id"], kDevice);
  // The report holds comp2's old ReleaseId(1), because that release is still the one installed.
  EXPECT_THAT(reports[0]["state"]["components_releases_ids"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre(ReleaseId(11), ReleaseId(1), ReleaseId(13)));

  // Once the archive is mended, the next pass is offered the second release
  // alone and installs it.
  ASSERT_FALSE(fs::RemoveAll(fs::Join({releases(), "bad.zip"})));
  // The same file name now holds a valid archive; only comp2 is still behind, so the next pass has
  // a total of 1.
  WriteZip(fs::Join({releases(), "bad.zip"}), {{"release.txt", "release 12"}});
  seen = Pass();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(Shape(seen),
            (std::vector<std::string>{"UPDATER__START 0/0", "UPDATER__PROGRESS 1/1", "UPDATER__END 1/1"}));
  EXPECT_EQ(Read(fs::Join({lib("comp2"), "release.txt"})), "release 12");
  EXPECT_FALSE(Exists(fs::Join({lib("comp2"), "old.txt"})));
}

TEST_F(UpdaterServiceTest, DesktopApplicationRelease) {
  const std::string archive = GoodArchive(21);
  struct Case {
    const char* name;
    const char* ini;
    bool applySucceeds;
  } cases[] = {
      {"ignore_ui: installed like a component", "ignore_ui=true\n", false},
      {"hand-over that fails", "", false},
      {"hand-over that succeeds", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Component 4 uses the path "__ui__", which marks the desktop application.
    Preinstall(4, 1, "__ui__");
    const std::string before = Read(mainState());
    Publish({{4, 21, "__ui__", archive}});

    std::atomic<int> applied{0};
    std::promise<int> exited;
    auto exitedNow = exited.get_future();
    std::string handOver;
    Options options;
    // Reads the hand-over file while apply runs, since a later run can remove it before the test
    // looks.
    options.apply = [&](const std::string& unpacked, config::Config&) {
      ++applied;
      // The whole release is there, and the hand-over file names it.
      EXPECT_EQ(Read(fs::Join({unpacked, "release.txt"})), "release 21");
      handOver = Read(extState());
      return c.applySucceeds ? Error() : Error::New("the new application does not start");
    };
    // Resolves the future that the success case waits on, with the status passed to exit.
    options.exit = [&](int status) { exited.set_value(status); };
    Start(c.ini, options);

    if (c.applySucceeds) {
      bus_->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
      ASSERT_EQ(exitedNow.wait_for(kPassLimit), std::future_status::ready);
      EXPECT_EQ(exitedNow.get(), 0);
      EXPECT_THAT(logs_->Text(), HasSubstr("UI update in progress, exiting previous app"));
      EXPECT_THAT(handOver, HasSubstr(ReleaseId(21)));
      // A handed-over release does not touch the main state; that entry is written by the next
      // run.
      EXPECT_EQ(Read(mainState()), before);
      Stop();
      // The new application's first pass records the hand-over.
      Start();
      auto seen = Pass();
      EXPECT_EQ(seen.back().type, "UPDATER__END");
      EXPECT_FALSE(Exists(extState()));
      EXPECT_EQ(json::parse(Read(mainState()))["releases"][ComponentId(4)]["release_id"], ReleaseId(21));
      EXPECT_EQ(ReportsOf("latest").back()["state"]["components_releases_ids"], json::array({ReleaseId(21)}));
    } else {
      auto seen = Pass();
      ASSERT_EQ(seen.size(), 3u);
      // An empty ini means the hand-over path; otherwise ignore_ui makes the release install like
      // any component, without calling apply.
      if (std::string(c.ini).empty()) {
        EXPECT_EQ(applied.load(), 1);
        EXPECT_EQ(seen[1].message,
                  "[ERROR] Component Update [Component 4] : unable to apply the ui update : the new application does "
                  "not start");
        EXPECT_EQ(seen[2].type, "UPDATER__END_FAILED");
        EXPECT_FALSE(Exists(extState()));
        EXPECT_EQ(Read(fs::Join({lib("__ui__"), "old.txt"})), "old release");
        EXPECT_EQ(Read(mainState()), before);
      } else {
        EXPECT_EQ(applied.load(), 0);
        EXPECT_EQ(seen[1].message, "[OK] Component Update [Component 4]");
        EXPECT_EQ(Read(fs::Join({lib("__ui__"), "release.txt"})), "release 21");
        EXPECT_THAT(logs_->Text(), HasSubstr("UI update ignored by config param"));
        EXPECT_EQ(json::parse(Read(mainState()))["releases"][ComponentId(4)]["release_id"], ReleaseId(21));
      }
      EXPECT_THAT(ZipFilesUnder(base()), ::testing::IsEmpty());
    }
    // Clears the folder, work folder and state so that the next case preinstalls from nothing.
    Stop();
    (void)fs::RemoveAll(lib("__ui__"));
    (void)fs::RemoveAll(work());
    (void)fs::RemoveAll(mainState());
  }
}


// ---------------------------------------------------------------------------
// Failed passes run again by themselves

// A pass that failed for an outage, or whose release failed, runs again by
// itself after a pause, shown in the state from the failed end on, until a
// pass succeeds; no identity event is needed for it.
TEST_F(UpdaterServiceTest, AFailedPassRunsAgainByItselfUntilItSucceeds) {
  struct Case {
    const char* name;
    std::function<void()> fail;  // before the first pass
    int failedPasses;
    std::string firstEnd;  // type of the failed passes' end
    std::function<void()> mend;  // after the failed passes were seen
  };
  const std::string latest = "/component/release/latest";
  const std::string download = "/component/release/" + ReleaseId(2) + "/proxy-download";
  // A failed download ends with UPDATER__END_FAILED, a failed list with UPDATER__END. Only the
  // stopped service needs a mend, because the overrides run out on their own.
  const std::vector<Case> cases = {
      {"list unavailable", [&] { Override("POST", latest, 503, 2); }, 2, "UPDATER__END", nullptr},
      {"list rate-limited", [&] { Override("POST", latest, 429, 1); }, 1, "UPDATER__END", nullptr},
      {"download failing", [&] { Override("GET", download, 500, 2); }, 2, "UPDATER__END_FAILED", nullptr},
      {"service stopped", [&] { StopService(); }, 2, "UPDATER__END", [&] { StartService(); }},
  };
  for (const auto& c : cases) {
    // Each case starts with nothing installed, so the pass has release 2 to install.
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(mainState());
    (void)fs::RemoveAll(lib("comp1"));
    Publish({{1, 2, "comp1", GoodArchive(2)}});
    Start("", QuickRetries());
    c.fail();
    // One trigger only: every later pass in this case has to start by itself.
    bus_->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
    for (int attempt = 1; attempt <= c.failedPasses; ++attempt) {
      auto seen = PassEnd();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().type, c.firstEnd);
      auto retry = state_->GetRetry(state::RetryOf::Update);
      ASSERT_TRUE(retry.has_value()) << "attempt " << attempt;
      // Attempt counts the failed passes in a row, from 1 on, and NextTry lies at or after the
      // failed end.
      EXPECT_EQ(retry->Attempt, attempt);
      EXPECT_GT(retry->NextTry, std::chrono::system_clock::now() - 1s);
      if (c.firstEnd == "UPDATER__END") {
        EXPECT_THAT(retry->Error, StartsWith("Unable to get last updates from remote service : "));
        EXPECT_FALSE(state_->IsUpToDate.load());
      } else {
        EXPECT_THAT(retry->Error, StartsWith("[ERROR] Component Update [Component 1] : "));
      }
    }
    if (c.mend) c.mend();
    auto seen = PassEnd();
    EXPECT_EQ(Shape(seen), (std::vector<std::string>{"UPDATER__START 0/0", "UPDATER__PROGRESS 1/1",
                                                     "UPDATER__END 1/1"}));
    EXPECT_FALSE(state_->GetRetry(state::RetryOf::Update).has_value());
    EXPECT_TRUE(state_->IsUpToDate.load());
    EXPECT_EQ(Read(fs::Join({lib("comp1"), "release.txt"})), "release 2");
    // Nothing more runs once it succeeded.
    EXPECT_FALSE(watch_.Events->ReceiveFor(1s).has_value());
    Stop();
    // After StopService, StartService has already replaced sim_, so the overrides are cleared on
    // the running service.
    if (sim_) sim_->ClearOverrides();
  }
  // The log tells each outage once when it begins and once when it ends.
  EXPECT_EQ(LogLinesWith("[Updater] update pass failed, next pass in 0s").size(), cases.size()) << logs_->Text();
  EXPECT_EQ(LogLinesWith("[Updater] update pass succeeded").size(), cases.size()) << logs_->Text();
}

// A list request that fails for a fault of ours is not an outage: trying
// again would fail the same way.
TEST_F(UpdaterServiceTest, AFailureThatNoNewTryMendsIsNotRetried) {
  // With an unusable device address, a list request can never succeed, so no retry is recorded and
  // no later pass arrives within a second.
  Start("", QuickRetries(), "not an address");
  auto seen = Pass();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().message, "Unable to get last updates from remote service");
  EXPECT_FALSE(state_->GetRetry(state::RetryOf::Update).has_value());
  EXPECT_FALSE(watch_.Events->ReceiveFor(1s).has_value());
}

// Shutdown ends the wait for the next pass: none runs, nothing holds the
// work counter, and the state no longer announces one.
TEST_F(UpdaterServiceTest, ShutdownEndsTheRetries) {
  // The first pause is 1 s so that the close lands during it. The list keeps failing throughout.
  Publish({{1, 2, "comp1", GoodArchive(2)}});
  Options options = QuickRetries();
  options.retry.first = 1s;
  Start("", options);
  Override("POST", "/component/release/latest", 503, -1);
  auto seen = Pass();
  ASSERT_TRUE(state_->GetRetry(state::RetryOf::Update).has_value());
  const size_t lists = RequestsTo("/component/release/latest").size();
  bus_->Publish(events::NewManagerEvent(events::MANAGER__CLOSE));
  ASSERT_TRUE(testing::PollUntil([&] { return !state_->GetRetry(state::RetryOf::Update).has_value(); }));
  state_->WaitGroupWait();
  // 2.5 s is longer than the pause, so a pass started despite the close would show here, and in
  // the list request count.
  EXPECT_FALSE(watch_.Events->ReceiveFor(2500ms).has_value());
  EXPECT_EQ(RequestsTo("/component/release/latest").size(), lists);
}

// ---------------------------------------------------------------------------
// Leftovers of a kill

// A kill during a write leaves its temporary file; the next start removes
// it, and only it: a write in flight of another process (locked), a fresh
// file and files of other names stay.
TEST_F(UpdaterServiceTest, StaleTemporaryFilesGoAtStart) {
  // Writes a cut-off JSON start and moves both file times `age` into the past with utimes.
  auto make = [&](const std::string& name, std::chrono::seconds age) {
    const std::string p = base(name);
    EXPECT_FALSE(fs::WriteFileAtomic(p, "{\"releases\":", 0600));
    const time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const timeval times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(::utimes(p.c_str(), times), 0);
    return p;
  };
  const auto old = std::chrono::hours(2);
  const std::string leftState = make(".updater_state.json.tmp-Q3xk9P", old);
  const std::string leftKey = make(".device_private_key.pem.tmp-a1B2c3", old);
  const std::string fresh = make(".updater_state_ext.json.tmp-n0wN0w", std::chrono::seconds(0));
  const std::string inFlight = make(".driver.ini.tmp-Wr1t1n", old);
  const std::string other = make("updater_state.json.bak", old);
  // An exclusive flock on a separate descriptor stands for another process still writing this
  // file. It is held until Start has returned.
  const int writer = ::open(inFlight.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  Start();
  ::close(writer);
  EXPECT_FALSE(Exists(leftState));
  EXPECT_FALSE(Exists(leftKey));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_TRUE(Exists(inFlight));
  EXPECT_TRUE(Exists(other));
  // Only the two old, unlocked temporary files go: the fresh one is too recent, and the .bak does
  // not have the temporary-file name form.
  EXPECT_EQ(LogLinesWith("[Updater] removed the temporary file of an interrupted write").size(), 2u) << logs_->Text();
  // The pass that follows is not troubled by any of it.
  Publish({});
  auto seen = Pass();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().type, "UPDATER__END");
}

}  // namespace
}  // namespace qor::updater
