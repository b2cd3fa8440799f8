#include "libs/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "libs/base/log_mask.h"
#include "libs/base/thread_annotations.h"

namespace qor::log {

namespace {

// Guards the sink and keeps lines whole: one line is written at a time.
Mutex g_mu;
std::shared_ptr<Sink> g_sink QOR_GUARDED_BY(g_mu);
std::atomic<bool> g_short_file{false};

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nothing sensible to do when stderr is gone
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string_view BaseName(const char* file) {
  std::string_view f(file);
  auto pos = f.find_last_of('/');
  return pos == std::string_view::npos ? f : f.substr(pos + 1);
}

}  // namespace

void SetOutput(std::shared_ptr<Sink> sink) {
  MutexLock lock(g_mu);
  g_sink = std::move(sink);
}

void SetShortFile(bool on) { g_short_file.store(on); }
bool ShortFile() { return g_short_file.load(); }

std::string Timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Output(const Location& loc, std::string_view text) {
  std::string line = Timestamp();
  if (g_short_file.load()) {
    line += BaseName(loc.file_name());
    line += ':';
    line += std::to_string(loc.line_no());
    line += ": ";
  }
  // Whoever wrote the line, its secrets stay out of every log.
  line += MaskSecrets(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock lock(g_mu);
  if (g_sink) {
    g_sink->Write(line);
  } else {
    WriteStderr(line);
  }
}

void FatalText(const Location& loc, std::string_view text) {
  Output(loc, text);
  std::exit(1);
}

}  // namespace qor::log
