#include "driver-manager/pkg/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"

namespace qor::config {
namespace {

using platform::Os;
using namespace std::chrono_literals;

platform::GetEnv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

bool Exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(LocateAppTest, BundlePaths) {
  struct Case {
    Os os;
    std::string exe, name, folder;
  } cases[] = {
      {Os::MacOS, "/Applications/X.app/Contents/MacOS/X", "X.app", "/Applications"},
      {Os::MacOS, "/X.app/Contents/MacOS/X", "X.app", "/"},
      {Os::MacOS, "/Apps/Y.app/Contents/MacOS/X", "X.app", "/Apps/Y.app/Contents/MacOS"},
      {Os::MacOS, "/a/b/QOR Driver.app/Contents/MacOS/QOR Driver", "QOR Driver.app", "/a/b"},
      {Os::MacOS, "/opt/x", "x", "/opt"},
      {Os::MacOS, "/usr/local/bin/x", "x.app", "/usr/local/bin"},
      {Os::Linux, "/Applications/X.app/Contents/MacOS/X", "X", "/Applications/X.app/Contents/MacOS"},
      {Os::Linux, "/usr/local/bin/qor-driver-ui", "qor-driver-ui", "/usr/local/bin"},
      {Os::Linux, "/opt/x", "x", "/opt"},
  };
  for (const auto& c : cases) {
    AppLocation loc = LocateApp(c.os, c.exe);
    EXPECT_EQ(loc.name, c.name) << c.exe;
    EXPECT_EQ(loc.folder, c.folder) << c.exe;
  }
}

TEST(ConfigCreateTest, AutoConfig) {
  testing::TempDir tmp;
  std::string macos = tmp.Sub("Applications/X.app/Contents/MacOS");
  ASSERT_FALSE(fs::MkdirAll(macos, 0755));
  auto env = Env({{"HOME", "/home/u"}});

  auto [mac, err] = Config::NewAutoConfigFor(Os::MacOS, env, {fs::Join({macos, "X"}), {}}, false,
                                             "com.lumetra.QOR Driver", "driver.ini", "ua/1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(mac->GetBasePath(), "/home/u/Library/Application Support/com.lumetra.QOR Driver");
  EXPECT_EQ(mac->GetAppName(), "X.app");
  EXPECT_EQ(mac->GetExecPath(), tmp.Sub("Applications"));
  EXPECT_EQ(mac->GetCurrentAppPath(), tmp.Sub("Applications/X.app"));
  EXPECT_EQ(mac->GetFilename(), "driver.ini");
  EXPECT_EQ(mac->GetUserAgent(), "ua/1");
  EXPECT_TRUE(mac->IsExecPathWritable());
  EXPECT_FALSE(mac->IsLoaded());
  EXPECT_FALSE(Exists(tmp.Sub("Applications/test.test")));

  auto [lin, lerr] = Config::NewAutoConfigFor(Os::Linux, env, {fs::Join({macos, "X"}), {}}, false, "app",
                                              "driver.ini", "ua");
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(lin->GetBasePath(), "/home/u/.local/share/app");
  EXPECT_EQ(lin->GetAppName(), "X");
  EXPECT_EQ(lin->GetExecPath(), macos);

  auto [forced, ferr] = Config::NewAutoConfigFor(Os::MacOS, env, {fs::Join({macos, "X"}), {}}, true, "app",
                                                 "driver.ini", "ua");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(forced->GetBasePath(), "");

  // An empty home leaves a path relative to the working folder.
  auto [nohome, nerr] = Config::NewAutoConfigFor(Os::MacOS, Env({}), {fs::Join({macos, "X"}), {}}, false, "app",
                                                 "driver.ini", "ua");
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(nohome->GetBasePath(), "Library/Application Support/app");

  auto [real, rerr] = Config::NewAutoConfigForOS(true, "app", "driver.ini", "ua");
  ASSERT_FALSE(rerr) << rerr.Text();  // the test binary's folder is writable
  EXPECT_EQ(real->GetBasePath(), "");
}

TEST(ConfigCreateTest, Failures) {
  testing::TempDir tmp;
  auto env = Env({{"HOME", tmp.path()}});
  struct Case {
    const char* name;
    Result<std::string> exe;
    std::string configName;
    std::string want;
  } cases[] = {
      {"exe unknown", {"", Error::New("readlink /proc/self/exe: boom")}, "driver.ini",
       "unable to get executable path: readlink /proc/self/exe: boom"},
      {"exe empty", {"", {}}, "driver.ini", "unable to get executable path: cannot find executable path"},
      {"folder part", {tmp.Sub("x"), {}}, "conf/site.ini", "config configFilename must not have any path attached"},
      {"empty name", {tmp.Sub("x"), {}}, "", "config configFilename must not have any path attached"},
      {"trailing slash", {tmp.Sub("x"), {}}, "site/", "config configFilename must not have any path attached"},
      {"root", {tmp.Sub("x"), {}}, "/", "config configFilename must not have any path attached"},
      {"dot dot", {tmp.Sub("x"), {}}, "..", "config configFilename must not have any path attached"},
      {"folder missing", {tmp.Sub("none/x"), {}}, "driver.ini",
       "unable to write in executable path: open " + tmp.Sub("none/test.test") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto [cfg, err] = Config::NewAutoConfigFor(Os::Linux, env, c.exe, false, "app", c.configName, "ua");
    EXPECT_EQ(cfg, nullptr) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }

  // A link in place of the test file is not followed.
  std::string victim = tmp.Sub("victim");
  ASSERT_FALSE(fs::WriteFileAtomic(victim, "keep", 0600));
  ASSERT_EQ(::symlink(victim.c_str(), tmp.Sub("test.test").c_str()), 0);
  auto [cfg, err] = Config::NewManualConfig(tmp.path(), "app", tmp.path(), "driver.ini", "ua");
  EXPECT_EQ(cfg, nullptr);
  EXPECT_EQ(err.Text().rfind("unable to write in executable path: open " + tmp.Sub("test.test"), 0), 0u)
      << err.Text();
  EXPECT_EQ(fs::ReadFile(victim).value(), "keep");
}

// The install rules put a marker beside an installed program; such a
// program's folder is the installer's, so it is not written to, and nothing
// else about the configuration changes.
TEST(ConfigCreateTest, InstalledProgram) {
  testing::TempDir tmp;
  auto env = Env({{"HOME", "/home/u"}});
  const std::string bin = tmp.Sub("usr/bin");
  const std::string marker = fs::Join({bin, InstallMarker()});
  EXPECT_FALSE(fs::IsAbs(InstallMarker()));
  EXPECT_EQ(marker.rfind(tmp.Sub("usr") + "/", 0), 0u) << marker;  // beside the program, not inside its folder

  enum class Marker { kNone, kFile, kFolder };
  struct Case {
    const char* name;
    Marker marker;
    bool binExists;
    bool managed;
    std::string wantErr;
  } cases[] = {
      // Read-only in real life; a missing folder fails the write test the same way.
      {"installed", Marker::kFile, false, true, ""},
      {"build tree", Marker::kNone, true, false, ""},
      {"build tree, folder not writable", Marker::kNone, false, false,
       "unable to write in executable path: open " + bin + "/test.test: No such file or directory"},
      {"a folder is no marker", Marker::kFolder, false, false,
       "unable to write in executable path: open " + bin + "/test.test: No such file or directory"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(fs::RemoveAll(tmp.Sub("usr")));
    if (c.binExists) {
      ASSERT_FALSE(fs::MkdirAll(bin, 0755));
    }
    if (c.marker == Marker::kFile) {
      ASSERT_FALSE(fs::MkdirAll(fs::Dir(marker), 0755));
      ASSERT_FALSE(fs::WriteFileAtomic(marker, "installed\n", 0644));
    } else if (c.marker == Marker::kFolder) {
      ASSERT_FALSE(fs::MkdirAll(marker, 0755));
    }

    auto [cfg, err] = Config::NewAutoConfigFor(Os::Linux, env, {bin + "/qor-driver-ui", {}}, false,
                                               "com.lumetra.QOR Driver", "driver.ini", "ua");
    EXPECT_EQ(err.Text(), c.wantErr) << c.name;
    if (err) continue;
    EXPECT_EQ(cfg->IsManagedInstall(), c.managed) << c.name;
    EXPECT_EQ(cfg->IsExecPathWritable(), !c.managed) << c.name;
    EXPECT_EQ(cfg->GetBasePath(), "/home/u/.local/share/com.lumetra.QOR Driver") << c.name;
    EXPECT_EQ(cfg->GetExecPath(), bin) << c.name;
    EXPECT_EQ(cfg->GetAppName(), "qor-driver-ui") << c.name;
  }

  // A configuration given by hand is never an installed one.
  auto [manual, merr] = Config::NewManualConfig(tmp.path(), "app", tmp.path(), "driver.ini", "ua");
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_FALSE(manual->IsManagedInstall());
}

TEST(ConfigLoadTest, LoadAndLookups) {
  testing::TempDir tmp;
  auto [cfg, err] = Config::NewManualConfig(tmp.path(), "app", tmp.path(), "driver.ini", "ua");
  ASSERT_FALSE(err) << err.Text();

  // Before loading, lookups work on an empty document.
  EXPECT_EQ(cfg->GetSectionKey("api", "listen").MustString(":8042"), ":8042");
  EXPECT_FALSE(cfg->IsLoaded());

  Error lerr = cfg->Load();
  EXPECT_EQ(lerr.Text(), "open " + tmp.Sub("driver.ini") + ": No such file or directory");
  EXPECT_FALSE(cfg->IsLoaded());
  EXPECT_TRUE(cfg->GetSectionKey("interface", "logs").MustBool(true));

  ASSERT_FALSE(fs::WriteFileAtomic(tmp.Sub("driver.ini"), "[interface]\nlogs\n", 0600));
  lerr = cfg->Load();
  EXPECT_EQ(lerr.Text(), "key-value delimiter not found: logs\n");
  EXPECT_FALSE(cfg->IsLoaded());
  EXPECT_EQ(cfg->GetSectionKey("interface", "logs_file").MustString("driver.log"), "driver.log");

  ini::Key& early = cfg->GetSectionKey("x", "y");
  ASSERT_FALSE(fs::WriteFileAtomic(tmp.Sub("driver.ini"),
                                   "[interface]\nlogs=true\nlogs_max_size_mb=lots\n"
                                   "[remote]\nmtls_auto_renew_delay=24h\n[api]\nlisten = :9000 ; local\n",
                                   0600));
  ASSERT_FALSE(cfg->Load());
  EXPECT_TRUE(cfg->IsLoaded());
  EXPECT_EQ(early.MustString("still valid"), "still valid");  // handed out before Load
  EXPECT_TRUE(cfg->GetSectionKey("interface", "logs").MustBool(false));
  EXPECT_EQ(cfg->GetSectionKey("interface", "logs_max_size_mb").MustInt(50), 50);
  EXPECT_EQ(cfg->GetSectionKey("interface", "logs_max_size_mb").Value(), "50");
  EXPECT_EQ(cfg->GetSectionKey("remote", "mtls_auto_renew_delay").MustDuration(360h), 24h);
  EXPECT_EQ(cfg->GetSection("api").Key("listen").MustString(":8042"), ":9000");
  EXPECT_EQ(&cfg->GetSection("api"), &cfg->GetSection("api"));
  EXPECT_TRUE(cfg->GetSectionKey("updater", "enabled").MustBool(true));
}

TEST(ConfigPathsTest, LibAndWorkFolders) {
  testing::TempDir tmp;
  using Values = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string base;
    Values repertoires;  // values of section "repertoires"
    std::string qorproc, fsv, other, updater;
  } cases[] = {
      {"defaults with base", "/b", {}, "/b/lib/qorproc", "/b/lib/fsv", "/b/lib/other", "/b/travail/updater"},
      {"defaults current folder", "", {}, "lib/qorproc", "lib/fsv", "lib/other", "travail/updater"},
      {"relative values", "/b", {{"qorproclib", "engine"}, {"fsvlib", "./f/../fsv2"}, {"travail", "work"}},
       "/b/engine", "/b/fsv2", "/b/lib/other", "/b/work/updater"},
      {"absolute values", "/b", {{"qorproclib", "/opt/engine"}, {"fsvlib", "/opt/fsv"}, {"travail", "/var/w"}},
       "/opt/engine", "/opt/fsv", "/b/lib/other", "/var/w/updater"},
      {"relative values current folder", "", {{"qorproclib", "engine"}, {"travail", "work"}}, "engine", "lib/fsv",
       "lib/other", "work/updater"},
      {"absolute values current folder", "", {{"qorproclib", "/opt/e"}, {"travail", "/w"}}, "/opt/e", "lib/fsv",
       "lib/other", "/w/updater"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [cfg, err] = Config::NewManualConfig(c.base, "app", tmp.path(), "c.ini", "ua");
    ASSERT_FALSE(err) << err.Text();
    for (const auto& [k, v] : c.repertoires) cfg->GetSectionKey("repertoires", k).MustString(v);
    EXPECT_EQ(cfg->GetLibPath("qorproc"), c.qorproc);
    EXPECT_EQ(cfg->GetLibPath("fsv"), c.fsv);
    EXPECT_EQ(cfg->GetLibPath("other"), c.other);
    EXPECT_EQ(cfg->GetWorkFolder("updater"), c.updater);
  }
  // The default written back is what later readers see.
  auto [cfg, err] = Config::NewManualConfig("/b", "app", tmp.path(), "c.ini", "ua");
  ASSERT_FALSE(err);
  (void)cfg->GetLibPath("qorproc");
  EXPECT_EQ(cfg->GetSectionKey("repertoires", "qorproclib").Value(), "lib/qorproc");
  EXPECT_FALSE(cfg->GetSection("repertoires").HasKey("otherlib"));
  (void)cfg->GetLibPath("other");
  EXPECT_FALSE(cfg->GetSection("repertoires").HasKey("otherlib"));
}

}  // namespace
}  // namespace qor::config
