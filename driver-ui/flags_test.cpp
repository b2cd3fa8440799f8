#include "driver-ui/flags.h"

#include <gtest/gtest.h>

#include "driver-ui/app_settings.h"
#include "libs/platform/platform.h"

namespace qor::ui {
namespace {

const char* kUsage =
    "Usage of qor-driver-ui:\n"
    "  -config string\n"
    "    \tNom du fichier de configuration (default \"driver.ini\")\n"
    "  -fucp\n"
    "    \tForcer l'utilisation du chemin courant en tant que chemin de base (default false)\n"
    "  -headless\n"
    "    \tFonctionner sans fenetre (machine sans affichage) (default false)\n"
    "  -minimize\n"
    "    \tMinimiser l'application une fois connecté (default false)\n"
    "  -ppid int\n"
    "    \tPid du precedent process a attendre avant de demarrer (default 0)\n";

TEST(FlagsTest, Usage) { EXPECT_EQ(Usage(), kUsage); }

TEST(FlagsTest, Accepted) {
  struct Case {
    std::vector<std::string> args;
    bool fucp, minimize;
    int64_t ppid;
    std::string config;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, false, 0, "driver.ini", {}},
      {{"-fucp"}, true, false, 0, "driver.ini", {}},
      {{"--minimize"}, false, true, 0, "driver.ini", {}},
      {{"-minimize=false"}, false, false, 0, "driver.ini", {}},
      {{"-minimize=1", "-fucp=T"}, true, true, 0, "driver.ini", {}},
      {{"-fucp", "-fucp=0"}, false, false, 0, "driver.ini", {}},
      {{"-config=site.ini"}, false, false, 0, "site.ini", {}},
      {{"-config", "site.ini"}, false, false, 0, "site.ini", {}},
      {{"--config", "a=b"}, false, false, 0, "a=b", {}},
      {{"-config="}, false, false, 0, "", {}},
      {{"-config", "-fucp"}, false, false, 0, "-fucp", {}},  // a value may look like a flag
      {{"-ppid", "1234"}, false, false, 1234, "driver.ini", {}},
      {{"-ppid=0x10"}, false, false, 16, "driver.ini", {}},
      {{"-ppid=-5"}, false, false, -5, "driver.ini", {}},
      {{"-fucp", "--", "-minimize"}, true, false, 0, "driver.ini", {"-minimize"}},
      {{"-fucp", "file", "-minimize"}, true, false, 0, "driver.ini", {"file", "-minimize"}},
      {{"-", "-fucp"}, false, false, 0, "driver.ini", {"-", "-fucp"}},
      {{"-minimize", "false"}, false, true, 0, "driver.ini", {"false"}},  // a boolean takes no next argument
  };
  // -headless touches nothing else.
  for (const auto& [args, headless] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{}, false}, {{"-headless"}, true}, {{"-headless=false", "-minimize"}, false}}) {
    FlagParse r = ParseFlags(args);
    ASSERT_EQ(r.status, FlagParse::kOk) << r.output;
    EXPECT_EQ(r.flags.headless, headless);
    EXPECT_FALSE(r.flags.fucp);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagParse r = ParseFlags(c.args);
    ASSERT_EQ(r.status, FlagParse::kOk) << r.output;
    EXPECT_EQ(r.flags.fucp, c.fucp);
    EXPECT_EQ(r.flags.minimize, c.minimize);
    EXPECT_EQ(r.flags.ppid, c.ppid);
    EXPECT_EQ(r.flags.config, c.config);
    EXPECT_EQ(r.flags.args, c.rest);
  }
}

TEST(FlagsTest, RefusedAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Status status;
    std::string problem;  // first line of the output; "" for help
  } cases[] = {
      {{"-h"}, FlagParse::kHelp, ""},
      {{"--help"}, FlagParse::kHelp, ""},
      {{"-fucp", "-help", "-nope"}, FlagParse::kHelp, ""},
      {{"-nope"}, FlagParse::kError, "flag provided but not defined: -nope"},
      {{"--nope=1"}, FlagParse::kError, "flag provided but not defined: -nope"},
      {{"-Fucp"}, FlagParse::kError, "flag provided but not defined: -Fucp"},
      {{"---fucp"}, FlagParse::kError, "bad flag syntax: ---fucp"},
      {{"-=x"}, FlagParse::kError, "bad flag syntax: -=x"},
      {{"-minimize=maybe"}, FlagParse::kError, "invalid boolean value \"maybe\" for -minimize: parse error"},
      {{"-fucp=yes"}, FlagParse::kError, "invalid boolean value \"yes\" for -fucp: parse error"},
      {{"-ppid=abc"}, FlagParse::kError, "invalid value \"abc\" for flag -ppid: parse error"},
      {{"-ppid", "99999999999999999999"}, FlagParse::kError,
       "invalid value \"99999999999999999999\" for flag -ppid: value out of range"},
      {{"-ppid"}, FlagParse::kError, "flag needs an argument: -ppid"},
      {{"-config"}, FlagParse::kError, "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagParse r = ParseFlags(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.status == FlagParse::kHelp) {
      EXPECT_EQ(r.output, kUsage);
      EXPECT_EQ(r.ExitCode(), 0);
    } else {
      EXPECT_EQ(r.output, c.problem + "\n" + kUsage);
      EXPECT_EQ(r.ExitCode(), 2);
    }
  }
}

TEST(AppSettingsTest, IdentityAndMinimize) {
  EXPECT_EQ(UserAgent(), "qor-driver-ui/v1.0.5");
  EXPECT_EQ(ComponentVersions(), (std::map<std::string, std::string>{{"qor-driver-ui", "v1.0.5"}}));
  EXPECT_EQ(kAppId, "com.lumetra.QOR Driver");
  EXPECT_EQ(DeviceType(), platform::DeviceType(platform::Current()));
  SetMinimize(true);
  EXPECT_TRUE(GetMinimize());
  SetMinimize(false);
  EXPECT_FALSE(GetMinimize());
}

}  // namespace
}  // namespace qor::ui
