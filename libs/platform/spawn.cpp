// Starting a child process with posix_spawn (see spawn.h). posix_spawn
// rather than fork and exec: nothing of this process runs in the child, so
// nothing can deadlock there on a lock that another thread held at the fork,
// and glibc reports the child's failed exec (or chdir) as the call's own
// result.

#include "libs/platform/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "libs/base/fs.h"

extern char** environ;

namespace qor::platform {

const Error ErrExec = Error::New("the program could not be executed");
const Error ErrChdir = Error::New("the working folder could not be entered");

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether the child could have entered `dir`: a failed spawn with a working
// folder is the folder's fault when it could not.
int EnterError(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(dir.c_str(), X_OK) != 0) return errno;
  return 0;
}

// The attributes and file actions of a spawn, released however it ends.
class SpawnSetup {
 public:
  SpawnSetup() {
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns an errno value, 0 on success.
  int Prepare(const SpawnOptions& options) {
    if (!attrOk_ || !actionsOk_) return ENOMEM;
    // The thread that starts the child may block signals (the manager's
    // signal watcher blocks SIGINT and SIGTERM); the child gets none of
    // that. Handled signals go back to their default at exec by themselves;
    // ignored ones (SIGPIPE, for the HTTP client) would stay ignored.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    // Every descriptor not named by a file action closes in the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (int rc = ::posix_spawn_file_actions_addinherit_np(&actions_, fd)) return rc;
    }
#else
    // The program opens its descriptors close-on-exec; the libraries it
    // loads may not. Only the standard streams go to the child.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return rc;
#endif
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags)) return rc;
    if (!options.workdir.empty()) {
      if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, options.workdir.c_str())) return rc;
    }
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attrOk_ = false;
  bool actionsOk_ = false;
};

}  // namespace

Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program, {}};
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry is the working folder, as for the shell.
    std::string candidate = dir.empty() ? "./" + program : fs::Join({dir, program});
    if (IsExecutableFile(candidate)) return {candidate, {}};
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {{}, Error::New("exec: \"" + program + "\": executable file not found in $PATH")};
}

Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& argv, const SpawnOptions& options) {
  auto [file, lookErr] = LookPath(program);
  if (lookErr) return {-1, lookErr};

  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  SpawnSetup setup;
  if (int rc = setup.Prepare(options)) return {-1, FromErrno("posix_spawn setup", file, rc)};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, file.c_str(), setup.actions(), setup.attr(), argvp.data(), environ);
  if (rc == 0) return {pid, {}};
  // glibc has reaped a child that failed before its exec. Its error is
  // the chdir's or the exec's: the folder tells which.
  if (!options.workdir.empty()) {
    if (int e = EnterError(options.workdir)) {
      return {-1, Error::WrapText(FromErrno("chdir", options.workdir, e).Text(), ErrChdir)};
    }
  }
  return {-1, Error::WrapText(FromErrno("exec", file, rc).Text(), ErrExec)};
}

}  // namespace qor::platform
