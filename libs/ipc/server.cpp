#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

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

// A client that has connected and not presented its token yet.
struct Server::Pending {
  std::shared_ptr<Conn> conn;
  // The bytes of its first frame read so far.
  std::string got;
  std::chrono::steady_clock::time_point deadline;
};

namespace {

std::atomic<unsigned> g_bind_counter{0};

std::uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | std::uint32_t{u[3]};
}

// A client may be admitted while nobody is connected and the server is not
// closing.
bool Admitting(Status s) { return s == Status::LISTENING || s == Status::DISCONNECTED || s == Status::AUTH_FAILED; }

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
  // Listening before it is moved into place: a client that finds the path
  // can connect at once (between the two, it would have been turned away
  // without the server seeing it).
  if (::chmod(tmp.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error err = fail("listen", path_);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::lstat(path_.c_str(), &st) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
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
  // Oldest first.
  std::vector<Pending> pending;
  for (;;) {
    int fd = -1;
    {
      MutexLock lock(mu_);
      if (!listener_closed_) fd = listen_fd_;
    }
    if (fd < 0) {
      if (!pending.empty()) {
        // Closed while clients were presenting their tokens: the owner hears
        // it as from a connection's reader.
        for (auto& p : pending) p.conn->Shutdown();
        pending.clear();
        status_.store(Status::CLOSED);
        report(Message{{}, Type::STATUS_CHANGED, {}, Status::CLOSED});
        report(Message{Error::New("server has closed the connection"), Type::STATUS_CHANGED, {}, Status::NOT_CONNECTED});
        break;
      }
      report(Message{{}, Type::INTERNAL_ERROR, "accept unix " + path_ + ": use of closed listener", status_.load()});
      break;
    }

    std::vector<pollfd> fds = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& p : pending) fds.push_back({p.conn->fd, POLLIN, 0});
    int timeout_ms = -1;
    if (!pending.empty()) {
      auto first = pending.front().deadline;
      for (const auto& p : pending) first = std::min(first, p.deadline);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      report(Message{{}, Type::INTERNAL_ERROR, FromErrno("accept unix", path_, errno).Text(), status_.load()});
      break;
    }
    if (fds[1].revents != 0) continue;  // closing: seen at the top

    // The waiting clients first, in the order they came: the first with the
    // right token is admitted and the others are dropped.
    const auto now = std::chrono::steady_clock::now();
    std::vector<Pending> still;
    std::shared_ptr<Conn> admitted;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (admitted) {
        p.conn->Shutdown();
        continue;
      }
      Error why;
      const bool done = fds[2 + i].revents != 0 && readToken(p, why);
      if (!done) {
        if (now >= p.deadline) {
          refuse(p, Error::New("no token within " + std::to_string(options_.auth_timeout.count()) + "ms"));
        } else {
          still.push_back(std::move(p));
        }
        continue;
      }
      if (why) {
        refuse(p, why);
        continue;
      }
      const std::string_view given = std::string_view(p.got).substr(8);
      if (given.size() != token_.size() || CRYPTO_memcmp(given.data(), token_.data(), given.size()) != 0) {
        refuse(p, Error::New("wrong token"));
        continue;
      }
      admitted = p.conn;
    }
    pending = std::move(still);
    if (admitted) {
      for (auto& p : pending) p.conn->Shutdown();
      pending.clear();
      admit(std::move(admitted));
    }

    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      report(Message{{}, Type::INTERNAL_ERROR, FromErrno("accept unix", path_, errno).Text(), status_.load()});
      break;
    }
    auto conn = std::make_shared<Conn>(client);
    // One client at a time: while one is connected, or once closing, a
    // newcomer is neither read nor answered.
    if (!Admitting(status_.load())) continue;  // dropped with its last reference
    if (pending.size() >= std::max<std::size_t>(options_.max_pending, 1)) {
      refuse(pending.front(), Error::New("too many clients presenting their tokens"));
      pending.erase(pending.begin());
    }
    pending.push_back(Pending{std::move(conn), {}, now + options_.auth_timeout});
  }
  closeListener();
  MutexLock lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

bool Server::readToken(Pending& p, Error& why) {
  for (;;) {
    // Exactly the first frame: what follows it belongs to the connection's
    // reader.
    std::size_t want = 4;
    if (p.got.size() >= 4) {
      const std::uint32_t length = GetU32(p.got.data());
      if (length < 4) {
        why = Error::New("frame length " + std::to_string(length) + " is below the minimum of 4");
        return true;
      }
      if (length > kMaxAuthFrameLength) {
        why = Error::New("frame length " + std::to_string(length) + " exceeds the limit of " +
                         std::to_string(kMaxAuthFrameLength) + " bytes");
        return true;
      }
      want = 4 + length;
    }
    if (p.got.size() == want && want > 4) return true;
    char buf[256];
    const std::size_t ask = std::min(sizeof buf, want - p.got.size());
    const ssize_t n = ::recv(p.conn->fd, buf, ask, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {
      why = FromErrno("read", "", errno);
      return true;
    }
    if (n == 0) {
      why = Error::New(p.got.empty() ? "closed before presenting its token" : "end of stream inside a frame");
      return true;
    }
    p.got.append(buf, static_cast<std::size_t>(n));
  }
}

void Server::refuse(Pending& p, Error why) {
  p.conn->Shutdown();
  Status from = status_.load();
  if (Admitting(from)) (void)status_.compare_exchange_strong(from, Status::AUTH_FAILED);  // unchanged once closing
  report(Message{std::move(why), Type::STATUS_CHANGED, {}, Status::AUTH_FAILED});
}

void Server::admit(std::shared_ptr<Conn> conn) {
  // The reader and the writer use blocking calls.
  const int flags = ::fcntl(conn->fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(conn->fd, F_SETFL, flags & ~O_NONBLOCK);  // a failure shows as the write's below
  // The previous connection's reader reports its end before anything of
  // this one reaches the owner.
  if (reader_.joinable()) reader_.join();
  setCurrent(conn);

  Message m{{}, Type::STATUS_CHANGED, {}, Status::NOT_CONNECTED};
  Status from = status_.load();
  if (!Admitting(from)) {
    conn->Shutdown();  // closed meanwhile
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
