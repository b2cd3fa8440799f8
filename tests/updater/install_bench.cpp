// Install benchmark helper, driven by install_bench.sh:
//
//   qor_install_bench make-stored ZIP MIB      one stored entry of MIB MiB of random bytes
//   qor_install_bench make-small ZIP COUNT     COUNT small deflated files, 200 to a folder
//   qor_install_bench install BASE             one update pass against the service named in
//                                              BASE/driver.ini (registers a device first when
//                                              BASE holds no identity)
//   qor_install_bench unzip ZIP DEST           the extraction alone
//
// Every command prints "key=value" lines: the figures the script collects.

#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver-manager/pkg/config/config.h"
#include "driver-manager/pkg/events/events.h"
#include "driver-manager/pkg/state/state.h"
#include "driver-manager/pkg/unzip/unzip.h"
#include "driver-manager/remote_client.h"
#include "driver-manager/remote_release_source.h"
#include "driver-manager/updater.h"
#include "libs/base/fs.h"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;

// Peak resident set size of this process, which getrusage reports in KiB on Linux; being a peak it
// never falls, so a later reading is at least as large as an earlier one.
long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Elapsed wall time in seconds on the steady clock, so a change of the system clock during a run
// does not skew the figure.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Prints the reason on standard error and returns 1, the status that every failing command passes
// back to main.
int Fail(const std::string& what) {
  std::cerr << "qor_install_bench: " << what << "\n";
  return 1;
}

// Random bytes, fast enough not to weigh on the set-up.
std::string RandomBlock(size_t n, uint64_t seed) {
  // Only whole 8-byte words are filled: when n is not a multiple of 8, the last n % 8 bytes stay
  // zero. The 1 MiB blocks used here leave none over, and the fixed seed gives the same bytes on
  // every run.
  std::string out(n, '\0');
  std::mt19937_64 gen(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

int MakeStored(const std::string& zipPath, long mib) {
  // The payload goes to a side file first, so that the archive's entry is read from disk rather
  // than from a buffer in memory.
  const std::string raw = zipPath + ".data";
  {
    FILE* f = std::fopen(raw.c_str(), "wb");
    if (!f) return Fail("cannot create " + raw);
    const std::string block = RandomBlock(1 << 20, 42);
    for (long i = 0; i < mib; ++i) {
      // A different block each MiB, so that nothing along the way can
      // shortcut repeated content.
      std::string b = block;
      // Stamps the MiB index over the first bytes of the copy: with i = 3, the block starts with
      // the bytes of the long 3 and the rest is the shared random block.
      std::memcpy(b.data(), &i, sizeof i);
      if (std::fwrite(b.data(), 1, b.size(), f) != b.size()) return Fail("write " + raw);
    }
    if (std::fclose(f) != 0) return Fail("close " + raw);
  }
  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) return Fail("zip_open " + zipPath);
  // Start 0 and length -1 take the whole side file.
  zip_source_t* src = zip_source_file(za, raw.c_str(), 0, -1);
  zip_int64_t idx = src ? zip_file_add(za, "payload/engine.bin", src, 0) : -1;
  // The entry is stored, not deflated, so the archive is about as large as the payload.
  if (idx < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0) != 0) {
    return Fail("zip add: " + std::string(zip_strerror(za)));
  }
  if (zip_close(za) != 0) return Fail("zip_close: " + std::string(zip_strerror(za)));
  // libzip reads the side file during zip_close, so it can only be removed after the close has
  // succeeded.
  std::remove(raw.c_str());
  return 0;
}

int MakeSmall(const std::string& zipPath, long count) {
  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) return Fail("zip_open " + zipPath);
  // A fixed seed gives the same sizes and words, and so the same archive, on every run.
  std::mt19937 gen(7);
  const std::string words[] = {"carte ", "lecteur ", "moteur ", "vitale ", "cps ", "release ", "qorvane ", "\n"};
  // libzip keeps every source until zip_close, so the contents live in one
  // list that outlives the archive handle.
  std::vector<std::string> contents(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    std::string& c = contents[static_cast<size_t>(i)];
    // Each entry aims at 200 to 6199 bytes. Words are appended until the target is reached, so an
    // entry can overshoot by up to one word.
    const size_t size = 200 + gen() % 6000;
    while (c.size() < size) c += words[gen() % 8];
    char name[64];
    // Files of a folder together, as zip tools list them.
    std::snprintf(name, sizeof name, "files/d%03ld/f%05ld.txt", i / 200, i);
    zip_source_t* src = zip_source_buffer(za, c.data(), c.size(), 0);
    zip_int64_t idx = src ? zip_file_add(za, name, src, 0) : -1;
    if (idx < 0 || zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) != 0) {
      return Fail("zip add: " + std::string(zip_strerror(za)));
    }
  }
  if (zip_close(za) != 0) return Fail("zip_close: " + std::string(zip_strerror(za)));
  return 0;
}

int Install(const std::string& base) {
  // Reads BASE/driver.ini, with BASE serving as both folders the config is given.
  auto [cfg, err] = config::Config::NewManualConfig(base, "app", base, "driver.ini", "qor-install-bench");
  if (err) return Fail(err.Text());
  if (auto lerr = cfg->Load()) return Fail(lerr.Text());
  state::State st;
  auto bus = events::NewManagerEventHandler();
  auto rc = remote::NewRemoteClient(cfg, "LINUX", st, bus);
  // With no loadable identity, the device registers under a name carrying the pid. Otherwise the
  // stored identity is loaded; a load failure ends the command.
  if (!rc->Mtls().CanLoad()) {
    if (auto rerr = rc->Register("bench-device-" + std::to_string(::getpid()), true)) return Fail(rerr.Text());
  } else if (auto lerr = rc->Mtls().Load()) {
    return Fail(lerr.Text());
  }

  // The subscription is made before the trigger below, so no event of the pass can be missed.
  events::ManagerEventSubscriber watch;
  watch.Events = events::NewEventQueue(50);
  watch.Subscriptions = {events::UPDATER__PROGRESS, events::UPDATER__END, events::UPDATER__END_FAILED};
  bus->Subscribe(watch);
  updater::Options opts;
  opts.transport.CaFile = rc->CaFile();
  // A desktop-application release can never be handed over here, and exit does nothing, so the
  // benchmark process cannot end itself in the middle of a pass.
  opts.apply = [](const std::string&, config::Config&) { return Error::New("no self-update in the benchmark"); };
  opts.exit = [](int) {};
  auto u = updater::Updater::NewUpdater(cfg, st, bus, std::make_shared<manager::RemoteReleaseSource>(*rc), opts);

  const long rssBefore = MaxRssKiB();
  const auto start = Clock::now();
  // An MTLS__RENEWED event starts one update pass.
  bus->Publish(events::NewManagerEvent(events::MTLS__RENEWED));
  std::string outcome = "timeout";
  // Each wait lasts up to ten minutes. If one yields nothing, the loop ends with outcome still
  // "timeout"; otherwise it stops at the first end event.
  while (auto e = watch.Events->ReceiveFor(std::chrono::minutes(10))) {
    const auto* p = e->ContentAs<events::UpdaterProgress>();
    if (e->Type == events::UPDATER__PROGRESS && p) std::cout << "progress=" << p->Message << "\n";
    if (e->Type == events::UPDATER__END) outcome = "ok";
    if (e->Type == events::UPDATER__END_FAILED) outcome = "failed";
    if (outcome != "timeout") break;
  }
  const double secs = Seconds(start);
  // The updater is released before the unsubscribe and before the client stops, the same order the
  // service test's fixture uses.
  u.reset();
  bus->Unsubscribe(watch);
  rc->Stop();
  std::cout << "result=" << outcome << "\ninstall_seconds=" << secs << "\nrss_before_kib=" << rssBefore
            << "\nmax_rss_kib=" << MaxRssKiB() << "\n";
  return outcome == "ok" ? 0 : 1;
}

int Unzip(const std::string& zipPath, const std::string& dest) {
  const auto start = Clock::now();
  Error err = unzip::UnzipFileToDest(zipPath, dest);
  const double secs = Seconds(start);
  if (err) return Fail(err.Text());
  std::cout << "unzip_seconds=" << secs << "\nmax_rss_kib=" << MaxRssKiB() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric MIB or COUNT becomes 0 through atol. Any other command or argument count prints
  // the usage and exits with 2.
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "make-stored") return MakeStored(a[1], std::atol(a[2].c_str()));
  if (a.size() == 3 && a[0] == "make-small") return MakeSmall(a[1], std::atol(a[2].c_str()));
  if (a.size() == 2 && a[0] == "install") return Install(a[1]);
  if (a.size() == 3 && a[0] == "unzip") return Unzip(a[1], a[2]);
  std::cerr << "usage: qor_install_bench make-stored ZIP MIB | make-small ZIP COUNT | install BASE | unzip ZIP DEST\n";
  return 2;
}
