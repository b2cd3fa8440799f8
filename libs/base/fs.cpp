#include "libs/base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qor::fs {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  bool any = false;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> v;
  v.reserve(parts.size());
  for (auto p : parts) v.emplace_back(p);
  return Join(v);
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string Dir(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  return Clean(path.substr(0, pos + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto pos = path.find_last_of('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool no_replace) {
  std::string dir = Dir(path);
  std::string name = ".";
  name += Base(path);
  name += ".tmp-XXXXXX";
  std::string tmpl = Join({dir, name});
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return FromErrno("open", tmpl, errno);
  std::string tmp(buf.data());
  // Held until the close: the mark of a write in flight. A file system
  // without locks only loses that mark; the age test of
  // RemoveStaleTempFiles still keeps a fresh file.
  (void)::flock(fd, LOCK_EX | LOCK_NB);  // only the in-flight mark is lost, see above
  auto fail = [&](std::string_view op, int errnum) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return FromErrno(op, path, errnum);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return FromErrno("close", path, e);
  }
  if (no_replace) {
    // link() refuses an existing target, which rename() would replace.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return FromErrno("create", path, e);
    }
    ::unlink(tmp.c_str());
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return FromErrno("rename", path, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool IsAtomicWriteTemp(std::string_view name) {
  constexpr std::string_view kMid = ".tmp-";
  constexpr size_t kRandom = 6;  // mkstemp's XXXXXX
  if (name.size() < 1 + 1 + kMid.size() + kRandom || name.front() != '.') return false;
  const std::string_view target = name.substr(1, name.size() - 1 - kMid.size() - kRandom);
  if (target == "." || target == ".." || target.find('/') != std::string_view::npos) return false;
  if (name.substr(name.size() - kRandom - kMid.size(), kMid.size()) != kMid) return false;
  for (char c : name.substr(name.size() - kRandom)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

TempSweep RemoveStaleTempFiles(const std::string& dir, std::chrono::seconds minAge) {
  TempSweep out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    out.Failures.push_back(FromErrno("open", dir, errno));
    return out;
  }
  const int dfd = ::dirfd(d);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (!IsAtomicWriteTemp(name)) continue;
    const std::string path = Join({dir, name});
    // Opened without following a link and without waiting on a FIFO; the
    // checks below look at what was opened.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && errno != ELOOP) out.Failures.push_back(FromErrno("open", path, errno));
      continue;
    }
    struct stat st{};
    bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (stale) {
      // Whole seconds (st_mtime) are portable and enough for this test.
      const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
      // A time in the future (a clock set back) does not count as old.
      stale = changed <= now && now - changed >= minAge;
    }
    // A writer holds its temporary file locked until it is done.
    if (stale) stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale) {
      // Still the file that was looked at, not one made since under the name.
      struct stat again{};
      stale = ::fstatat(dfd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == st.st_dev &&
              again.st_ino == st.st_ino;
    }
    if (stale) {
      if (::unlinkat(dfd, name.c_str(), 0) == 0) {
        out.Removed.push_back(path);
      } else if (errno != ENOENT) {
        out.Failures.push_back(FromErrno("remove", path, errno));
      }
    }
    ::close(fd);
  }
  ::closedir(d);
  return out;
}

Result<std::string> KeepUnreadable(const std::string& path) {
  std::string aside = path + ".unreadable";
  struct stat st{};
  for (int n = 1; ::lstat(aside.c_str(), &st) == 0; ++n) aside = path + ".unreadable-" + std::to_string(n);
  if (::rename(path.c_str(), aside.c_str()) != 0) return {{}, FromErrno("rename", path, errno)};
  return {std::move(aside), {}};
}

std::string AsideName(const std::string& path) {
  std::random_device rd;
  for (;;) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".old-%08x", static_cast<unsigned>(rd()));
    std::string name = ".";
    name += Base(path);
    name += suffix;
    std::string candidate = Join({Dir(path), name});
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_size) {
  // O_NONBLOCK keeps the open of a FIFO without writer from waiting for one;
  // the type check below then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {{}, FromErrno("open", path, errno)};
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return {{}, FromErrno("stat", path, e)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {{}, Error::New("read " + path + ": not a regular file")};
  }
  auto tooLarge = [&] {
    return Error::New("read " + path + ": file too large (more than " + std::to_string(max_size) + " bytes)");
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
    ::close(fd);
    return {{}, tooLarge()};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, FromErrno("read", path, e)};
    }
    if (n == 0) break;
    // The size seen by fstat may be stale or, for kernel files, zero.
    if (out.size() + static_cast<size_t>(n) > max_size) {
      ::close(fd);
      return {{}, tooLarge()};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FromErrno("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return FromErrno("mkdir", path, errno);
  return {};
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::New("remove " + path + ": " + ec.message());
  return {};
}

}  // namespace qor::fs
