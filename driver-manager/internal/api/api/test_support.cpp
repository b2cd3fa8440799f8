#include "driver-manager/internal/api/api/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qor::api::testing {

ScopedLogCapture::ScopedLogCapture() : capture_(std::make_shared<qor::testing::LogCapture>()) { log::SetOutput(capture_); }
ScopedLogCapture::~ScopedLogCapture() { log::SetOutput(nullptr); }

events::ManagerEvent Answer(events::ManagerEventType type, std::optional<std::string> text) {
  if (text) return events::NewManagerEvent(type, *text);
  return events::NewManagerEvent(type);
}

BusResponder::BusResponder(events::ManagerEventHandlerInterface& bus, Script script)
    : bus_(bus), script_(std::move(script)) {
  sub_.Events = events::NewEventQueue(5);
  for (const auto& [type, answers] : script_) sub_.Subscriptions.push_back(type);
  bus_.Subscribe(sub_);
  // The thread runs until Receive yields nothing. The destructor unsubscribes first and then
  // joins.
  thread_ = std::thread([this] {
    while (auto e = sub_.Events->Receive()) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(*e);
      }
      // The lookup always finds an entry, because only the script's own types were subscribed.
      // Answers are published in their scripted order, after the request is recorded.
      for (const events::ManagerEvent& answer : script_[e->Type]) bus_.Publish(answer);
    }
  });
}

BusResponder::~BusResponder() {
  bus_.Unsubscribe(sub_);
  thread_.join();
}

std::vector<events::ManagerEvent> BusResponder::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

ScriptedEngine::ScriptedEngine(Script script) : script_(std::move(script)) {}

// Releases any call still held by Block(), so that it does not stay parked when the engine goes
// away.
ScriptedEngine::~ScriptedEngine() { Release(); }

EngineRequest ScriptedEngine::Function() {
  // Records the request and its expected codes, counts it as in progress and wakes WaitForRequest,
  // then waits while blocked. The script is copied under the lock, so a SetScript that runs
  // meanwhile does not race the call.
  return [this](const processor_events::Event& request, const std::vector<processor_events::Code>& expected) {
    std::unique_lock lock(mu_);
    requests_.push_back(request);
    expected_.push_back(expected);
    ++in_progress_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocked_; });
    --in_progress_;
    Script script = script_;
    lock.unlock();
    // With no script, every call fails with "no engine" instead of answering.
    if (!script) return Result<processor_events::Event>{{}, Error::New("no engine")};
    return script(request);
  };
}

void ScriptedEngine::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<processor_events::Event> ScriptedEngine::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::vector<processor_events::Code>> ScriptedEngine::Expected() {
  std::lock_guard lock(mu_);
  return expected_;
}

void ScriptedEngine::Block() {
  std::lock_guard lock(mu_);
  blocked_ = true;
}

void ScriptedEngine::Release() {
  std::lock_guard lock(mu_);
  blocked_ = false;
  cv_.notify_all();
}

bool ScriptedEngine::WaitForRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // True as soon as a call has entered, even one still held by Block(). False only when the
  // timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return in_progress_ > 0; });
}

Config::Config(const std::string& ini_text) {
  auto [f, err] = ini::LoadSources({}, std::vector<uint8_t>(ini_text.begin(), ini_text.end()));
  // Text that fails to parse becomes an empty file instead of failing the constructor.
  file = err ? ini::Empty() : f;
}

ApiOptions ApiHarness::FastOptions() {
  ApiOptions o;
  o.Controller.UsageTokenPause = std::chrono::milliseconds(0);
  o.Controller.RegisterPairingPause = std::chrono::milliseconds(0);
  return o;
}

ApiHarness::ApiHarness(std::string ini_extra, ApiOptions options)
    : config("[api]\nlisten = 127.0.0.1:0\nwait_until_unlocked_duration = 10ms\n" + ini_extra) {
  api = NewApi(config.Api(), state, bus, engine.Function(), options);
  api->Start();
  port = api->BoundPort();
}

ApiHarness::~ApiHarness() {
  // Releasing first lets a handler parked in the engine finish before the Api terminates.
  engine.Release();
  api->Terminate();
}

std::unique_ptr<httplib::Client> ApiHarness::Client(const std::string& host) {
  auto c = std::make_unique<httplib::Client>(host, port);
  c->set_connection_timeout(std::chrono::seconds(2));
  c->set_read_timeout(std::chrono::seconds(10));
  c->set_write_timeout(std::chrono::seconds(2));
  return c;
}

RawClient::RawClient(int port, std::chrono::milliseconds timeout, int receive_buffer) : timeout_(timeout) {
  // When socket fails, fd_ stays negative: Connected() is false, and sends and reads then fail on
  // the bad descriptor.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Set before connect, so the smaller buffer applies to the connection from its start.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT together with poll keeps
    // the whole send within the deadline.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));  // the loop looks at the deadline again
  }
  return true;
}

bool RawClient::Fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    char buf[16384];
    // Returns after the first chunk of at most 16384 bytes, so callers check their condition again
    // before waiting for more.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    // A zero read (peer closed) or any hard error such as a reset sets eof_. A timeout returns
    // false and leaves eof_ unchanged, which is how SeesEnd and Read tell the two apart.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      eof_ = true;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));  // the loop looks at the deadline again
  }
}

RawAnswer RawClient::Read() {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    boost::beast::error_code ec;
    if (!in_.empty()) {
      // put takes what it can parse. Bytes it leaves stay in in_ for the next read on this
      // connection.
      const std::size_t used = parser.put(boost::asio::buffer(in_), ec);
      in_.erase(0, used);
      if (ec && ec != http::error::need_more) return {};
      if (parser.is_done()) break;
      // When bytes were used without error, the rest of in_ is tried before anything more is read
      // from the socket.
      if (!ec && used > 0) continue;
    }
    if (!Fill(deadline)) {
      // At the end of the stream, an answer without a length ends there and put_eof completes it.
      // A close before any byte, or a timeout, gives status -1.
      if (!eof_ || !parser.got_some()) return {};
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return {};
      break;
    }
  }
  const auto& msg = parser.get();
  return {static_cast<int>(msg.result_int()), msg.body(), std::string(msg[http::field::connection])};
}

int RawClient::ReadHead(std::string* head) {
  auto got = ReadUntil("\r\n\r\n");
  // The status digits start at offset 9 of "HTTP/1.x NNN", so at least 12 bytes are needed. For
  // "HTTP/1.1 200 OK", atoi reads "200 OK…" and gives 200.
  if (!got || got->rfind("HTTP/1.", 0) != 0 || got->size() < 12) return -1;
  if (head) *head = *got;
  return std::atoi(got->c_str() + 9);
}

std::optional<std::string> RawClient::ReadUntil(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    const auto at = in_.find(text);
    if (at != std::string::npos) {
      // Bytes after the match stay in in_. Two SSE blocks that arrive in one recv are then
      // returned by two calls, and neither is lost.
      std::string out = in_.substr(0, at + text.size());
      in_.erase(0, at + text.size());
      return out;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

bool RawClient::SeesEnd() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (Fill(deadline)) in_.clear();
  return eof_;
}

Reply ToReply(const httplib::Result& r) {
  Reply out;
  // A failed request keeps status -1 and an empty body.
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.location = r->get_header_value("Location");
  return out;
}

}  // namespace qor::api::testing
