// The remote client against the simulated remote service, in-process over
// real TLS on loopback, with its identity in real files of a temporary base
// folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver-manager/local_api.h"
#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/qor-client/records.h"
#include "driver-manager/pkg/routes/routes.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-manager/remote_client.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/base/test_support.h"
#include "libs/mtls/crypto.h"
#include "tools/remote-sim/remote_sim.h"
#include "tools/test-support/test_ca.h"

namespace qor::remote {
namespace {

using namespace std::chrono_literals;
using events::ManagerEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto kWait = 30s;  // bound of every wait for an event

// The log of the simulated service stays out of the test output; tests look
// for secrets in it.
using qor::testing::LogCapture;

bool IsRequest(events::ManagerEventType t) {
  return t == events::MTLS__REGISTER_REQ || t == events::MTLS__PAIRING_REQ || t == events::MTLS__RENEW_REQ;
}

struct Seen {
  std::string name;
  std::string text;
};

class RemoteClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    log::SetOutput(logs_);
    remote_sim::Options o;
    o.StateDir = simDir_.path();
    o.AdminToken = "admin-token-for-tests";
    auto [sim, err] = remote_sim::RemoteSim::Start(o);
    ASSERT_FALSE(err) << err.Text();
    sim_ = std::move(sim);
    // The service's authority, given to the client by a relative name.
    auto [ca, rerr] = fs::ReadFile(sim_->CaFile());
    ASSERT_FALSE(rerr) << rerr.Text();
    ASSERT_FALSE(fs::WriteFileAtomic(base_.Sub("service-ca.pem"), ca, 0644));
  }

  void TearDown() override {
    rc_.reset();
    if (bus_ && observer_.Events) bus_->Unsubscribe(observer_);
    if (sim_) sim_->Stop();
    log::SetOutput(nullptr);
  }

  std::string RemoteSection(const std::string& extra = "") const {
    return "[remote]\napi_uri=" + sim_->ApiUri() + "\ndevice_api_uri=" + sim_->DeviceApiUri() +
           "\nca_file=service-ca.pem\n" + extra;
  }

  // Builds the configuration from `ini` and a client on a fresh bus.
  void MakeClient(const std::string& ini) {
    ASSERT_FALSE(fs::WriteFileAtomic(base_.Sub("driver.ini"), ini, 0600));
    auto [cfg, err] = config::Config::NewManualConfig(base_.path(), "app", base_.path(), "driver.ini", "qor-test-ua");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(cfg->Load());
    config_ = cfg;
    state_ = std::make_unique<state::State>();
    bus_ = events::NewManagerEventHandler();
    observer_ = {};
    observer_.Events = events::NewEventQueue(100);
    bus_->Subscribe(observer_);
    rc_ = NewRemoteClient(config_, "LINUX", *state_, bus_, options_);
  }
  void MakeClient() { MakeClient(RemoteSection()); }

  // A new client over the same folder, as after a restart of the product.
  void Restart(const std::string& ini) {
    rc_.reset();
    bus_->Unsubscribe(observer_);
    MakeClient(ini);
  }
  void Restart() { Restart(RemoteSection()); }
  // A new client on `ini`, replacing the running one if there is one.
  void StartOrRestart(const std::string& ini) {
    if (rc_) {
      Restart(ini);
    } else {
      MakeClient(ini);
    }
  }

  // The next event the client published (requests are skipped).
  std::optional<Seen> Next(std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto e = observer_.Events->ReceiveFor(left);
      if (!e) return std::nullopt;
      if (IsRequest(e->Type)) continue;
      return Seen{events::ManagerEventTypeString(e->Type), e->Text().value_or("")};
    }
  }

  // Every event up to and including the first of type `last`.
  std::vector<Seen> Until(events::ManagerEventType last) {
    std::vector<Seen> out;
    const std::string want = events::ManagerEventTypeString(last);
    while (auto s = Next()) {
      out.push_back(*s);
      if (s->name == want) return out;
    }
    ADD_FAILURE() << "no " << want << " within the time limit";
    return out;
  }

  // Every event until each of `names` was seen (events of two tasks
  // interleave: Load's own, and the app lookup of the listening task).
  std::vector<Seen> UntilAll(std::set<std::string> names) {
    std::vector<Seen> out;
    while (!names.empty()) {
      auto s = Next();
      if (!s) {
        ADD_FAILURE() << "missing " << *names.begin() << " within the time limit";
        break;
      }
      out.push_back(*s);
      names.erase(s->name);
    }
    return out;
  }
  static std::vector<std::string> Without(const std::vector<Seen>& v, const std::set<std::string>& drop) {
    std::vector<std::string> out;
    for (const auto& s : v) {
      if (!drop.count(s.name)) out.push_back(s.name);
    }
    return out;
  }

  static std::vector<std::string> Names(const std::vector<Seen>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.name);
    return out;
  }
  static std::string TextOf(const std::vector<Seen>& v, events::ManagerEventType t) {
    for (const auto& s : v) {
      if (s.name == events::ManagerEventTypeString(t)) return s.text;
    }
    return "<absent>";
  }

  // Nothing more is published for a short while.
  void ExpectQuiet() {
    auto s = Next(300ms);
    EXPECT_FALSE(s.has_value()) << "unexpected " << s->name << " " << s->text;
  }

  void Publish(events::ManagerEventType type, events::EventContent content) {
    bus_->Publish(events::NewManagerEvent(type, std::move(content)));
  }

  std::string CrtPath() const { return base_.Sub("device_public_key.pem"); }
  std::string KeyPath() const { return base_.Sub("device_private_key.pem"); }
  std::string Read(const std::string& path) const { return fs::ReadFile(path).value(); }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  // The identity files on disk form a usable pair.
  ::testing::AssertionResult FilesMatch() const {
    auto [pair, err] = mtls::LoadX509KeyPair(CrtPath(), KeyPath());
    if (err) return ::testing::AssertionFailure() << err.Text();
    return ::testing::AssertionSuccess();
  }
  std::string SerialOnDisk() const {
    auto [pair, err] = mtls::LoadX509KeyPair(CrtPath(), KeyPath());
    return err ? "" : pair.Leaf.SerialNumber();
  }

  // An identity issued by the service, valid for `validity`.
  void InstallIdentity(const std::string& deviceId, std::chrono::seconds validity) {
    auto [pair, err] = sim_->IssueDeviceCertificate(deviceId, validity);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(testing::WritePemPair(pair, CrtPath(), KeyPath()));
  }

  size_t RequestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : sim_->Requests()) n += r.Path == path;
    return n;
  }

  void Override(const std::string& method, const std::string& path, int status, const std::string& body,
                int times = -1) {
    remote_sim::Override o;
    o.Method = method;
    o.Path = path;
    o.Status = status;
    o.Body = body;
    o.Times = times;
    sim_->SetOverride(o);
  }

  // Registers with auto-load and waits for the end of the whole sequence.
  void RegisterAndLoad(const std::string& deviceId) {
    Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{deviceId, true});
    auto seen = Until(events::MTLS__NOT_PAIRED);
    ASSERT_THAT(Names(seen), ElementsAre("MTLS__LOADED", "MTLS__REGISTERED", "MTLS__NOT_PAIRED"));
  }

  // Stops the service, as an outage would; StartService brings it back on
  // the same address with the same authority and records.
  void StopService() {
    port_ = sim_->Port();
    sim_->Stop();
  }
  void StartService() {
    remote_sim::Options o;
    o.StateDir = simDir_.path();
    o.AdminToken = "admin-token-for-tests";
    o.Port = port_;
    sim_.reset();
    auto [sim, err] = remote_sim::RemoteSim::Start(o);
    ASSERT_FALSE(err) << err.Text();
    sim_ = std::move(sim);
  }

  // Short exact pauses for the tests of retries.
  static Options QuickRetries() {
    Options o;
    o.Retry.first = 200ms;
    o.Retry.max = 400ms;
    o.Retry.jitter = 0;
    return o;
  }

  std::vector<std::string> LogLinesWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : logs_->Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  Options options_;
  int port_ = 0;
  std::shared_ptr<LogCapture> logs_;
  testing::TempDir simDir_;
  testing::TempDir base_;
  std::unique_ptr<remote_sim::RemoteSim> sim_;
  std::shared_ptr<config::Config> config_;
  std::unique_ptr<state::State> state_;
  std::shared_ptr<events::ManagerEventHandlerInterface> bus_;
  events::ManagerEventSubscriber observer_;
  std::unique_ptr<RemoteClient> rc_;
};

// ---------------------------------------------------------------------------
// Registration

TEST_F(RemoteClientTest, FirstRegistrationWithAutoLoadStoresAMatchingIdentityAndLoadsIt) {
  MakeClient(RemoteSection("bearer=bearer-secret-4711\n"));
  RegisterAndLoad("device-0001");
  ExpectQuiet();

  EXPECT_TRUE(state_->IsRegistered);
  EXPECT_EQ(state_->GetDeviceId(), "device-0001");
  EXPECT_FALSE(state_->IsPaired);
  EXPECT_TRUE(FilesMatch());
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What went to the service: the device type and the user agent, no
  // Authorization header on the public call.
  bool sawSign = false;
  for (const auto& r : sim_->Requests()) {
    if (r.Path != "/v0/public/csr/device/sign") continue;
    sawSign = true;
    EXPECT_THAT(r.Body, HasSubstr("\"device_type\":\"LINUX\""));
    EXPECT_EQ(r.HeaderValue("User-Agent"), "qor-test-ua");
    EXPECT_EQ(r.HeaderCount("Authorization"), 0u);
  }
  EXPECT_TRUE(sawSign);
  EXPECT_THAT(logs_->Text(), ::testing::Not(HasSubstr("bearer-secret-4711")));
  // No renewal check follows a registration.
  EXPECT_EQ(RequestsTo("/v0/public/csr/device/renew"), 0u);
}

TEST_F(RemoteClientTest, RegistrationWithoutAutoLoadOnlyReportsRegisteredAndBlocksASecondOne) {
  MakeClient();
  Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{"device-0002", false});
  EXPECT_THAT(Names(Until(events::MTLS__REGISTERED)), ElementsAre("MTLS__REGISTERED"));
  ExpectQuiet();
  EXPECT_FALSE(state_->IsRegistered);
  EXPECT_FALSE(state_->GetDeviceId().has_value());
  EXPECT_TRUE(FilesMatch());

  // The files exist, loaded or not: a second registration is refused.
  Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{"device-0002", true});
  auto seen = Until(events::MTLS__REGISTER_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__REGISTER_RES_ERR"));
  EXPECT_EQ(TextOf(seen, events::MTLS__REGISTER_RES_ERR), "already registered");
}

TEST_F(RemoteClientTest, RefusedRegistrationKeepsTheKeyForTheNextAttempt) {
  MakeClient();
  Override("POST", "/v0/public/csr/device/sign", 400, "device id refused", 1);
  Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{"device-0003", true});
  auto seen = Until(events::MTLS__REGISTER_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__REGISTER_RES_ERR"));
  EXPECT_EQ(TextOf(seen, events::MTLS__REGISTER_RES_ERR), "failed to sign csr on remote api : device id refused");
  EXPECT_TRUE(Exists(KeyPath()));
  EXPECT_FALSE(Exists(CrtPath()));
  const std::string key = Read(KeyPath());

  // The next attempt goes through with the same key.
  RegisterAndLoad("device-0003");
  EXPECT_EQ(Read(KeyPath()), key);
  EXPECT_TRUE(FilesMatch());
}

TEST_F(RemoteClientTest, BadCertificateAnswersAreNotStored) {
  auto other = sim_->IssueDeviceCertificate("someone-else", std::chrono::hours(24));
  ASSERT_FALSE(other.err);
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"not pem", "this is not a certificate"},
      {"broken pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"empty", ""},
      {"certificate for another key", other.value().CertPem},
  };
  MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Override("POST", "/v0/public/csr/device/sign", 200, c.body, 1);
    Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{"device-0004", true});
    auto seen = Until(events::MTLS__REGISTER_RES_ERR);
    EXPECT_THAT(Names(seen), ElementsAre("MTLS__REGISTER_RES_ERR"));
    EXPECT_THAT(TextOf(seen, events::MTLS__REGISTER_RES_ERR), StartsWith("invalid certificate from remote api : "));
    EXPECT_FALSE(Exists(CrtPath()));
    EXPECT_FALSE(state_->IsRegistered);
  }
  // The device is not stuck: a good answer registers it.
  RegisterAndLoad("device-0004");
  EXPECT_TRUE(FilesMatch());
}

TEST_F(RemoteClientTest, RequestsWithTheWrongContentAreAnsweredWithAnError) {
  MakeClient();
  struct Case {
    events::ManagerEventType request;
    events::ManagerEventType reply;
    events::EventContent content;
    std::string text;
  };
  const std::vector<Case> cases = {
      {events::MTLS__REGISTER_REQ, events::MTLS__REGISTER_RES_ERR, std::string("device-9"),
       "event content is not valid"},
      {events::MTLS__REGISTER_REQ, events::MTLS__REGISTER_RES_ERR, events::PairingRequest{"123456"},
       "event content is not valid"},
      {events::MTLS__PAIRING_REQ, events::MTLS__PAIRING_RES_ERR, std::monostate{}, "event content is not valid"},
      {events::MTLS__PAIRING_REQ, events::MTLS__PAIRING_RES_ERR, events::RegisterRequest{"x", true},
       "event content is not valid"},
      {events::MTLS__RENEW_REQ, events::MTLS__RENEW_REQ_ERR, std::string("force"), "event content is not valid"},
      {events::MTLS__RENEW_REQ, events::MTLS__RENEW_REQ_ERR, events::RenewRequest{true}, "mtls is not loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(events::ManagerEventTypeString(c.request) + " " + c.text);
    Publish(c.request, c.content);
    auto seen = Until(c.reply);
    EXPECT_THAT(Names(seen), ElementsAre(events::ManagerEventTypeString(c.reply)));
    EXPECT_EQ(TextOf(seen, c.reply), c.text);
  }
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(RemoteClientTest, TransportFailuresEndInTheErrorEventWithoutACertificate) {
  // A port that nothing listens on.
  int closedPort = sim_->Port();
  sim_->Stop();
  const std::string closed = "https://127.0.0.1:" + std::to_string(closedPort);
  MakeClient("[remote]\napi_uri=" + closed + "/v0\ndevice_api_uri=" + closed + "\nca_file=service-ca.pem\n");
  Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{"device-0005", true});
  auto seen = Until(events::MTLS__REGISTER_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__REGISTER_RES_ERR"));
  EXPECT_FALSE(TextOf(seen, events::MTLS__REGISTER_RES_ERR).empty());
  EXPECT_FALSE(Exists(CrtPath()));

  // The device API too.
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  seen = Until(events::MTLS__PAIRING_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__APP_DETAILS_RES_ERR", "MTLS__PAIRING_RES_ERR"));
}

TEST_F(RemoteClientTest, AServiceVouchedForByAnotherAuthorityIsRejected) {
  auto [otherCa, err] = testing::TestCa::New("Some Other CA");
  ASSERT_FALSE(err);
  ASSERT_FALSE(otherCa.WriteCertFile(base_.Sub("other-ca.pem")));
  std::string ini = "[remote]\napi_uri=" + sim_->ApiUri() + "\ndevice_api_uri=" + sim_->DeviceApiUri() +
                    "\nca_file=" + base_.Sub("other-ca.pem") + "\n";
  MakeClient(ini);
  EXPECT_EQ(rc_->CaFile(), base_.Sub("other-ca.pem"));
  Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{"device-0006", true});
  auto seen = Until(events::MTLS__REGISTER_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__REGISTER_RES_ERR"));
  EXPECT_FALSE(Exists(CrtPath()));
  // The handshake failed: the service never saw the request.
  EXPECT_EQ(RequestsTo("/v0/public/csr/device/sign"), 0u);
}

// ---------------------------------------------------------------------------
// Loading at start-up

TEST_F(RemoteClientTest, LoadWithoutIdentityReportsNotAvailable) {
  MakeClient();
  rc_->Load();
  EXPECT_THAT(Names(Until(events::MTLS__NOT_AVAILABLE)), ElementsAre("MTLS__NOT_AVAILABLE"));
  ExpectQuiet();
  EXPECT_FALSE(state_->IsRegistered);
}

TEST_F(RemoteClientTest, LoadOfAPairThatDoesNotMatchReportsTheLoadError) {
  InstallIdentity("device-0007", std::chrono::hours(24 * 365));
  auto [otherKey, err] = testing::GenerateKeyPem(testing::KeyKind::kRsa2048);
  ASSERT_FALSE(err);
  ASSERT_FALSE(fs::WriteFileAtomic(KeyPath(), otherKey, 0600));
  MakeClient();
  rc_->Load();
  auto seen = Until(events::MTLS__LOAD_ERROR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__LOAD_ERROR"));
  EXPECT_THAT(TextOf(seen, events::MTLS__LOAD_ERROR), StartsWith("unable to load mtls crt and key : "));
  ExpectQuiet();
  // Files stay as they were until a registration replaces them.
  EXPECT_EQ(Read(KeyPath()), otherKey);
  EXPECT_FALSE(state_->IsRegistered);
}

TEST_F(RemoteClientTest, LoadOfAValidIdentityChecksRenewalAndLooksUpTheApp) {
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> load;  // Load's own events, in order
  };
  const std::vector<Case> cases = {
      {"default", "", {"MTLS__LOADED", "MTLS__RENEW_NOT_REQUIRED"}},
      {"auto renew off", "mtls_auto_renew=false\n", {"MTLS__LOADED", "MTLS__AUTO_RENEW_DISABLED"}},
      // A delay that reaches past the end of the clock renews instead of
      // wrapping around.
      {"delay beyond the clock", "mtls_auto_renew_delay=2500000h\n",
       {"MTLS__LOADED", "MTLS__RENEWING", "MTLS__RENEWED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallIdentity("device-0008", std::chrono::hours(24 * 365));
    if (rc_) {
      Restart(RemoteSection(c.extra));
    } else {
      MakeClient(RemoteSection(c.extra));
    }
    rc_->Load();
    auto seen = UntilAll({c.load.back(), "MTLS__NOT_PAIRED"});
    EXPECT_EQ(Without(seen, {"MTLS__NOT_PAIRED"}), c.load);
    EXPECT_TRUE(state_->IsRegistered);
    EXPECT_EQ(state_->GetDeviceId(), "device-0008");
    EXPECT_TRUE(FilesMatch());
  }
}

// ---------------------------------------------------------------------------
// Renewal

TEST_F(RemoteClientTest, StartUpRenewsACertificateCloseToExpiryAndKeepsThePairMatching) {
  struct Case {
    const char* name;
    bool newKey;
  };
  for (const Case c : {Case{"same key", false}, Case{"new key", true}}) {
    SCOPED_TRACE(c.name);
    InstallIdentity("device-0009", std::chrono::hours(24 * 10));
    const std::string oldKey = Read(KeyPath());
    const std::string oldSerial = SerialOnDisk();
    std::string ini = RemoteSection(c.newKey ? "mtls_auto_renew_privatekey=true\n" : "");
    StartOrRestart(ini);
    rc_->Load();
    auto seen = UntilAll({"MTLS__RENEWED", "MTLS__NOT_PAIRED"});
    EXPECT_THAT(Without(seen, {"MTLS__NOT_PAIRED"}), ElementsAre("MTLS__LOADED", "MTLS__RENEWING", "MTLS__RENEWED"));
    EXPECT_TRUE(FilesMatch());
    EXPECT_NE(SerialOnDisk(), oldSerial);
    EXPECT_EQ(Read(KeyPath()) == oldKey, !c.newKey);
    // The running identity is still the one loaded at start.
    auto [running, err] = rc_->Mtls().GetTlsCertificate();
    ASSERT_FALSE(err);
    EXPECT_EQ(running.Leaf.SerialNumber(), oldSerial);
  }
}

TEST_F(RemoteClientTest, RenewalRequestsFollowForceAndConnection) {
  InstallIdentity("device-0010", std::chrono::hours(24 * 365));
  MakeClient();
  rc_->Load();
  UntilAll({"MTLS__RENEW_NOT_REQUIRED", "MTLS__NOT_PAIRED"});
  const std::string serial = SerialOnDisk();

  // Without force a certificate valid for a year is not renewed.
  Publish(events::MTLS__RENEW_REQ, events::RenewRequest{false});
  EXPECT_THAT(Names(Until(events::MTLS__RENEW_NOT_REQUIRED)), ElementsAre("MTLS__RENEW_NOT_REQUIRED"));
  EXPECT_EQ(SerialOnDisk(), serial);

  // While connected, nothing reaches the service.
  state_->Connected = true;
  Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
  auto seen = Until(events::MTLS__RENEW_REQ_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__RENEW_REQ_ERR"));
  EXPECT_EQ(TextOf(seen, events::MTLS__RENEW_REQ_ERR), "renewal not available when connected yet, please restart");
  EXPECT_EQ(RequestsTo("/v0/public/csr/device/renew"), 0u);
  state_->Connected = false;

  // With force it is.
  Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
  EXPECT_THAT(Names(Until(events::MTLS__RENEWED)), ElementsAre("MTLS__RENEWING", "MTLS__RENEWED"));
  EXPECT_NE(SerialOnDisk(), serial);
  EXPECT_TRUE(FilesMatch());

  // A second forced renewal in the same run still renews from the loaded
  // identity, and the files still match.
  Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
  EXPECT_THAT(Names(Until(events::MTLS__RENEWED)), ElementsAre("MTLS__RENEWING", "MTLS__RENEWED"));
  EXPECT_TRUE(FilesMatch());
}

TEST_F(RemoteClientTest, RenewalRequestNeedsARegisteredIdentity) {
  InstallIdentity("device-0021", std::chrono::hours(24 * 365));
  MakeClient();
  // Loaded, but not through Load: the state does not know it as registered.
  ASSERT_FALSE(rc_->Mtls().Load());
  Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
  auto seen = Until(events::MTLS__RENEW_REQ_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__RENEW_REQ_ERR"));
  EXPECT_EQ(TextOf(seen, events::MTLS__RENEW_REQ_ERR), "not registered");
}

TEST_F(RemoteClientTest, RenewalRequestWithAutoRenewOffStillRenews) {
  InstallIdentity("device-0011", std::chrono::hours(24 * 365));
  MakeClient(RemoteSection("mtls_auto_renew=false\n"));
  rc_->Load();
  UntilAll({"MTLS__AUTO_RENEW_DISABLED", "MTLS__NOT_PAIRED"});
  Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
  EXPECT_THAT(Names(Until(events::MTLS__RENEWED)), ElementsAre("MTLS__RENEWING", "MTLS__RENEWED"));
}

TEST_F(RemoteClientTest, FailedRenewalsLeaveTheIdentityFilesUnchanged) {
  auto other = sim_->IssueDeviceCertificate("device-0012", std::chrono::hours(24));
  ASSERT_FALSE(other.err);
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool newKey;
    events::ManagerEventType event;
    std::string text;  // prefix
  };
  const std::vector<Case> cases = {
      {"refused", 403, "renewal refused", false, events::MTLS__RENEWING_RES_ERR,
       "failed to sign csr on remote api : renewal refused"},
      {"refused, new key", 500, "boom", true, events::MTLS__RENEWING_RES_ERR,
       "failed to sign csr on remote api : boom"},
      {"not pem", 200, "garbage", false, events::MTLS__RENEWING_ERR, "invalid certificate from remote api : "},
      {"not pem, new key", 200, "garbage", true, events::MTLS__RENEWING_ERR,
       "invalid certificate from remote api : "},
      {"another key", 200, other.value().CertPem, false, events::MTLS__RENEWING_ERR,
       "invalid certificate from remote api : "},
      {"another key, new key", 200, other.value().CertPem, true, events::MTLS__RENEWING_ERR,
       "invalid certificate from remote api : "},
  };
  InstallIdentity("device-0012", std::chrono::hours(24 * 365));
  const std::string crt = Read(CrtPath());
  const std::string key = Read(KeyPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ini = RemoteSection(c.newKey ? "mtls_auto_renew_privatekey=true\n" : "");
    StartOrRestart(ini);
    rc_->Load();
    UntilAll({"MTLS__RENEW_NOT_REQUIRED", "MTLS__NOT_PAIRED"});
    Override("POST", "/v0/public/csr/device/renew", c.status, c.body, 1);
    Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
    auto seen = Until(c.event);
    EXPECT_THAT(Names(seen), ElementsAre("MTLS__RENEWING", events::ManagerEventTypeString(c.event)));
    EXPECT_THAT(TextOf(seen, c.event), StartsWith(c.text));
    EXPECT_EQ(Read(CrtPath()), crt);
    EXPECT_EQ(Read(KeyPath()), key);
  }
}

// A write that fails (here: a folder stands where a file is replaced, which
// refuses the rename even to the super-user) never leaves a certificate
// beside a key that it does not belong to.
TEST_F(RemoteClientTest, ARenewedPairThatCannotBeStoredLeavesTheOldPair) {
  struct Case {
    const char* name;
    bool keyBlocked;  // otherwise the certificate is blocked
  };
  for (const Case c : {Case{"key cannot be written", true}, Case{"certificate cannot be written", false}}) {
    SCOPED_TRACE(c.name);
    InstallIdentity("device-0013", std::chrono::hours(24 * 365));
    const std::string crt = Read(CrtPath());
    const std::string key = Read(KeyPath());
    std::string ini = RemoteSection("mtls_auto_renew_privatekey=true\n");
    StartOrRestart(ini);
    rc_->Load();
    UntilAll({"MTLS__RENEW_NOT_REQUIRED", "MTLS__NOT_PAIRED"});

    const std::string blocked = c.keyBlocked ? KeyPath() : CrtPath();
    ASSERT_FALSE(fs::RemoveAll(blocked));
    ASSERT_FALSE(fs::MkdirAll(fs::Join({blocked, "inside"}), 0700));
    Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
    auto seen = Until(events::MTLS__RENEWING_ERR);
    EXPECT_THAT(Names(seen), ElementsAre("MTLS__RENEWING", "MTLS__RENEWING_ERR"));
    // The renewal did reach the service: the failure is local.
    EXPECT_GE(RequestsTo("/v0/public/csr/device/renew"), 1u);
    if (c.keyBlocked) {
      EXPECT_EQ(Read(CrtPath()), crt);
    } else {
      // The new key was written, then put back.
      auto block = mtls::PemDecode(Read(KeyPath()));
      auto oldBlock = mtls::PemDecode(key);
      ASSERT_TRUE(block && oldBlock);
      auto [now, nerr] = mtls::ParsePKCS1PrivateKey(block->Bytes);
      auto [before, berr] = mtls::ParsePKCS1PrivateKey(oldBlock->Bytes);
      ASSERT_FALSE(nerr || berr);
      EXPECT_TRUE(now.Public().Equal(before.Public()));
    }
    ASSERT_FALSE(fs::RemoveAll(blocked));
    ASSERT_FALSE(fs::WriteFileAtomic(blocked, c.keyBlocked ? key : crt, c.keyBlocked ? 0600 : 0644));
    EXPECT_TRUE(FilesMatch());
  }
}

// ---------------------------------------------------------------------------
// Pairing and the paired application

TEST_F(RemoteClientTest, PairingWithTheRightCodeReportsPairedAndFillsTheState) {
  MakeClient();
  RegisterAndLoad("device-0014");
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  // "/my-app" first answers 412: nothing is published for it.
  EXPECT_THAT(Names(Until(events::MTLS__PAIRED)), ElementsAre("MTLS__PAIRED"));
  ExpectQuiet();
  EXPECT_TRUE(state_->IsPaired);
  EXPECT_EQ(state_->GetPairedAppName(), sim_->GetOptions().AppName);
  EXPECT_EQ(state_->GetPairedAppId(), sim_->GetOptions().AppId);
  EXPECT_TRUE(sim_->IsPaired("device-0014"));

  // Asked again in the same run: answered from the state.
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  auto seen = Until(events::MTLS__PAIRING_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__PAIRING_RES_ERR"));
  EXPECT_EQ(TextOf(seen, events::MTLS__PAIRING_RES_ERR), "already paired with app : " + sim_->GetOptions().AppName);
}

TEST_F(RemoteClientTest, PairingWithAWrongCodeReportsTheServiceAnswer) {
  MakeClient();
  RegisterAndLoad("device-0015");
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"000000"});
  auto seen = Until(events::MTLS__PAIRING_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__PAIRING_RES_ERR"));
  EXPECT_EQ(TextOf(seen, events::MTLS__PAIRING_RES_ERR), "failed to pair app on remote api : invalid pairing code");
  EXPECT_FALSE(state_->IsPaired);
  // The code itself never appears in a log line.
  EXPECT_THAT(logs_->Text(), ::testing::Not(HasSubstr("000000")));
}

TEST_F(RemoteClientTest, AfterARestartAnAlreadyPairedDeviceIsReportedPaired) {
  MakeClient();
  RegisterAndLoad("device-0016");
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  Until(events::MTLS__PAIRED);

  // Start-up finds the pairing through the app lookup.
  Restart();
  rc_->Load();
  UntilAll({"MTLS__RENEW_NOT_REQUIRED", "MTLS__PAIRED"});
  EXPECT_TRUE(state_->IsPaired);

  // Without an identity the service cannot be asked at all.
  Restart();
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  auto seen = Until(events::MTLS__PAIRING_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__APP_DETAILS_RES_ERR", "MTLS__PAIRING_RES_ERR"));

  // With the identity loaded but the pairing not known yet in this run, the
  // first lookup finds it: reported, and the request fails with its name.
  Restart();
  ASSERT_FALSE(rc_->Mtls().Load());
  const size_t pairCalls = RequestsTo("/pair");
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  seen = Until(events::MTLS__PAIRING_RES_ERR);
  EXPECT_THAT(Names(seen), ElementsAre("MTLS__PAIRED", "MTLS__PAIRING_RES_ERR"));
  EXPECT_EQ(TextOf(seen, events::MTLS__PAIRING_RES_ERR), "already paired with app : " + sim_->GetOptions().AppName);
  EXPECT_EQ(RequestsTo("/pair"), pairCalls);
}

TEST_F(RemoteClientTest, TheAppLookupReportsEachKindOfAnswer) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::string> events;
    std::string text;  // prefix of the error text
  };
  const std::vector<Case> cases = {
      {"not paired", 412, "device is not paired", {"MTLS__NOT_PAIRED"}, ""},
      {"server error", 500, "boom", {"MTLS__APP_DETAILS_RES_ERR"}, "failed to get app on remote api : boom"},
      {"not json", 200, "<html>", {"MTLS__APP_DETAILS_RES_ERR"}, "unable to handle app envelope response : "},
      {"data not an app", 200, R"({"code":0,"data":[1,2]})", {"MTLS__APP_DETAILS_RES_ERR"},
       "unable to handle envelope data content : "},
      {"no data", 200, R"({"code":0})", {"MTLS__APP_DETAILS_RES_ERR"}, "unable to handle envelope data content : "},
      {"paired", 200, R"({"code":0,"data":{"id":"a1","name":"Cabinet"}})", {"MTLS__PAIRED"}, ""},
  };
  InstallIdentity("device-0017", std::chrono::hours(24 * 365));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (rc_) {
      Restart();
    } else {
      MakeClient();
    }
    Override("GET", "/my-app", c.status, c.body, 1);
    rc_->Load();
    auto seen = UntilAll({"MTLS__RENEW_NOT_REQUIRED", c.events.back()});
    EXPECT_EQ(Without(seen, {"MTLS__LOADED", "MTLS__RENEW_NOT_REQUIRED"}), c.events);
    if (!c.text.empty()) {
      EXPECT_THAT(TextOf(seen, events::MTLS__APP_DETAILS_RES_ERR), StartsWith(c.text));
    }
    ExpectQuiet();
  }
  EXPECT_TRUE(state_->IsPaired);
  EXPECT_EQ(state_->GetPairedAppName(), "Cabinet");
}

TEST_F(RemoteClientTest, CheckIsPairedAsksTheServiceOnlyUntilPaired) {
  MakeClient();
  RegisterAndLoad("device-0018");
  EXPECT_FALSE(rc_->CheckIsPaired());
  ExpectQuiet();  // no report
  ASSERT_FALSE(sim_->IsPaired("device-0018"));
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  Until(events::MTLS__PAIRED);
  const size_t before = RequestsTo("/my-app");
  EXPECT_TRUE(rc_->CheckIsPaired());
  EXPECT_EQ(RequestsTo("/my-app"), before);
}

// ---------------------------------------------------------------------------
// Releases

class RemoteClientReleasesTest : public RemoteClientTest {
 protected:
  void SetUp() override {
    RemoteClientTest::SetUp();
    // An archive of a few megabytes, served through the device API.
    archive_.resize(3 * 1024 * 1024 + 17);
    uint32_t x = 2463534242u;
    for (auto& ch : archive_) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ch = static_cast<char>(x);
    }
    const std::string dir = fs::Join({simDir_.path(), "releases"});
    ASSERT_FALSE(fs::MkdirAll(dir, 0755));
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({dir, "engine.zip"}), archive_, 0644));
    const std::string manifest = R"({"releases":[{"component_id":"11111111-2222-3333-4444-555555555555",
      "component_name":"Engine","component_path":"qorproc","release_id":")" +
                                 std::string(kReleaseId) + R"(","release_version":"1.2.3","file":"engine.zip"}]})";
    ASSERT_FALSE(fs::WriteFileAtomic(fs::Join({dir, "manifest.json"}), manifest, 0644));
    MakeClient();
    RegisterAndLoad("device-0019");
  }

  static qor_client::RemoteState Installed(std::optional<std::vector<std::string>> ids) {
    qor_client::RemoteState s;
    s.OS = qor_client::ComponentRelease_OS_LINUX;
    if (ids) {
      s.ComponentReleaseIds.emplace();
      for (const auto& id : *ids) s.ComponentReleaseIds->push_back(qor_client::UUID::Parse(id).value());
    }
    return s;
  }

  static constexpr const char* kReleaseId = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  std::string archive_;
};

TEST_F(RemoteClientReleasesTest, LatestReleasesAndTheAnswersThatGiveAnEmptyList) {
  auto [list, err] = rc_->GetLatestReleases(Installed(std::nullopt));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ReleaseId.String(), kReleaseId);
  EXPECT_EQ(list[0].ComponentPath, "qorproc");
  EXPECT_TRUE(list[0].ReleaseDownloadMtls);

  auto [none, noneErr] = rc_->GetLatestReleases(Installed(std::vector<std::string>{kReleaseId}));
  EXPECT_FALSE(noneErr);
  EXPECT_THAT(none, IsEmpty());

  struct Case {
    const char* name;
    int status;
    std::string body;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"refused", 404, "no such device", 0},
      {"not json", 200, "oops", 0},
      {"one bad element among good ones", 200,
       R"({"code":0,"data":[{"release_id":"not-a-uuid"},{"component_id":"11111111-2222-3333-4444-555555555555",
          "release_id":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee","release_version":"2"}]})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Override("POST", "/component/release/latest", c.status, c.body, 1);
    auto [got, gotErr] = rc_->GetLatestReleases(Installed(std::nullopt));
    EXPECT_FALSE(gotErr) << gotErr.Text();
    EXPECT_EQ(got.size(), c.count);
  }

  // A service that cannot serve now has not said that nothing is to be
  // installed: an outage, for the updater to try again.
  for (int status : {500, 503, 429}) {
    SCOPED_TRACE(status);
    Override("POST", "/component/release/latest", status, "later", 1);
    auto [got, gotErr] = rc_->GetLatestReleases(Installed(std::nullopt));
    EXPECT_TRUE(qor_client::IsTransient(gotErr)) << gotErr.Text();
    EXPECT_EQ(gotErr.Text(), "failed to get latest releases on remote api : later");
    EXPECT_THAT(got, IsEmpty());
  }
}

TEST_F(RemoteClientReleasesTest, InstalledReleasesReportWantsNoContent) {
  EXPECT_FALSE(rc_->PostInstalledReleases(Installed(std::vector<std::string>{kReleaseId})));
  auto reports = sim_->Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_THAT(reports.back(), HasSubstr(kReleaseId));

  Override("POST", "/component/release/installed", 200, "ok", 1);
  Error err = rc_->PostInstalledReleases(Installed(std::vector<std::string>{}));
  EXPECT_EQ(err.Text(), "unable to update last installed releases");
}

TEST_F(RemoteClientReleasesTest, ReleaseContentStreamsToTheSink) {
  std::string got;
  size_t pieces = 0;
  Error err = rc_->GetReleaseContentThroughMTLS(kReleaseId, [&](const char* data, size_t n) {
    got.append(data, n);
    ++pieces;
    return true;
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.size(), archive_.size());
  EXPECT_TRUE(got == archive_);
  EXPECT_GT(pieces, 1u);

  // A sink that stops the transfer ends it with an error.
  err = rc_->GetReleaseContentThroughMTLS(kReleaseId, [](const char*, size_t) { return false; });
  EXPECT_TRUE(err);

  struct Case {
    const char* name;
    std::string id;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown release", "00000000-0000-0000-0000-000000000001", "unable to get the release content"},
      {"not a uuid", "../my-app", "invalid release id : ../my-app"},
      {"upper case", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", "invalid release id : AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t n = 0;
    err = rc_->GetReleaseContentThroughMTLS(c.id, [&](const char*, size_t len) {
      n += len;
      return true;
    });
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(n, 0u);
  }
}

// ---------------------------------------------------------------------------
// The whole life of a device, over mutual TLS with real parts only.

TEST_F(RemoteClientTest, DeviceRegistersPairsRenewsAndRestartsWithTheRenewedIdentity) {
  MakeClient(RemoteSection("mtls_auto_renew_privatekey=true\n"));
  RegisterAndLoad("device-0020");
  const std::string firstSerial = SerialOnDisk();

  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  EXPECT_THAT(Names(Until(events::MTLS__PAIRED)), ElementsAre("MTLS__PAIRED"));
  // The service saw the device's certificate on the device API.
  bool sawPair = false;
  for (const auto& r : sim_->Requests()) {
    if (r.Path == "/pair") {
      sawPair = true;
      EXPECT_EQ(r.ClientCommonName, "device-0020");
    }
  }
  EXPECT_TRUE(sawPair);

  const std::string key = Read(KeyPath());
  Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
  EXPECT_THAT(Names(Until(events::MTLS__RENEWED)), ElementsAre("MTLS__RENEWING", "MTLS__RENEWED"));
  EXPECT_TRUE(FilesMatch());
  EXPECT_NE(Read(KeyPath()), key);
  const std::string renewedSerial = SerialOnDisk();
  EXPECT_NE(renewedSerial, firstSerial);

  // Next start: the renewed identity loads and the pairing is found with it.
  Restart();
  rc_->Load();
  auto seen = Until(events::MTLS__PAIRED);
  EXPECT_TRUE(state_->IsPaired);
  auto [running, err] = rc_->Mtls().GetTlsCertificate();
  ASSERT_FALSE(err);
  EXPECT_EQ(running.Leaf.SerialNumber(), renewedSerial);

  // No secret reached the log.
  const std::string logText = logs_->Text();
  EXPECT_THAT(logText, ::testing::Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(logText, ::testing::Not(HasSubstr("123456")));
}

// ---------------------------------------------------------------------------
// Life cycle of the listening task

// The listening task publishes MTLS__LOADED, which it takes itself: requests
// queued meanwhile must not leave it waiting for room in its own queue.
TEST_F(RemoteClientTest, RequestsQueuedDuringARegistrationAreAllAnswered) {
  MakeClient();
  constexpr int kExtra = 8;  // more than the queue holds
  std::thread publisher([&] {
    Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{"device-0022", true});
    for (int i = 0; i < kExtra; ++i) Publish(events::MTLS__RENEW_REQ, std::string("not a request"));
  });
  int renewErrors = 0;
  bool registered = false, notPaired = false;
  while (renewErrors < kExtra || !registered || !notPaired) {
    auto s = Next();
    if (!s) break;
    renewErrors += s->name == "MTLS__RENEW_REQ_ERR";
    registered |= s->name == "MTLS__REGISTERED";
    notPaired |= s->name == "MTLS__NOT_PAIRED";
  }
  EXPECT_EQ(renewErrors, kExtra);
  EXPECT_TRUE(registered);
  EXPECT_TRUE(notPaired);
  rc_.reset();  // also frees a publisher stuck on the queue, should the test fail
  publisher.join();
}

TEST_F(RemoteClientTest, ClientsStopPromptlyEvenWithRequestsQueued) {
  for (int i = 0; i < 20; ++i) {
    MakeClient();
    if (i % 2) {
      // Requests that need the service, left queued behind each other.
      for (int j = 0; j < 3; ++j) Publish(events::MTLS__RENEW_REQ, events::RenewRequest{true});
    }
    auto started = std::chrono::steady_clock::now();
    if (i % 3 == 0) rc_->Stop();
    rc_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    bus_->Unsubscribe(observer_);
    observer_ = {};
  }
  // Publishing after the client left the bus does not block.
  Publish(events::MTLS__REGISTER_REQ, events::RegisterRequest{"x", true});
}

// ---------------------------------------------------------------------------
// The local API's pairing answers, with the real remote client behind them

struct HandlerReply {
  int status = 0;
  std::string body;
};

// Runs one handler of the local API on a request with `body`. The handler
// waits on the bus without a time limit: past the deadline the waits are
// released with error answers and the test fails instead of hanging.
HandlerReply CallHandler(api::Controller& controller, void (api::Controller::*handler)(routes::Context&),
                         const std::string& path, const std::string& body, events::ManagerEventHandlerInterface& bus) {
  auto reply = std::async(std::launch::async, [&] {
    routes::Request req;
    req.method = "POST";
    req.target = path;
    req.path = path;
    req.body = body;
    routes::Response res;
    routes::Context c(req, res);
    (controller.*handler)(c);
    return HandlerReply{res.status, res.body};
  });
  if (reply.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << path << " did not answer in time";
    bus.Publish(events::NewManagerEvent(events::MTLS__REGISTER_RES_ERR, std::string("test deadline")));
    bus.Publish(events::NewManagerEvent(events::MTLS__PAIRING_RES_ERR, std::string("test deadline")));
  }
  return reply.get();
}

// The application look-up that follows every identity load publishes
// MTLS__NOT_PAIRED or MTLS__APP_DETAILS_RES_ERR. When it is slow or fails
// while a pairing request waits, the request is answered by its own outcome,
// not by the look-up's.
TEST_F(RemoteClientTest, PairingRequestsAreAnsweredByTheirOwnOutcome) {
  struct Case {
    const char* name;
    bool viaRegister;  // "/me/register" with a code, or "/me/pair" right after a start-up load
    int lookupStatus;  // "/my-app" answers this, after `delay`, `times` times
    int times;
    std::chrono::milliseconds delay;
    int status;
    std::string body;
  };
  const std::string accepted =
      R"({"data":null,"error":"pairing error : pairing accepted but the paired application could not be read : )"
      R"(failed to get app on remote api : boom"})";
  const std::vector<Case> cases = {
      {"registration, slow look-up", true, 412, 1, 1500ms, 204, ""},
      {"registration, failed look-up", true, 500, 1, 0ms, 204, ""},
      {"after a load, slow look-up", false, 412, 1, 1500ms, 204, ""},
      {"after a load, failed look-up", false, 500, 1, 0ms, 204, ""},
      // Every look-up fails: the code was taken, the application cannot be read.
      {"registration, application unreadable", true, 500, 3, 0ms, 422, accepted},
      {"after a load, application unreadable", false, 500, 3, 0ms, 422, accepted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string deviceId = "device-pair-" + std::to_string(++n);
    ASSERT_FALSE(fs::RemoveAll(CrtPath()));
    ASSERT_FALSE(fs::RemoveAll(KeyPath()));
    if (!c.viaRegister) InstallIdentity(deviceId, std::chrono::hours(24 * 365));
    StartOrRestart(RemoteSection());
    sim_->ClearOverrides();
    remote_sim::Override o;
    o.Method = "GET";
    o.Path = "/my-app";
    o.Status = c.lookupStatus;
    o.Body = "boom";
    o.Times = c.times;
    o.Delay = c.delay;
    sim_->SetOverride(o);

    api::Controller controller(*state_, *bus_, nullptr, api::ControllerOptions{});
    HandlerReply reply;
    if (c.viaRegister) {
      state_->IsReady = true;
      reply = CallHandler(controller, &api::Controller::c_Me_Register, "/me/register",
                          R"({"device_id":")" + deviceId + R"(","pairing_code":"123456"})", *bus_);
    } else {
      rc_->Load();  // publishes MTLS__LOADED: the look-up starts on the listening task
      reply = CallHandler(controller, &api::Controller::c_Me_Pair, "/me/pair", R"({"pairing_code":"123456"})", *bus_);
    }
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_TRUE(sim_->IsPaired(deviceId)) << "the service took the code";
    EXPECT_EQ(state_->IsPaired.load(), c.status == 204);
  }
}


// ---------------------------------------------------------------------------
// Outages: what the client does by itself is tried again

// The service is down when the device starts: the look-up of the paired
// application fails, is tried again after each pause, shows in the state
// meanwhile, and succeeds once the service is back, all by itself. The log
// tells the outage's start and end once, however many tries failed.
TEST_F(RemoteClientTest, AnOutageAtStartUpIsRetriedUntilTheServiceIsBack) {
  InstallIdentity("device-0030", std::chrono::hours(24 * 365));
  StopService();
  options_ = QuickRetries();
  MakeClient();
  rc_->Load();
  auto seen = UntilAll({"MTLS__RENEW_NOT_REQUIRED", "MTLS__APP_DETAILS_RES_ERR"});
  EXPECT_THAT(Without(seen, {"MTLS__APP_DETAILS_RES_ERR"}), ElementsAre("MTLS__LOADED", "MTLS__RENEW_NOT_REQUIRED"));
  auto retry = state_->GetRetry(state::RetryOf::Remote);
  ASSERT_TRUE(retry.has_value()) << "the failure was published before the retry was set";
  EXPECT_EQ(retry->Attempt, 1);
  EXPECT_EQ(retry->Error, TextOf(seen, events::MTLS__APP_DETAILS_RES_ERR));
  EXPECT_THAT(retry->Error, HasSubstr("127.0.0.1:" + std::to_string(port_)));
  EXPECT_GT(retry->NextTry, std::chrono::system_clock::now() - 1s);

  // Each try publishes its failure again; the count grows.
  for (int attempt = 2; attempt <= 3; ++attempt) {
    EXPECT_THAT(Names(Until(events::MTLS__APP_DETAILS_RES_ERR)), ElementsAre("MTLS__APP_DETAILS_RES_ERR"));
    retry = state_->GetRetry(state::RetryOf::Remote);
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(retry->Attempt, attempt);
  }

  StartService();
  seen = Until(events::MTLS__NOT_PAIRED);
  EXPECT_THAT(Without(seen, {"MTLS__APP_DETAILS_RES_ERR"}), ElementsAre("MTLS__NOT_PAIRED"));
  EXPECT_FALSE(state_->GetRetry(state::RetryOf::Remote).has_value());
  ExpectQuiet();
  EXPECT_EQ(LogLinesWith("[Remote] the remote service cannot be reached, next try in 0s : ").size(), 1u)
      << logs_->Text();
  EXPECT_THAT(LogLinesWith("still cannot be reached"), IsEmpty()) << logs_->Text();
  EXPECT_EQ(LogLinesWith("[Remote] the remote service answers again").size(), 1u) << logs_->Text();

  // A later pairing finds the device as it should.
  Publish(events::MTLS__PAIRING_REQ, events::PairingRequest{"123456"});
  Until(events::MTLS__PAIRED);
  EXPECT_TRUE(state_->IsPaired);
}

// One outage reads a little differently at each try (its figures change):
// the log tells it once, not at every try.
TEST_F(RemoteClientTest, AnOutageIsLoggedOncePerChange) {
  InstallIdentity("device-0033", std::chrono::hours(24 * 365));
  for (int ms : {12, 37, 120}) Override("GET", "/my-app", 503, "busy, retry after " + std::to_string(ms) + " ms", 1);
  options_ = QuickRetries();
  MakeClient();
  rc_->Load();
  for (int i = 0; i < 3; ++i) Until(events::MTLS__APP_DETAILS_RES_ERR);
  Until(events::MTLS__NOT_PAIRED);
  EXPECT_FALSE(state_->GetRetry(state::RetryOf::Remote).has_value());
  EXPECT_EQ(LogLinesWith("[Remote] the remote service cannot be reached").size(), 1u) << logs_->Text();
  EXPECT_THAT(LogLinesWith("still cannot be reached"), IsEmpty()) << logs_->Text();
  EXPECT_EQ(LogLinesWith("[Remote] the remote service answers again, after 3 failed tries").size(), 1u)
      << logs_->Text();
}

// Which failures of the start-up's own work are tried again: an answer that
// says "not now" is, a refusal is not.
TEST_F(RemoteClientTest, OnlyOutagesOfTheStartUpWorkAreRetried) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::chrono::hours validity;  // a short one makes the start-up renew
    events::ManagerEventType failure;
    events::ManagerEventType success;  // when retried
    bool retried;
  };
  const auto year = std::chrono::hours(24 * 365);
  const auto tenDays = std::chrono::hours(24 * 10);
  const std::vector<Case> cases = {
      {"look-up, 500", "/my-app", 500, year, events::MTLS__APP_DETAILS_RES_ERR, events::MTLS__NOT_PAIRED, true},
      {"look-up, 502", "/my-app", 502, year, events::MTLS__APP_DETAILS_RES_ERR, events::MTLS__NOT_PAIRED, true},
      {"look-up, 429", "/my-app", 429, year, events::MTLS__APP_DETAILS_RES_ERR, events::MTLS__NOT_PAIRED, true},
      {"look-up, 401", "/my-app", 401, year, events::MTLS__APP_DETAILS_RES_ERR, events::MTLS__NOT_PAIRED, false},
      {"look-up, 403", "/my-app", 403, year, events::MTLS__APP_DETAILS_RES_ERR, events::MTLS__NOT_PAIRED, false},
      {"renewal, 503", "/v0/public/csr/device/renew", 503, tenDays, events::MTLS__RENEWING_RES_ERR,
       events::MTLS__RENEWED, true},
      {"renewal, 400", "/v0/public/csr/device/renew", 400, tenDays, events::MTLS__RENEWING_RES_ERR,
       events::MTLS__RENEWED, false},
  };
  options_ = QuickRetries();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallIdentity("device-0031", c.validity);
    const std::string serial = SerialOnDisk();
    StartOrRestart(RemoteSection());
    sim_->ClearOverrides();
    sim_->ClearRequests();
    Override(c.path == "/my-app" ? "GET" : "POST", c.path, c.status, "the reason", 2);
    rc_->Load();
    std::vector<Seen> seen;
    if (c.retried) {
      seen = Until(c.success);
      EXPECT_EQ(RequestsTo(c.path), 3u);
      EXPECT_FALSE(state_->GetRetry(state::RetryOf::Remote).has_value());
    } else {
      // The look-up runs beside the renewal, and ends by itself.
      std::set<std::string> ends = {events::ManagerEventTypeString(c.failure)};
      if (c.path != "/my-app") ends.insert("MTLS__NOT_PAIRED");
      seen = UntilAll(ends);
      // Longer than a few pauses: nothing more is tried.
      ExpectQuiet();
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(RequestsTo(c.path), 1u);
      EXPECT_FALSE(state_->GetRetry(state::RetryOf::Remote).has_value());
    }
    size_t failures = 0;
    for (const auto& e : seen) {
      if (e.name != events::ManagerEventTypeString(c.failure)) continue;
      ++failures;
      EXPECT_EQ(e.text, c.path == "/my-app" ? "failed to get app on remote api : the reason"
                                            : "failed to sign csr on remote api : the reason");
    }
    EXPECT_EQ(failures, c.retried ? 2u : 1u);
    if (c.success == events::MTLS__RENEWED) {
      EXPECT_EQ(SerialOnDisk() != serial, c.retried);
    }
  }
}

// Shutdown ends the retries and the call in flight: nothing more reaches
// the service, and the state no longer announces a try.
TEST_F(RemoteClientTest, ShutdownStopsTheRetriesAndTheCallInFlight) {
  InstallIdentity("device-0032", std::chrono::hours(24 * 365));
  options_ = QuickRetries();
  MakeClient();
  // The first look-up fails, the second hangs in the service.
  remote_sim::Override o;
  o.Method = "GET";
  o.Path = "/my-app";
  o.Status = 503;
  o.Times = 1;
  sim_->SetOverride(o);
  rc_->Load();
  UntilAll({"MTLS__RENEW_NOT_REQUIRED", "MTLS__APP_DETAILS_RES_ERR"});
  ASSERT_TRUE(state_->GetRetry(state::RetryOf::Remote).has_value());
  o.Status = 412;
  o.Delay = 3s;
  sim_->SetOverride(o);
  ASSERT_TRUE(testing::PollUntil([&] { return RequestsTo("/my-app") == 2; }, kWait));

  const auto closing = std::chrono::steady_clock::now();
  Publish(events::MANAGER__CLOSE, {});
  auto seen = Until(events::MTLS__APP_DETAILS_RES_ERR);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2500ms) << "the call in flight was not stopped";
  EXPECT_THAT(TextOf(seen, events::MTLS__APP_DETAILS_RES_ERR), HasSubstr("the call was stopped"));
  EXPECT_FALSE(state_->GetRetry(state::RetryOf::Remote).has_value());
  sim_->ClearOverrides();
  std::this_thread::sleep_for(1s);  // several pauses
  ExpectQuiet();
  EXPECT_EQ(RequestsTo("/my-app"), 2u);
}

// ---------------------------------------------------------------------------
// A damaged identity is repaired by a registration

// With the stored identity damaged, the device is not registered, and the
// local API's registration replaces it (the damaged files kept aside for a
// look) instead of answering "already registered" for ever.
TEST_F(RemoteClientTest, ARegistrationReplacesADamagedIdentity) {
  auto generated = testing::GenerateKeyPem(testing::KeyKind::kRsa2048);
  ASSERT_FALSE(generated.err);
  const std::string otherKey = generated.value();
  struct Case {
    const char* name;
    std::function<void(const std::string& crt, const std::string& key)> damage;
  };
  auto truncate = [](const std::string& path) {
    auto [text, err] = fs::ReadFile(path);
    ASSERT_FALSE(err);
    ASSERT_FALSE(fs::WriteFileAtomic(path, text.substr(0, text.size() / 2), 0600));
  };
  auto folder = [](const std::string& path) {
    ASSERT_FALSE(fs::RemoveAll(path));
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  };
  const std::vector<Case> cases = {
      {"key truncated", [&](const std::string&, const std::string& key) { truncate(key); }},
      {"certificate truncated", [&](const std::string& crt, const std::string&) { truncate(crt); }},
      {"key of another identity",
       [&](const std::string&, const std::string& key) { ASSERT_FALSE(fs::WriteFileAtomic(key, otherKey, 0600)); }},
      {"key and certificate swapped",
       [&](const std::string& crt, const std::string& key) {
         auto [c, cerr] = fs::ReadFile(crt);
         auto [k, kerr] = fs::ReadFile(key);
         ASSERT_FALSE(cerr || kerr);
         ASSERT_FALSE(fs::WriteFileAtomic(crt, k, 0600));
         ASSERT_FALSE(fs::WriteFileAtomic(key, c, 0600));
       }},
      {"key unreadable", [&](const std::string&, const std::string& key) { folder(key); }},
      {"certificate unreadable", [&](const std::string& crt, const std::string&) { folder(crt); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(base_.path())) {
      if (e.path().filename().string().rfind("device_", 0) == 0) {
        ASSERT_FALSE(fs::RemoveAll(e.path().string()));
      }
    }
    const std::string deviceId = "device-repair-" + std::to_string(++n);
    InstallIdentity(deviceId, std::chrono::hours(24 * 365));
    c.damage(CrtPath(), KeyPath());
    struct stat crtBefore {}, keyBefore {};
    ASSERT_EQ(::stat(CrtPath().c_str(), &crtBefore), 0);
    ASSERT_EQ(::stat(KeyPath().c_str(), &keyBefore), 0);
    StartOrRestart(RemoteSection());
    rc_->Load();
    EXPECT_THAT(Names(Until(events::MTLS__LOAD_ERROR)), ElementsAre("MTLS__LOAD_ERROR"));
    EXPECT_FALSE(state_->IsRegistered);
    state_->IsReady = true;

    api::Controller controller(*state_, *bus_, nullptr, api::ControllerOptions{});
    HandlerReply renew = CallHandler(controller, &api::Controller::c_Me_Renew, "/me/renew", R"({"force":true})", *bus_);
    EXPECT_EQ(renew.status, 422);
    EXPECT_THAT(renew.body, HasSubstr("you mus be registered to renew"));

    HandlerReply reply = CallHandler(controller, &api::Controller::c_Me_Register, "/me/register",
                                     R"({"device_id":")" + deviceId + R"("})", *bus_);
    EXPECT_EQ(reply.status, 204) << reply.body;
    EXPECT_TRUE(state_->IsRegistered);
    EXPECT_EQ(state_->GetDeviceId(), deviceId);
    EXPECT_TRUE(FilesMatch());
    // The damaged files are kept aside, as they were.
    struct stat crtAside {}, keyAside {};
    ASSERT_EQ(::stat((CrtPath() + ".unreadable").c_str(), &crtAside), 0);
    ASSERT_EQ(::stat((KeyPath() + ".unreadable").c_str(), &keyAside), 0);
    EXPECT_EQ(crtAside.st_ino, crtBefore.st_ino);
    EXPECT_EQ(keyAside.st_ino, keyBefore.st_ino);
    EXPECT_THAT(LogLinesWith("[Remote] the stored identity cannot be loaded, kept as ["),
                ::testing::SizeIs(static_cast<size_t>(n)));

    // The next start loads the new identity.
    Restart();
    rc_->Load();
    EXPECT_THAT(Names(UntilAll({"MTLS__RENEW_NOT_REQUIRED", "MTLS__NOT_PAIRED"})), ::testing::Contains("MTLS__LOADED"));
  }
}

// A key left alone by an earlier registration is reused unless it cannot
// be read; then it is kept aside too, beside an earlier one of the name.
TEST_F(RemoteClientTest, ARegistrationReplacesAnUnreadableKeyLeftAlone) {
  MakeClient();
  ASSERT_FALSE(fs::WriteFileAtomic(KeyPath() + ".unreadable", "an earlier one", 0600));
  ASSERT_FALSE(fs::WriteFileAtomic(KeyPath(), "-----BEGIN RSA PRIVATE KEY-----\nAAAA", 0600));
  RegisterAndLoad("device-0033");
  EXPECT_TRUE(FilesMatch());
  EXPECT_EQ(Read(KeyPath() + ".unreadable"), "an earlier one");
  EXPECT_EQ(Read(KeyPath() + ".unreadable-1"), "-----BEGIN RSA PRIVATE KEY-----\nAAAA");
}

}  // namespace
}  // namespace qor::remote
