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

std::vector<int> ChildrenOf(int parent, char state) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    auto [stat, err] = fs::ReadFile("/proc/" + std::string(e->d_name) + "/stat", 1 << 12);
    if (err) continue;  // gone meanwhile
    // "pid (name) S ppid ...": the name may hold blanks and parentheses, so
    // the fields are read after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char s = stat[close + 2];
    const int ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == parent && (state == 0 || s == state)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace qor::ipc_test
