#include "tests/ipc/find_process.h"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>

#include "libs/base/fs.h"

namespace qor::ipc_test {

int ProcessWithArgument(const std::string& arg, const std::string& cwd) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string proc = "/proc/" + std::string(e->d_name);
    if (!cwd.empty()) {
      std::error_code ec;
      if (std::filesystem::read_symlink(proc + "/cwd", ec).string() != cwd) continue;
    }
    auto [cmdline, err] = fs::ReadFile(proc + "/cmdline", 1 << 16);
    if (err) continue;  // gone meanwhile
    for (size_t at = 0; at < cmdline.size() && found < 0;) {
      size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(at, end - at, arg) == 0) found = pid;
      at = end + 1;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace qor::ipc_test
