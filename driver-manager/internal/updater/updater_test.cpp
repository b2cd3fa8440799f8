/*
 * Tests the updater end to end against a fake release source, a real event bus, real state and
 * temporary folders. Each test serves zipped releases through FakeSource or a local HTTP server,
 * starts the updater with a written driver.ini and triggers passes by publishing identity events.
 * It then checks the emitted START, PROGRESS and END events and the files left behind: component
 * folders under lib, the main and hand-over state files, the work folder and the log. The
 * UpdaterTest fixture owns the bus, the event watch, the shared state and the updater, and
 * TearDown destroys the updater first.
 */
#include "driver-manager/internal/updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "libs/base/channel.h"
#include "libs/base/encoding.h"
#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/base/test_support.h"

namespace qor::updater {
namespace {

using events::ManagerEvent;
using events::UpdaterProgress;
using qor_client::UUID;

// Puts n in the last UUID group as 12 hex digits, so Id(1003) gives
// "00000000-0000-4000-8000-0000000003eb". Components use small numbers and releases use 1000 plus
// a number, so their ids do not collide while both numbers stay under 1000.
UUID Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
  auto [id, err] = UUID::Parse(buf);
  EXPECT_FALSE(err);
  return id;
}

// Any read error gives "<missing>" instead of an empty string, so an absent file never matches
// expected empty contents.
std::string Read(const std::string& path) {
  auto [data, err] = fs::ReadFile(path);
  return err ? "<missing>" : data;
}

// Uses lstat, so a symbolic link is reported as present even when its target is not, and a FIFO
// counts as present without being opened.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A zip archive, as bytes, holding the given files; those named in `links`
// are recorded as symbolic links whose target is their data. No file at all
// gives the bare end record of an empty archive.
std::string ZipBytes(const std::map<std::string, std::string>& files, const std::set<std::string>& links = {}) {
  if (files.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  // libzip writes the archive to a temporary file at zip_close, and the bytes are read back before
  // the folder is removed at the end of scope.
  testing::TempDir tmp;
  const std::string path = tmp.Sub("r.zip");
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  for (const auto& [name, data] : files) {
    // A freep of 0 leaves the buffer owned by `files`, which outlives zip_close, where libzip
    // actually reads it.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (links.count(name)) {
      // The Unix mode sits in the upper 16 bits of the external attributes, so a file type of
      // S_IFLNK with mode 0777 marks the entry as a symbolic link whose target is its data.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
  }
  // Any libzip failure only shows up here, because entries are buffered until close.
  EXPECT_EQ(zip_close(za), 0);
  return Read(path);
}

// What an engine release holds besides its other files.
constexpr char kEngineBytes[] = "\x7f" "ELF engine";

// Returns the hex form of the digest of `data`: 32 bytes for SHA-256 and 64 for SHA-512, so 64 or
// 128 hex characters.
std::string Hex(const std::string& data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// A release of component number `component`, whose archive holds one file
// "content" with the text `content`.
struct Served {
  qor_client::Release release;
  // The exact bytes served for the release, and those its ReleaseHash is computed from.
  std::string archive;
};

// Builds the archive first because the digest is taken over its bytes. A "qorproc" path also gets
// a "qorproc.so" entry so that an engine release carries its engine file. Release 2 gets the id
// Id(1002) and the version "1.2", which appears in the UI log line that one test expects.
Served MakeRelease(int component, int release, std::string path, std::string content) {
  Served s;
  std::map<std::string, std::string> files = {{"content", content}, {"sub/readme", "r"}};
  if (path == "qorproc") files["qorproc.so"] = kEngineBytes;
  s.archive = ZipBytes(files);
  s.release.ComponentId = Id(component);
  s.release.ComponentName = "Component " + std::to_string(component);
  s.release.ComponentPath = std::move(path);
  s.release.ReleaseId = Id(1000 + release);
  s.release.ReleaseVersion = "1." + std::to_string(release);
  // Routes the download through GetReleaseContentThroughMTLS, so the fake records it in
  // `downloads`.
  s.release.ReleaseDownloadMtls = true;
  s.release.ReleaseHash = Hex(s.archive, EVP_sha256());
  s.release.ReleaseHashMethod = "sha256";
  return s;
}

// A release source scripted by each test. It records every list request, report and download under
// `mu`, so tests can check what the updater asked for.
class FakeSource : public ReleaseSource {
 public:
  // Failure settings are checked in a fixed order, and the first one set wins: unreachable, then
  // listError, then listFails, and only after those the served list.
  Result<std::vector<qor_client::Release>> GetLatestReleases(const qor_client::RemoteState& s) override {
    std::lock_guard lock(mu);
    latestRequests.push_back(s);
    if (unreachable) return {{}, Error::New("dial tcp: connection refused")};
    if (listError) return {{}, listError};
    if (listFails) {
      if (Error err = listFails()) return {{}, err};
    }
    return {releases, {}};
  }
  // Always fails after recording, so each pass that reports also exercises the path where a failed
  // report is only logged.
  Error PostInstalledReleases(const qor_client::RemoteState& s) override {
    std::lock_guard lock(mu);
    reports.push_back(s);
    return Error::New("the report fails, and nobody minds");
  }
  Error GetReleaseContentThroughMTLS(const std::string& releaseId,
                                     const std::function<bool(const char*, size_t)>& sink) override {
    // The download is recorded before the failing and missing checks, so refused downloads still
    // appear in `downloads`.
    std::string body;
    {
      std::lock_guard lock(mu);
      downloads.push_back(releaseId);
      if (failing.count(releaseId)) return Error::New("unexpected status 502");
      auto it = archives.find(releaseId);
      if (it == archives.end()) return Error::New("unexpected status 404");
      // The body is copied so that the lock is released before streaming, and a slow sink does not
      // block list requests or reports.
      body = it->second;
    }
    // Small pieces, as a network would give them.
    for (size_t off = 0; off < body.size(); off += 700) {
      // With 700-byte pieces a 1500-byte archive arrives as 700, 700 and 100 bytes. A sink
      // returning false stops the transfer with "aborted".
      if (!sink(body.data() + off, std::min<size_t>(700, body.size() - off))) return Error::New("aborted");
    }
    return {};
  }

  // Not locked: every test here calls it, and edits `archives` or `failing`, before Start, while
  // no pass can read them.
  void Serve(const Served& s) {
    releases.push_back(s.release);
    archives[s.release.ReleaseId.String()] = s.archive;
  }

  std::mutex mu;
  bool unreachable = false;
  Error listError;  // what the list request fails with, when set
  // Lets a test change the answer from one list request to the next. Because it runs under mu, its
  // captured counter is only changed there.
  std::function<Error()> listFails;  // asked at each list request, under mu
  std::vector<qor_client::Release> releases;
  std::map<std::string, std::string> archives;
  // Release ids whose download fails with status 502.
  std::set<std::string> failing;
  std::vector<qor_client::RemoteState> latestRequests;
  std::vector<qor_client::RemoteState> reports;
  std::vector<std::string> downloads;
};

// Sorted so that comparisons ignore order. A missing list and an empty one both give an empty
// vector, so tests check has_value directly when the difference matters.
std::vector<std::string> Ids(const std::optional<std::vector<UUID>>& ids) {
  std::vector<std::string> out;
  if (ids) {
    for (const auto& id : *ids) out.push_back(id.String());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One received updater event reduced to its type and progress payload. The printer makes gtest
// failures show the counts and message.
struct Seen {
  events::ManagerEventType type;
  UpdaterProgress p;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.type << ", " << s.p.Total << ", " << s.p.Done << ", \"" << s.p.Message << "\"}";
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // no_proxy keeps requests to the local httplib servers away from any proxy set in the
  // environment. The watch queue holds 200 events and subscribes only to the four updater event
  // types.
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    log_ = std::make_shared<testing::LogCapture>();
    log::SetOutput(log_);
    ASSERT_FALSE(fs::MkdirAll(apps(), 0755));
    bus_ = events::NewManagerEventHandler();
    watch_.Events = events::NewEventQueue(200);
    watch_.Subscriptions = {events::UPDATER__START, events::UPDATER__PROGRESS, events::UPDATER__END,
                            events::UPDATER__END_FAILED};
    bus_->Subscribe(watch_);
    source_ = std::make_shared<FakeSource>();
  }
  void TearDown() override {
    // The updater goes first, so no pass still running can publish to a watch that is no longer
    // subscribed or log into a capture that is being detached.
    updater_.reset();
    bus_->Unsubscribe(watch_);
    log::SetOutput(nullptr);
  }

  // Loads the configuration and starts the updater. `installed`: the
  // program runs from an installed tree (usr/bin beside usr/share holding
  // the install rules' marker), with the same base folder.
  void Start(const std::string& ini = "", Options options = {}, bool installed = false) {
    // The configuration file is always rewritten, even when empty, so each Start reads only what
    // the test passed.
    ASSERT_FALSE(fs::WriteFileAtomic(base() + "/driver.ini", ini, 0600));
    Result<std::shared_ptr<config::Config>> made;
    if (installed) {
      const std::string bin = tmp_.Sub("usr/bin");
      const std::string marker = fs::Join({bin, config::InstallMarker()});
      ASSERT_FALSE(fs::MkdirAll(fs::Dir(marker), 0755));
      ASSERT_FALSE(fs::WriteFileAtomic(marker, "installed\n", 0644));
      // The base folder is $XDG_DATA_HOME/<application id>: here the test's
      // own folder.
      const std::string data = fs::Dir(base());
      // Only XDG_DATA_HOME is answered, with the parent of the base folder. Together with the
      // application id fs::Base(base()), the auto configuration then resolves the same base
      // folder, which the assertions below check.
      auto env = [data](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_DATA_HOME") return data;
        return std::nullopt;
      };
      made = config::Config::NewAutoConfigFor(platform::Os::Linux, env, {bin + "/qor-driver-ui", {}}, false,
                                              fs::Base(base()), "driver.ini", "qor-test");
    } else {
      made = config::Config::NewManualConfig(base(), "Old.app", apps(), "driver.ini", "qor-test");
    }
    auto& [cfg, err] = made;
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(cfg->IsManagedInstall(), installed);
    ASSERT_EQ(cfg->GetBasePath(), base());
    ASSERT_FALSE(cfg->Load());
    cfg_ = cfg;
    // The default apply fails, so a UI hand-over that a test did not plan for shows as an error
    // message. The default exit records a failure instead of ending the test process.
    if (!options.apply) {
      options.apply = [](const std::string&, config::Config&) { return Error::New("no self-update in this test"); };
    }
    if (!options.exit) options.exit = [](int) { ADD_FAILURE() << "exit called"; };
    updater_ = Updater::NewUpdater(cfg_, state_, bus_, source_, std::move(options));
  }

  // Triggers one pass and returns its events, up to its end (bounded wait).
  std::vector<Seen> Pass(events::ManagerEventType trigger = events::MTLS__RENEWED) {
    bus_->Publish(events::NewManagerEvent(trigger));
    return Collect();
  }
  // Waits up to 20 seconds for each event and stops at the first END or END_FAILED. Events of the
  // next pass therefore stay queued for the next call.
  std::vector<Seen> Collect() {
    std::vector<Seen> out;
    for (;;) {
      auto e = watch_.Events->ReceiveFor(std::chrono::seconds(20));
      if (!e) {
        ADD_FAILURE() << "no end of pass";
        return out;
      }
      const auto* p = e->ContentAs<UpdaterProgress>();
      // Every updater event must carry an UpdaterProgress. A missing payload is recorded as a
      // default one, so the comparison still fails visibly.
      EXPECT_NE(p, nullptr);
      out.push_back({e->Type, p ? *p : UpdaterProgress{}});
      if (e->Type == events::UPDATER__END || e->Type == events::UPDATER__END_FAILED) return out;
    }
  }

  std::string base() const { return tmp_.path(); }
  std::string apps() const { return tmp_.Sub("Apps"); }
  std::string lib(const std::string& name) const { return fs::Join({base(), "lib", name}); }
  // Default locations under the base folder. A test that overrides them in driver.ini must not
  // rely on these helpers.
  std::string mainState() const { return base() + "/updater_state.json"; }
  std::string extState() const { return base() + "/updater_state_ext.json"; }
  // Where releases are downloaded and unpacked. Tests check that it is removed, or left empty,
  // after a pass.
  std::string work() const { return base() + "/travail/updater"; }
  bool Logged(std::string_view text) const { return log_->Text().find(text) != std::string::npos; }

  testing::TempDir tmp_;
  std::shared_ptr<testing::LogCapture> log_;
  std::shared_ptr<events::ManagerEventHandlerInterface> bus_;
  events::ManagerEventSubscriber watch_;
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<config::Config> cfg_;
  state::State state_;
  std::unique_ptr<Updater> updater_;
};

// The start of a pass carries zero counts and no message.
const Seen kStart{events::UPDATER__START, {0, 0, ""}};

// Builds the expected state file text, keyed by component id. Tests compare files with this text
// byte for byte, so the updater's writes must produce the same encoding.
std::string StateText(const std::vector<std::pair<int, Release>>& entries) {
  UpdaterState s;
  for (const auto& [component, r] : entries) s.Releases[Id(component)] = r;
  return EncodeUpdaterState(s);
}

// Keeps the four fields that the state file records for a release: name, path, release id and
// version.
Release Rec(const qor_client::Release& r) { return {r.ComponentName, r.ComponentPath, r.ReleaseId, r.ReleaseVersion}; }

TEST_F(UpdaterTest, DisabledEndsAtOnce) {
  Start("[updater]\nenabled=false\n");
  // A disabled updater still brackets the pass with START and END. The tests below assert that it
  // asks the service nothing and writes no state file.
  EXPECT_EQ(Pass(), (std::vector<Seen>{kStart, {events::UPDATER__END, {0, 0, "Updater disabled"}}}));
  EXPECT_TRUE(state_.IsUpToDate);
  EXPECT_TRUE(source_->latestRequests.empty());
  EXPECT_FALSE(Exists(mainState()));
}

TEST_F(UpdaterTest, UnreachableServiceStillMergesTheHandOver) {
  UpdaterState ext;
  // A hand-over file left by a previous UI update, which holds only the UI release.
  auto ui = MakeRelease(9, 9, "__ui__", "ui");
  ext.AddRemoteRelease(ui.release);
  ASSERT_FALSE(fs::WriteFileAtomic(extState(), EncodeUpdaterState(ext), 0600));
  source_->unreachable = true;
  Start();
  EXPECT_EQ(Pass(), (std::vector<Seen>{kStart, {events::UPDATER__END,
                                                {0, 0, "Unable to get last updates from remote service"}}}));
  // A failed list leaves the state not up to date, yet the hand-over has been merged into the main
  // file and its own file removed.
  EXPECT_FALSE(state_.IsUpToDate);
  EXPECT_FALSE(Exists(extState()));
  EXPECT_EQ(Read(mainState()), EncodeUpdaterState(ext));
  ASSERT_EQ(source_->latestRequests.size(), 1u);
  // The single list request already carried the hand-over's release id, so the merge has to happen
  // before asking the service.
  EXPECT_EQ(Ids(source_->latestRequests[0].ComponentReleaseIds), std::vector<std::string>{ui.release.ReleaseId.String()});
  EXPECT_EQ(source_->latestRequests[0].OS.Raw(), platform::OsValue(platform::Current()));
}

// A pass waiting to be tried again after an outage whose next try fails
// for good (an error of ours, not of the service) stops waiting: the state
// no longer announces a pass that will never come.
TEST_F(UpdaterTest, AFailureNoNewPassMendsEndsThePendingRetry) {
  // First and maximum delays of 200 ms with no jitter make the retry run once after a known delay.
  Options options;
  options.retry.first = std::chrono::milliseconds(200);
  options.retry.max = std::chrono::milliseconds(200);
  options.retry.jitter = 0;
  {
    std::lock_guard lock(source_->mu);
    // Wrapped as a transport error, which the updater treats as an outage worth retrying. The
    // retry record then shows attempt 1.
    source_->listError = Error::WrapText("connection refused", qor_client::ErrTransport);
  }
  Start("", options);
  const std::vector<Seen> unreachable = {
      kStart, {events::UPDATER__END, {0, 0, "Unable to get last updates from remote service"}}};
  EXPECT_EQ(Pass(), unreachable);
  auto retry = state_.GetRetry(state::RetryOf::Update);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->Attempt, 1);
  {
    std::lock_guard lock(source_->mu);
    // A plain error without the transport wrap, so the retry is expected to end the pending retry
    // instead of scheduling another.
    source_->listError = Error::New("unsupported protocol");
  }
  EXPECT_EQ(Collect(), unreachable);  // the retry, run by itself
  EXPECT_FALSE(state_.GetRetry(state::RetryOf::Update).has_value());
  // 800 ms is four retry delays: no further pass may start once the retry is cleared.
  EXPECT_FALSE(watch_.Events->ReceiveFor(std::chrono::milliseconds(800)));
  EXPECT_NE(log_->Text().find("[Updater] update pass failed, and no new pass would mend it : "), std::string::npos)
      << log_->Text();
}

// An outage whose text differs only by its figures from one try to the
// next is told once; a new kind of failure, and the end, once each.
TEST_F(UpdaterTest, AnOutageIsLoggedOncePerChange) {
  // With 100 ms retries, the first pass plus the automatic retries make five list requests in all.
  Options options;
  options.retry.first = std::chrono::milliseconds(100);
  options.retry.max = std::chrono::milliseconds(100);
  options.retry.jitter = 0;
  int tries = 0;
  {
    std::lock_guard lock(source_->mu);
    // Tries 1 to 3 differ only by the figure (17, 34 and 51 ms), try 4 is a new kind of failure,
    // and try 5 succeeds with an empty list.
    source_->listFails = [&tries]() -> Error {
      ++tries;
      if (tries <= 3) {
        return Error::WrapText("Failed to connect after " + std::to_string(tries * 17) + " ms", qor_client::ErrTransport);
      }
      if (tries == 4) return Error::WrapText("Could not resolve host", qor_client::ErrTransport);
      return {};
    };
  }
  Start("", options);
  const Seen unreachable{events::UPDATER__END, {0, 0, "Unable to get last updates from remote service"}};
  EXPECT_EQ(Pass(), (std::vector<Seen>{kStart, unreachable}));
  // The three retries after the first pass fail the same way. The fifth request then ends with an
  // empty message.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Collect(), (std::vector<Seen>{kStart, unreachable}));
  EXPECT_EQ(Collect(), (std::vector<Seen>{kStart, {events::UPDATER__END, {0, 0, ""}}}));
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (const auto& l : log_->Lines()) n += l.find(part) != std::string::npos;
    return n;
  };
  // The log must tell the first failure once, the changed failure of try 4 once, and the recovery
  // after 4 failures once. The three failures that differ only by their figure add no lines.
  EXPECT_EQ(count("[Updater] update pass failed, next pass in "), 1u) << log_->Text();
  EXPECT_EQ(count("[Updater] update pass failed again, next pass in "), 1u) << log_->Text();
  EXPECT_EQ(count("Could not resolve host"), 1u) << log_->Text();
  EXPECT_EQ(count("[Updater] update pass succeeded, after 4 failed passes"), 1u) << log_->Text();
}

TEST_F(UpdaterTest, EmptyListAndQueuedTriggers) {
  Start();
  // Each triggering type runs a pass; events arriving during a pass wait.
  bus_->Publish(events::NewManagerEvent(events::MTLS__REGISTERED));
  bus_->Publish(events::NewManagerEvent(events::MTLS__RENEW_NOT_REQUIRED));
  bus_->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
  bus_->Publish(events::NewManagerEvent(events::MTLS__LOADED));  // not a trigger
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Collect(), (std::vector<Seen>{kStart, {events::UPDATER__END, {0, 0, ""}}}));
  EXPECT_FALSE(watch_.Events->ReceiveFor(std::chrono::milliseconds(300)));
  EXPECT_TRUE(state_.IsUpToDate);
  ASSERT_EQ(source_->latestRequests.size(), 3u);
  // With no state file the request carries no list at all, instead of an empty one.
  EXPECT_FALSE(source_->latestRequests[0].ComponentReleaseIds.has_value());  // no state: no list at all
  EXPECT_TRUE(source_->reports.empty());
  EXPECT_FALSE(Exists(mainState()));
  // Returns only once the updater's work counter is back to zero. A leaked count would hang the
  // test here.
  state_.WaitGroupWait();  // the work counter is back to zero
}

// Once shutdown has begun no pass may start: it would hold the shutdown's
// wait for its downloads and install an engine after the signal.
TEST_F(UpdaterTest, NoPassStartsOnceShutdownHasBegun) {
  Start();
  // Marks the start of shutdown on the shared state before any trigger arrives.
  state_.WaitGroupClose();
  bus_->Publish(events::NewManagerEvent(events::MTLS__REGISTERED));
  // Nothing but the log shows that the trigger was seen, so the test polls it before checking that
  // no event followed.
  ASSERT_TRUE(qor::testing::PollUntil([&] { return Logged("[Updater] shutting down, no update pass"); }))
      << log_->Text();
  EXPECT_FALSE(watch_.Events->ReceiveFor(std::chrono::milliseconds(0))) << "a pass started";
  EXPECT_TRUE(source_->latestRequests.empty());
  EXPECT_FALSE(state_.IsUpToDate);
}

TEST_F(UpdaterTest, ThreeReleasesWithTheSecondFailing) {
  auto a = MakeRelease(1, 1, "alpha", "alpha 1.1");
  auto b = MakeRelease(2, 2, "beta", "beta 1.2");
  auto c = MakeRelease(3, 3, "gamma/nested", "gamma 1.3");
  // The archive stays valid but its stated digest no longer matches, so only beta fails, at the
  // download step.
  b.release.ReleaseHash = Hex("something else", EVP_sha256());  // digest mismatch
  for (auto* s : {&a, &b, &c}) source_->Serve(*s);
  // Installed before: an older release of beta.
  const Release oldBeta{"Component 2", "beta", Id(555), "1.0"};
  ASSERT_FALSE(fs::WriteFileAtomic(mainState(), StateText({{2, oldBeta}}), 0600));
  ASSERT_FALSE(fs::MkdirAll(lib("beta"), 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(lib("beta") + "/content", "beta 1.0", 0644));
  ASSERT_FALSE(fs::MkdirAll(lib("alpha"), 0755));
  // A stray file from the old alpha, which must vanish with the new release.
  ASSERT_FALSE(fs::WriteFileAtomic(lib("alpha") + "/stale", "from 1.0", 0644));
  Start();

  auto seen = Pass();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0], kStart);
  // Done counts every release handled, failed ones included, so the events run 1, 2, 3 out of 3
  // and the pass ends failed at 3 of 3.
  EXPECT_EQ(seen[1], (Seen{events::UPDATER__PROGRESS, {3, 1, "[OK] Component Update [Component 1]"}}));
  EXPECT_EQ(seen[2].type, events::UPDATER__PROGRESS);
  EXPECT_EQ(seen[2].p.Total, 3);
  EXPECT_EQ(seen[2].p.Done, 2);
  EXPECT_EQ(seen[2].p.Message.rfind("[ERROR] Component Update [Component 2] : unable to download the release ", 0), 0u)
      << seen[2].p.Message;
  EXPECT_EQ(seen[3], (Seen{events::UPDATER__PROGRESS, {3, 3, "[OK] Component Update [Component 3]"}}));
  EXPECT_EQ(seen[4], (Seen{events::UPDATER__END_FAILED, {3, 3, ""}}));
  EXPECT_TRUE(state_.IsUpToDate);

  // The state keeps the old beta record next to the two new ones and stays readable by the user
  // alone (0600).
  EXPECT_EQ(Read(mainState()), StateText({{1, Rec(a.release)}, {2, oldBeta}, {3, Rec(c.release)}}));
  struct stat st{};
  ASSERT_EQ(::stat(mainState().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(lib("alpha") + "/content"), "alpha 1.1");
  EXPECT_FALSE(Exists(lib("alpha") + "/stale"));  // the folder is replaced, not merged
  EXPECT_EQ(Read(lib("beta") + "/content"), "beta 1.0");
  EXPECT_EQ(Read(lib("gamma/nested") + "/sub/readme"), "r");
  // Component folders, and the folders made to hold them, are the user's alone.
  for (const std::string& folder : {lib("alpha"), lib("gamma"), lib("gamma/nested")}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  ASSERT_EQ(source_->latestRequests.size(), 1u);
  // The request carries the release ids on record before the pass, here only the old beta's. The
  // report afterwards lists old beta plus the two new releases.
  EXPECT_EQ(Ids(source_->latestRequests[0].ComponentReleaseIds), std::vector<std::string>{Id(555).String()});
  ASSERT_EQ(source_->reports.size(), 1u);
  EXPECT_EQ(Ids(source_->reports[0].ComponentReleaseIds),
            (std::vector<std::string>{Id(555).String(), a.release.ReleaseId.String(), c.release.ReleaseId.String()}));
  EXPECT_FALSE(Exists(work()));
}

TEST_F(UpdaterTest, EveryReleaseFailing) {
  auto a = MakeRelease(1, 1, "alpha", "a");
  auto b = MakeRelease(2, 2, "beta", "b");
  source_->Serve(a);
  source_->Serve(b);
  // Both downloads fail with status 502, so nothing is installed.
  source_->failing = {a.release.ReleaseId.String(), b.release.ReleaseId.String()};
  Start();
  auto seen = Pass();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].p.Message, "[ERROR] Component Update [Component 1] : unable to download the release unexpected status 502");
  EXPECT_EQ(seen[3], (Seen{events::UPDATER__END_FAILED, {2, 2, ""}}));
  // With nothing installed there is neither a report nor a state file, and no download or unpacked
  // folder is left for alpha.
  EXPECT_TRUE(source_->reports.empty());
  EXPECT_FALSE(Exists(mainState()));
  EXPECT_FALSE(Exists(work() + "/" + a.release.ReleaseId.String()));
  EXPECT_FALSE(Exists(work() + "/" + a.release.ReleaseId.String() + ".zip"));
}

TEST_F(UpdaterTest, HandOverFileMerge) {
  // Component 2 appears in the main file as release 102 and in the hand-over file as release 202.
  const Release main1{"One", "one", Id(101), "1"};
  const Release main2{"Two", "two", Id(102), "1"};
  const Release ext2{"Two", "two", Id(202), "2"};
  struct Case {
    const char* what;
    std::optional<std::string> main, ext;
    std::string want;  // main file afterwards
  } cases[] = {
      {"valid hand-over replaces its component", StateText({{1, main1}, {2, main2}}), StateText({{2, ext2}}),
       StateText({{1, main1}, {2, ext2}})},
      {"garbage hand-over", StateText({{1, main1}}), "{not json", StateText({{1, main1}})},
      {"null releases in main", R"({"releases": null})", StateText({{2, ext2}}), StateText({{2, ext2}})},
      {"garbage main", "garbage", StateText({{2, ext2}}), StateText({{2, ext2}})},
      {"hand-over with null releases", StateText({{1, main1}}), R"({"releases": null})", StateText({{1, main1}})},
      {"no main file", std::nullopt, StateText({{2, ext2}}), StateText({{2, ext2}})},
  };
  Start();
  // Each case starts without a main file; the hand-over file is removed by every pass, so it need
  // not be deleted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(mainState().c_str());
    if (c.main) {
      ASSERT_FALSE(fs::WriteFileAtomic(mainState(), *c.main, 0600));
    }
    if (c.ext) {
      ASSERT_FALSE(fs::WriteFileAtomic(extState(), *c.ext, 0600));
    }
    EXPECT_EQ(Pass(), (std::vector<Seen>{kStart, {events::UPDATER__END, {0, 0, ""}}}));
    EXPECT_FALSE(Exists(extState()));
    EXPECT_EQ(Read(mainState()), c.want);
    // The ids of the expected state, sorted, must be exactly what the pass's list request carried.
    auto [want, err] = DecodeUpdaterState(c.want);
    std::vector<std::string> wantIds;
    for (const auto& [id, r] : want.Releases) wantIds.push_back(r.ReleaseId.String());
    std::sort(wantIds.begin(), wantIds.end());
    EXPECT_EQ(Ids(source_->latestRequests.back().ComponentReleaseIds), wantIds);
  }
}

TEST_F(UpdaterTest, UnreadableStateFileIsKeptAside) {
  // Each of these once read as "nothing installed" and was then overwritten
  // by the pass's own record, losing what it held.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    mode_t type;  // of what must be found aside
  } cases[] = {
      {"not JSON", [](const std::string& p) { ASSERT_FALSE(fs::WriteFileAtomic(p, "{\"releases\": {", 0600)); },
       S_IFREG},
      {"releases of the wrong type",
       [](const std::string& p) { ASSERT_FALSE(fs::WriteFileAtomic(p, R"({"releases": [1]})", 0600)); }, S_IFREG},
      {"larger than any state",
       [](const std::string& p) {
         // Valid JSON followed by kMaxStateFileSize spaces, so the file is 16 bytes over the
         // limit.
         ASSERT_FALSE(fs::WriteFileAtomic(p, "{\"releases\": {}}" + std::string(kMaxStateFileSize, ' '), 0600));
       },
       S_IFREG},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
  };
  auto a = MakeRelease(1, 1, "alpha", "alpha");
  source_->Serve(a);
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(mainState().c_str());
    (void)fs::RemoveAll(mainState() + ".unreadable");  // left by the previous case
    // The .unreadable copy left by the previous case is removed first, so each case checks its own
    // copy.
    c.make(mainState());
    EXPECT_EQ(Pass().back(), (Seen{events::UPDATER__END, {1, 1, ""}}));
    // After each case the pass has installed alpha and written a fresh state with only its record.
    EXPECT_EQ(Read(mainState()), StateText({{1, Rec(a.release)}}));
    struct stat st{};
    ASSERT_EQ(::lstat((mainState() + ".unreadable").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_TRUE(Logged("[Updater] state file [" + mainState() + "] cannot be read, kept as [" + mainState() +
                       ".unreadable] :"));
  }
  // A second unreadable file does not replace the first one kept aside.
  ASSERT_FALSE(fs::WriteFileAtomic(mainState(), "second", 0600));
  Pass();
  EXPECT_EQ(Read(mainState() + ".unreadable-1"), "second");
}

TEST_F(UpdaterTest, FailedWritesAndReportAreNotSilent) {
  auto a = MakeRelease(1, 1, "alpha", "alpha");
  auto ui = MakeRelease(2, 2, "__ui__", "ui");
  source_->Serve(a);
  source_->Serve(ui);
  bool applied = false;
  Options opts;
  // Records a call, so the test can check that no hand-over was attempted once its state file
  // could not be written.
  opts.apply = [&](const std::string&, config::Config&) {
    applied = true;
    return Error();
  };
  // Both state files in a folder that does not exist: every write fails.
  Start("[updater]\nupdater_state=missing/state.json\nupdater_state_ext=missing/ext.json\n", opts);
  auto seen = Pass();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].p.Message, "[OK] Component Update [Component 1]");
  // Without its hand-over record the new application would install itself
  // again at every start: the hand-over does not happen.
  EXPECT_EQ(seen[2].p.Message.rfind("[ERROR] Component Update [Component 2] : unable to apply the ui update : "
                                    "unable to write the hand-over state file : ",
                                    0),
            0u)
      << seen[2].p.Message;
  EXPECT_FALSE(applied);
  // The failed report and the failed state write must both reach the log, not just be dropped.
  EXPECT_TRUE(Logged("[Updater] unable to report the installed releases : the report fails, and nobody minds"));
  EXPECT_TRUE(Logged("[Updater] unable to write the state file :"));
}

TEST_F(UpdaterTest, TwoReleasesOfOneComponent) {
  auto first = MakeRelease(1, 1, "alpha", "first");
  // Same component 1 and folder, two release ids. Both are downloaded in list order and the later
  // one is what stays installed.
  auto second = MakeRelease(1, 2, "alpha", "second");
  source_->Serve(first);
  source_->Serve(second);
  Start();
  auto seen = Pass();
  EXPECT_EQ(seen.back(), (Seen{events::UPDATER__END, {2, 2, ""}}));
  EXPECT_EQ(source_->downloads,
            (std::vector<std::string>{first.release.ReleaseId.String(), second.release.ReleaseId.String()}));
  EXPECT_EQ(Read(lib("alpha") + "/content"), "second");
  // Only the second release is recorded and reported, since it replaced the first under the same
  // component.
  EXPECT_EQ(Read(mainState()), StateText({{1, Rec(second.release)}}));
  ASSERT_EQ(source_->reports.size(), 1u);
  EXPECT_EQ(Ids(source_->reports[0].ComponentReleaseIds), std::vector<std::string>{second.release.ReleaseId.String()});
}

TEST_F(UpdaterTest, ChecksAndPathsRefused) {
  // Each release is its own component, so that one failing leaves the others.
  struct Case {
    const char* what;
    std::string path;
    std::function<void(qor_client::Release&, const std::string& archive)> tweak;
    bool ok;
  };
  // Case n is served as component n with its own folder path. seen[n] is therefore the event for
  // case index n-1, which the checks below rely on.
  std::vector<Case> cases = {
      {"upper-case hex, SHA-256", "c1",
       [](qor_client::Release& r, const std::string&) {
         // Upper-case hex with the method spelled "SHA-256" must still be accepted.
         std::transform(r.ReleaseHash.begin(), r.ReleaseHash.end(), r.ReleaseHash.begin(), ::toupper);
         r.ReleaseHashMethod = "SHA-256";
       },
       true},
      {"sha512", "c2",
       [](qor_client::Release& r, const std::string& a) {
         r.ReleaseHash = Hex(a, EVP_sha512());
         r.ReleaseHashMethod = "sha512";
       },
       true},
      {"unsupported method", "c3", [](qor_client::Release& r, const std::string&) { r.ReleaseHashMethod = "md5"; },
       false},
      {"empty method", "c4", [](qor_client::Release& r, const std::string&) { r.ReleaseHashMethod = ""; }, false},
      {"empty hash", "c5", [](qor_client::Release& r, const std::string&) { r.ReleaseHash = ""; }, false},
      {"digest mismatch", "c6", [](qor_client::Release& r, const std::string&) { r.ReleaseHash[0] ^= 1; }, false},
      {"not a zip", "c7",
       [](qor_client::Release& r, const std::string&) { r.ReleaseHash = Hex("plain text", EVP_sha256()); }, false},
      {"climbing out", "../x", nullptr, false},
      {"empty path", "", nullptr, false},
      {"slashes only", "///", nullptr, false},
      {"climbing out deeper", "a/../../../x", nullptr, false},
      {"rooted path stays under lib", "/rooted", nullptr, true},
      {"the engine's configured folder", "qorproc", nullptr, true},
  };
  int n = 0;
  for (auto& c : cases) {
    ++n;
    auto s = MakeRelease(n, n, c.path, "content of " + std::string(c.what));
    s.release.ComponentName = c.what;
    if (c.tweak) c.tweak(s.release, s.archive);
    source_->Serve(s);
    // The stated digest was computed over "plain text", so the download check passes and the
    // unpacking must refuse it.
    if (std::string(c.what) == "not a zip") source_->archives[s.release.ReleaseId.String()] = "plain text";
  }
  // Things that a refused path must not touch.
  ASSERT_FALSE(fs::WriteFileAtomic(base() + "/x", "outside", 0644));
  // These folders and the file base()/x must be left untouched by every refused path.
  ASSERT_FALSE(fs::MkdirAll(lib("keep"), 0755));
  ASSERT_FALSE(fs::MkdirAll(lib("c6"), 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(lib("c6") + "/content", "previous", 0644));
  // Maps the engine folder to base()/engine, so the "qorproc" component installs there instead of
  // under lib.
  Start("[repertoires]\nqorproclib=engine\n");

  auto seen = Pass();
  ASSERT_EQ(seen.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& msg = seen[i + 1].p.Message;
    SCOPED_TRACE(cases[i].what);
    if (cases[i].ok) {
      EXPECT_EQ(msg, "[OK] Component Update [" + std::string(cases[i].what) + "]");
    } else {
      EXPECT_EQ(msg.rfind("[ERROR] Component Update [" + std::string(cases[i].what) + "] : ", 0), 0u) << msg;
    }
  }
  // seen[6] is the digest mismatch case (index 5), refused at the download. seen[8] is "../x"
  // (index 7), refused for its path.
  EXPECT_NE(seen[6].p.Message.find("unable to download the release "), std::string::npos);
  EXPECT_NE(seen[8].p.Message.find("invalid component path [../x]"), std::string::npos) << seen[8].p.Message;
  EXPECT_EQ(seen.back().type, events::UPDATER__END_FAILED);

  EXPECT_EQ(Read(lib("c1") + "/content"), "content of upper-case hex, SHA-256");
  EXPECT_EQ(Read(lib("c2") + "/content"), "content of sha512");
  // The c6 release failed its digest check, so the earlier folder content must remain.
  EXPECT_EQ(Read(lib("c6") + "/content"), "previous");
  EXPECT_EQ(Read(lib("rooted") + "/content"), "content of rooted path stays under lib");
  EXPECT_EQ(Read(base() + "/engine/content"), "content of the engine's configured folder");
  EXPECT_EQ(Read(base() + "/x"), "outside");
  EXPECT_TRUE(Exists(lib("keep")));
  // Releases refused by their method, hash or archive leave no component folder behind.
  for (const char* refused : {"c3", "c4", "c5", "c7"}) EXPECT_FALSE(Exists(lib(refused))) << refused;
  EXPECT_FALSE(Exists(work()));  // some release was installed: the work folder went away
}

// Sets the archive of a release, with the digest that goes with it.
void SetArchive(Served& s, std::string archive) {
  // Keeps the digest in step with the new bytes, so only the archive's contents decide the
  // outcome.
  s.archive = std::move(archive);
  s.release.ReleaseHash = Hex(s.archive, EVP_sha256());
}

TEST_F(UpdaterTest, EngineReleaseWithoutItsEngineFileIsRefused) {
  struct Case {
    const char* what;
    std::string ini;
    std::map<std::string, std::string> files;
    std::set<std::string> links;
    bool ok;
  };
  // Each case replaces a working engine, and only an archive with a regular, non-empty engine file
  // at its top level, named for the configured mode, may replace it.
  const std::vector<Case> cases = {
      {"an empty archive", "", {}, {}, false},
      {"the library as a link", "", {{"qorproc.so", "/usr/lib/libc.so.6"}}, {"qorproc.so"}, false},
      {"the library in a subfolder only", "", {{"sub/qorproc.so", kEngineBytes}}, {}, false},
      {"an empty library", "", {{"qorproc.so", ""}, {"readme", "r"}}, {}, false},
      {"a folder of the library's name", "", {{"qorproc.so/x", kEngineBytes}}, {}, false},
      {"the library, out-of-process mode", "[qorproc]\nmode=ipc\n", {{"qorproc.so", kEngineBytes}}, {}, false},
      {"the executable, out-of-process mode", "[qorproc]\nmode=ipc\n", {{"qorproc", kEngineBytes}}, {}, true},
      {"the library", "", {{"qorproc.so", kEngineBytes}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh updater and source for each case, since the engine mode comes from the configuration
    // read at Start.
    updater_.reset();
    ASSERT_FALSE(fs::RemoveAll(lib("qorproc")));
    ASSERT_FALSE(fs::MkdirAll(lib("qorproc"), 0755));
    // The engine in place before the pass, which every refused case must leave as it was.
    ASSERT_FALSE(fs::WriteFileAtomic(lib("qorproc") + "/qorproc.so", "working engine", 0755));
    auto s = MakeRelease(1, 1, "qorproc", "");
    SetArchive(s, ZipBytes(c.files, c.links));
    source_ = std::make_shared<FakeSource>();
    source_->Serve(s);
    Start(c.ini);
    auto seen = Pass();
    ASSERT_EQ(seen.size(), 3u);
    if (c.ok) {
      EXPECT_EQ(seen[1].p.Message, "[OK] Component Update [Component 1]");
      continue;
    }
    // The message names the file the mode expects: the shared library by default, the executable
    // in ipc mode.
    const std::string name = c.ini.empty() ? "qorproc.so" : "qorproc";
    EXPECT_EQ(seen[1].p.Message, "[ERROR] Component Update [Component 1] : invalid engine release : no engine file [" +
                                     name + "] of its own");
    EXPECT_EQ(Read(lib("qorproc") + "/qorproc.so"), "working engine");
    EXPECT_TRUE(!Exists(work()) || std::filesystem::is_empty(work()));
  }
}

TEST_F(UpdaterTest, ComponentPathsNeverReachAnotherComponentsFolder) {
  // The engine at its default folder, and a component recorded earlier.
  ASSERT_FALSE(fs::MkdirAll(lib("qorproc"), 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(lib("qorproc") + "/qorproc.so", "working engine", 0755));
  ASSERT_FALSE(fs::MkdirAll(lib("alpha"), 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(lib("alpha") + "/content", "alpha", 0644));
  // Component 50 is recorded at "alpha", so alpha's folder belongs to another component for every
  // case below.
  ASSERT_FALSE(fs::WriteFileAtomic(mainState(), StateText({{50, Release{"Alpha", "alpha", Id(500), "1"}}}), 0600));
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"lib/../qorproc", false}, {"./qorproc", false},     {"qorproc/", false},  {"qorproc/plugins", false},
      {"fsv/../qorproc", false}, {"x/../../lib/fsv", false}, {"alpha/sub", false}, {"alpha", false},
      {"beta", true},            {"beta/inner", false},   {"Qorproc", true},    {"/gamma/", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto s = MakeRelease(n, n, c.path, "content of " + c.path);
    s.release.ComponentName = c.path;
    source_->Serve(s);
  }
  Start();
  auto seen = Pass();
  ASSERT_EQ(seen.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const auto& msg = seen[i + 1].p.Message;
    if (cases[i].ok) {
      EXPECT_EQ(msg, "[OK] Component Update [" + cases[i].path + "]");
    } else {
      EXPECT_EQ(msg.rfind("[ERROR] Component Update [" + cases[i].path + "] : invalid component path [" +
                              cases[i].path + "] : ",
                          0),
                0u)
          << msg;
    }
  }
  // The engine folder and alpha's folder keep their contents, and no path reached base()/lib/fsv.
  EXPECT_EQ(Read(lib("qorproc") + "/qorproc.so"), "working engine");
  EXPECT_FALSE(Exists(lib("qorproc") + "/content"));
  EXPECT_EQ(Read(lib("alpha") + "/content"), "alpha");
  EXPECT_EQ(Read(lib("beta") + "/content"), "content of beta");
  EXPECT_EQ(Read(lib("gamma") + "/content"), "content of /gamma/");
  EXPECT_FALSE(Exists(base() + "/lib/fsv"));
  // A refused path is not even downloaded.
  EXPECT_EQ(source_->downloads.size(), 3u);
}

TEST_F(UpdaterTest, ReleasesBeyondTheSizeCapAreRefused) {
  // Seeded with 7, so the 1.5 MiB of bytes that barely compress are the same on every run.
  std::string noise(1536 * 1024, '\0');
  std::mt19937 gen(7);
  for (auto& ch : noise) ch = static_cast<char>(gen());
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      // 2 MiB of zeros in a few kilobytes: refused before anything is written.
      {"unpacks beyond the cap", ZipBytes({{"zeros", std::string(2 << 20, '\0')}}),
       "unable to download the release unable to unpack ["},
      // 1.5 MiB that do not compress: refused while it downloads.
      {"archive beyond the cap", ZipBytes({{"noise", noise}}),
       "unable to download the release unable to save the archive : the archive is larger than the limit of 1048576 "
       "bytes"},
  };
  // Each case is its own component "c1" or "c2", with the digest recomputed for its archive.
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    auto s = MakeRelease(n, n, "c" + std::to_string(n), "");
    SetArchive(s, c.archive);
    s.release.ComponentName = c.what;
    source_->Serve(s);
  }
  // A cap of 1 MB, read as 1048576 bytes in the expected message.
  Start("[updater]\nmax_unpacked_size_mb=1\n");
  auto seen = Pass();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(seen[static_cast<size_t>(i) + 1].p.Message.rfind(
                  "[ERROR] Component Update [" + std::string(cases[i].what) + "] : " + cases[i].error, 0),
              0u)
        << seen[static_cast<size_t>(i) + 1].p.Message;
  }
  // Neither refusal may leave downloaded or unpacked files in the work folder.
  EXPECT_TRUE(!Exists(work()) || std::filesystem::is_empty(work()));
}

TEST_F(UpdaterTest, DigestMismatchLeavesNothingBehind) {
  auto s = MakeRelease(1, 1, "alpha", "new");
  // A digest over other bytes, so the download is refused before anything is unpacked.
  s.release.ReleaseHash = Hex("other", EVP_sha256());
  source_->Serve(s);
  Start();
  Pass();
  // The component folder is never created for a refused download.
  EXPECT_FALSE(Exists(lib("alpha")));
  // Every release failed, so the work folder stays, but empty.
  EXPECT_TRUE(!Exists(work()) || std::filesystem::is_empty(work()));
}

TEST_F(UpdaterTest, UiReleaseHandsOverAndEndsTheProcess) {
  auto a = MakeRelease(1, 1, "alpha", "alpha");
  // The UI release comes between two components, so the test can see that alpha installs before it
  // and beta never does.
  auto ui = MakeRelease(2, 2, "__ui__", "ui");
  auto b = MakeRelease(3, 3, "beta", "beta");
  for (auto* s : {&a, &ui, &b}) source_->Serve(*s);
  // Holds the single exit status, so the exit callback never blocks the updater's thread.
  qor::Channel<int> exited(1);
  std::string applied, extAtApply;
  Options opts;
  // Reads the hand-over file at the moment of apply, to prove that it was written before the new
  // application takes over.
  opts.apply = [&](const std::string& unpacked, config::Config& cfg) {
    applied = unpacked;
    extAtApply = Read(extState());
    EXPECT_EQ(&cfg, cfg_.get());
    EXPECT_EQ(Read(unpacked + "/content"), "ui");
    return Error();
  };
  opts.exit = [&](int status) { exited.Send(status); };
  Start("", opts);
  bus_->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
  // The pass ends by calling exit, not with an END event, so the test waits on the exit channel.
  auto status = exited.ReceiveFor(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The unpacked UI release is handed over from the work folder, named by its release id, not
  // installed under lib.
  EXPECT_EQ(applied, work() + "/" + ui.release.ReleaseId.String());
  EXPECT_EQ(extAtApply, StateText({{2, Rec(ui.release)}}));
  EXPECT_TRUE(Logged("UI update detected for :  Component 2  -  1.2"));
  EXPECT_TRUE(Logged("UI update in progress, exiting previous app"));
  // Nothing of the pass runs after the hand-over.
  updater_.reset();
  std::vector<Seen> seen;
  while (auto e = watch_.Events->TryReceive()) seen.push_back({e->Type, *e->ContentAs<UpdaterProgress>()});
  EXPECT_EQ(seen, (std::vector<Seen>{kStart, {events::UPDATER__PROGRESS, {3, 1, "[OK] Component Update [Component 1]"}}}));
  EXPECT_EQ(Read(lib("alpha") + "/content"), "alpha");
  EXPECT_FALSE(Exists(lib("beta")));
  EXPECT_EQ(source_->downloads.size(), 2u);
  EXPECT_FALSE(Exists(mainState()));
  EXPECT_TRUE(source_->reports.empty());
}

TEST_F(UpdaterTest, UiReleaseWhoseHandOverFails) {
  auto ui = MakeRelease(2, 2, "__ui__", "ui");
  source_->Serve(ui);
  Options opts;
  // Fails as a cross-device rename would, to check the cleanup after a failed hand-over.
  opts.apply = [](const std::string&, config::Config&) {
    return Error::New("[selfupdate][copy] rename: Invalid cross-device link");
  };
  Start("", opts);
  auto seen = Pass();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].p.Message,
            "[ERROR] Component Update [Component 2] : unable to apply the ui update : [selfupdate][copy] rename: "
            "Invalid cross-device link");
  EXPECT_EQ(seen[2], (Seen{events::UPDATER__END_FAILED, {1, 1, ""}}));
  // The hand-over file written before apply is removed again, and nothing is recorded or installed
  // under lib.
  EXPECT_FALSE(Exists(extState()));
  EXPECT_FALSE(Exists(mainState()));
  EXPECT_FALSE(Exists(lib("__ui__")));
}

TEST_F(UpdaterTest, UiReleaseIgnoredByConfig) {
  auto ui = MakeRelease(2, 2, "__ui__", "ui");
  source_->Serve(ui);
  Options opts;
  opts.apply = [](const std::string&, config::Config&) {
    ADD_FAILURE() << "no hand-over expected";
    return Error();
  };
  // With ignore_ui the UI release is installed like any component under lib/__ui__ and recorded in
  // the state.
  Start("[updater]\nignore_ui=true\n", opts);
  EXPECT_EQ(Pass().back(), (Seen{events::UPDATER__END, {1, 1, ""}}));
  EXPECT_TRUE(Logged("UI update ignored by config param"));
  EXPECT_EQ(Read(lib("__ui__") + "/content"), "ui");
  EXPECT_EQ(Read(mainState()), StateText({{2, Rec(ui.release)}}));
}

// An installed program never replaces its own files: the release of the
// application is skipped, unrecorded and unreported, while the other
// components install as usual and the pass ends well, so that the engine
// still loads after it.
TEST_F(UpdaterTest, UiReleaseOfAnInstalledProgramIsLeftToThePackageManager) {
  auto a = MakeRelease(1, 1, "alpha", "alpha");
  auto ui = MakeRelease(2, 2, "__ui__", "ui");
  auto b = MakeRelease(3, 3, "beta", "beta");
  for (auto* s : {&a, &ui, &b}) source_->Serve(*s);
  Options opts;
  opts.apply = [](const std::string&, config::Config&) {
    ADD_FAILURE() << "an installed program must not replace itself";
    return Error();
  };
  // The installed layout of Start, with apply set to fail the test if called.
  Start("", opts, /*installed=*/true);

  const std::vector<Seen> want = {
      kStart,
      {events::UPDATER__PROGRESS, {3, 1, "[OK] Component Update [Component 1]"}},
      {events::UPDATER__PROGRESS, {3, 2, "[SKIP] Component Update [Component 2] : left to the package manager"}},
      {events::UPDATER__PROGRESS, {3, 3, "[OK] Component Update [Component 3]"}},
      {events::UPDATER__END, {3, 3, ""}},
  };
  EXPECT_EQ(Pass(), want);
  EXPECT_TRUE(state_.IsUpToDate);
  EXPECT_EQ(Read(mainState()), StateText({{1, Rec(a.release)}, {3, Rec(b.release)}}));
  ASSERT_EQ(source_->reports.size(), 1u);
  EXPECT_EQ(Ids(source_->reports[0].ComponentReleaseIds),
            (std::vector<std::string>{a.release.ReleaseId.String(), b.release.ReleaseId.String()}));
  // The skipped release is not even downloaded: only alpha and beta are fetched.
  EXPECT_EQ(source_->downloads,
            (std::vector<std::string>{a.release.ReleaseId.String(), b.release.ReleaseId.String()}));
  EXPECT_FALSE(Exists(extState()));
  EXPECT_FALSE(Exists(lib("__ui__")));

  // The service offers it again at the next pass; the log said it once.
  EXPECT_EQ(Pass()[2], want[2]);
  // Two passes skip the release, yet the notice must occur exactly once in the whole log.
  const std::string notice = "releases of the application itself are left to the package manager";
  const std::string text = log_->Text();
  const size_t first = text.find(notice);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(notice, first + 1), std::string::npos) << text;
}

TEST_F(UpdaterTest, PlainGetOfTheReleaseAddress) {
  auto viaUri = MakeRelease(1, 1, "alpha", "from the address");
  auto viaMtls = MakeRelease(2, 2, "beta", "through the device API");
  auto notFound = MakeRelease(3, 3, "gamma", "never served");
  // A local HTTP server on an ephemeral port serves one archive and one 404.
  httplib::Server server;
  server.Get("/r/alpha.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(viaUri.archive, "application/zip");
  });
  server.Get("/r/missing.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such release", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread th([&] { server.listen_after_bind(); });
  const std::string root = "http://127.0.0.1:" + std::to_string(port);

  // With the mTLS download off and an address set, the release is fetched by a plain GET. An empty
  // address falls back to the device API, that is the fake source.
  viaUri.release.ReleaseDownloadMtls = false;
  viaUri.release.ReleaseUri = root + "/r/alpha.zip";
  viaMtls.release.ReleaseDownloadMtls = false;
  viaMtls.release.ReleaseUri = "";  // empty: through the device API
  notFound.release.ReleaseDownloadMtls = false;
  notFound.release.ReleaseUri = root + "/r/missing.zip";
  source_->Serve(viaUri);
  source_->Serve(viaMtls);
  source_->Serve(notFound);
  // Only the HTTP server holds alpha's archive, so its success proves that the address was used.
  source_->archives.erase(viaUri.release.ReleaseId.String());  // only the address has it
  Start();
  auto seen = Pass();
  // Stopped only after the pass, which needs the server for two of its three releases.
  server.stop();
  th.join();

  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].p.Message, "[OK] Component Update [Component 1]");
  EXPECT_EQ(seen[2].p.Message, "[OK] Component Update [Component 2]");
  // The 404 body is taken as the archive, and its digest does not match.
  EXPECT_EQ(seen[3].p.Message.rfind("[ERROR] Component Update [Component 3] : unable to download the release invalid release hash", 0), 0u)
      << seen[3].p.Message;
  EXPECT_EQ(Read(lib("alpha") + "/content"), "from the address");
  EXPECT_EQ(Read(lib("beta") + "/content"), "through the device API");
  // Only the release without an address went through the fake source.
  EXPECT_EQ(source_->downloads, std::vector<std::string>{viaMtls.release.ReleaseId.String()});
}

// A release address that trickles 64 bytes a second: fast enough for any
// stall limit, far too slow to ever finish.
class Crawl {
 public:
  // Each call of the provider sends 64 bytes, then waits up to a second unless done_ is set, so
  // the stream never ends on its own.
  Crawl() {
    server_.Get("/crawl.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/zip", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        if (done_) return false;
        ++pieces_;
        // The lock is released while writing, so the destructor can set done_ even while a write
        // is blocked.
        lock.unlock();
        sink.write(std::string(64, 'z').data(), 64);
        lock.lock();
        cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
        return !done_;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // done_ is set and the provider woken before the server is stopped, so the thread can end and be
  // joined.
  ~Crawl() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/crawl.zip"; }
  // The number of 64-byte pieces sent so far, used to tell that a download is under way.
  int Pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int pieces_ = 0;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(UpdaterTest, ShutdownStopsAPassWhoseDownloadCrawls) {
  struct Case {
    const char* what;
    bool byDestructor;
  } cases[] = {{"the shutdown's close event", false}, {"the updater going away", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Crawl crawl;
    auto slow = MakeRelease(1, 1, "alpha", "alpha");
    slow.release.ReleaseDownloadMtls = false;
    slow.release.ReleaseUri = crawl.Url();
    auto next = MakeRelease(2, 2, "beta", "beta");
    source_ = std::make_shared<FakeSource>();
    source_->Serve(slow);
    source_->Serve(next);
    Start();
    bus_->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
    // Two pieces received means the pass is inside the crawling download.
    ASSERT_TRUE(testing::PollUntil([&] { return crawl.Pieces() >= 2; }));

    if (c.byDestructor) {
      // Destroying the updater runs on another thread so that a hang shows as a 5-second timeout
      // rather than a stuck test.
      auto gone = std::async(std::launch::async, [this] { updater_.reset(); });
      ASSERT_EQ(gone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      state_.WaitGroupWait();
      continue;
    }
    bus_->Publish(events::NewManagerEvent(events::MANAGER__CLOSE));
    auto ended = std::async(std::launch::async, [this] { return Collect(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto seen = ended.get();
    // The crawl fails as stopped, and the next release fails as stopped without being downloaded,
    // so the source saw no download at all.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].p.Message,
              "[ERROR] Component Update [Component 1] : unable to download the release the update was stopped");
    EXPECT_EQ(seen[2].p.Message, "[ERROR] Component Update [Component 2] : the update was stopped");
    EXPECT_EQ(seen[3], (Seen{events::UPDATER__END_FAILED, {2, 2, ""}}));
    EXPECT_TRUE(source_->downloads.empty());
    state_.WaitGroupWait();
    // Later identity events start no pass: the program is going away.
    bus_->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
    // After the close event a trigger must start no pass.
    EXPECT_FALSE(watch_.Events->ReceiveFor(std::chrono::milliseconds(300)));
    updater_.reset();
  }
}

TEST_F(UpdaterTest, FailedMoveKeepsThePreviousRelease) {
  // A component folder on another file system: the move of the unpacked
  // folder fails for real, after the previous folder was moved aside.
  struct stat tmpSt{}, shmSt{};
  // A real cross-device rename failure is only possible when /dev/shm is on another device than
  // the base folder; otherwise the test is skipped.
  if (::stat(base().c_str(), &tmpSt) != 0 || ::stat("/dev/shm", &shmSt) != 0 || tmpSt.st_dev == shmSt.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on another file system than " << base();
  }
  char tmpl[] = "/dev/shm/qor-updater-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  ASSERT_FALSE(fs::MkdirAll(other + "/engine", 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(other + "/engine/content", "engine 1.0", 0644));
  auto s = MakeRelease(1, 1, "qorproc", "engine 2.0");
  source_->Serve(s);
  // The engine folder is configured on the other file system, so moving the unpacked release into
  // place must fail.
  Start("[repertoires]\nqorproclib=" + other + "/engine\n");
  auto seen = Pass();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].p.Message.rfind("[ERROR] Component Update [Component 1] : rename ", 0), 0u) << seen[1].p.Message;
  EXPECT_EQ(Read(other + "/engine/content"), "engine 1.0");
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(other)) left.push_back(e.path().filename().string());
  // After the failed move the old folder is back at its place and nothing was left next to it.
  EXPECT_EQ(left, std::vector<std::string>{"engine"});  // put back, nothing aside
  (void)fs::RemoveAll(other);
}

}  // namespace
}  // namespace qor::updater
