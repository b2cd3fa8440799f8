#include "libs/ipc/ipc.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "libs/base/test_support.h"
#include "libs/ipc/test_peer.h"

namespace qor::ipc {
namespace {

using namespace std::chrono_literals;
using testing::WithinDeadline;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// A peer speaking raw bytes; its reads give up after 5 s so that a test
// fails instead of hanging.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    auto [fd, err] = Dial(path);
    err_ = err;
    fd_ = fd;
    if (fd_ >= 0) {
      timeval tv{5, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~RawClient() { CloseNow(); }
  bool Ok() const { return fd_ >= 0; }
  const Error& Err() const { return err_; }
  int Fd() const { return fd_; }
  void Send(const std::string& bytes) { ASSERT_FALSE(bytes.empty() || ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0); }
  void SendFrame(Type t, std::string_view data) { Send(EncodeFrame(t, data)); }
  // For a peer that the server may already have dropped.
  bool TrySend(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0; }
  // Exactly n bytes, or what came before the end of stream or the timeout.
  std::string Recv(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // True when the server closed its end without sending anything (a reset
  // when it left our bytes unread).
  bool SeesEnd() {
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  // True once the server has taken everything this client sent.
  bool AllTaken() {
    int pending = -1;
    return ::ioctl(fd_, SIOCOUTQ, &pending) == 0 && pending == 0;
  }
  void CloseNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  Error err_;
};

constexpr const char* kToken = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }

  void StartServer() {
    server_.reset();
    auto [s, err] = NewServer("qorproc", dir_.Sub("run"), kToken, 5, 5, ServerOptions{std::chrono::microseconds(0)});
    ASSERT_FALSE(err) << err.Text();
    server_ = std::move(s);
    ASSERT_EQ(NextStatus(), Status::LISTENING);
  }

  // The next message for the owner, within 5 s.
  std::optional<Message> Next() { return server_->Received().ReceiveFor(5s); }
  std::optional<Status> NextStatus() {
    auto m = Next();
    if (!m || m->Type != Type::STATUS_CHANGED) return std::nullopt;
    return m->Status;
  }

  std::unique_ptr<RawClient> Connect() {
    auto c = std::make_unique<RawClient>(server_->Path());
    EXPECT_TRUE(c->Ok()) << c->Err().Text();
    c->SendFrame(Type::AUTH, kToken);
    EXPECT_EQ(c->Recv(10), Bytes({0, 0, 0, 6, 0, 0, 0, 0, 'O', 'K'}));
    EXPECT_EQ(NextStatus(), Status::CONNECTED);
    return c;
  }

  qor::testing::TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST(Frame, BytesOnTheWire) {
  struct Case {
    Type type;
    std::string data;
    std::string bytes;
  } cases[] = {
      {Type::APP_MSG, "hello", Bytes({0, 0, 0, 9, 0, 0, 0, 1, 0x68, 0x65, 0x6C, 0x6C, 0x6F})},
      {Type::AUTH, "OK", Bytes({0, 0, 0, 6, 0, 0, 0, 0, 0x4F, 0x4B})},
      {Type::APP_MSG, "", Bytes({0, 0, 0, 4, 0, 0, 0, 1})},
      {static_cast<Type>(0x01020304), "x", Bytes({0, 0, 0, 5, 1, 2, 3, 4, 'x'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TypeString(c.type) + " [" + c.data + "]");
    EXPECT_EQ(EncodeFrame(c.type, c.data), c.bytes);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_FALSE(WriteFrame(sv[0], c.type, c.data));
    ::close(sv[0]);
    FrameRead r = ReadFrame(sv[1]);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.frame.Type, c.type);
    EXPECT_EQ(r.frame.Data, c.data);
    EXPECT_TRUE(ReadFrame(sv[1]).eof);
    ::close(sv[1]);
  }
}

TEST(Frame, LengthsOutOfBoundsFailWithoutReadingOn) {
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {Bytes({0, 0, 0, 0}), "frame length 0 is below the minimum of 4"},
      {Bytes({0, 0, 0, 3, 0, 0, 0}), "frame length 3 is below the minimum of 4"},
      {Bytes({0xff, 0xff, 0xff, 0xff}), "frame length 4294967295 exceeds the limit of 16777216 bytes"},
      {Bytes({0, 0, 0, 9, 0, 0, 0, 1, 'h'}), "end of stream inside a frame"},
      {Bytes({0, 0}), "end of stream inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::send(sv[0], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(sv[0], SHUT_WR);
    FrameRead r = ReadFrame(sv[1]);
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.err.Text(), c.error);
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(Names, StatusAndTypeTexts) {
  EXPECT_EQ(StatusString(Status::AUTH_FAILED), "AUTH_FAILED");
  EXPECT_EQ(StatusString(Status::NOT_CONNECTED), "NOT_CONNECTED");
  EXPECT_EQ(StatusString(static_cast<Status>(10)), "Status(10)");
  EXPECT_EQ(StatusString(static_cast<Status>(-1)), "Status(-1)");
  EXPECT_EQ(TypeString(Type::CONNECTION_ERROR), "CONNECTION_ERROR");
  EXPECT_EQ(TypeString(static_cast<Type>(6)), "Type(6)");
}

TEST(NewServer, NameLengthAndSocketPlace) {
  qor::testing::TempDir dir;
  auto [none, err] = NewServer("ab", dir.Sub("x"), "t", 1, 1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.Text(), "provided name must be at least 3 chars long");

  auto [s, err2] = NewServer("abc", dir.Sub("a/b"), "t", 1, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(s->Path(), dir.Sub("a/b/abc.sock"));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.Sub("a/b/abc.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Sub("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the socket is left in the folder.
  ASSERT_EQ(::stat(dir.Sub("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  s.reset();
  EXPECT_NE(::lstat(dir.Sub("a/b/abc.sock").c_str(), &st), 0) << "closing removes the socket file";
}

TEST(NewServer, ReplacesAStaleSocketButNoOtherFile) {
  qor::testing::TempDir dir;
  {
    auto [first, err] = NewServer("qorproc", dir.path(), "t", 1, 1);
    ASSERT_FALSE(err);
    // A second server over the first one's socket (a crash left it behind).
    auto [second, err2] = NewServer("qorproc", dir.path(), "t", 1, 1);
    EXPECT_FALSE(err2) << err2.Text();
    // The first server's end does not remove the second's socket.
    first.reset();
    RawClient c(dir.Sub("qorproc.sock"));
    EXPECT_TRUE(c.Ok()) << c.Err().Text();
  }
  ASSERT_FALSE(fs::WriteFileAtomic(dir.Sub("qorproc.sock"), "keep", 0600));
  auto [s, err] = NewServer("qorproc", dir.path(), "t", 1, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(err.Text(), "refusing to replace " + dir.Sub("qorproc.sock") + ": not a socket");
  s.reset();
  EXPECT_EQ(fs::ReadFile(dir.Sub("qorproc.sock")).value(), "keep");
}

TEST_F(ServerTest, TokenDecidesWhetherTheClientIsAcceptedAndARefusalLeavesTheServerListening) {
  struct Case {
    const char* name;
    std::string sent;  // the client's bytes before it closes (or stays)
    bool closes;
    std::string why;  // empty: accepted
  } cases[] = {
      {"right token", EncodeFrame(Type::AUTH, kToken), false, ""},
      {"wrong token", EncodeFrame(Type::AUTH, "WRONG-TOKEN-WRONG-TOKEN-WRONG-TO"), false, "wrong token"},
      {"one byte more", EncodeFrame(Type::AUTH, std::string(kToken) + "x"), false, "wrong token"},
      {"one byte less", EncodeFrame(Type::AUTH, std::string(kToken).substr(0, 31)), false, "wrong token"},
      {"empty", EncodeFrame(Type::AUTH, ""), false, "wrong token"},
      {"length below 4", Bytes({0, 0, 0, 3, 0, 0, 0}), false, "frame length 3 is below the minimum of 4"},
      {"length far too large", Bytes({0x7f, 0, 0, 0}), false,
       "frame length 2130706432 exceeds the limit of " + std::to_string(kMaxAuthFrameLength) + " bytes"},
      {"gone before its token", "", true, "closed before presenting its token"},
      {"gone inside its frame", Bytes({0, 0, 0, 36, 0}), true, "end of stream inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer();
    {
      RawClient client(server_->Path());
      ASSERT_TRUE(client.Ok());
      if (!c.sent.empty()) client.Send(c.sent);
      if (c.closes) client.CloseNow();
      if (c.why.empty()) {
        EXPECT_EQ(client.Recv(10), Bytes({0, 0, 0, 6, 0, 0, 0, 0, 'O', 'K'}));
        EXPECT_EQ(NextStatus(), Status::CONNECTED);
        continue;
      }
      if (!c.closes) {
        EXPECT_TRUE(client.SeesEnd());
      }
      auto m = Next();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Type, Type::STATUS_CHANGED);
      EXPECT_EQ(m->Status, Status::AUTH_FAILED);
      EXPECT_EQ(m->Err.Text(), c.why);
      EXPECT_EQ(server_->GetStatus(), Status::AUTH_FAILED);
    }
    // The listener stays open: the engine still gets in.
    auto engine = Connect();
    ASSERT_FALSE(server_->Write(Type::APP_MSG, "after"));
    EXPECT_EQ(ReadFrame(engine->Fd()).frame.Data, "after");
  }
}

// Clients that connect and say nothing, as any local program could: the
// engine is admitted while they wait, and each is dropped at its deadline.
TEST_F(ServerTest, SilentClientsDoNotKeepTheEngineOut) {
  // A deadline far away: only serving clients side by side lets the engine in.
  server_.reset();
  auto [s, err] = NewServer("qorproc", dir_.Sub("run"), kToken, 5, 5,
                            ServerOptions{std::chrono::microseconds(0), std::chrono::hours(1), 4});
  ASSERT_FALSE(err) << err.Text();
  server_ = std::move(s);
  ASSERT_EQ(NextStatus(), Status::LISTENING);

  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(std::make_unique<RawClient>(server_->Path()));
    ASSERT_TRUE(silent.back()->Ok());
  }
  silent.back()->Send(Bytes({0, 0}));  // half a length field, then nothing
  // Beyond four waiting clients the longest waiting make way.
  for (int i = 0; i < 6; ++i) {
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Status, Status::AUTH_FAILED);
    EXPECT_EQ(m->Err.Text(), "too many clients presenting their tokens");
    EXPECT_TRUE(silent[i]->SeesEnd());
  }
  RawClient engine(server_->Path());
  ASSERT_TRUE(engine.Ok());
  engine.SendFrame(Type::AUTH, kToken);
  EXPECT_EQ(engine.Recv(10), Bytes({0, 0, 0, 6, 0, 0, 0, 0, 'O', 'K'}));
  // The engine's arrival made the longest waiting one make way too.
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status, Status::AUTH_FAILED);
  EXPECT_TRUE(silent[6]->SeesEnd());
  EXPECT_EQ(NextStatus(), Status::CONNECTED);
  // Once the engine is in, the others are dropped.
  for (int i = 7; i < 10; ++i) EXPECT_TRUE(silent[i]->SeesEnd()) << i;
  ASSERT_FALSE(server_->Write(Type::APP_MSG, "served"));
  EXPECT_EQ(ReadFrame(engine.Fd()).frame.Data, "served");
}

TEST_F(ServerTest, AClientWithoutItsTokenInTimeIsDropped) {
  server_.reset();
  auto [s, err] = NewServer("qorproc", dir_.Sub("run"), kToken, 5, 5,
                            ServerOptions{std::chrono::microseconds(0), std::chrono::milliseconds(200)});
  ASSERT_FALSE(err) << err.Text();
  server_ = std::move(s);
  ASSERT_EQ(NextStatus(), Status::LISTENING);

  RawClient silent(server_->Path());
  ASSERT_TRUE(silent.Ok());
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status, Status::AUTH_FAILED);
  EXPECT_EQ(m->Err.Text(), "no token within 200ms");
  EXPECT_TRUE(silent.SeesEnd());
  auto engine = Connect();
  EXPECT_EQ(server_->GetStatus(), Status::CONNECTED);
}

TEST_F(ServerTest, ExchangesFramesInOrderOnceAuthenticated) {
  EXPECT_EQ(server_->Write(Type::APP_MSG, "early").Text(), "not connected");
  auto c = Connect();

  ASSERT_FALSE(server_->Write(Type::APP_MSG, "hello"));
  EXPECT_EQ(c->Recv(13), Bytes({0, 0, 0, 9, 0, 0, 0, 1, 0x68, 0x65, 0x6C, 0x6C, 0x6F}));
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(server_->Write(Type::APP_MSG, "m" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    FrameRead r = ReadFrame(c->Fd());
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.frame.Data, "m" + std::to_string(i));
  }

  // AUTH frames after the exchange are dropped; every other type reaches the
  // owner with the status of the moment.
  c->SendFrame(Type::AUTH, kToken);
  c->SendFrame(Type::APP_MSG, "{\"code\":405}");
  c->SendFrame(static_cast<Type>(42), "");
  auto m = server_->Read();
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.value().Type, Type::APP_MSG);
  EXPECT_EQ(m.value().Data, "{\"code\":405}");
  EXPECT_EQ(m.value().Status, Status::CONNECTED);
  auto other = Next();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Type, static_cast<Type>(42));
}

TEST_F(ServerTest, ASecondClientIsDroppedUnread) {
  auto first = Connect();
  RawClient second(server_->Path());
  ASSERT_TRUE(second.Ok());
  (void)second.TrySend(EncodeFrame(Type::AUTH, kToken));  // fails when dropped already
  EXPECT_TRUE(second.SeesEnd());
  // The first is still served and the owner heard of nothing.
  ASSERT_FALSE(server_->Write(Type::APP_MSG, "still"));
  EXPECT_EQ(ReadFrame(first->Fd()).frame.Data, "still");
  EXPECT_EQ(server_->Received().Size(), 0u);
  EXPECT_EQ(server_->GetStatus(), Status::CONNECTED);
}

TEST_F(ServerTest, DisconnectThenANewClientAuthenticates) {
  auto c = Connect();
  c->CloseNow();
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status, Status::DISCONNECTED);
  EXPECT_FALSE(m->Err) << "a clean end of stream carries no error";
  EXPECT_EQ(server_->Write(Type::APP_MSG, "lost").Text(), "not connected");

  auto again = Connect();
  ASSERT_FALSE(server_->Write(Type::APP_MSG, "back"));
  EXPECT_EQ(ReadFrame(again->Fd()).frame.Data, "back");
}

TEST_F(ServerTest, BadLengthsCloseTheConnectionAndFreeThePlace) {
  for (const std::string& head : {Bytes({0, 0, 0, 0}), Bytes({0, 0, 0, 1}), Bytes({0, 0, 0, 2}),
                                  Bytes({0, 0, 0, 3}), Bytes({0x01, 0, 0, 1})}) {
    SCOPED_TRACE(std::to_string(static_cast<unsigned char>(head[0])) + "/" +
                 std::to_string(static_cast<unsigned char>(head[3])));
    auto c = Connect();
    c->Send(head + Bytes({0, 0, 0, 1}));
    EXPECT_TRUE(c->SeesEnd());
    auto m = Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, Type::STATUS_CHANGED);
    EXPECT_EQ(m->Status, Status::DISCONNECTED);
    EXPECT_NE(m->Err.Text().find("frame length"), std::string::npos) << m->Err.Text();
    EXPECT_EQ(server_->Received().Size(), 0u) << "nothing was delivered";
  }
}

TEST_F(ServerTest, CloseWhileConnected) {
  auto c = Connect();
  server_->Close();
  const Status right_after = server_->GetStatus();
  EXPECT_TRUE(right_after == Status::CLOSING || right_after == Status::CLOSED) << StatusString(right_after);
  std::vector<Message> seen;
  for (int i = 0; i < 3; ++i) {
    auto m = Next();
    ASSERT_TRUE(m) << "message " << i;
    seen.push_back(*m);
  }
  std::vector<Message> status;
  int internal = 0;
  for (auto& m : seen) {
    if (m.Type == Type::INTERNAL_ERROR) {
      ++internal;
      EXPECT_FALSE(m.Data.empty());
    } else {
      status.push_back(m);
    }
  }
  EXPECT_EQ(internal, 1);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].Type, Type::STATUS_CHANGED);
  EXPECT_EQ(status[0].Status, Status::CLOSED);
  EXPECT_FALSE(status[0].Err);
  EXPECT_EQ(status[1].Type, Type::STATUS_CHANGED);
  EXPECT_EQ(status[1].Err.Text(), "server has closed the connection");
  EXPECT_EQ(server_->GetStatus(), Status::CLOSED);
  EXPECT_TRUE(c->SeesEnd());
  struct stat st {};
  EXPECT_NE(::lstat(server_->Path().c_str(), &st), 0);
  EXPECT_EQ(server_->Write(Type::APP_MSG, "x").Text(), "not connected");
}

TEST_F(ServerTest, CloseWhileWaitingForTheToken) {
  RawClient c(server_->Path());
  ASSERT_TRUE(c.Ok());
  // Half a length field: the server is inside its read of the token.
  c.Send(Bytes({0, 0}));
  ASSERT_TRUE(qor::testing::PollUntil([&] { return c.AllTaken(); }));
  server_->Close();
  EXPECT_EQ(NextStatus(), Status::CLOSED);
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Err.Text(), "server has closed the connection");
  EXPECT_TRUE(c.SeesEnd());
}

TEST_F(ServerTest, AFailedWriteIsReportedAndTheNextFrameStillGoes) {
  auto c = Connect();
  // The peer stops reading but keeps its connection: the writer's send fails
  // while the reader sees no end.
  ASSERT_EQ(::shutdown(c->Fd(), SHUT_RD), 0);
  ASSERT_FALSE(server_->Write(Type::APP_MSG, "x"));
  auto m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, Type::WRITE_ERROR);
  EXPECT_EQ(m->Err.Text().rfind("error flushing data : write: ", 0), 0u) << m->Err.Text();
  EXPECT_EQ(server_->GetStatus(), Status::CONNECTED);
  ASSERT_FALSE(server_->Write(Type::APP_MSG, "y"));
  m = Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, Type::WRITE_ERROR) << "the writer carried on with the next message";
}

TEST(ServerLifetime, EndsWhileItsOwnerStoppedReading) {
  qor::testing::TempDir dir;
  auto started = NewServer("qorproc", dir.path(), kToken, 1, 1);
  ASSERT_FALSE(started.err);
  std::unique_ptr<Server> s = std::move(started.value());
  RawClient c(s->Path());
  ASSERT_TRUE(c.Ok());
  c.SendFrame(Type::AUTH, kToken);
  ASSERT_EQ(c.Recv(10).size(), 10u);
  for (int i = 0; i < 10; ++i) c.SendFrame(Type::APP_MSG, "unread");
  ASSERT_TRUE(qor::testing::PollUntil([&] { return s->Received().Size() == 1; }));
  WithinDeadline([&] { s.reset(); }, 5s, "destroying a server whose owner stopped reading");
}

}  // namespace
}  // namespace qor::ipc
