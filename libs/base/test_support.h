#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/fs.h"
#include "libs/base/log.h"
#include "libs/base/thread_annotations.h"

namespace qor::testing {

// Waits until `pred` holds, looking every `every` (2 ms unless said), for at
// most `limit`; returns whether it held. The one way for a test to wait for
// something that another thread or process does: assert on its result
// (ASSERT_TRUE(PollUntil(...))) instead of sleeping a fixed time. Checks
// that cost something (a request to a server under test) pass a longer
// `every`.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(every);
  }
  return true;
}

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qor-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    // A folder left behind in the temporary folder harms no later test, and
    // a destructor has no one to tell.
    if (!path_.empty()) (void)fs::RemoveAll(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(std::string_view name) const { return fs::Join({path_, name}); }

 private:
  std::string path_;
};

// A standard-log sink that keeps every line, so that tests can keep the
// log out of their output and look for texts (or secrets) in it.
class LogCapture : public log::Sink {
 public:
  void Write(std::string_view line) override {
    MutexLock lock(mu_);
    writes_.emplace_back(line);
  }
  // Each line as the log handed it over: time stamp and line feed included.
  std::vector<std::string> Writes() {
    MutexLock lock(mu_);
    return writes_;
  }
  // Everything written so far, as one text.
  std::string Text() {
    std::string out;
    for (const auto& w : Writes()) out += w;
    return out;
  }
  // The lines written so far without their time stamp and line feed.
  std::vector<std::string> Lines() {
    const std::size_t stamp = log::Timestamp().size();
    std::vector<std::string> out;
    for (const auto& w : Writes()) {
      std::string_view line(w);
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      out.emplace_back(line.substr(std::min(stamp, line.size())));
    }
    return out;
  }
  // How many lines (without their time stamp) are exactly `line`.
  std::size_t CountLine(std::string_view line) {
    auto lines = Lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

 private:
  Mutex mu_;
  std::vector<std::string> writes_ QOR_GUARDED_BY(mu_);
};

}  // namespace qor::testing
