#include "driver-manager/internal/api/server/server.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "libs/base/channel.h"
#include "libs/base/log.h"
#include "libs/base/thread_annotations.h"

namespace qor::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes asked of the socket at a time; a request of the API fits in one.
constexpr std::size_t kReadChunk = 16 * 1024;
// Files kept for the process beyond the connections (libraries, logs, the
// engine, identity files).
constexpr rlim_t kReservedFiles = 128;
// How long accepting pauses when the process is out of files.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

using Message = http::response<http::string_body>;

// The reason phrases that Beast does not know.
void SetReason(Message& msg) {
  if (msg.result_int() == 425) msg.reason("Too Early");
}

// A small JSON error answer of the server itself (the envelope's shape).
void ErrorAnswer(routes::Response& res, int status, const std::string& error) {
  res.status = status;
  res.body = R"({"data":null,"error":")" + error + R"("})";
  res.SetHeader("Content-Type", routes::kJsonContentType);
}

// Raises the soft limit on open files towards the connection cap (the hard
// limit permitting) and returns the cap that the limit allows.
std::size_t ConnectionCap(std::size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
  const rlim_t need = static_cast<rlim_t>(wanted) + kReservedFiles;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rlimit raised = rl;
    raised.rlim_cur = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= need) ? need : rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need) return wanted;
  return rl.rlim_cur > 2 * kReservedFiles ? static_cast<std::size_t>(rl.rlim_cur - kReservedFiles)
                                          : static_cast<std::size_t>(rl.rlim_cur / 2);
}

// The request line and headers as the router sees them; false when the
// target is not a path with an optional query.
bool ToRequest(const http::request<http::string_body>& msg, routes::Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto url = boost::urls::parse_origin_form(msg.target());
  if (!url) return false;
  req.path = url->path();
  for (const auto& param : url->params()) req.params.emplace(param.key, param.value);
  for (const auto& field : msg) req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  return true;
}

}  // namespace

class Session;

class Server::Impl {
 public:
  Impl(ServerHandlers h, ServerOptions o)
      : handlers(std::move(h)), options(o), tasks(o.MaxConnections + 16), accept_pause(io) {}

  Result<int> Start(const std::string& host, int port);
  bool Shutdown(Clock::time_point deadline);
  // Stops the loop and the workers; every request must have ended.
  void StopTasks();

  void DoAccept();
  void Refuse(tcp::socket socket);
  void Added(Session* s);
  void Removed(Session* s);
  // Runs `fn` on a worker.
  void RunOnWorker(std::function<void()> fn);

  ServerHandlers handlers;
  ServerOptions options;
  std::size_t cap = 0;

  // One thread runs the loop; workers post their results back to it.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  Channel<std::function<void()>> tasks;
  asio::steady_timer accept_pause;
  std::jthread loop;
  std::vector<std::jthread> workers;
  bool running = false;

  // Touched on the loop only.
  std::unordered_set<Session*> sessions;
  bool stopping = false;
  bool out_of_files_logged = false;

  mutable qor::Mutex mu;
  std::condition_variable ended;
  std::size_t live QOR_GUARDED_BY(mu) = 0;
};

// One connection. Everything here runs on the loop, except Serve of a
// request that may wait, which runs on a worker and posts back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket socket) : srv_(srv), socket_(std::move(socket)), timer_(srv.io) {}

  void Start() {
    beast::error_code ec;
    // Answers are small: waiting for the client's delayed acknowledgement
    // would add its delay to every second answer.
    socket_.set_option(tcp::no_delay(true), ec);
    // Writes are tried at once and left to the loop only when the socket
    // is full.
    socket_.non_blocking(true, ec);
    NextRequest();
  }

  // Shutdown: a connection that waits for a request (or for the rest of
  // one) is closed; one whose request is being served closes after its
  // answer. A request set aside is served again at once rather than after
  // its pause: the application may now answer it without waiting.
  void StopIfIdle() {
    if (!in_progress_) {
      Close();
    } else if (timer_use_ == TimerUse::kDefer) {
      DisarmTimer();
      Dispatch();
    }
  }

 private:
  enum class TimerUse { kNone, kRead, kWrite, kDefer, kLinger };

  void ArmTimer(TimerUse use, std::chrono::nanoseconds after) { ArmTimerAt(use, Clock::now() + after); }
  void ArmTimerAt(TimerUse use, Clock::time_point at) {
    timer_use_ = use;
    const unsigned gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->OnTimer();
    });
  }
  void DisarmTimer() {
    if (timer_use_ == TimerUse::kNone) return;
    timer_use_ = TimerUse::kNone;
    ++timer_gen_;
    timer_.cancel();
  }
  void OnTimer() {
    TimerUse use = timer_use_;
    timer_use_ = TimerUse::kNone;
    switch (use) {
      case TimerUse::kDefer:
        Dispatch();
        break;
      case TimerUse::kRead:
      case TimerUse::kWrite:
      case TimerUse::kLinger:
        Close();
        break;
      case TimerUse::kNone:
        break;
    }
  }

  void NextRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.options.MaxHeaderBytes));
    // The size is checked once the headers are in, after Host and Origin.
    parser_->body_limit(boost::none);
    parser_->eager(false);
    headers_done_ = false;
    started_ = false;
    in_progress_ = false;
    req_ = routes::Request{};
    res_ = routes::Response{};
    if (srv_.stopping) return Close();
    Parse();
  }

  void Parse() {
    while (buffer_.size() > 0) {
      if (!started_) {
        started_ = true;
        received_ = Clock::now();
      }
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return ParseFailed(ec);
      if (!headers_done_ && parser_->is_header_done()) {
        headers_done_ = true;
        if (!HeadersIn()) return;
      }
      if (parser_->is_done()) return RequestIn();
      if (used == 0) break;
    }
    // The deadline runs from the request's first byte; a request that came
    // whole in one read (the usual case) never sets a timer.
    if (started_ && timer_use_ != TimerUse::kRead) ArmTimerAt(TimerUse::kRead, received_ + srv_.options.IoTimeout);
    Read();
  }

  void Read() {
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->Parse();
                            });
  }

  // false when the request was answered from its headers.
  bool HeadersIn() {
    auto& msg = parser_->get();
    if (!ToRequest(msg, req_)) {
      ErrorAnswer(res_, 400, "bad request target");
      Answer(/*body_unread=*/true);
      return false;
    }
    if (srv_.handlers.OnHeaders(req_, res_)) {
      Answer(/*body_unread=*/parser_->chunked() || parser_->content_length().value_or(0) > 0);
      return false;
    }
    if (parser_->content_length().value_or(0) > srv_.options.MaxBodyBytes) {
      ErrorAnswer(res_, 413, "request body too large");
      Answer(/*body_unread=*/true);
      return false;
    }
    parser_->body_limit(srv_.options.MaxBodyBytes);
    parser_->eager(true);
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      // Best effort: a client that hears nothing sends its body anyway
      // after a pause of its own.
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      beast::error_code ec;
      http::write(socket_, go_on, ec);
    }
    return true;
  }

  void ParseFailed(const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
      ErrorAnswer(res_, 413, "request body too large");
    } else if (ec == http::error::header_limit) {
      ErrorAnswer(res_, 431, "request header fields too large");
    } else {
      ErrorAnswer(res_, 400, "bad request");
    }
    Answer(/*body_unread=*/true);
  }

  void RequestIn() {
    DisarmTimer();
    req_.body = std::move(parser_->get().body());
    keep_alive_ = parser_->get().keep_alive();
    Dispatch();
  }

  // Runs the application on the loop or on a worker.
  void Dispatch() {
    in_progress_ = true;
    if (srv_.handlers.Quick(req_)) {
      if (Serve()) {
        Answer(false);
      } else {
        ArmTimer(TimerUse::kDefer, defer_);
      }
      return;
    }
    srv_.RunOnWorker([self = shared_from_this()]() mutable {
      const bool answered = self->Serve();
      auto& io = self->srv_.io;
      // The last reference is dropped on the loop, never on a worker.
      asio::post(io, [self = std::move(self), answered] {
        if (self->closed_) return;
        if (answered) {
          self->Answer(false);
        } else {
          self->ArmTimer(TimerUse::kDefer, self->defer_);
        }
      });
    });
  }

  // True when answered; false when set aside (the delay is in defer_).
  bool Serve() {
    res_ = routes::Response{};
    routes::DeferFunc defer = [this](std::chrono::nanoseconds delay) {
      defer_ = delay;
      return true;
    };
    try {
      return srv_.handlers.Serve(req_, res_, defer, received_);
    } catch (const std::exception& e) {
      // The router answers its handlers' exceptions; this is the server's
      // own last resort.
      QLOG("[Manager][API] request handling failed :", req_.method, req_.path, ":", e.what());
      ErrorAnswer(res_, 500, "internal error");
      return true;
    }
  }

  // Writes res_; the connection closes afterwards when asked, when the
  // server stops, or when the body was left unread.
  void Answer(bool body_unread) {
    in_progress_ = true;
    DisarmTimer();
    if (body_unread) keep_alive_ = false;
    if (srv_.stopping) keep_alive_ = false;
    unread_ = body_unread;

    msg_.emplace();
    msg_->version(11);
    // Beast throws on a status beyond three digits; none of ours is.
    msg_->result(static_cast<unsigned>(res_.status < 100 || res_.status > 599 ? 500 : res_.status));
    SetReason(*msg_);
    for (const auto& [name, value] : res_.headers) msg_->insert(name, value);
    msg_->body() = std::move(res_.body);
    msg_->keep_alive(keep_alive_);
    msg_->prepare_payload();
    if (req_.method == "HEAD") {
      // The length of what GET would send, without the body.
      const auto size = msg_->body().size();
      msg_->body().clear();
      msg_->content_length(size);
    }
    sr_.emplace(*msg_);

    beast::error_code ec;
    http::write(socket_, *sr_, ec);
    if (!ec) return Written();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return Close();
    ArmTimer(TimerUse::kWrite, srv_.options.IoTimeout);
    http::async_write(socket_, *sr_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
      if (self->closed_) return;
      if (wec) return self->Close();
      self->DisarmTimer();
      self->Written();
    });
  }

  void Written() {
    sr_.reset();
    msg_.reset();
    if (!keep_alive_) return CloseAfterAnswer();
    NextRequest();
  }

  // With request bytes still unread, closing at once would make the kernel
  // reset the connection, and the client might lose the answer: stop
  // sending, then drain what the client still sends for a while.
  void CloseAfterAnswer() {
    if (!unread_) return Close();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    buffer_.clear();
    ArmTimer(TimerUse::kLinger, srv_.options.LingerTimeout);
    Drain();
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->Drain();
    });
  }

 public:
  void Close() {
    if (closed_) return;
    closed_ = true;
    DisarmTimer();
    beast::error_code ec;
    socket_.close(ec);
    srv_.Removed(this);
  }

 private:
  Server::Impl& srv_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  TimerUse timer_use_ = TimerUse::kNone;
  unsigned timer_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  routes::Request req_;
  routes::Response res_;
  Clock::time_point received_;
  std::chrono::nanoseconds defer_{};
  std::optional<Message> msg_;
  std::optional<http::response_serializer<http::string_body>> sr_;
  bool headers_done_ = false;
  // A byte of the current request is in.
  bool started_ = false;
  // The request is complete and being served or answered.
  bool in_progress_ = false;
  bool keep_alive_ = true;
  bool unread_ = false;
  bool closed_ = false;
};

Result<int> Server::Impl::Start(const std::string& host, int port) {
  cap = ConnectionCap(options.MaxConnections);
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty() || host == "::" || host == "0.0.0.0") {
    // Every interface: IPv6 and IPv4 together when the machine has IPv6.
    if (host != "0.0.0.0") endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(port));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
                                    ec);
    if (ec) return {-1, Error::New("lookup " + host + ": " + ec.message())};
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  std::string last = "no address";
  for (const tcp::endpoint& ep : endpoints) {
    acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = "socket: " + ec.message();
      continue;
    }
    // Address reuse for quick restarts, but not port sharing (SO_REUSEPORT
    // would let a second process listen on our port unnoticed).
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      last = "bind: " + ec.message();
      continue;
    }
    acceptor.listen(options.Backlog, ec);
    if (ec) {
      last = "listen: " + ec.message();
      continue;
    }
    break;
  }
  if (!acceptor.is_open() || ec) {
    acceptor.close(ec);
    return {-1, Error::New(last)};
  }
  acceptor.non_blocking(true, ec);
  const int bound = acceptor.local_endpoint(ec).port();

  work.emplace(io.get_executor());
  // Two at least: one may be held by the request in progress.
  for (std::size_t i = 0; i < std::max<std::size_t>(options.Workers, 2); ++i) {
    workers.emplace_back([this] {
      while (auto task = tasks.Receive()) (*task)();
    });
  }
  DoAccept();
  loop = std::jthread([this] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // Our handlers catch what they can; keep serving the others.
        QLOG("[Manager][API] request handling failed :", e.what());
      }
    }
  });
  running = true;
  return {bound, {}};
}

void Server::Impl::DoAccept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        if (!out_of_files_logged) {
          out_of_files_logged = true;
          QLOG("[Manager][API] Unable to accept a connection :", ec.message());
        }
        accept_pause.expires_after(kAcceptPause);
        accept_pause.async_wait([this](beast::error_code wec) {
          if (!wec) DoAccept();
        });
        return;
      }
      return DoAccept();
    }
    if (sessions.size() >= cap) {
      Refuse(std::move(socket));
    } else {
      auto s = std::make_shared<Session>(*this, std::move(socket));
      Added(s.get());
      s->Start();
    }
    DoAccept();
  });
}

void Server::Impl::Refuse(tcp::socket socket) {
  routes::Response res;
  ErrorAnswer(res, 503, "too many connections");
  Message msg;
  msg.version(11);
  msg.result(503);
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  msg.body() = res.body;
  msg.keep_alive(false);
  msg.prepare_payload();
  beast::error_code ec;
  socket.non_blocking(true, ec);
  // Best effort: a full socket just loses the explanation.
  http::write(socket, msg, ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

void Server::Impl::Added(Session* s) {
  sessions.insert(s);
  qor::MutexLock lock(mu);
  ++live;
}

void Server::Impl::Removed(Session* s) {
  if (sessions.erase(s) == 0) return;
  bool none = false;
  {
    qor::MutexLock lock(mu);
    none = --live == 0;
  }
  if (none) ended.notify_all();
}

void Server::Impl::RunOnWorker(std::function<void()> fn) {
  // Never full: a connection has at most one request in progress, and the
  // queue holds more than the connection cap.
  if (!tasks.TrySend(std::move(fn))) QLOG("[Manager][API] request dropped: worker queue full or closed");
}

bool Server::Impl::Shutdown(Clock::time_point deadline) {
  if (!running) return true;
  asio::dispatch(io, [this] {
    if (stopping) return;
    stopping = true;
    beast::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    // Copy: closing removes from the set.
    std::vector<Session*> all(sessions.begin(), sessions.end());
    for (Session* s : all) s->StopIfIdle();
  });
  {
    qor::MutexLock lock(mu);
    while (live > 0) {
      if (deadline == Clock::time_point::max()) {
        lock.Wait(ended);
      } else if (!lock.WaitUntil(ended, deadline) && live > 0) {
        return false;
      }
    }
  }
  StopTasks();
  return true;
}

void Server::Impl::StopTasks() {
  if (!running) return;
  running = false;
  work.reset();
  io.stop();
  if (loop.joinable()) loop.join();
  tasks.Close();
  for (auto& w : workers) w.join();
  workers.clear();
}

Server::Server(ServerHandlers handlers, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handlers), options)) {}

Server::~Server() {
  if (impl_->running) {
    (void)impl_->Shutdown(Clock::time_point::max());  // without a deadline it only returns once all ended
  }
}

Result<int> Server::Start(const std::string& host, int port) { return impl_->Start(host, port); }

bool Server::Shutdown(Clock::time_point deadline) { return impl_->Shutdown(deadline); }

std::size_t Server::Connections() const {
  qor::MutexLock lock(impl_->mu);
  return impl_->live;
}

}  // namespace qor::api
