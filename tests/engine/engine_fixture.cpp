#include "tests/engine/engine_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "libs/base/fs.h"

namespace qor::engine_test {

namespace ev = events;

EngineRig::EngineRig(const std::string& ini) {
  if (qor::Error err = fs::WriteFileAtomic(dir_.Sub("driver.ini"), ini, 0600)) {
    error_ = err.Text();
    return;
  }
  auto [c, err] = config::Config::NewManualConfig(dir_.path(), "app", dir_.path(), "driver.ini", "ua");
  if (err) {
    error_ = err.Text();
    return;
  }
  cfg = c;
  if (qor::Error e = cfg->Load()) {
    error_ = e.Text();
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(cfg->GetLibPath("qorproc"), ec);
  std::filesystem::copy_file(QOR_ENGINE_LIBRARY, LibraryFile(), ec);
  if (ec) {
    error_ = "copy engine library: " + ec.message();
    return;
  }
  // Everything published is kept, and the queue is always drained so that
  // no publisher waits on it.
  drain_ = ev::NewEventQueue(64);
  bus.Subscribe(ev::ManagerEventSubscriber{drain_, {}, {}});
  drainer_ = std::thread([this] {
    while (auto e = drain_->Receive()) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(*e));
      cv_.notify_all();
    }
  });
  processor::Options opt;
  opt.poll_interval = std::chrono::milliseconds(20);
  p = processor::NewProcessor(*cfg, state, bus, {{"qor-driver-ui", "v1.0.5"}}, std::move(opt));
}

EngineRig::~EngineRig() {
  p.reset();
  if (drain_) bus.Unsubscribe(ev::ManagerEventSubscriber{drain_, {}, {}});
  if (drainer_.joinable()) drainer_.join();
}

std::string EngineRig::LibraryFile() { return fs::Join({cfg->GetLibPath("qorproc"), "qorproc.so"}); }

void EngineRig::DeviceReady() {
  state.IsReady = true;
  state.IsRegistered = true;
  state.IsPaired = true;
  state.IsUpToDate = true;
}

void EngineRig::Publish(ev::ManagerEventType type) { bus.Publish(ev::NewManagerEvent(type)); }

size_t EngineRig::Mark() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::optional<ev::ManagerEvent> EngineRig::WaitFor(ev::ManagerEventType type, size_t from,
                                                   processor_events::Code code, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<ev::ManagerEvent> found;
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < seen_.size(); ++i) {
      if (seen_[i].Type != type) continue;
      if (code != -1) {
        auto [pev, ok] = seen_[i].GetPocessorEvent();
        if (!ok || pev.Code != code) continue;
      }
      found = seen_[i];
      return true;
    }
    return false;
  });
  return found;
}

int EngineRig::Count(ev::ManagerEventType type, processor_events::Code code) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& e : seen_) {
    if (e.Type != type) continue;
    auto [pev, ok] = e.GetPocessorEvent();
    if (code == -1 || (ok && pev.Code == code)) ++n;
  }
  return n;
}

std::pair<int, std::string> EngineRig::Ctl(const std::string& args) {
  // Test-made arguments only; the tool bounds its own waits.
  std::string cmd = std::string("'") + QOR_ENGINE_CTL + "' " + args + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int status = ::pclose(f);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {code, out};
}

}  // namespace qor::engine_test
