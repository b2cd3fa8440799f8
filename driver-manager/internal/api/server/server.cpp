// The server core of server.h in one file, on purpose: a connection's life
// (accept, the first-line and request deadlines, Host and Origin, the
// capped read, pipelining, the answer, streams, making way at the cap) is
// one state machine on one loop, and Session and Impl share its
// bookkeeping (the connection list, the stream list, the victim choice)
// without locks because everything runs on the loop. Split across files,
// each half would need the other's private state and the "only on the
// loop" rule would lose its one place.

#include "driver-manager/internal/api/server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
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
#include <boost/asio/basic_waitable_timer.hpp>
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
// Everything runs on one io_context: its own executor type keeps sockets
// and timers smaller than the type-erased default.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

namespace {

// Bytes asked of the socket at a time, into the loop's one read buffer; a
// request of the API fits in one.
constexpr std::size_t kReadChunk = 16 * 1024;
// The comment line of the event-stream format, which clients ignore.
constexpr const char* kStreamKeepAlive = ": keep-alive\n\n";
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
  // Serves a new connection; at the cap it takes the place of another one,
  // or is refused.
  void Admit(Socket socket);
  // The connection that makes way for a new one at the cap, or null when
  // every connection is being served.
  Session* PickVictim() const;
  void Refuse(Socket socket);
  void Added(Session* s);
  void Removed(Session* s);
  // Runs `fn` on a worker.
  void RunOnWorker(std::function<void()> fn);
  void StreamOpened(Session* s);
  void StreamClosed(Session* s);
  void Broadcast(const std::shared_ptr<const std::string>& bytes);
  // One timer for every stream: their keep-alive comment.
  void ArmKeepAlive();

  ServerHandlers handlers;
  ServerOptions options;
  std::size_t cap = 0;

  // One thread runs the loop; workers post their results back to it.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  Acceptor acceptor{io};
  Channel<std::function<void()>> tasks;
  Timer accept_pause;
  std::jthread loop;
  std::vector<std::jthread> workers;
  bool running = false;

  // Touched on the loop only.
  std::unordered_set<Session*> sessions;
  std::unordered_set<Session*> streams;
  Timer keep_alive{io};
  bool keep_alive_armed = false;
  // Where every connection reads; a connection keeps only the bytes that
  // a request still needs.
  std::array<char, kReadChunk> scratch{};
  bool stopping = false;
  bool out_of_files_logged = false;
  // Requests set aside to wait for their turn, and open streams (read by
  // tests too).
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> stream_count{0};

  mutable qor::Mutex mu;
  std::condition_variable ended;
  std::size_t live QOR_GUARDED_BY(mu) = 0;
};

// What one request needs from its first byte to its answer; an idle
// connection holds none of it.
struct Exchange {
  explicit Exchange(const ServerOptions& o) {
    // One cap for the whole block is checked by the session (Beast's own
    // applies to the request line and to the fields apart); Beast's stays
    // as a bound on what it looks through.
    parser.header_limit(static_cast<std::uint32_t>(o.MaxHeaderBytes));
    // The size is checked once the headers are in, after Host and Origin.
    parser.body_limit(boost::none);
    parser.eager(false);
  }

  http::request_parser<http::string_body> parser;
  routes::Request req;
  routes::Response res;
  // When the request's first byte arrived.
  Clock::time_point received;
  std::chrono::nanoseconds defer{};
  std::optional<Message> msg;
  std::optional<http::response_serializer<http::string_body>> sr;
  // Bytes of the header block so far.
  std::size_t header_bytes = 0;
  // HTTP/1.0 (10) or 1.1 (11); the answer uses the request's version.
  unsigned version = 11;
  bool headers_done = false;
  // The request line is complete.
  bool line_done = false;
  bool keep_alive = true;
};

// One connection. Everything here runs on the loop, except Serve of a
// request that may wait, which runs on a worker and posts back.
//
// A connection waits for readability without a buffer of its own: bytes
// are read into the loop's one read buffer, and only those that a request
// still needs (a part of it, or the next pipelined one) are kept. An idle
// connection holds its socket, a timer and a few flags.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Where the connection stands, for the choice of who makes way at the
  // cap.
  enum class Phase : std::uint8_t {
    kNew,      // accepted, not a byte yet
    kIdle,     // keep-alive, between two requests
    kReading,  // a request is arriving
    kServing,  // a request is being served (or waits for its turn)
    kWriting,  // an answer waits for the client to take it
    kLinger,   // answered and closing, draining what the client still sends
    kStream,   // an event stream: the server writes when it has something
  };

  Session(Server::Impl& srv, Socket socket)
      : srv_(srv), socket_(std::move(socket)), timer_(srv.io), since_(Clock::now()) {}

  void Start() {
    beast::error_code ec;
    // Answers are small: waiting for the client's delayed acknowledgement
    // would add its delay to every second answer.
    socket_.set_option(tcp::no_delay(true), ec);
    // Reads and writes are tried at once and left to the loop only when
    // the socket has nothing (or no room).
    socket_.non_blocking(true, ec);
    phase_ = Phase::kNew;
    line_deadline_ = since_ + srv_.options.RequestLineTimeout;
    // A client usually sends its request with the connection: it is often
    // there already, and then served before another accept.
    std::size_t n = 0;
    if (!TakeBytes(n)) return Close();
    if (n > 0) return Parse();
    ArmTimerAt(TimerUse::kRead, line_deadline_);
    WaitRead();
  }

  // Shutdown: a connection that waits for a request (or for the rest of
  // one) and an event stream are closed; a request set aside to wait for
  // its turn is answered 503 at once; one whose request is being served
  // closes after its answer.
  void StopForShutdown() {
    if (!in_progress_) return Close();
    if (timer_use_ == TimerUse::kDefer) {
      DisarmTimer();
      ShuttingDownAnswer();
    }
  }

  Phase phase() const { return phase_; }
  // When the connection entered its phase.
  Clock::time_point since() const { return since_; }

 private:
  enum class TimerUse : std::uint8_t { kNone, kRead, kWrite, kDefer, kLinger };

  void ArmTimer(TimerUse use, std::chrono::nanoseconds after) { ArmTimerAt(use, Clock::now() + after); }
  void ArmTimerAt(TimerUse use, Clock::time_point at) {
    UseTimerFor(use);
    timer_at_ = at;
    const unsigned gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->OnTimer();
    });
  }
  void DisarmTimer() {
    if (timer_use_ == TimerUse::kNone) return;
    UseTimerFor(TimerUse::kNone);
    ++timer_gen_;
    timer_.cancel();
  }
  // Keeps the server's count of requests set aside.
  void UseTimerFor(TimerUse use) {
    if (timer_use_ == TimerUse::kDefer && use != TimerUse::kDefer) --srv_.waiting;
    if (timer_use_ != TimerUse::kDefer && use == TimerUse::kDefer) ++srv_.waiting;
    timer_use_ = use;
  }
  void OnTimer() {
    TimerUse use = timer_use_;
    UseTimerFor(TimerUse::kNone);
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

  // The bytes kept and not yet parsed.
  std::size_t Avail() const { return in_.size() - in_used_; }
  void Consume(std::size_t n) {
    in_used_ += n;
    if (in_used_ == in_.size()) {
      in_.clear();
      in_used_ = 0;
    }
  }
  // Gives back the memory of the kept bytes once none is left.
  void ReleaseInput() {
    if (Avail() > 0) return;
    std::string().swap(in_);
    in_used_ = 0;
  }

  // Reads what the socket holds into the loop's buffer and keeps it (drops
  // it while lingering); n is 0 when nothing was there. False at the end
  // of the stream or on an error.
  bool TakeBytes(std::size_t& n) {
    beast::error_code ec;
    n = socket_.read_some(asio::buffer(srv_.scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
      return true;
    }
    if (ec) return false;
    // Nothing more is read from these: a stream's answer never ends.
    if (phase_ == Phase::kLinger || phase_ == Phase::kStream) return true;
    if (in_used_ > 0) {
      in_.erase(0, in_used_);
      in_used_ = 0;
    }
    in_.append(srv_.scratch.data(), n);
    return true;
  }

  // Waits until the socket has bytes, without a buffer.
  void WaitRead() {
    if (wait_read_) return;
    wait_read_ = true;
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->wait_read_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->OnReadable();
    });
  }

  void OnReadable() {
    std::size_t n = 0;
    if (!TakeBytes(n)) return Close();
    if (n == 0 || phase_ == Phase::kLinger || phase_ == Phase::kStream) return WaitRead();
    Parse();
  }

  // The first byte of a request is in.
  void BeginRequest() {
    x_ = std::make_unique<Exchange>(srv_.options);
    x_->received = Clock::now();
    // The first request's line is due from the accept, a later one's from
    // its first byte.
    if (phase_ != Phase::kNew) line_deadline_ = x_->received + srv_.options.RequestLineTimeout;
    phase_ = Phase::kReading;
    since_ = x_->received;
  }

  void NextRequest() {
    x_.reset();
    if (srv_.stopping) return Close();
    if (Avail() > 0) return Parse();  // pipelined
    phase_ = Phase::kIdle;
    since_ = Clock::now();
    ReleaseInput();
    WaitRead();
  }

  void Parse() {
    while (Avail() > 0) {
      if (!x_) BeginRequest();
      Exchange& x = *x_;
      beast::error_code ec;
      const std::size_t used = x.parser.put(asio::const_buffer(in_.data() + in_used_, Avail()), ec);
      Consume(used);
      if (!x.headers_done) x.header_bytes += used;
      if (ec == http::error::need_more) break;
      if (ec) return ParseFailed(ec);
      if (!x.headers_done && x.parser.is_header_done()) {
        x.headers_done = true;
        if (x.header_bytes > srv_.options.MaxHeaderBytes) return ParseFailed(http::error::header_limit);
        if (!HeadersIn()) return;
      }
      if (x.parser.is_done()) return RequestIn();
      if (used == 0) break;
    }
    if (x_ && !x_->headers_done) {
      // Beast keeps an incomplete header block in the buffer.
      if (x_->header_bytes + Avail() > srv_.options.MaxHeaderBytes) return ParseFailed(http::error::header_limit);
      if (!x_->line_done) {
        x_->line_done = x_->header_bytes > 0 || std::memchr(in_.data() + in_used_, '\n', Avail()) != nullptr;
      }
    }
    // The deadline runs from the request's first byte (and for its line,
    // see line_deadline_); a request that came whole in one read (the
    // usual case) never sets a timer. A new connection's timer runs from
    // the accept.
    if (x_) {
      Clock::time_point deadline = x_->received + srv_.options.IoTimeout;
      if (!x_->line_done) deadline = std::min(deadline, line_deadline_);
      if (timer_use_ != TimerUse::kRead || timer_at_ != deadline) ArmTimerAt(TimerUse::kRead, deadline);
    }
    WaitRead();
  }

  // false when the request was answered from its headers.
  bool HeadersIn() {
    Exchange& x = *x_;
    auto& msg = x.parser.get();
    // Every answer, those given from the headers alone included, follows
    // what the client asked of the connection.
    x.keep_alive = msg.keep_alive();
    x.version = msg.version() == 10 ? 10 : 11;
    const bool body_follows = x.parser.chunked() || x.parser.content_length().value_or(0) > 0;
    if (!ToRequest(msg, x.req)) {
      ErrorAnswer(x.res, 400, "bad request target");
      Answer(/*body_unread=*/true);
      return false;
    }
    if (!OneHost(msg)) {
      ErrorAnswer(x.res, 400, "invalid host header");
      Answer(/*body_unread=*/true);
      return false;
    }
    if (srv_.handlers.OnHeaders(x.req, x.res)) {
      Answer(/*body_unread=*/body_follows);
      return false;
    }
    if (x.parser.content_length().value_or(0) > srv_.options.MaxBodyBytes) {
      ErrorAnswer(x.res, 413, "request body too large");
      Answer(/*body_unread=*/true);
      return false;
    }
    x.parser.body_limit(srv_.options.MaxBodyBytes);
    x.parser.eager(true);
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
      ErrorAnswer(x_->res, 413, "request body too large");
    } else if (ec == http::error::header_limit) {
      ErrorAnswer(x_->res, 431, "request header fields too large");
    } else {
      ErrorAnswer(x_->res, 400, "bad request");
    }
    Answer(/*body_unread=*/true);
  }

  void RequestIn() {
    DisarmTimer();
    x_->req.body = std::move(x_->parser.get().body());
    x_->keep_alive = x_->parser.get().keep_alive();
    Dispatch();
  }

  // HTTP/1.1 asks for exactly one Host, not empty; HTTP/1.0 for at most
  // one, and a present one must name something.
  static bool OneHost(const http::request<http::string_body>& msg) {
    const auto n = msg.count(http::field::host);
    if (n > 1) return false;
    if (n == 0) return msg.version() < 11;
    return !msg[http::field::host].empty();
  }

  // Runs the application on the loop or on a worker.
  void Dispatch() {
    in_progress_ = true;
    phase_ = Phase::kServing;
    if (srv_.handlers.Quick(x_->req)) {
      if (Serve()) {
        Answer(false);
      } else {
        SetAside();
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
          self->SetAside();
        }
      });
    });
  }

  // The request waits for its turn without a thread; once the server
  // stops, it no longer gets one.
  void SetAside() {
    if (srv_.stopping) return ShuttingDownAnswer();
    ArmTimer(TimerUse::kDefer, x_->defer);
  }

  void ShuttingDownAnswer() {
    x_->res = routes::Response{};
    ErrorAnswer(x_->res, 503, kShuttingDown);
    Answer(false);
  }

  // True when answered; false when set aside (the delay is in x_->defer).
  bool Serve() {
    Exchange& x = *x_;
    x.res = routes::Response{};
    routes::DeferFunc defer = [&x](std::chrono::nanoseconds delay) {
      x.defer = delay;
      return true;
    };
    try {
      return srv_.handlers.Serve(x.req, x.res, defer, x.received);
    } catch (const std::exception& e) {
      // The router answers its handlers' exceptions; this is the server's
      // own last resort.
      QLOG("[Manager][API] request handling failed :", x.req.method, x.req.path, ":", e.what());
      ErrorAnswer(x.res, 500, "internal error");
      return true;
    }
  }

  // Writes the answer; the connection closes afterwards when asked, when
  // the server stops, or when the body was left unread.
  void Answer(bool body_unread) {
    Exchange& x = *x_;
    if (x.res.Stream && !body_unread) return OpenStream();
    in_progress_ = true;
    phase_ = Phase::kServing;
    DisarmTimer();
    if (body_unread) x.keep_alive = false;
    if (srv_.stopping) x.keep_alive = false;
    unread_ = body_unread;

    x.msg.emplace();
    Message& msg = *x.msg;
    msg.version(x.version);
    // Beast throws on a status beyond three digits; none of ours is.
    msg.result(static_cast<unsigned>(x.res.status < 100 || x.res.status > 599 ? 500 : x.res.status));
    SetReason(msg);
    for (const auto& [name, value] : x.res.headers) msg.insert(name, value);
    msg.body() = std::move(x.res.body);
    msg.keep_alive(x.keep_alive);
    msg.prepare_payload();
    if (x.req.method == "HEAD") {
      // The length of what GET would send, without the body.
      const auto size = msg.body().size();
      msg.body().clear();
      msg.content_length(size);
    }
    x.sr.emplace(msg);

    beast::error_code ec;
    http::write(socket_, *x.sr, ec);
    if (!ec) return Written();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return Close();
    phase_ = Phase::kWriting;
    since_ = Clock::now();
    ArmTimer(TimerUse::kWrite, srv_.options.IoTimeout);
    http::async_write(socket_, *x.sr, [self = shared_from_this()](beast::error_code wec, std::size_t) {
      if (self->closed_) return;
      if (wec) return self->Close();
      self->DisarmTimer();
      self->Written();
    });
  }

  void Written() {
    in_progress_ = false;
    const bool keep = x_->keep_alive;
    if (!keep) {
      x_.reset();
      return CloseAfterAnswer();
    }
    NextRequest();
  }

  // The answer stays open: its head and first bytes go out now, the rest
  // as the application broadcasts. It has no length and ends with the
  // connection.
  void OpenStream() {
    Exchange& x = *x_;
    if (srv_.stopping || srv_.streams.size() >= srv_.options.MaxStreams) {
      const char* why = srv_.stopping ? kShuttingDown : "too many event streams";
      x.res = routes::Response{};
      ErrorAnswer(x.res, 503, why);
      return Answer(false);
    }
    const unsigned status = static_cast<unsigned>(x.res.status < 100 || x.res.status > 599 ? 200 : x.res.status);
    std::string head = x.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += std::string(http::obsolete_reason(static_cast<http::status>(status)));
    head += "\r\n";
    for (const auto& [name, value] : x.res.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    head += x.res.body;
    x_.reset();
    in_progress_ = false;
    phase_ = Phase::kStream;
    since_ = Clock::now();
    in_.clear();
    in_used_ = 0;
    ReleaseInput();
    beast::error_code ec;
    // Little kernel memory either for a reader that never reads.
    socket_.set_option(asio::socket_base::send_buffer_size(srv_.options.StreamSendBuffer), ec);
    srv_.StreamOpened(this);
    Send(head);
    // Reads only notice the client leaving; what it sends is dropped.
    if (!closed_) WaitRead();
  }

 public:
  // A stream's bytes: written at once when the socket takes them, kept
  // (up to the backlog cap) when it cannot. A reader that falls further
  // behind, or takes nothing for the I/O timeout, is dropped: it never
  // holds memory, and nobody waits for it.
  void Send(const std::string& bytes) {
    if (closed_ || phase_ != Phase::kStream) return;
    std::size_t sent = 0;
    if (out_used_ == out_.size()) {
      beast::error_code ec;
      sent = socket_.write_some(asio::buffer(bytes), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        sent = 0;
      } else if (ec) {
        return Close();
      }
      if (sent == bytes.size()) return;
    }
    if (out_.size() - out_used_ + (bytes.size() - sent) > srv_.options.StreamBacklogBytes) return Close();
    if (out_used_ > 0) {
      out_.erase(0, out_used_);
      out_used_ = 0;
    }
    out_.append(bytes, sent, std::string::npos);
    if (!wait_write_) {
      ArmTimer(TimerUse::kWrite, srv_.options.IoTimeout);
      WaitWrite();
    }
  }

 private:
  void WaitWrite() {
    wait_write_ = true;
    socket_.async_wait(Socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      self->wait_write_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->Flush();
    });
  }

  void Flush() {
    beast::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out_.data() + out_used_, out_.size() - out_used_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Close();
    out_used_ += n;
    if (out_used_ == out_.size()) {
      std::string().swap(out_);
      out_used_ = 0;
      DisarmTimer();
      return;
    }
    // Progress: the reader gets the whole time limit again.
    if (n > 0) ArmTimer(TimerUse::kWrite, srv_.options.IoTimeout);
    WaitWrite();
  }

  // With request bytes still unread, closing at once would make the kernel
  // reset the connection, and the client might lose the answer: stop
  // sending, then drain what the client still sends for a while.
  void CloseAfterAnswer() {
    if (!unread_) return Close();
    beast::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return Close();
    in_.clear();
    in_used_ = 0;
    ReleaseInput();
    phase_ = Phase::kLinger;
    since_ = Clock::now();
    ArmTimer(TimerUse::kLinger, srv_.options.LingerTimeout);
    WaitRead();
  }

 public:
  void Close() {
    if (closed_) return;
    closed_ = true;
    DisarmTimer();
    if (phase_ == Phase::kStream) srv_.StreamClosed(this);
    beast::error_code ec;
    socket_.close(ec);
    srv_.Removed(this);
  }

 private:
  Server::Impl& srv_;
  Socket socket_;
  Timer timer_;
  Clock::time_point timer_at_;
  unsigned timer_gen_ = 0;
  TimerUse timer_use_ = TimerUse::kNone;
  Phase phase_ = Phase::kNew;
  // The request is complete and being served or answered.
  bool in_progress_ = false;
  // The answer left request bytes unread.
  bool unread_ = false;
  bool wait_read_ = false;
  bool wait_write_ = false;
  bool closed_ = false;
  Clock::time_point since_;
  // When the current request's line must be complete.
  Clock::time_point line_deadline_;
  // Bytes read and not yet parsed are in_[in_used_..]: the rest of a
  // request, or the next pipelined ones.
  std::string in_;
  std::size_t in_used_ = 0;
  // The request in progress, from its first byte to its answer.
  std::unique_ptr<Exchange> x_;
  // A stream's bytes that the socket has not taken yet: out_[out_used_..].
  std::string out_;
  std::size_t out_used_ = 0;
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
  acceptor.async_accept([this](beast::error_code ec, Socket socket) {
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
    Admit(std::move(socket));
    DoAccept();
  });
}

void Server::Impl::Admit(Socket socket) {
  if (sessions.size() >= cap) {
    Session* victim = PickVictim();
    if (victim == nullptr) return Refuse(std::move(socket));
    victim->Close();
  }
  auto s = std::make_shared<Session>(*this, std::move(socket));
  Added(s.get());
  s->Start();
}

Session* Server::Impl::PickVictim() const {
  // The connection that has waited longest in its phase: silent since its
  // accept, idle since its last answer, its request arriving (or its
  // answer leaving) since the first byte. A client of the API sends its
  // request whole in a fraction of a millisecond and reads its answer as
  // fast, so the longest waiting is the slowest, and a new client is the
  // last to go. Lingering connections are closing anyway and go first;
  // those being served never do. A scan of the set: it runs only at the
  // cap, and the set is capped too.
  Session* best = nullptr;
  bool best_lingers = false;
  for (Session* s : sessions) {
    // Streams have a cap and a slow-reader rule of their own.
    if (s->phase() == Session::Phase::kServing || s->phase() == Session::Phase::kStream) continue;
    const bool lingers = s->phase() == Session::Phase::kLinger;
    if (best == nullptr || (lingers && !best_lingers) || (lingers == best_lingers && s->since() < best->since())) {
      best = s;
      best_lingers = lingers;
    }
  }
  return best;
}

void Server::Impl::Refuse(Socket socket) {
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
  socket.shutdown(Socket::shutdown_send, ec);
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

void Server::Impl::StreamOpened(Session* s) {
  streams.insert(s);
  stream_count.store(streams.size());
  ArmKeepAlive();
}

void Server::Impl::StreamClosed(Session* s) {
  streams.erase(s);
  stream_count.store(streams.size());
}

void Server::Impl::Broadcast(const std::shared_ptr<const std::string>& bytes) {
  // Copy: a stream that cannot keep up closes, and leaves the set.
  std::vector<Session*> all(streams.begin(), streams.end());
  for (Session* s : all) s->Send(*bytes);
}

void Server::Impl::ArmKeepAlive() {
  if (keep_alive_armed || streams.empty() || stopping) return;
  keep_alive_armed = true;
  keep_alive.expires_after(options.StreamKeepAlive);
  keep_alive.async_wait([this](beast::error_code ec) {
    keep_alive_armed = false;
    if (ec || stopping) return;
    static const auto comment = std::make_shared<const std::string>(kStreamKeepAlive);
    Broadcast(comment);
    ArmKeepAlive();
  });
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
    keep_alive.cancel();
    // Copy: closing removes from the set.
    std::vector<Session*> all(sessions.begin(), sessions.end());
    for (Session* s : all) s->StopForShutdown();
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

std::size_t Server::Waiting() const { return impl_->waiting.load(); }

std::size_t Server::Streams() const { return impl_->stream_count.load(); }

void Server::Post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Server::Broadcast(std::shared_ptr<const std::string> bytes) { impl_->Broadcast(bytes); }

std::size_t Server::Connections() const {
  qor::MutexLock lock(impl_->mu);
  return impl_->live;
}

}  // namespace qor::api
