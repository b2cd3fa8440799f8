#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "libs/base/fs.h"
#include "libs/ipc/ipc.h"
#include "libs/ipc/unix_address.h"

namespace qor::ipc {

// One client connection. The descriptor is closed only when the last task
// using it lets go, so that a number reused by the system never receives
// what was meant for this peer; Shutdown wakes every task blocked on it.
struct Server::Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  void Shutdown() {
    if (!shut.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }
  const int fd;
  std::atomic<bool> shut{false};
};

// A frame waiting for the writer, bound to the connection it was queued
// for: after a reconnection it must not reach the newer peer.
struct Server::Outgoing {
  Message msg;
  std::shared_ptr<Conn> conn;
};

namespace {

std::atomic<unsigned> g_bind_counter{0};

}  // namespace

Server::Server(std::string name, std::string folder, std::string token, std::size_t received_capacity,
               std::size_t send_capacity, ServerOptions options)
    : name_(std::move(name)),
      folder_(std::move(folder)),
      path_(SocketPath(folder_, name_)),
      token_(std::move(token)),
      received_(std::make_shared<Channel<Message>>(received_capacity)),
      send_(std::make_shared<Channel<Outgoing>>(send_capacity)),
      options_(options) {}

Result<std::unique_ptr<Server>> NewServer(std::string name, std::string folder, std::string token,
                                          std::size_t received_capacity, std::size_t send_capacity,
                                          ServerOptions options) {
  if (name.size() < kMinNameLength) {
    return {nullptr, Error::New("provided name must be at least " + std::to_string(kMinNameLength) + " chars long")};
  }
  std::unique_ptr<Server> s(new Server(std::move(name), std::move(folder), std::move(token), received_capacity,
                                       send_capacity, options));
  Error err = s->start();
  return {std::move(s), err};
}

Error Server::start() {
  if (!folder_.empty()) {
    if (Error err = fs::MkdirAll(folder_, 0700)) {
      return Error::Wrap("unable to create socket path at (" + folder_ + ") : ", err);
    }
  }

  // A socket left by an earlier run is replaced; anything else at the path
  // is someone's file and stays.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error::New("refusing to replace " + path_ + ": not a socket");
    if (::unlink(path_.c_str()) != 0) return FromErrno("remove", path_, errno);
  } else if (errno != ENOENT) {
    return FromErrno("stat", path_, errno);
  }

  sockaddr_un addr{};
  if (!detail::FillUnixAddress(path_, addr)) return Error::New("socket path too long: " + path_);
  // Bound under a temporary name, restricted to the owner, then moved into
  // place: the socket is never reachable with wider rights, whatever the
  // umask (which is process-wide and cannot be changed safely here).
  const std::string tmp = fs::Join({fs::Dir(path_), ".ipc-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(g_bind_counter++) + ".sock"});
  sockaddr_un tmp_addr{};
  if (!detail::FillUnixAddress(tmp, tmp_addr)) return Error::New("socket path too long: " + tmp);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FromErrno("socket", "", errno);
  auto fail = [&](const char* op, const std::string& where) {
    Error err = FromErrno(op, where, errno);
    ::close(fd);
    return err;
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&tmp_addr), sizeof tmp_addr) != 0) return fail("listen", tmp);
  if (::chmod(tmp.c_str(), 0600) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error err = fail("listen", path_);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::lstat(path_.c_str(), &st) != 0 || ::listen(fd, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    Error err = fail("listen", path_);
    ::unlink(path_.c_str());
    return err;
  }
  {
    MutexLock lock(mu_);
    listen_fd_ = fd;
    sock_dev_ = static_cast<std::uint64_t>(st.st_dev);
    sock_ino_ = static_cast<std::uint64_t>(st.st_ino);
  }
  writer_ = std::thread([this] { writeLoop(); });
  listener_ = std::thread([this] { listenLoop(); });
  return {};
}

Server::~Server() {
  Close();
  // The owner no longer reads and nothing more is written: tasks blocked on
  // either queue give up.
  received_->Close();
  send_->Close();
  if (listener_.joinable()) listener_.join();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::report(Message m) {
  // False only once the server is being destroyed and nobody reads.
  (void)received_->Send(std::move(m));
}

std::shared_ptr<Server::Conn> Server::current() const {
  MutexLock lock(mu_);
  return conn_;
}

void Server::setCurrent(std::shared_ptr<Conn> c) {
  MutexLock lock(mu_);
  conn_ = std::move(c);
  // Close took the connection before this one was published: it must not
  // stay open behind its back.
  if (listener_closed_ && conn_) conn_->Shutdown();
}

void Server::closeListener() {
  MutexLock lock(mu_);
  if (listener_closed_) return;
  listener_closed_ = true;
  struct stat st {};
  if (sock_ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == sock_dev_ &&
      static_cast<std::uint64_t>(st.st_ino) == sock_ino_) {
    ::unlink(path_.c_str());
  }
  if (wake_[1] >= 0) {
    const char c = 'x';
    (void)!::write(wake_[1], &c, 1);
  }
}

void Server::Close() {
  status_.store(Status::CLOSING);
  closeListener();
  if (auto c = current()) c->Shutdown();
}

Result<Message> Server::Read() {
  auto m = received_->Receive();
  if (!m) return {Message{}, Error::New("the received channel has been closed")};
  Error err = m->Err;
  return {std::move(*m), err};
}

Error Server::Write(Type type, std::string data) {
  if (status_.load() != Status::CONNECTED) return Error::New("not connected");
  auto c = current();
  if (!send_->Send(Outgoing{Message{{}, type, std::move(data), Status::CONNECTED}, std::move(c)})) {
    return Error::New("not connected");
  }
  return {};
}

void Server::listenLoop() {
  Status expected = Status::NOT_CONNECTED;
  if (status_.compare_exchange_strong(expected, Status::LISTENING)) {
    report(Message{{}, Type::STATUS_CHANGED, {}, Status::LISTENING});
  }
  for (;;) {
    int fd = -1;
    {
      MutexLock lock(mu_);
      if (!listener_closed_) fd = listen_fd_;
    }
    if (fd < 0) {
      report(Message{{}, Type::INTERNAL_ERROR, "accept unix " + path_ + ": use of closed listener", status_.load()});
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      report(Message{{}, Type::INTERNAL_ERROR, FromErrno("accept unix", path_, errno).Text(), status_.load()});
      break;
    }
    if (fds[1].revents != 0 || !(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      report(Message{{}, Type::INTERNAL_ERROR, FromErrno("accept unix", path_, errno).Text(), status_.load()});
      break;
    }

    // One client at a time: while one is connected, after a refused token or
    // once closing, a newcomer is neither read nor answered.
    const Status at_accept = status_.load();
    if (at_accept != Status::LISTENING && at_accept != Status::DISCONNECTED) {
      ::close(client);
      continue;
    }
    auto conn = std::make_shared<Conn>(client);
    // The previous connection's reader reports its end before anything of
    // this one reaches the owner.
    if (reader_.joinable()) reader_.join();
    setCurrent(conn);

    FrameRead first = ReadFrame(conn->fd);
    if (first.err) {
      readFailed(conn, first);
      break;  // no further client
    }
    const std::string& given = first.frame.Data;
    const bool good = given.size() == token_.size() && CRYPTO_memcmp(given.data(), token_.data(), given.size()) == 0;

    Message m{{}, Type::STATUS_CHANGED, {}, Status::NOT_CONNECTED};
    Status from = at_accept;
    if (!good) {
      (void)status_.compare_exchange_strong(from, Status::AUTH_FAILED);  // unchanged once closing
      closeListener();
      conn->Shutdown();
    } else if (Error werr = WriteFrame(conn->fd, Type::AUTH, "OK")) {
      (void)status_.compare_exchange_strong(from, Status::AUTH_FAILED);  // unchanged once closing
      m.Err = werr;
      conn->Shutdown();
    } else if (status_.compare_exchange_strong(from, Status::CONNECTED)) {
      reader_ = std::thread([this, conn] { readLoop(conn); });
    } else {
      conn->Shutdown();  // closed meanwhile
    }
    m.Status = status_.load();
    report(std::move(m));
  }
  closeListener();
  MutexLock lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::readLoop(std::shared_ptr<Conn> conn) {
  for (;;) {
    FrameRead r = ReadFrame(conn->fd);
    if (r.err) {
      readFailed(conn, r);
      return;
    }
    if (r.frame.Type == Type::AUTH) continue;
    report(Message{{}, r.frame.Type, std::move(r.frame.Data), status_.load()});
  }
}

void Server::readFailed(const std::shared_ptr<Conn>& conn, const FrameRead& r) {
  conn->Shutdown();
  Status cur = status_.load();
  for (;;) {
    if (cur == Status::CLOSING || cur == Status::CLOSED) {
      status_.store(Status::CLOSED);
      report(Message{{}, Type::STATUS_CHANGED, {}, Status::CLOSED});
      report(Message{Error::New("server has closed the connection"), Type::STATUS_CHANGED, {}, Status::NOT_CONNECTED});
      return;
    }
    // The peer ended the stream, or sent what cannot be a frame (a length
    // out of bounds, a reset): either way the connection is gone, and
    // saying so lets a new peer connect instead of leaving the server tied
    // to a dead connection.
    if (status_.compare_exchange_weak(cur, Status::DISCONNECTED)) break;
  }
  Message m{{}, Type::STATUS_CHANGED, {}, Status::DISCONNECTED};
  if (!r.eof) m.Err = r.err;
  report(std::move(m));
}

void Server::writeLoop() {
  while (auto out = send_->Receive()) {
    Error err = out->conn ? WriteFrame(out->conn->fd, out->msg.Type, out->msg.Data) : Error::New("no connection");
    if (err) {
      report(Message{Error::Wrap("error flushing data : ", err), Type::WRITE_ERROR, {}, status_.load()});
      continue;
    }
    std::this_thread::sleep_for(options_.writer_pause);
  }
}

}  // namespace qor::ipc
