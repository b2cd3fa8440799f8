#include "tools/engine-sim/control.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace qor::engine_sim {

namespace {

constexpr size_t kMaxLine = 4096;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int NewSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void SetTimeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to the first line feed (or the end); false on a timeout, an error
// or an overlong line.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    line.append(buf, static_cast<size_t>(n));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl);
      return true;
    }
    if (line.size() > kMaxLine) return false;
  }
}

bool SocketIsLive(const std::string& path) {
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) return false;
  int fd = NewSocket();
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

std::atomic<unsigned> g_counter{0};

}  // namespace

std::string ControlServer::Start(const std::string& path, Handler handler) {
  Stop();
  sockaddr_un addr{};
  if (!FillAddress(path, addr)) return "control socket path too long: " + path;

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return "refusing to replace a file that is not a socket: " + path;
    if (SocketIsLive(path)) return "control socket already in use: " + path;
    ::unlink(path.c_str());
  }

  // Bind under a temporary name, restrict it, then move it into place, so
  // that the socket is never reachable with wider permissions (the umask is
  // process-wide and cannot be changed safely inside a host program).
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  std::string tmp = dir + ".qorproc-sim." + std::to_string(::getpid()) + "." + std::to_string(g_counter++) + ".sock";
  sockaddr_un tmp_addr{};
  if (!FillAddress(tmp, tmp_addr)) return "control socket path too long: " + tmp;

  int fd = NewSocket();
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ::unlink(tmp.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&tmp_addr), sizeof tmp_addr) != 0) {
    std::string why = std::string("bind ") + tmp + ": " + std::strerror(errno);
    ::close(fd);
    return why;
  }
  if (::chmod(tmp.c_str(), 0600) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = std::string("prepare ") + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    ::close(fd);
    return why;
  }
  if (::listen(fd, 8) != 0 || ::pipe(wake_) != 0) {
    std::string why = std::string("listen ") + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    ::close(fd);
    return why;
  }
  ::fcntl(wake_[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wake_[1], F_SETFD, FD_CLOEXEC);
  listen_fd_ = fd;
  path_ = path;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void ControlServer::Stop() {
  if (listen_fd_ < 0) return;
  char c = 'x';
  (void)!::write(wake_[1], &c, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_fd_ = -1;
  wake_[0] = wake_[1] = -1;
  ::unlink(path_.c_str());
  path_.clear();
}

void ControlServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    ::fcntl(client, F_SETFD, FD_CLOEXEC);
    // A client that stalls must not hold the engine's control for long.
    SetTimeouts(client, 2000);
    std::string line;
    if (ReadLine(client, line)) (void)WriteAll(client, handler_(line) + "\n");
    ::close(client);
  }
}

std::pair<std::string, std::string> SendControlCommand(const std::string& socket_path, const std::string& line,
                                                       int timeout_ms) {
  sockaddr_un addr{};
  if (!FillAddress(socket_path, addr)) return {"", "control socket path too long: " + socket_path};
  int fd = NewSocket();
  if (fd < 0) return {"", std::string("socket: ") + std::strerror(errno)};
  SetTimeouts(fd, timeout_ms);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string why = "connect " + socket_path + ": " + std::strerror(errno);
    ::close(fd);
    return {"", why};
  }
  std::string reply;
  if (!WriteAll(fd, line + "\n") || !ReadLine(fd, reply)) {
    std::string why = std::string("no reply from ") + socket_path + ": " + std::strerror(errno);
    ::close(fd);
    return {"", why};
  }
  ::close(fd);
  return {reply, ""};
}

}  // namespace qor::engine_sim
