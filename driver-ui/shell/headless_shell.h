#pragma once

#include <condition_variable>
#include <deque>
#include <string>
#include <vector>

#include "driver-ui/shell/shell.h"
#include "libs/base/thread_annotations.h"

namespace qor::shell {

// The shell without a window: window actions only change a recorded state,
// the clipboard is kept in memory, and the last events are kept for
// whoever looks (tests). Nothing loads a page, so the page-ready hook runs
// only when PageReady is called.
class HeadlessShell : public Shell {
 public:
  struct Emitted {
    std::string name;
    nlohmann::ordered_json data;
  };

  HeadlessShell() = default;
  ~HeadlessShell() override;

  Error Run(const Options& o) override;
  void Quit() override;
  void Minimize() override;
  void Show() override;
  void SetClipboard(const std::string& text) override;
  void Emit(const std::string& name, const nlohmann::ordered_json& data) override;

  // What a page would do: call a bound method, say that it listens. Both
  // wait until Run has taken its options.
  Result<nlohmann::ordered_json> Call(const std::string& method, const nlohmann::ordered_json& args);
  void PageReady();

  bool Minimized() const;
  int MinimizeCount() const;
  int ShowCount() const;
  std::string Clipboard() const;
  // The events emitted so far (the last kKeptEvents of them).
  std::vector<Emitted> Events() const;
  static constexpr std::size_t kKeptEvents = 1000;

 private:
  // Waits for Run's options and counts a call in; nullptr once quit.
  const Options* enter() QOR_EXCLUDES(mu_);
  void leave() QOR_EXCLUDES(mu_);

  mutable qor::Mutex mu_;
  std::condition_variable cv_;
  const Options* options_ QOR_GUARDED_BY(mu_) = nullptr;
  int inFlight_ QOR_GUARDED_BY(mu_) = 0;
  bool quit_ QOR_GUARDED_BY(mu_) = false;
  bool minimized_ QOR_GUARDED_BY(mu_) = false;
  int minimizeCount_ QOR_GUARDED_BY(mu_) = 0;
  int showCount_ QOR_GUARDED_BY(mu_) = 0;
  std::string clipboard_ QOR_GUARDED_BY(mu_);
  std::deque<Emitted> events_ QOR_GUARDED_BY(mu_);
};

}  // namespace qor::shell
