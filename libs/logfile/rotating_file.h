#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/base/log.h"
#include "libs/base/thread_annotations.h"

// A log file that rotates by size: when a line would take the file past its
// limit, the file is renamed to a backup named after the moment of the
// rotation ("driver-20260102T150405.123.log"), optionally compressed with
// gzip, and a new file is started. Backups beyond the count to keep, or
// older than the age limit, are removed at each rotation.
//
// Every file it makes is readable by its owner only (0600): log lines say
// more about the workstation than other users should read.
namespace qor::logfile {

struct RotatingFileOptions {
  std::string Path;
  // Limit of the live file; a value of zero or less means 50 MB.
  std::int64_t MaxBytes = 50ll * 1024 * 1024;
  // Backups kept; zero or less keeps every one (the age limit may still
  // remove them).
  int MaxBackups = 3;
  // Backups older than this are removed; zero or less keeps them whatever
  // their age.
  int MaxAgeDays = 28;
  bool Compress = false;
  // The clock used to name backups and to judge their age; tests replace it.
  std::function<std::chrono::system_clock::time_point()> Now = std::chrono::system_clock::now;
  // Where the file says that it is losing lines (a full disk, a folder
  // gone), and that it writes again: standard error by default, the one
  // place left to say it.
  std::function<void(std::string_view)> Warn;
};

class RotatingFile final : public log::Sink {
 public:
  explicit RotatingFile(RotatingFileOptions o);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one whole line. The standard log drops what its sink cannot
  // write, so a failure here is kept for LastError and the line is lost.
  // Losing lines is said once when it starts, with its reason, and once
  // when a line is written again, with the count lost (also in the file,
  // where the gap is).
  void Write(std::string_view line) override;

  // The last failure to open, write or rotate; empty when all went well.
  Error LastError() const;

  // The backups present now, newest first (full paths).
  std::vector<std::string> Backups() const;

 private:
  Error openLocked() QOR_REQUIRES(mu_);
  Error rotateLocked() QOR_REQUIRES(mu_);
  void pruneLocked() QOR_REQUIRES(mu_);
  // Says `text` where the options say, standard error by default.
  void warn(const std::string& text) const;
  // Counts a lost line, saying so when it is the first of a gap.
  void loseLocked(Error why) QOR_REQUIRES(mu_);

  const RotatingFileOptions o_;
  mutable qor::Mutex mu_;
  int fd_ QOR_GUARDED_BY(mu_) = -1;
  std::int64_t size_ QOR_GUARDED_BY(mu_) = 0;
  Error lastError_ QOR_GUARDED_BY(mu_);
  // Lines lost since the last one written; the last line written stopped
  // part way (its end is missing).
  std::uint64_t lost_ QOR_GUARDED_BY(mu_) = 0;
  bool cut_ QOR_GUARDED_BY(mu_) = false;
};

// Gzip-compresses `src` into `dst` (created 0600), then removes `src`.
// On failure `src` is kept and a partial `dst` is removed.
Error GzipFile(const std::string& src, const std::string& dst);

}  // namespace qor::logfile
