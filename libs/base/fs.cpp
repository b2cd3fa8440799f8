#include "libs/base/fs.h"

#include <fcntl.h>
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
