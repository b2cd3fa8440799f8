#pragma once

// The simulated engine's control socket: a Unix stream socket in the base
// folder, readable and writable by the owner only, through which tests and
// the demonstration change cards and connectivity while the engine runs.
// One command line per connection, one reply line back.

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace qor::engine_sim {

inline constexpr const char* kControlSocketName = "qorproc-sim.sock";

// A file inside the program's base folder; an empty base folder is the
// working folder (the program's "current path" mode).
inline std::string InBaseFolder(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;

  ControlServer() = default;
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds `path` (mode 0600) and serves commands on a task of its own.
  // Returns an empty text on success, else why not. A stale socket file is
  // replaced; a live one (another engine) or any other file is left alone.
  std::string Start(const std::string& path, Handler handler);
  // Stops serving and removes the socket file. Harmless when not started.
  void Stop();
  bool Running() const { return listen_fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  void serve();

  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Sends one command line and returns {reply, error}; the error is empty on
// success. Every wait is bounded by `timeout_ms`.
std::pair<std::string, std::string> SendControlCommand(const std::string& socket_path, const std::string& line,
                                                       int timeout_ms = 5000);

}  // namespace qor::engine_sim
