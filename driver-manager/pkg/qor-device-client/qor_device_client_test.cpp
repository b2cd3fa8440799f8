#include "driver-manager/pkg/qor-device-client/qor_device_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/test_ca.h"

namespace qor::qor_device_client {
namespace {

using namespace std::chrono_literals;
using qor_client::UUID;

constexpr char kUserAgent[] = "qor-driver-ui/v1.0.5";
constexpr char kComponent[] = "11111111-1111-1111-1111-111111111111";
constexpr char kRelease1[] = "22222222-2222-2222-2222-222222222222";
constexpr char kRelease2[] = "33333333-3333-3333-3333-333333333333";
constexpr char kOtherComponent[] = "44444444-4444-4444-4444-444444444444";
constexpr char kRelease3[] = "55555555-5555-5555-5555-555555555555";

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

class DeviceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      unsetenv(name);
    }
    // Two releases of one component (the second is the latest) and one of another.
    std::string releases = dir.Sub("releases");
    ASSERT_FALSE(fs::MkdirAll(releases, 0755));
    archive.assign(256 * 1024 + 17, '\0');
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i * 31) % 253);
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({releases, "old.zip"}), "old", 0644));
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({releases, "new.zip"}), archive, 0644));
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({releases, "other.zip"}), "other", 0644));
    std::string manifest = std::string(R"({"releases":[)") +
                           R"({"component_id":")" + kComponent + R"(","release_id":")" + kRelease1 +
                           R"(","component_name":"Engine","component_path":"qorproc","release_version":"1.0.0","file":"old.zip"},)" +
                           R"({"component_id":")" + kComponent + R"(","release_id":")" + kRelease2 +
                           R"(","component_name":"Engine","component_path":"qorproc","release_version":"1.1.0","file":"new.zip"},)" +
                           R"({"component_id":")" + kOtherComponent + R"(","release_id":")" + kRelease3 +
                           R"(","component_name":"UI","component_path":"__ui__","release_version":"2.0.0","file":"other.zip",)" +
                           R"("os":["DARWIN"],"public_download":true}]})";
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({releases, "manifest.json"}), manifest, 0644));

    remote_sim::Options o;
    o.StateDir = dir.path();
    o.PairingCode = "654321";
    o.AppId = "app-1";
    o.AppName = "Cabinet";
    auto [s, err] = remote_sim::RemoteSim::Start(o);
    ASSERT_FALSE(err) << err.Text();
    sim = std::move(s);
    auto [id, ierr] = sim->IssueDeviceCertificate("device-1");
    ASSERT_FALSE(ierr) << ierr.Text();
    identity = id;
  }

  TransportOptions Trusting() const {
    TransportOptions t;
    t.CaFile = sim->CaFile();
    t.ConnectTimeout = 5s;
    t.LowSpeedTime = 10s;
    return t;
  }

  QorDeviceClient Client() {
    return QorDeviceClient(sim->DeviceApiUri(), kUserAgent,
                           [this] {
                             std::lock_guard lock(mu);
                             return std::make_pair(identity.CertPem, identity.KeyPem);
                           },
                           Trusting());
  }

  remote_sim::RecordedRequest Last() const {
    auto all = sim->Requests();
    return all.empty() ? remote_sim::RecordedRequest{} : all.back();
  }

  qor::testing::TempDir dir;
  std::unique_ptr<remote_sim::RemoteSim> sim;
  std::mutex mu;
  qor::testing::PemPair identity;
  std::string archive;
};

TEST_F(DeviceClientTest, PairingAndApp) {
  QorDeviceClient client = Client();
  auto [before, e1] = CallGetMyApp(client);
  ASSERT_FALSE(e1) << e1.Text();
  EXPECT_EQ(before.StatusCode, 412);
  auto last = Last();
  EXPECT_EQ(last.Method, "GET");
  EXPECT_EQ(last.Path, "/my-app");
  EXPECT_EQ(last.Version, "HTTP/1.1");
  EXPECT_EQ(last.Body, "");
  EXPECT_EQ(last.HeaderValue("Content-Type"), "application/json");  // even without a body
  EXPECT_EQ(last.HeaderValue("User-Agent"), kUserAgent);
  EXPECT_EQ(last.ClientCommonName, "device-1");

  auto [wrong, e2] = CallDevicePair(client, "000000");
  ASSERT_FALSE(e2);
  EXPECT_EQ(wrong.StatusCode, 403);
  EXPECT_EQ(wrong.Body, "invalid pairing code");
  EXPECT_EQ(Last().Body, R"({"code":"000000"})");
  EXPECT_FALSE(sim->IsPaired("device-1"));

  auto [right, e3] = CallDevicePair(client, "654321");
  ASSERT_FALSE(e3);
  EXPECT_EQ(right.StatusCode, 204);
  EXPECT_TRUE(sim->IsPaired("device-1"));

  auto [after, e4] = CallGetMyApp(client);
  ASSERT_FALSE(e4);
  ASSERT_EQ(after.StatusCode, 200);
  auto [env, e5] = qor_client::DecodeEnvelope(after.Body);
  ASSERT_FALSE(e5) << e5.Text();
  auto [app, e6] = qor_client::DecodeApp(env.Data);
  ASSERT_FALSE(e6) << e6.Text();
  EXPECT_EQ(app.Id, "app-1");
  EXPECT_EQ(app.Name, "Cabinet");
}

TEST_F(DeviceClientTest, NonJsonEnvelopeIsACallThatSucceedsButDoesNotDecode) {
  sim->SetOverride({"GET", "/my-app", 200, "<html>gateway</html>", "text/html", 1});
  QorDeviceClient client = Client();
  auto [resp, err] = CallGetMyApp(client);
  ASSERT_FALSE(err);
  EXPECT_EQ(resp.StatusCode, 200);
  auto [env, derr] = qor_client::DecodeEnvelope(resp.Body);
  EXPECT_TRUE(derr);
}

TEST_F(DeviceClientTest, IdentityIsCheckedByTheService) {
  struct Case {
    std::string name;
    std::function<qor::testing::PemPair()> identity;
    bool transportError;  // refused in the handshake rather than by an answer
  };
  auto stranger = qor::testing::TestCa::New("Stranger CA");
  ASSERT_FALSE(stranger.err);
  const qor::testing::TestCa& other = stranger.value();
  for (const Case& c : std::vector<Case>{
           {"no certificate", [] { return qor::testing::PemPair{}; }, false},
           {"another authority", [&] { return other.IssueClient("device-1").value(); }, true},
           {"expired",
            [&] {
              qor::testing::CertOptions o;
              o.CommonName = "device-1";
              o.ClientAuth = true;
              o.Key = qor::testing::KeyKind::kRsa2048;
              o.NotBefore = std::chrono::system_clock::now() - 48h;
              o.NotAfter = std::chrono::system_clock::now() - 24h;
              return sim->Authority().Issue(o).value();
            },
            true},
       }) {
    {
      std::lock_guard lock(mu);
      identity = c.identity();
    }
    QorDeviceClient client = Client();
    auto [resp, err] = CallGetMyApp(client);
    if (c.transportError) {
      EXPECT_TRUE(err) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(resp.StatusCode, 401) << c.name;
    }
  }
}

TEST_F(DeviceClientTest, EachCallPresentsTheCurrentIdentity) {
  QorDeviceClient client = Client();
  ASSERT_FALSE(CallGetMyApp(client).err);
  EXPECT_EQ(Last().ClientCommonName, "device-1");
  auto [renewed, err] = sim->IssueDeviceCertificate("device-2");
  ASSERT_FALSE(err);
  {
    std::lock_guard lock(mu);
    identity = renewed;
  }
  ASSERT_FALSE(CallGetMyApp(client).err);
  EXPECT_EQ(Last().ClientCommonName, "device-2");
}

TEST_F(DeviceClientTest, LatestReleasesAndReports) {
  QorDeviceClient client = Client();
  struct Case {
    std::string name;
    qor_client::RemoteState state;
    std::vector<std::string> want;  // release ids, in order
    std::string sent;
  };
  auto id = [](const char* s) { return UUID::Parse(s).value(); };
  for (const Case& c : std::vector<Case>{
           {"nothing installed", {std::nullopt, qor_client::ComponentRelease_OS_LINUX}, {kRelease2},
            R"({"components_releases_ids":null,"os":"LINUX"})"},
           {"latest installed", {std::vector<UUID>{id(kRelease2)}, qor_client::ComponentRelease_OS_LINUX}, {},
            R"({"components_releases_ids":["33333333-3333-3333-3333-333333333333"],"os":"LINUX"})"},
           {"other system", {std::vector<UUID>{}, qor_client::ComponentRelease_OS_DARWIN}, {kRelease2, kRelease3},
            R"({"components_releases_ids":[],"os":"DARWIN"})"},
       }) {
    auto [resp, err] = CallPostComponentsReleasesLatest(client, c.state);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    ASSERT_EQ(resp.StatusCode, 200) << c.name << ": " << resp.Body;
    EXPECT_EQ(Last().Body, c.sent) << c.name;
    auto [env, eerr] = qor_client::DecodeEnvelope(resp.Body);
    ASSERT_FALSE(eerr);
    auto [list, lerr] = qor_client::DecodeReleases(env.Data);
    ASSERT_FALSE(lerr) << lerr.Text();
    std::vector<std::string> got;
    for (const auto& r : list) got.push_back(r.ReleaseId.String());
    EXPECT_EQ(got, c.want) << c.name;
    for (const auto& r : list) {
      if (r.ReleaseId.String() == kRelease2) {
        EXPECT_EQ(r.ComponentPath, "qorproc");
        EXPECT_EQ(r.ReleaseVersion, "1.1.0");
        EXPECT_TRUE(r.ReleaseDownloadMtls);
        EXPECT_FALSE(r.ReleaseUri.has_value());
        EXPECT_EQ(r.ReleaseHashMethod, "sha256");
        EXPECT_EQ(r.ReleaseHash, Sha256Hex(archive));
      } else {
        ASSERT_TRUE(r.ReleaseUri.has_value());
        EXPECT_EQ(*r.ReleaseUri, sim->ApiUri() + "/public/release/" + kRelease3 + "/download");
      }
    }
  }

  auto [resp, err] = CallPostComponentsReleasesInstalled(
      client, {std::vector<UUID>{id(kRelease2)}, qor_client::ComponentRelease_OS_LINUX});
  ASSERT_FALSE(err);
  EXPECT_EQ(resp.StatusCode, 204);
  auto reports = sim->Reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_NE(reports[0].find(R"("kind":"latest","device_id":"device-1","state":{"components_releases_ids":null)"),
            std::string::npos)
      << reports[0];
  EXPECT_NE(reports[3].find(R"("kind":"installed")"), std::string::npos) << reports[3];

  // A report that is not valid is refused by the service.
  auto [bad, berr] = CallPostComponentsReleasesInstalled(client, {std::nullopt, qor_client::ComponentRelease_OS("darwin")});
  ASSERT_FALSE(berr);
  EXPECT_EQ(bad.StatusCode, 400);
}

TEST_F(DeviceClientTest, ProxiedDownloadStreams) {
  QorDeviceClient client = Client();
  std::string got;
  size_t pieces = 0;
  auto [resp, err] = CallGetComponentReleaseProxied(client, kRelease2, [&](const char* d, size_t n) {
    got.append(d, n);
    pieces += n > 0;
    return true;
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_TRUE(resp.Body.empty());
  EXPECT_TRUE(got == archive);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(Last().Path, std::string("/component/release/") + kRelease2 + "/proxy-download");

  // The id goes into the path as given; unknown ids are answered without a
  // body for the sink (which only sees the empty pieces of waiting).
  bool called = false;
  auto [missing, merr] = CallGetComponentReleaseProxied(client, "ABC-def", [&](const char*, size_t n) {
    called = called || n > 0;
    return true;
  });
  ASSERT_FALSE(merr);
  EXPECT_EQ(missing.StatusCode, 404);
  EXPECT_EQ(missing.Body, "unknown release");
  EXPECT_FALSE(called);
  EXPECT_EQ(Last().Path, "/component/release/ABC-def/proxy-download");

  // The archive is served only to identified devices.
  QorDeviceClient anonymous(sim->DeviceApiUri(), kUserAgent, nullptr, Trusting());
  auto [refused, rerr] = CallGetComponentReleaseProxied(anonymous, kRelease2, [&](const char*, size_t n) {
    called = called || n > 0;
    return true;
  });
  ASSERT_FALSE(rerr);
  EXPECT_EQ(refused.StatusCode, 401);
  EXPECT_FALSE(called);
}

TEST_F(DeviceClientTest, DeviceClientIgnoresTheEnvironmentProxy) {
  // A proxy that would swallow the call: the device client must not use it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(fd, 4);
  std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  setenv("https_proxy", proxy.c_str(), 1);
  setenv("HTTPS_PROXY", proxy.c_str(), 1);
  QorDeviceClient client = Client();
  auto [resp, err] = CallGetMyApp(client);
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  pollfd p{fd, POLLIN, 0};
  bool proxyContacted = ::poll(&p, 1, 0) > 0;
  ::close(fd);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.StatusCode, 412);
  EXPECT_FALSE(proxyContacted);
}

}  // namespace
}  // namespace qor::qor_device_client
