#pragma once

// Test helpers for both ends of the local socket: a peer that plays the
// client's side with a reader task of its own, and a deadline for calls
// whose faults show as hangs.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "libs/base/channel.h"
#include "libs/ipc/ipc.h"

namespace qor::ipc::testing {

// Runs `fn`, ending the test binary with a message if it has not returned by
// `limit`, so that a hang fails the run with a reason instead of stalling it.
template <class F>
void WithinDeadline(F fn, std::chrono::milliseconds limit, const char* what) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread t([fn, done]() mutable {
    fn();
    done->set_value();
  });
  if (fut.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within %lld ms\n", what, static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  t.join();
}

// The client's side: dials, authenticates, then collects every frame the
// server sends until it is closed.
class Peer {
 public:
  Peer() = default;
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects and sends `token`; no error when the server answered "OK".
  Error Connect(const std::string& socket_path, const std::string& token) {
    auto [fd, err] = Dial(socket_path);
    if (err) return err;
    fd_ = fd;
    if (Error auth = Authenticate(fd_, token)) return auth;
    reader_ = std::thread([this] {
      for (;;) {
        FrameRead r = ReadFrame(fd_);
        if (r.err || !frames_.Send(std::move(r.frame))) break;
      }
      frames_.Close();
    });
    return {};
  }
  Error Send(Type type, std::string_view data) { return WriteFrame(fd_, type, data); }
  // The next frame from the server, waiting up to `limit`; nothing after the
  // server closed the connection.
  std::optional<Frame> Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return frames_.ReceiveFor(limit);
  }
  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    frames_.Close();
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  Channel<Frame> frames_{64};
  std::thread reader_;
};

}  // namespace qor::ipc::testing
