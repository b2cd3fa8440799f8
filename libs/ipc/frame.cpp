#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/base/fs.h"
#include "libs/ipc/ipc.h"
#include "libs/ipc/unix_address.h"

namespace qor::ipc {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void PutU32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

std::uint32_t GetU32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Reads exactly `n` bytes; the count read comes back with the error, 0 and
// an empty error at a clean end of stream.
struct Filled {
  std::size_t got = 0;
  Error err;
};
Filled ReadFull(int fd, char* buf, std::size_t n) {
  Filled f;
  while (f.got < n) {
    ssize_t r = ::recv(fd, buf + f.got, n - f.got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      f.err = FromErrno("read", "", errno);
      return f;
    }
    if (r == 0) return f;
    f.got += static_cast<std::size_t>(r);
  }
  return f;
}

std::string Named(const char* kind, std::int32_t v, const char* name) {
  if (name != nullptr) return name;
  return std::string(kind) + "(" + std::to_string(v) + ")";
}

}  // namespace

std::string StatusString(Status s) {
  static const char* const kNames[] = {"NOT_CONNECTED", "LISTENING", "CONNECTING", "CONNECTED",    "RECONNECTING",
                                       "CLOSED",        "CLOSING",   "TIMEOUT",    "DISCONNECTED", "AUTH_FAILED"};
  const auto v = static_cast<std::int32_t>(s);
  return Named("Status", v, v >= 0 && v < 10 ? kNames[v] : nullptr);
}

std::string TypeString(Type t) {
  static const char* const kNames[] = {"AUTH",           "APP_MSG",     "STATUS_CHANGED",
                                       "INTERNAL_ERROR", "WRITE_ERROR", "CONNECTION_ERROR"};
  const auto v = static_cast<std::int32_t>(t);
  return Named("Type", v, v >= 0 && v < 6 ? kNames[v] : nullptr);
}

std::string EncodeFrame(Type type, std::string_view data) {
  std::string out;
  out.reserve(8 + data.size());
  PutU32(out, static_cast<std::uint32_t>(4 + data.size()));
  PutU32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(type)));
  out.append(data);
  return out;
}

FrameRead ReadFrame(int fd, std::uint32_t max_length) {
  FrameRead r;
  unsigned char head[4];
  Filled f = ReadFull(fd, reinterpret_cast<char*>(head), sizeof head);
  if (f.err) {
    r.err = f.err;
    return r;
  }
  if (f.got == 0) {
    r.eof = true;
    r.err = Error::New("end of stream");
    return r;
  }
  if (f.got < sizeof head) {
    r.err = Error::New("end of stream inside a frame");
    return r;
  }
  const std::uint32_t length = GetU32(head);
  if (length < 4) {
    r.err = Error::New("frame length " + std::to_string(length) + " is below the minimum of 4");
    return r;
  }
  if (length > max_length) {
    r.err = Error::New("frame length " + std::to_string(length) + " exceeds the limit of " +
                       std::to_string(max_length) + " bytes");
    return r;
  }
  std::string payload(length, '\0');
  f = ReadFull(fd, payload.data(), length);
  if (f.err) {
    r.err = f.err;
    return r;
  }
  if (f.got < length) {
    r.err = Error::New("end of stream inside a frame");
    return r;
  }
  r.frame.Type = static_cast<Type>(static_cast<std::int32_t>(GetU32(reinterpret_cast<const unsigned char*>(payload.data()))));
  r.frame.Data = payload.substr(4);
  return r;
}

Error WriteFrame(int fd, Type type, std::string_view data) {
  if (data.size() > kMaxFrameLength - 4) {
    return Error::New("frame of " + std::to_string(data.size()) + " bytes exceeds the limit of " +
                      std::to_string(kMaxFrameLength - 4) + " bytes");
  }
  const std::string frame = EncodeFrame(type, data);
  std::size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno("write", "", errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string SocketPath(std::string_view folder, std::string_view name) { return fs::Join({folder, name}) + ".sock"; }

Result<int> Dial(const std::string& socket_path) {
  sockaddr_un addr{};
  if (!detail::FillUnixAddress(socket_path, addr)) return {-1, Error::New("socket path too long: " + socket_path)};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, FromErrno("socket", "", errno)};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return {-1, FromErrno("dial", socket_path, e)};
  }
  return {fd, {}};
}

Error Authenticate(int fd, std::string_view token) {
  if (Error err = WriteFrame(fd, Type::AUTH, token)) return Error::Wrap("sending the token: ", err);
  FrameRead r = ReadFrame(fd);
  if (r.eof) return Error::New("authentication refused: the server closed the connection");
  if (r.err) return Error::Wrap("reading the answer to the token: ", r.err);
  if (r.frame.Type != Type::AUTH || r.frame.Data != "OK") return Error::New("authentication refused");
  return {};
}

}  // namespace qor::ipc
