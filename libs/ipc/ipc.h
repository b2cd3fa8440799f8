#pragma once

// Typed binary messages with one local peer process over a Unix-domain
// stream socket. The program is the server: it listens, accepts one client
// at a time, checks that the client knows a shared token, then moves frames
// both ways through two queues, one filled by a reader task and one drained
// by a writer task. Everything the server has to say to its owner (status
// changes, errors, application data) arrives on the received queue.
//
// Frame (both directions; integers unsigned 32-bit big-endian):
//   length (4)  number of bytes that follow: 4 + size of data
//   type   (4)  a Type value
//   data        may be empty
// The client's first frame is an AUTH frame carrying the token; the server
// answers a good token with an AUTH frame carrying "OK".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "libs/base/channel.h"
#include "libs/base/error.h"
#include "libs/base/thread_annotations.h"

namespace qor::ipc {

enum class Status : std::int32_t {
  NOT_CONNECTED = 0,
  LISTENING = 1,
  CONNECTING = 2,  // reserved
  CONNECTED = 3,
  RECONNECTING = 4,  // reserved
  CLOSED = 5,
  CLOSING = 6,
  TIMEOUT = 7,  // reserved
  DISCONNECTED = 8,
  AUTH_FAILED = 9,
};
// The name, or "Status(N)" for any other value.
std::string StatusString(Status s);

enum class Type : std::int32_t {
  AUTH = 0,
  APP_MSG = 1,
  STATUS_CHANGED = 2,
  INTERNAL_ERROR = 3,
  WRITE_ERROR = 4,
  CONNECTION_ERROR = 5,  // reserved
};
// The name, or "Type(N)" for any other value.
std::string TypeString(Type t);

// The unit exchanged with the owner. `Status` is the server's status when
// the message was made (NOT_CONNECTED where the server does not set it).
struct Message {
  Error Err;
  ipc::Type Type = ipc::Type::AUTH;
  std::string Data;
  ipc::Status Status = ipc::Status::NOT_CONNECTED;
};

// The largest length field accepted from a peer. The format allows 4 GiB and
// reading allocates what is announced, so a peer could otherwise make the
// program allocate at will; engine events are a few kilobytes.
inline constexpr std::uint32_t kMaxFrameLength = 16u << 20;
inline constexpr std::size_t kMinNameLength = 3;

// ---- Frames, for both ends of the socket ----

// The whole frame: length, type, data.
std::string EncodeFrame(Type type, std::string_view data);

struct Frame {
  ipc::Type Type = ipc::Type::AUTH;
  std::string Data;
};

struct FrameRead {
  Frame frame;
  // Set when no whole frame could be read.
  Error err;
  // The peer ended the stream before the first byte of the frame.
  bool eof = false;
};

// Reads one frame from a blocking stream socket. A length below 4 or above
// `max_length` fails without reading further.
FrameRead ReadFrame(int fd, std::uint32_t max_length = kMaxFrameLength);
// Writes one frame in a single pass; never raises SIGPIPE.
Error WriteFrame(int fd, Type type, std::string_view data);

// The socket path of a server: the folder joined with the name, plus ".sock".
std::string SocketPath(std::string_view folder, std::string_view name);

// ---- The client's side (the engine process, tests) ----

// Connects to the server's socket; the descriptor is close-on-exec.
Result<int> Dial(const std::string& socket_path);
// Sends the token as the first frame and waits for the server's "OK".
Error Authenticate(int fd, std::string_view token);

// ---- The server ----

// The largest first frame (the token) accepted from a client that has not
// authenticated yet.
inline constexpr std::uint32_t kMaxAuthFrameLength = 4 + 1024;

struct ServerOptions {
  // The writer's pause after every frame it sent, which bounds the rate at
  // which the program writes to the peer (about 500 frames a second).
  std::chrono::microseconds writer_pause{2000};
  // How long a client has, from its connection, to present its token. The
  // engine presents it at once; a client that stays silent is dropped.
  std::chrono::milliseconds auth_timeout{5000};
  // Clients presenting their tokens at the same time. A newcomer beyond it
  // takes the place of the one that has waited longest, so that clients
  // that stay silent cannot keep the engine out.
  std::size_t max_pending = 16;
};

class Server {
 public:
  // Closes the server and ends and joins all of its tasks; the queues are
  // closed so that no task stays blocked on them.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The next message for the owner; its Err as the error when it has one.
  // Once the received queue is closed: the error "the received channel has
  // been closed".
  Result<Message> Read();
  // Queues a frame for the peer (waiting while the send queue is full) when
  // a client is connected; "not connected" otherwise.
  Error Write(Type type, std::string data);
  Status GetStatus() const { return status_.load(); }
  // CLOSING, then the listener (and its socket file) and the connection are
  // closed. The reader reports CLOSED.
  void Close();

  // The received queue, for owners that take from it directly.
  Channel<Message>& Received() { return *received_; }
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string name, std::string folder, std::string token,
                                                   std::size_t received_capacity, std::size_t send_capacity,
                                                   ServerOptions options);
  struct Conn;
  struct Outgoing;
  Server(std::string name, std::string folder, std::string token, std::size_t received_capacity,
         std::size_t send_capacity, ServerOptions options);

  struct Pending;
  Error start();
  void listenLoop();
  // Reads what `p` has sent of its first frame; true once it is whole or
  // the client failed (`why` set).
  static bool readToken(Pending& p, Error& why);
  // The client presented the right token: it becomes the connection.
  void admit(std::shared_ptr<Conn> conn);
  // The client is dropped and the owner told why; listening goes on.
  void refuse(Pending& p, Error why);
  void readLoop(std::shared_ptr<Conn> conn);
  void writeLoop();
  // Handles a failed read of `conn`; the connection is closed.
  void readFailed(const std::shared_ptr<Conn>& conn, const FrameRead& r);
  void report(Message m);
  std::shared_ptr<Conn> current() const QOR_EXCLUDES(mu_);
  void setCurrent(std::shared_ptr<Conn> c) QOR_EXCLUDES(mu_);
  // Stops accepting and removes the socket file (when it is still ours).
  void closeListener() QOR_EXCLUDES(mu_);

  // The fields of the exchange.
  const std::string name_;
  const std::string folder_;
  const std::string path_;
  std::atomic<Status> status_{Status::NOT_CONNECTED};
  const std::string token_;
  std::shared_ptr<Channel<Message>> received_;
  std::shared_ptr<Channel<Outgoing>> send_;
  const ServerOptions options_;

  mutable Mutex mu_;
  std::shared_ptr<Conn> conn_ QOR_GUARDED_BY(mu_);
  int listen_fd_ QOR_GUARDED_BY(mu_) = -1;
  bool listener_closed_ QOR_GUARDED_BY(mu_) = false;
  // Identity of the socket file we made, so that closing never removes a
  // socket that someone else has put there since.
  std::uint64_t sock_dev_ QOR_GUARDED_BY(mu_) = 0;
  std::uint64_t sock_ino_ QOR_GUARDED_BY(mu_) = 0;
  // Wakes the listening task out of its wait for a connection.
  int wake_[2] = {-1, -1};

  // Tasks: the listening task (which also reads the tokens of the clients
  // that have not authenticated yet, each within its deadline), the reader
  // of the current connection (joined by the listening task before it
  // admits a new one) and one writer for the server's life, so that frames
  // leave in queue order and never interleave.
  std::thread listener_;
  std::thread reader_;
  std::thread writer_;
};

// Creates the server and starts it: the folder is made (0700) when missing,
// a stale socket at the path is removed (anything else there is refused),
// the socket is made reachable by its owner only (0600) and the listening
// task starts. With a name shorter than 3 bytes there is no server;
// otherwise the server comes back together with the start error, if any.
//
// Clients that have not authenticated do not hold the server up: each has
// `auth_timeout` to present its token, several may do so at once, and a
// client that is refused (wrong token, a first frame that is not one, no
// token in time, gone before presenting it) is dropped while the server
// keeps listening. The owner hears of each refusal as a STATUS_CHANGED
// message with the status AUTH_FAILED and the reason as its error.
Result<std::unique_ptr<Server>> NewServer(std::string name, std::string folder, std::string token,
                                          std::size_t received_capacity, std::size_t send_capacity,
                                          ServerOptions options = {});

}  // namespace qor::ipc
