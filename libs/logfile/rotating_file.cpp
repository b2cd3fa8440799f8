#include "libs/logfile/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "libs/base/fs.h"

namespace qor::logfile {

namespace {

constexpr std::int64_t kDefaultMaxBytes = 50ll * 1024 * 1024;
// "20260102T150405.123": sorts like the time it names.
constexpr std::size_t kStampLen = 19;

struct NameParts {
  std::string dir, stem, ext;
};

NameParts Split(const std::string& path) {
  NameParts p;
  p.dir = fs::Dir(path);
  std::string base = fs::Base(path);
  auto dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) {
    p.stem = base;
  } else {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  }
  return p;
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// The moment a backup's name records; false when the name is not one of
// ours.
bool ParseStamp(std::string_view s, std::chrono::system_clock::time_point& out) {
  if (s.size() != kStampLen || s[8] != 'T' || s[15] != '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && i != 15 && (s[i] < '0' || s[i] > '9')) return false;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  out = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(num(16, 3));
  return true;
}

struct Backup {
  std::string path;
  std::chrono::system_clock::time_point at;
};

std::vector<Backup> ListBackups(const NameParts& p) {
  std::vector<Backup> out;
  std::error_code ec;
  const std::string prefix = p.stem + "-";
  for (const auto& entry : std::filesystem::directory_iterator(p.dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    if (!rest.ends_with(p.ext) || rest.size() != kStampLen + p.ext.size()) continue;
    Backup b;
    if (!ParseStamp(rest.substr(0, kStampLen), b.at)) continue;
    b.path = entry.path().string();
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.at > b.at; });
  return out;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;  // nowhere else to say it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes all of `data`; the count written comes back with the error.
struct Written {
  std::size_t n = 0;
  Error err;
};
Written WriteAll(int fd, std::string_view data, const std::string& path) {
  Written w;
  while (w.n < data.size()) {
    const ssize_t n = ::write(fd, data.data() + w.n, data.size() - w.n);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w.err = n < 0 ? FromErrno("write", path, errno) : Error::New("write " + path + ": nothing written");
      return w;
    }
    w.n += static_cast<std::size_t>(n);
  }
  return w;
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions o) : o_(std::move(o)) {}

RotatingFile::~RotatingFile() {
  qor::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

Error RotatingFile::openLocked() {
  NameParts p = Split(o_.Path);
  if (Error err = fs::MkdirAll(p.dir, 0700)) return Error::Wrap("log folder: ", err);
  // O_NOFOLLOW and the regular-file check: the log never writes through a
  // link or into a device or pipe that someone put in its place.
  int fd = ::open(o_.Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return FromErrno("open", o_.Path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("open " + o_.Path + ": not a regular file");
  }
  // A file left by an older version or another tool may be wider open.
  if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
    Error err = FromErrno("chmod", o_.Path, errno);
    ::close(fd);
    return err;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // only needed for the open itself
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Error RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  NameParts p = Split(o_.Path);
  auto at = o_.Now();
  std::string backup;
  // Two rotations within one millisecond get distinct names.
  for (int i = 0; i < 1000; ++i) {
    backup = fs::Join({p.dir, p.stem + "-" + Stamp(at) + p.ext});
    if (!Exists(backup) && !Exists(backup + ".gz")) break;
    at += std::chrono::milliseconds(1);
  }
  if (::rename(o_.Path.c_str(), backup.c_str()) != 0 && errno != ENOENT) return FromErrno("rename", o_.Path, errno);
  Error err = openLocked();
  if (o_.Compress && Exists(backup)) {
    if (Error gz = GzipFile(backup, backup + ".gz"); gz && !err) err = gz;
  }
  pruneLocked();
  return err;
}

void RotatingFile::pruneLocked() {
  const bool byCount = o_.MaxBackups > 0;
  const bool byAge = o_.MaxAgeDays > 0;
  if (!byCount && !byAge) return;
  const auto cutoff = o_.Now() - std::chrono::hours(24) * o_.MaxAgeDays;
  std::vector<Backup> backups = ListBackups(Split(o_.Path));
  for (std::size_t i = 0; i < backups.size(); ++i) {
    const bool tooMany = byCount && i >= static_cast<std::size_t>(o_.MaxBackups);
    const bool tooOld = byAge && backups[i].at < cutoff;
    // A backup that cannot be removed is retried at the next rotation.
    if (tooMany || tooOld) (void)::unlink(backups[i].path.c_str());
  }
}

void RotatingFile::warn(const std::string& text) const {
  const std::string full = log::Timestamp() + text + "\n";
  if (o_.Warn) {
    o_.Warn(full);
  } else {
    WriteStderr(full);
  }
}

void RotatingFile::loseLocked(Error why) {
  if (lost_++ == 0) warn("[UI][Log] log lines are being lost : " + why.Text());
  lastError_ = std::move(why);
}

void RotatingFile::Write(std::string_view line) {
  qor::MutexLock lock(mu_);
  const std::int64_t limit = o_.MaxBytes > 0 ? o_.MaxBytes : kDefaultMaxBytes;

  Error err;
  if (fd_ < 0) err = openLocked();
  // A line longer than the limit still goes whole into a file of its own.
  if (!err && size_ > 0 && size_ + static_cast<std::int64_t>(line.size()) > limit) err = rotateLocked();
  if (fd_ < 0) {
    loseLocked(err ? err : Error::New("log file is not open"));
    return;
  }
  // After a gap the file says how many lines are missing, on a line of its
  // own even when the last one was cut short.
  std::string text;
  std::string resumed;
  if (lost_ > 0) {
    resumed = "[UI][Log] logging resumed, " + std::to_string(lost_) + " lines were lost";
    text = (cut_ ? "\n" : "") + log::Timestamp() + resumed + "\n";
  } else if (cut_) {
    text = "\n";
  }
  text.append(line);
  const Written w = WriteAll(fd_, text, o_.Path);
  size_ += static_cast<std::int64_t>(w.n);
  if (w.err) {
    if (w.n > 0) cut_ = true;  // this text stops part way
    // Reopen at the next line: the file may have been removed or the disk
    // may have room again.
    ::close(fd_);
    fd_ = -1;
    loseLocked(w.err);
    return;
  }
  cut_ = false;
  if (lost_ > 0) {
    warn(resumed);
    lost_ = 0;
  }
  lastError_ = {};
}

Error RotatingFile::LastError() const {
  qor::MutexLock lock(mu_);
  return lastError_;
}

std::vector<std::string> RotatingFile::Backups() const {
  std::vector<std::string> out;
  for (auto& b : ListBackups(Split(o_.Path))) out.push_back(std::move(b.path));
  return out;
}

Error GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return FromErrno("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    Error err = FromErrno("create", dst, errno);
    ::close(in);
    return err;
  }
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    (void)::unlink(dst.c_str());
    return Error::New("gzip " + dst + ": cannot start the stream");
  }
  Error err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = FromErrno("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      err = Error::New("gzip " + dst + ": write failed");
      break;
    }
  }
  if (gzclose(gz) != Z_OK && !err) err = Error::New("gzip " + dst + ": close failed");
  ::close(in);
  if (err) {
    (void)::unlink(dst.c_str());  // a partial archive would pass for a backup
    return err;
  }
  if (::unlink(src.c_str()) != 0) return FromErrno("remove", src, errno);
  return {};
}

}  // namespace qor::logfile
