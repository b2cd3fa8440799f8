#include "driver-manager/internal/self-update/self_update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/test_support.h"
#include "libs/platform/platform.h"

namespace qor::self_update {
namespace {

namespace sfs = std::filesystem;

// Makes the parent folders, then writes atomically with the given mode. An ASSERT here returns
// only from this helper, so callers that need to stop check HasFatalFailure themselves.
void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_FALSE(fs::MkdirAll(fs::Dir(path), 0755));
  ASSERT_FALSE(fs::WriteFileAtomic(path, data, mode));
}

std::string Read(const std::string& path) {
  auto [data, err] = fs::ReadFile(path);
  // A read error is returned as "<text>", so comparing it with expected contents fails and shows
  // the cause instead of matching an empty string.
  return err ? "<" + err.Text() + ">" : data;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  // Every entry is listed, hidden ones included, so a leftover moved-aside copy would show up in
  // the "nothing left aside" checks.
  for (auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted so that the checks can compare with literal vectors whatever order the directory
  // yields.
  std::sort(out.begin(), out.end());
  return out;
}

// Waits, bounded, for a file that a started program writes.
std::optional<std::string> WaitForFile(const std::string& path) {
  std::string data;
  // The script writes its last line "end"; before that the file may be partial.
  const bool done = testing::PollUntil([&] {
    auto [text, err] = fs::ReadFile(path);
    data = std::move(text);
    return !err && data.ends_with("end\n");
  });
  // nullopt means the poll gave up before the script wrote its closing "end" line.
  return done ? std::optional<std::string>(data) : std::nullopt;
}

// A stand-in program: records where it runs, its arguments and one
// inherited variable into the file named by QOR_SELFUPDATE_MARKER.
std::string Script(const std::string& who) {
  // The name is put between single quotes unescaped, so it must not hold a quote. The whole record
  // goes to the marker in one redirection, and "end" comes last so a reader can tell when it is
  // complete.
  return "#!/bin/sh\n{ echo '" + who +
         "'; pwd; for a in \"$@\"; do echo \"arg:$a\"; done; echo \"env:$QOR_SELFUPDATE_ENV\"; echo end; } > "
         "\"$QOR_SELFUPDATE_MARKER\"\n";
}

std::vector<std::string> OwnArguments() {
  // The kernel gives the arguments separated by NUL bytes, for example "prog\0--flag\0" yields
  // {"prog", "--flag"}. The started program is expected to receive these same arguments after the
  // first.
  auto [cmdline, err] = fs::ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

TEST(SelfUpdateNames, ExtensionAndProgram) {
  struct {
    const char* name;
    const char* ext;
  } exts[] = {{"Old.app", ".app"}, {".app", ".app"}, {"a.b.app", ".app"}, {"tool", ""},
              {"dir.d/tool", ""},  {"", ""},         {"x.", "."},          {"/Apps/My App.app", ".app"}};
  // The extension is taken from the last dot of the last path part: "a.b.app" gives ".app", the
  // dot in "dir.d/tool" is ignored, "x." gives "." and a name that is only ".app" counts as all
  // extension.
  for (auto& c : exts) EXPECT_EQ(extensionOf(c.name), c.ext) << c.name;

  struct {
    const char* app;
    const char* program;
  } progs[] = {
      {"Apps/Old.app", "Apps/Old.app/Contents/MacOS/Old"},
      {"/Applications/Qorvane.app", "/Applications/Qorvane.app/Contents/MacOS/Qorvane"},
      {"/opt/q/qorvane", "/opt/q/qorvane"},
      {".app", ".app"},  // not longer than four characters
      {"A.app", "A.app/Contents/MacOS/A"},
      {"Apps/Old.App", "Apps/Old.App"},  // compared byte for byte
  };
  // Only a name ending in ".app" and longer than that suffix maps into the bundle, to
  // Contents/MacOS/ plus the name without ".app"; any other name is its own program.
  for (auto& c : progs) EXPECT_EQ(programPath(c.app), c.program) << c.app;
}

TEST(SelfUpdateFind, FirstEntryWithTheRunningExtension) {
  // Each case lists folders to create in the unpacked release and either the entry expected or the
  // exact error text.
  struct Case {
    std::vector<std::string> entries;
    std::string appName;
    std::string want;  // entry name, or the error text
    bool fails = false;
  } cases[] = {
      {{"Readme.txt", "New.app"}, "Old.app", "New.app"},
      {{"B.app", "A.app"}, "Old.app", "A.app"},
      {{"Readme.txt", "New"}, "Old.app", "unable to find new app", true},
      {{".app", "Z.app"}, "Old.app", ".app"},
      {{"README.md", "qorvane-1.2", "zz"}, "qorvane", "zz"},  // "qorvane-1.2" has the extension ".2"
      {{"README.md", "bin"}, "qorvane", "bin"},
      {{}, "Old.app", "unable to find new app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appName + " / " + ::testing::PrintToString(c.entries));
    testing::TempDir tmp;
    // Entries are made as folders; only their names matter to the choice.
    for (const auto& e : c.entries) ASSERT_FALSE(fs::MkdirAll(tmp.Sub(e), 0755));
    auto [path, err] = findNewApp(tmp.path(), c.appName);
    if (c.fails) {
      EXPECT_EQ(err.Text(), c.want);
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(path, tmp.Sub(c.want));
    }
  }
  auto [path, err] = findNewApp("/nonexistent/qor-unpacked", "Old.app");
  // A folder that cannot be read gives a prefixed error that keeps the system error as its cause.
  EXPECT_EQ(err.Text().rfind("unable to read directory: ", 0), 0u) << err.Text();
  EXPECT_TRUE(err.Cause());
}

// A running bundle Apps/Old.app beside another application, and an
// unpacked release holding a notes file and New.app.
struct Stage {
  Stage() {
    Write(apps() + "/Old.app/Contents/MacOS/Old", Script("old"), 0755);
    Write(apps() + "/Old.app/Contents/Info.plist", "old plist");
    Write(apps() + "/Other.app/keep", "neighbour");
    Write(unpacked() + "/Readme.txt", "notes");
    // The new bundle's program is named after the running app, since the program started after the
    // move is derived from the running app's name.
    Write(unpacked() + "/New.app/Contents/MacOS/Old", Script("new"), 0755);
    Write(unpacked() + "/New.app/Contents/Info.plist", "new plist");
  }
  std::string apps() const { return tmp.Sub("Apps"); }
  std::string unpacked() const { return tmp.Sub("work/updater/rel"); }
  std::string marker() const { return tmp.Sub("marker"); }
  // The running app's folder and name, which Apply replaces in place.
  AppPlace place() const { return {apps(), "Old.app"}; }

  testing::TempDir tmp;
};

class ApplyTest : public ::testing::Test, public Stage {
 protected:
  void SetUp() override {
    ::setenv("QOR_SELFUPDATE_MARKER", marker().c_str(), 1);
    ::setenv("QOR_SELFUPDATE_ENV", "inherited", 1);
  }
  void TearDown() override {
    ::unsetenv("QOR_SELFUPDATE_MARKER");
    ::unsetenv("QOR_SELFUPDATE_ENV");
  }
};

TEST_F(ApplyTest, ReplacesTheBundleAndStartsItsProgram) {
  // Without Options the real rename and the real start are used, so a program is actually
  // launched.
  ASSERT_FALSE(Apply(unpacked(), place()));
  auto out = WaitForFile(marker());
  ASSERT_TRUE(out) << "the new program did not start";
  // The shell reports its working folder with links resolved, so the expected folder is
  // canonicalised to match even when the temporary folder lies behind a symlink.
  std::string want = "new\n" + sfs::canonical(apps()).string() + "\n";
  auto args = OwnArguments();
  // Index 0 is skipped: only the arguments after the program's own name are passed on.
  for (size_t i = 1; i < args.size(); ++i) want += "arg:" + args[i] + "\n";
  want += "env:inherited\nend\n";
  EXPECT_EQ(*out, want);
  // Only the two original entries remain, so the moved-aside old bundle was removed after the
  // switch.
  EXPECT_EQ(Names(apps()), (std::vector<std::string>{"Old.app", "Other.app"}));  // nothing left aside
  EXPECT_EQ(Read(apps() + "/Old.app/Contents/Info.plist"), "new plist");
  // The new bundle was moved out of the release, not copied; the notes file stays.
  EXPECT_EQ(Names(unpacked()), std::vector<std::string>{"Readme.txt"});
}

TEST_F(ApplyTest, PlainProgramWithoutExtension) {
  Write(apps() + "/qorvane", Script("old"), 0755);
  // The bundle release from Stage is cleared and replaced with a plain-program release.
  ASSERT_FALSE(fs::RemoveAll(unpacked()));
  Write(unpacked() + "/README.md", "notes");
  Write(unpacked() + "/qorvane-new", Script("new"), 0755);
  // "qorvane-new" is the only entry without an extension besides none else, so it is chosen and
  // installed under the running name "qorvane".
  ASSERT_FALSE(Apply(unpacked(), {apps(), "qorvane"}));
  auto out = WaitForFile(marker());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->substr(0, 4), "new\n");
  EXPECT_EQ(Read(apps() + "/qorvane"), Script("new"));
}

TEST(ApplyFailures, LeaveTheRunningAppInPlace) {
  struct Case {
    const char* what;
    std::function<void(Stage&)> prepare;
    std::string appName;
    std::function<int(const char*, const char*)> rename;
    std::string wantPrefix;
  };
  // Builds a rename that fails for any source path containing the needle and otherwise performs
  // the real rename.
  auto failOn = [](std::string needle) {
    return [needle](const char* from, const char* to) {
      if (std::string(from).find(needle) != std::string::npos) {
        // errno is set so that the failure carries a system error as its cause, which the case
        // loop checks.
        errno = EXDEV;
        return -1;
      }
      return ::rename(from, to);
    };
  };
  // Each case names the stage where Apply should stop, by the prefix of its error text.
  std::vector<Case> cases = {
      {"no new app", [](Stage& s) { ASSERT_FALSE(fs::RemoveAll(s.unpacked() + "/New.app")); }, "Old.app", nullptr,
       "[selfupdate][find] unable to find new app"},
      {"unpacked folder missing", [](Stage& s) { ASSERT_FALSE(fs::RemoveAll(s.unpacked())); }, "Old.app", nullptr,
       "[selfupdate][find] unable to read directory: "},
      {"moving the running app aside fails", nullptr, "Old.app", failOn("/Apps/Old.app"),
       "[selfupdate][remove] rename "},
      {"moving the new app in fails", nullptr, "Old.app", failOn("New.app"), "[selfupdate][copy] rename "},
      {"empty application name", nullptr, "", nullptr, "[selfupdate][find] unable to find new app"},
      // "x." has the extension "." that ".." asks for.
      {"application name naming the folder's parent", [](Stage& s) { Write(s.unpacked() + "/x.", "x"); }, "..",
       nullptr, "[selfupdate][remove] invalid application name [..]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stage s;
    if (c.prepare) c.prepare(s);
    // An ASSERT inside prepare returns only from the lambda, so the fatal failure is checked here
    // before using a half-built stage.
    if (::testing::Test::HasFatalFailure()) return;
    int started = 0;
    // The first member replaces rename (nullptr keeps the real one); the second replaces the start
    // and only counts calls.
    Options opts{c.rename, [&](const std::string&, const std::string&) {
                   ++started;
                   return Error();
                 }};
    Error err = Apply(s.unpacked(), {s.apps(), c.appName}, opts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
    EXPECT_TRUE(err.Cause());
    // On every one of these failures nothing is started.
    EXPECT_EQ(started, 0);
    // Whatever stage failed, no moved-aside copy remains and the running bundle still holds its
    // old contents.
    EXPECT_EQ(Names(s.apps()), (std::vector<std::string>{"Old.app", "Other.app"}));
    EXPECT_EQ(Read(s.apps() + "/Old.app/Contents/Info.plist"), "old plist");
    EXPECT_EQ(Read(s.apps() + "/Other.app/keep"), "neighbour");
  }
}

TEST_F(ApplyTest, StartFailureLeavesTheNewAppInPlace) {
  // No execute bit: exec refuses it, even for the super-user.
  ASSERT_EQ(::chmod((unpacked() + "/New.app/Contents/MacOS/Old").c_str(), 0644), 0);
  Error err = Apply(unpacked(), place());
  ASSERT_TRUE(err);
  // The error names the program at its installed path, showing the start runs after the move.
  EXPECT_EQ(err.Text().rfind("[selfupdate][start] exec " + apps() + "/Old.app/Contents/MacOS/Old: ", 0), 0u)
      << err.Text();
  // A failed start does not bring the old bundle back: the new one stays installed.
  EXPECT_EQ(Read(apps() + "/Old.app/Contents/Info.plist"), "new plist");
  EXPECT_EQ(Names(apps()), (std::vector<std::string>{"Old.app", "Other.app"}));
}

TEST_F(ApplyTest, MissingRunningAppIsNoObstacle) {
  // With no running bundle there is nothing to move aside, yet Apply still installs and starts.
  ASSERT_FALSE(fs::RemoveAll(apps() + "/Old.app"));
  std::string program, workdir;
  Options opts{nullptr, [&](const std::string& p, const std::string& w) {
                 program = p;
                 workdir = w;
                 return Error();
               }};
  ASSERT_FALSE(Apply(unpacked(), place(), opts));
  EXPECT_EQ(program, apps() + "/Old.app/Contents/MacOS/Old");
  // The program starts in the folder that holds the app.
  EXPECT_EQ(workdir, apps());
  EXPECT_EQ(Read(apps() + "/Old.app/Contents/Info.plist"), "new plist");
}

TEST_F(ApplyTest, PlaceComesFromTheConfiguration) {
  // The configuration carries the app name "Old.app" and the folder apps(), from which Apply
  // derives the same place as Stage.
  auto [cfg, err] = config::Config::NewManualConfig(tmp.path(), "Old.app", apps(), "driver.ini", "ua");
  ASSERT_FALSE(err) << err.Text();
  std::string program;
  Options opts{nullptr, [&](const std::string& p, const std::string&) {
                 program = p;
                 return Error();
               }};
  ASSERT_FALSE(Apply(unpacked(), *cfg, opts));
  EXPECT_EQ(program, apps() + "/Old.app/Contents/MacOS/Old");
  EXPECT_EQ(Read(apps() + "/Old.app/Contents/Info.plist"), "new plist");
}

// The install rules' marker beside the program: the installer's files are
// never touched, and nothing starts.
TEST_F(ApplyTest, InstalledProgramIsNeverReplaced) {
  // The install marker is placed in the folder that holds the running app.
  const std::string marker = fs::Join({apps(), config::InstallMarker()});
  Write(marker, "installed\n");
  // Every environment lookup finds nothing, so the place comes only from the program path given.
  auto env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto [cfg, err] = config::Config::NewAutoConfigFor(platform::Os::Linux, env, {apps() + "/Old.app", {}}, true,
                                                     "ua", "driver.ini", "ua");
  ASSERT_FALSE(err) << err.Text();
  // The marker makes the configuration report a package install, which Apply must refuse.
  ASSERT_TRUE(cfg->IsManagedInstall());
  int started = 0;
  Options opts{nullptr, [&](const std::string&, const std::string&) {
                 ++started;
                 return Error();
               }};
  Error applied = Apply(unpacked(), *cfg, opts);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied.Text(), "[selfupdate][remove] installed from a package: left to the package manager");
  EXPECT_EQ(started, 0);
  EXPECT_EQ(Read(apps() + "/Old.app/Contents/Info.plist"), "old plist");
  // The refusal comes before any move: New.app is still in the release.
  EXPECT_EQ(Names(unpacked()), (std::vector<std::string>{"New.app", "Readme.txt"}));
}

// A program unpacked from a tree on Linux, opt/bin/qor-driver-ui, whose
// window module lies beside it or in the tree's library folder, and a
// release holding a new program and a new module.
struct LinuxStage {
  LinuxStage() {
    Write(bin() + "/qor-driver-ui", Script("old"), 0755);
    Write(unpacked() + "/README.md", "notes");
    Write(unpacked() + "/qor-driver-ui-new", Script("new"), 0755);
    // The module is made executable like the programs; its name comes from kWindowModuleName.
    Write(unpacked() + "/" + std::string(kWindowModuleName), "new module", 0755);
  }
  std::string bin() const { return tmp.Sub("opt/bin"); }
  std::string beside() const { return bin() + "/" + std::string(kWindowModuleName); }
  // The tree's library folder is QOR_WINDOW_MODULE_DIR taken relative to the program's folder.
  std::string inTree() const { return fs::Join({bin(), QOR_WINDOW_MODULE_DIR, std::string(kWindowModuleName)}); }
  std::string unpacked() const { return tmp.Sub("work/updater/rel"); }
  AppPlace place() const { return {bin(), "qor-driver-ui"}; }
  // The returned start captures started by reference, so that int must outlive the Options.
  Options quiet(int& started) const {
    return {nullptr, [&started](const std::string&, const std::string&) {
              ++started;
              return Error();
            }};
  }
  bool exists(const std::string& p) const {
    struct stat st{};
    // lstat, so a dangling symbolic link still counts as present.
    return ::lstat(p.c_str(), &st) == 0;
  }

  testing::TempDir tmp;
};

// The program refuses a module of another build: the one that it would
// load is replaced with it, wherever it lies, and a tree without one gets
// the new one beside the program.
TEST(ApplyWindowModule, ReplacedWhereTheProgramFindsIt) {
  struct Case {
    const char* what;
    bool oldBeside, oldInTree;
    bool wantBeside;  // else in the tree's library folder
  } cases[] = {
      {"beside the program", true, false, true},
      {"in the tree's library folder", false, true, false},
      {"both: the one found first", true, true, true},
      {"none yet", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinuxStage s;
    if (c.oldBeside) Write(s.beside(), "old module beside", 0755);
    if (c.oldInTree) Write(s.inTree(), "old module in tree", 0755);
    int started = 0;
    // Exactly one start happens after program and module are both in place.
    ASSERT_FALSE(Apply(s.unpacked(), s.place(), s.quiet(started)));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(Read(s.bin() + "/qor-driver-ui"), Script("new"));
    const std::string got = c.wantBeside ? s.beside() : s.inTree();
    const std::string other = c.wantBeside ? s.inTree() : s.beside();
    EXPECT_EQ(Read(got), "new module");
    // With two old modules only the one found first, beside the program, is replaced; the other
    // keeps its old contents.
    if (c.oldBeside && c.oldInTree) {
      EXPECT_EQ(Read(other), "old module in tree");
    } else {
      EXPECT_FALSE(s.exists(other));
    }
    // The new program and module were moved out of the release.
    EXPECT_EQ(Names(s.unpacked()), std::vector<std::string>{"README.md"});
    // Nothing left aside.
    EXPECT_EQ(Names(s.bin()), c.wantBeside ? (std::vector<std::string>{"qor-driver-ui", std::string(kWindowModuleName)})
                                           : std::vector<std::string>{"qor-driver-ui"});
  }
}

TEST(ApplyWindowModule, AReleaseWithoutOneLeavesTheModuleAlone) {
  LinuxStage s;
  Write(s.beside(), "old module", 0755);
  // The release loses its module, so only the program is replaced.
  ASSERT_FALSE(fs::RemoveAll(s.unpacked() + "/" + std::string(kWindowModuleName)));
  int started = 0;
  ASSERT_FALSE(Apply(s.unpacked(), s.place(), s.quiet(started)));
  EXPECT_EQ(Read(s.bin() + "/qor-driver-ui"), Script("new"));
  EXPECT_EQ(Read(s.beside()), "old module");
}

// A module that cannot be put in place leaves the running program and its
// module as they were, and the release's files where they were: nothing
// is lost and nothing starts.
TEST(ApplyWindowModule, FailuresLeaveTheRunningPairWhole) {
  struct Case {
    const char* what;
    std::function<void(LinuxStage&)> prepare;
    // Needles include the folder so that the release's module and the running one can be failed
    // separately.
    std::string failOn;  // renames from a path containing this fail
    std::string wantPrefix;
    bool releaseKept;  // the release's program and module still unpacked
  };
  const std::string module(kWindowModuleName);
  std::vector<Case> cases = {
      {"moving the new module in fails", nullptr, "rel/" + module, "[selfupdate][copy] rename ", true},
      {"moving the old module aside fails", nullptr, "bin/" + module, "[selfupdate][remove] rename ", true},
      {"the release's module is a folder",
       [&](LinuxStage& s) {
         ASSERT_FALSE(fs::RemoveAll(s.unpacked() + "/" + module));
         Write(s.unpacked() + "/" + module + "/x", "x");
       },
       "", "[selfupdate][find] the window module [", false},
      {"the release's module is empty", [&](LinuxStage& s) { Write(s.unpacked() + "/" + module, ""); }, "",
       "[selfupdate][find] the window module [", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinuxStage s;
    Write(s.beside(), "old module", 0755);
    if (c.prepare) c.prepare(s);
    if (::testing::Test::HasFatalFailure()) return;
    int started = 0;
    Options opts = s.quiet(started);
    const std::string needle = c.failOn;
    // An empty needle keeps the real rename for every path.
    opts.rename = [needle](const char* from, const char* to) {
      if (!needle.empty() && std::string(from).find(needle) != std::string::npos) {
        errno = EXDEV;
        return -1;
      }
      return ::rename(from, to);
    };
    Error err = Apply(s.unpacked(), s.place(), opts);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
    EXPECT_EQ(started, 0);
    // The running program and its module keep their old contents and no moved-aside entry remains
    // beside them.
    EXPECT_EQ(Read(s.bin() + "/qor-driver-ui"), Script("old"));
    EXPECT_EQ(Read(s.beside()), "old module");
    EXPECT_EQ(Names(s.bin()), (std::vector<std::string>{"qor-driver-ui", module}));
    // The release's files are checked only where the failure came during the moves.
    if (c.releaseKept) {
      EXPECT_EQ(Read(s.unpacked() + "/qor-driver-ui-new"), Script("new"));
      EXPECT_EQ(Read(s.unpacked() + "/" + module), "new module");
    }
  }
}

TEST(StartApp, ReportsAMissingWorkingFolder) {
  // A working folder that cannot be entered is reported as a chdir error, before any exec is
  // tried.
  Error err = startApp("/bin/true", "/nonexistent/qor-workdir");
  EXPECT_EQ(err.Text().rfind("chdir /nonexistent/qor-workdir: ", 0), 0u) << err.Text();
  err = startApp("/nonexistent/qor-program", "/");
  EXPECT_EQ(err.Text().rfind("exec /nonexistent/qor-program: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace qor::self_update
