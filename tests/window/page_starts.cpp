// Starts the program again and again on a registered, paired device and
// prints how each start went: whether the page reached the home view, how
// long it took, whether a reload came back to it, and whether the
// professional card then brought the carrier-code form. Not part of the test
// command; run it by hand on a virtual display:
//   tests/window/with_display.sh build/test/tests/window/qor_page_starts [STARTS] [RELOADS]

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/window/window_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qor::window_test::Eventually;

int gStarts = 30;
int gReloads = 5;

class PageStarts : public qor::window_test::RealWindowTest {
 protected:
  bool Home() {
    return d_->Script("const m = document.querySelector('main'); return !!m && m.dataset.view === 'home';") == true;
  }
  bool CarrierCode() {
    return d_->Script("const m = document.querySelector('main'); return !!m && m.dataset.view === 'carrier-code';") ==
           true;
  }
};

TEST_F(PageStarts, EachStartReachesTheHomeViewAndTheCarrierCode) {
  // The first start registers and pairs the device and installs the engine.
  Launch();
  if (HasFatalFailure()) return;
  auto reg = Api("POST", "/me/register", R"({"device_id":"starts-device","pairing_code":"123456"})");
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 204) << reg->body;
  ASSERT_TRUE(Eventually([&] { return Home(); }, 180s)) << DriverLog();
  Quit();

  int home = 0, reloadsHome = 0, reloads = 0, forms = 0;
  double slowest = 0, total = 0;
  for (int i = 1; i <= gStarts; ++i) {
    const auto t0 = Clock::now();
    Launch();
    if (HasFatalFailure()) return;
    const bool reached = Eventually([&] { return Home(); }, 60s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    bool reloadOk = true;
    if (reached && i <= gReloads) {
      ++reloads;
      reloadOk = d_->Reload() && Eventually([&] { return Home(); }, 30s);
      reloadsHome += reloadOk ? 1 : 0;
    }
    bool form = false;
    if (reached) {
      Engine({"insert", "cpx"});
      form = Eventually([&] { return CarrierCode(); }, 30s);
      Engine({"remove", "cpx"});
    }
    home += reached ? 1 : 0;
    forms += form ? 1 : 0;
    if (reached) {
      total += secs;
      slowest = std::max(slowest, secs);
    }
    std::printf("start %2d: home %s in %.1f s%s, carrier-code form %s\n", i, reached ? "yes" : "NO", secs,
                i <= gReloads ? (reloadOk ? ", reload: home" : ", reload: NOT home") : "", form ? "yes" : "NO");
    std::fflush(stdout);
    EXPECT_TRUE(reached && reloadOk && form) << "start " << i << "\n" << DriverLog().substr(0, 4000);
    Quit();
  }
  std::printf("%d/%d starts reached the home view (mean %.1f s, slowest %.1f s, from the program's start); "
              "%d/%d reloads came back to it; %d/%d showed the carrier-code form after insert cpx\n",
              home, gStarts, home ? total / home : 0.0, slowest, reloadsHome, reloads, forms, gStarts);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gStarts = std::atoi(argv[1]);
  if (argc > 2) gReloads = std::atoi(argv[2]);
  return RUN_ALL_TESTS();
}
