#include "tools/remote-sim/remote_sim.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "driver-manager/pkg/qor-client/qor_client.h"
#include "driver-manager/pkg/qor-device-client/qor_device_client.h"
#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "libs/mtls/crypto.h"
#include "libs/mtls/pkg/helper/helper.h"

extern char** environ;

namespace qor::remote_sim {
namespace {

using namespace std::chrono_literals;
namespace helper = mtls::helper;
using qor_client::PublicCsrDeviceRenew;
using qor_client::PublicCsrDeviceSign;

void ClearProxyEnv() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
}

qor_client::TransportOptions Trusting(const std::string& caFile) {
  qor_client::TransportOptions t;
  t.CaFile = caFile;
  t.ConnectTimeout = 5s;
  t.LowSpeedTime = 10s;
  return t;
}

// A device's key, and requests made with it, as the product makes them.
struct Device {
  std::string id;
  mtls::PrivateKey key;

  static Device New(const std::string& id) {
    auto [key, err] = helper::GeneratePrivateKey();
    EXPECT_FALSE(err) << err.Text();
    return Device{id, key};
  }
  std::string Csr(const std::string& forId = "") const {
    auto [pem, err] = helper::GeneratePemSignedCSR(
        helper::GenerateCertificateRequestTemplate(forId.empty() ? id : forId), key);
    EXPECT_FALSE(err) << err.Text();
    return pem;
  }
  PublicCsrDeviceSign SignRequest() const {
    auto s = helper::CSR_NewSign(id).value();
    return PublicCsrDeviceSign{"LINUX", Csr(), s.Timestamp, s.Salt, s.Signature};
  }
  PublicCsrDeviceRenew RenewRequest(const std::string& serial, const mtls::PrivateKey& previousKey) const {
    auto s = helper::CSR_NewSign(id).value();
    auto [prev, err] = helper::GeneratePreviousKeySignature(s.Signature, previousKey);
    EXPECT_FALSE(err) << err.Text();
    return PublicCsrDeviceRenew{Csr(), s.Timestamp, s.Salt, s.Signature, serial, prev};
  }
};

class RemoteSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnv();
    Start();
  }
  void Start() {
    Options o;
    o.StateDir = dir.path();
    o.CertValidity = 2h;
    auto [s, err] = RemoteSim::Start(o);
    ASSERT_FALSE(err) << err.Text();
    sim = std::move(s);
  }
  qor_client::QorClient Public() const {
    return qor_client::QorClient(sim->ApiUri(), "", "qor-test", Trusting(sim->CaFile()));
  }

  // Issued chain: the leaf, then the authority.
  std::vector<mtls::X509Certificate> Chain(const std::string& body) {
    std::vector<mtls::X509Certificate> out;
    for (const auto& b : mtls::PemDecodeAll(body)) {
      auto [c, err] = mtls::ParseCertificate(b.Bytes);
      EXPECT_FALSE(err);
      out.push_back(c);
    }
    return out;
  }

  // An identity issued by the service, and a device API client presenting it.
  qor::testing::PemPair Issued(const std::string& deviceId) {
    auto issued = sim->IssueDeviceCertificate(deviceId);
    EXPECT_FALSE(issued.err) << issued.err.Text();
    return issued.value();
  }
  qor_device_client::QorDeviceClient DeviceClient(const qor::testing::PemPair& identity) const {
    return qor_device_client::QorDeviceClient(
        sim->DeviceApiUri(), "qor-test", [identity] { return std::make_pair(identity.CertPem, identity.KeyPem); },
        Trusting(sim->CaFile()));
  }

  qor::testing::TempDir dir;
  std::unique_ptr<RemoteSim> sim;
};

TEST_F(RemoteSimTest, SignsThenRenewsDeviceCertificates) {
  Device dev = Device::New("dev-9");
  auto client = Public();
  auto [resp, err] = qor_client::CallPublicCsrDeviceSign(client, dev.SignRequest());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(resp.StatusCode, 200) << resp.Body;
  auto chain = Chain(resp.Body);
  ASSERT_EQ(chain.size(), 2u);
  const auto& leaf = chain[0];
  EXPECT_EQ(leaf.SubjectCommonName(), "dev-9");
  EXPECT_EQ(leaf.DNSNames(), std::vector<std::string>{"dev-9.device.qor"});
  EXPECT_EQ(leaf.IPAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  auto now = std::chrono::system_clock::now();
  EXPECT_GT(leaf.NotAfter(), now + 2h - 5min);
  EXPECT_LT(leaf.NotAfter(), now + 2h + 5min);
  EXPECT_GT(leaf.SerialNumber().size(), 19u);  // wider than 64 bits
  EXPECT_EQ(chain[1].Der(), Chain(sim->CaPem())[0].Der());
  auto [keyPem, kerr] = dev.key.PemPKCS1();
  ASSERT_FALSE(kerr);
  auto [pair, perr] = mtls::X509KeyPair(resp.Body, keyPem);
  ASSERT_FALSE(perr) << perr.Text();

  // Renewal with the same key, then with a new one.
  auto info = helper::ExtractDeviceIdDeviceTypeAndSerialNumberFromPreviousCrt(leaf);
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.DeviceId, "dev-9");
  auto [r1, e1] = qor_client::CallPublicCsrDeviceRenew(client, dev.RenewRequest(info.SerialNumber, dev.key));
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_EQ(r1.StatusCode, 200) << r1.Body;
  EXPECT_NE(Chain(r1.Body)[0].SerialNumber(), info.SerialNumber);

  Device fresh = Device::New("dev-9");
  auto [r2, e2] = qor_client::CallPublicCsrDeviceRenew(client, fresh.RenewRequest(info.SerialNumber, dev.key));
  ASSERT_FALSE(e2);
  ASSERT_EQ(r2.StatusCode, 200) << r2.Body;
  EXPECT_TRUE(Chain(r2.Body)[0].GetPublicKey().Equal(fresh.key.Public()));
}

TEST_F(RemoteSimTest, RefusesRequestsItCannotTrust) {
  Device dev = Device::New("dev-1");
  Device stranger = Device::New("dev-1");
  auto client = Public();
  auto [first, ferr] = qor_client::CallPublicCsrDeviceSign(client, dev.SignRequest());
  ASSERT_FALSE(ferr);
  ASSERT_EQ(first.StatusCode, 200);
  std::string serial = Chain(first.Body)[0].SerialNumber();

  struct Case {
    std::string name;
    std::string path;
    nlohmann::ordered_json body;
    long status;
    std::string message;
  };
  auto sign = [&](auto mutate) {
    auto r = dev.SignRequest();
    mutate(r);
    return qor_client::ToJson(r);
  };
  auto renew = [&](auto mutate) {
    auto r = dev.RenewRequest(serial, dev.key);
    mutate(r);
    return qor_client::ToJson(r);
  };
  const std::string signPath = "/public/csr/device/sign", renewPath = "/public/csr/device/renew";
  const int64_t old = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() - 3600;
  auto replayed = dev.SignRequest();
  ASSERT_EQ(qor_client::CallPublicCsrDeviceSign(client, replayed).value().StatusCode, 200);

  for (const Case& c : std::vector<Case>{
           {"not json", signPath, "text", 400, "invalid request body: "},
           {"wrong member type", signPath, nlohmann::ordered_json{{"timestamp", "now"}}, 400, "invalid request body: "},
           {"no device type", signPath, sign([](auto& r) { r.DeviceType = ""; }), 400, "device type is required"},
           {"stale timestamp", signPath,
            sign([&](auto& r) {
              r.Timestamp = old;
              r.Signature = helper::CSR_Sign("dev-1", r.Salt, old);
            }),
            400, "timestamp outside the accepted window"},
           {"bad request", signPath, sign([](auto& r) { r.Certificate = "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n"; }),
            400, "invalid certificate request: "},
           {"short salt", signPath,
            sign([](auto& r) {
              r.Salt = r.Salt.substr(1);
              r.Signature = helper::CSR_Sign("dev-1", r.Salt, r.Timestamp);
            }),
            400, "invalid salt"},
           // The service reads the wire format from its own description: a
           // device that strays from it is refused, not mirrored.
           {"salt outside the alphabet", signPath,
            sign([](auto& r) {
              r.Salt[0] = '-';
              r.Signature = helper::CSR_Sign("dev-1", r.Salt, r.Timestamp);
            }),
            400, "invalid salt"},
           {"upper-case signature", signPath,
            sign([](auto& r) {
              for (auto& ch : r.Signature) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }),
            403, "request signature does not match"},
           {"signature for another device", signPath,
            sign([](auto& r) { r.Signature = helper::CSR_Sign("dev-2", r.Salt, r.Timestamp); }), 403,
            "request signature does not match"},
           {"replayed", signPath, qor_client::ToJson(replayed), 403, "request signature already used"},
           {"unknown certificate", renewPath, renew([](auto& r) { r.PreviousCertSerialNumber = "12345"; }), 403,
            "unknown previous certificate"},
           {"serial that is a path", renewPath, renew([](auto& r) { r.PreviousCertSerialNumber = "../ca_key"; }), 400,
            "invalid previous certificate serial number"},
           {"proof by another key", renewPath,
            renew([&](auto& r) {
              r.PreviousCertSignature = helper::GeneratePreviousKeySignature(r.Signature, stranger.key).value();
            }),
            403, "previous key signature does not verify"},
           {"request for another device", renewPath,
            renew([&](auto& r) {
              auto s = helper::CSR_NewSign("dev-2").value();
              r.Certificate = dev.Csr("dev-2");
              r.Salt = s.Salt;
              r.Timestamp = s.Timestamp;
              r.Signature = s.Signature;
              r.PreviousCertSignature = helper::GeneratePreviousKeySignature(s.Signature, dev.key).value();
            }),
            403, "certificate request does not name the device of the previous certificate"},
           {"request signature forged, proof matching it", renewPath,
            renew([&](auto& r) {
              r.Signature = helper::CSR_Sign("dev-1", r.Salt, r.Timestamp + 1);
              r.PreviousCertSignature = helper::GeneratePreviousKeySignature(r.Signature, dev.key).value();
            }),
            403, "request signature does not match"},
       }) {
    auto [resp, err] = client.Call("POST", c.path, c.body);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(resp.StatusCode, c.status) << c.name << ": " << resp.Body;
    EXPECT_EQ(resp.Body.rfind(c.message, 0), 0u) << c.name << ": " << resp.Body;
  }
  // Nothing above was issued.
  size_t issued = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Sub("issued"))) issued += e.is_regular_file();
  EXPECT_EQ(issued, 2u);
}

TEST_F(RemoteSimTest, StateSurvivesARestart) {
  std::string caBefore = sim->CaPem();
  const qor::testing::PemPair identity = Issued("dev-5");
  auto device = [&] { return DeviceClient(identity); };
  auto c1 = device();
  ASSERT_EQ(qor_device_client::CallDevicePair(c1, "123456").value().StatusCode, 204);
  sim->Stop();
  sim.reset();

  Start();
  EXPECT_EQ(sim->CaPem(), caBefore);
  EXPECT_TRUE(sim->IsPaired("dev-5"));
  auto c2 = device();
  auto [resp, rerr] = qor_device_client::CallGetMyApp(c2);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(resp.StatusCode, 200);
  auto [mode, merr] = fs::ReadFile(dir.Sub("ca_key.pem"));
  ASSERT_FALSE(merr);
  EXPECT_EQ(std::filesystem::status(dir.Sub("ca_key.pem")).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

TEST_F(RemoteSimTest, DamagedStateIsAClearError) {
  sim->Stop();
  sim.reset();
  ASSERT_FALSE(fs::WriteFileAtomic(dir.Sub("pairings.json"), "{not json", 0600));
  Options o;
  o.StateDir = dir.path();
  auto [s, err] = RemoteSim::Start(o);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("pairings.json"), std::string::npos) << err.Text();
  // Nothing was lost.
  EXPECT_EQ(fs::ReadFile(dir.Sub("pairings.json")).value(), "{not json");
}

TEST_F(RemoteSimTest, ReleaseReportsOffTheWireFormatAreRefused) {
  auto client = DeviceClient(Issued("dev-7"));
  using J = nlohmann::ordered_json;
  struct Case {
    const char* name;
    J body;
    long status;
  } cases[] = {
      {"no list", J{{"components_releases_ids", nullptr}, {"os", "LINUX"}}, 200},
      {"canonical ids", J{{"components_releases_ids", {"22222222-2222-2222-2222-22222222222a"}}, {"os", "LINUX"}}, 200},
      {"upper-case id", J{{"components_releases_ids", {"22222222-2222-2222-2222-22222222222A"}}, {"os", "LINUX"}}, 400},
      {"id without dashes", J{{"components_releases_ids", {"2222222222222222222222222222222a"}}, {"os", "LINUX"}}, 400},
      {"list of the wrong type", J{{"components_releases_ids", "x"}, {"os", "LINUX"}}, 400},
      {"lower-case os", J{{"components_releases_ids", J::array()}, {"os", "linux"}}, 400},
  };
  for (const auto& c : cases) {
    auto [resp, err] = client.Call("POST", "/component/release/latest", c.body);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(resp.StatusCode, c.status) << c.name << ": " << resp.Body;
  }
}

TEST_F(RemoteSimTest, BadManifestIsReportedToTheCaller) {
  auto client = DeviceClient(Issued("dev-6"));
  struct Case {
    std::string manifest;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"releases":[{"release_id":"22222222-2222-2222-2222-222222222222","file":"../outside.zip"}]})",
            "invalid manifest entry: file \"../outside.zip\" is not inside the folder"},
           {R"({"releases":[{"release_id":"nope","file":"a.zip"}]})", "invalid manifest entry: "},
           {R"({"releases":[{"file":5,"download_mtls":"yes"}]})",
            "invalid manifest entry: file \"\" is not inside the folder"},
           {R"([])", "invalid manifest "},
       }) {
    ASSERT_FALSE(fs::WriteFileAtomic(dir.Sub("releases/manifest.json"), c.manifest, 0644));
    auto [resp, rerr] = qor_device_client::CallPostComponentsReleasesLatest(
        client, {std::nullopt, qor_client::ComponentRelease_OS_LINUX});
    ASSERT_FALSE(rerr);
    EXPECT_EQ(resp.StatusCode, 500);
    EXPECT_EQ(resp.Body.rfind(c.message, 0), 0u) << resp.Body;
  }
}

TEST_F(RemoteSimTest, AdministrationNeedsItsToken) {
  qor_client::QorClient anonymous(sim->BaseUrl(), "", "qor-test", Trusting(sim->CaFile()));
  qor_client::QorClient admin(sim->BaseUrl(), sim->AdminToken(), "qor-test", Trusting(sim->CaFile()));
  nlohmann::ordered_json o = {{"method", "GET"}, {"path", "/my-app"}, {"status", 500}, {"body", "boom"}, {"times", 1}};

  EXPECT_EQ(anonymous.Call("POST", "/admin/override", o).value().StatusCode, 401);
  EXPECT_EQ(anonymous.Call("GET", "/admin/requests").value().StatusCode, 401);
  EXPECT_EQ(fs::ReadFile(dir.Sub("admin_token")).value(), sim->AdminToken());

  EXPECT_EQ(admin.CallBearer("POST", "/admin/override", o).value().StatusCode, 204);
  auto [r1, e1] = anonymous.Call("GET", "/my-app");  // overridden even without identity
  EXPECT_EQ(r1.StatusCode, 500);
  EXPECT_EQ(r1.Body, "boom");
  EXPECT_EQ(anonymous.Call("GET", "/my-app").value().StatusCode, 401);  // once only

  o["times"] = -1;
  EXPECT_EQ(admin.CallBearer("POST", "/admin/override", o).value().StatusCode, 204);
  EXPECT_EQ(anonymous.Call("GET", "/my-app").value().StatusCode, 500);
  EXPECT_EQ(admin.CallBearer("DELETE", "/admin/override").value().StatusCode, 204);
  EXPECT_EQ(anonymous.Call("GET", "/my-app").value().StatusCode, 401);

  auto [list, lerr] = admin.CallBearer("GET", "/admin/requests");
  ASSERT_EQ(list.StatusCode, 200);
  auto [j, jerr] = qor_client::ParseJson(list.Body);
  ASSERT_FALSE(jerr);
  ASSERT_EQ(j.size(), 4u);  // administration calls are not recorded
  EXPECT_EQ(j[0]["path"], "/my-app");

  nlohmann::ordered_json bad = {{"path", "/x"}, {"status", 42}};
  EXPECT_EQ(admin.CallBearer("POST", "/admin/override", bad).value().StatusCode, 400);
}

TEST(ParseDurationTest, Forms) {
  struct Case {
    std::string in;
    long long seconds;  // -1: refused
  };
  for (const Case& c : {Case{"90", 90}, Case{"90s", 90}, Case{"15m", 900}, Case{"24h", 86400},
                        Case{"2d", 172800}, Case{"", -1}, Case{"h", -1}, Case{"5w", -1}, Case{"-5s", -1},
                        Case{"9999999999999s", -1}}) {
    auto [d, err] = ParseDuration(c.in);
    if (c.seconds < 0) {
      EXPECT_TRUE(err) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in;
      EXPECT_EQ(d.count(), c.seconds) << c.in;
    }
  }
}

// The program itself: prints where it listens, serves, and ends on SIGTERM.
TEST(RemoteSimProgramTest, StartsServesAndStops) {
  ClearProxyEnv();
  qor::testing::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string state = dir.path();
  std::vector<std::string> args = {QOR_REMOTE_SIM_BIN, "--state", state, "--listen", "127.0.0.1:0",
                                   "--cert-validity", "1h"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, QOR_REMOTE_SIM_BIN, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "qor-remote-sim listening on https://127.0.0.1:";
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  std::string url = line.substr(0, line.find(' ', prefix.size())).substr(std::string("qor-remote-sim listening on ").size());

  qor_client::QorClient client(url + "/v0", "", "qor-test", Trusting(fs::Join({state, "ca.pem"})));
  auto [resp, err] = qor_client::CallPublicCsrDeviceSign(client, PublicCsrDeviceSign{});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.StatusCode, 400);
  EXPECT_TRUE(std::filesystem::exists(fs::Join({state, "remote-sim.json"})));

  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  qor::testing::PollUntil([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, 15s);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program did not stop on SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qor::remote_sim
