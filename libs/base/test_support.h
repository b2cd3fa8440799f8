#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "libs/base/fs.h"
#include "libs/base/log.h"

namespace qor::testing {

// Waits until `pred` holds, looking every 2 ms, for at most `limit`;
// returns whether it held. The one way for a test to wait for something
// that another thread or process does: assert on its result
// (ASSERT_TRUE(PollUntil(...))) instead of sleeping a fixed time.
template <class Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace qor::testing
