// GET /events through the real Api on a loopback port: raw clients read the
// stream as it comes, and the test publishes on the real bus what the
// components would.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver-manager/internal/api/api/test_support.h"
#include "libs/base/test_support.h"

namespace qor::api {
namespace {

namespace ev = qor::events;
namespace pe = qor::processor_events;
using json = nlohmann::json;
using namespace std::chrono_literals;
using qor::testing::PollUntil;
using testing::ApiHarness;
using testing::Async;
using testing::RawClient;

// One parsed stream event. id stays 0 when the block has no "id: " line, and data holds the last
// "data: " line's JSON.
struct Event {
  std::uint64_t id = 0;
  std::string name;
  json data;
};

// One stream: its head, then its events one by one.
class Stream {
 public:
  // The request goes out at construction, so a test only calls Open() for the status. Each extra
  // header must end in CRLF, because the blank line that ends the head is added after them. A
  // positive receive_buffer shrinks the socket's receive buffer, so a client that never reads
  // falls behind sooner.
  explicit Stream(int port, const std::string& extra_headers = "", int receive_buffer = 0)
      : client_(port, 10s, receive_buffer) {
    (void)client_.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");  // a failed send shows as Open()'s status
  }
  // The status; the head is kept.
  int Open() { return client_.ReadHead(&head_); }
  const std::string& Head() const { return head_; }
  // The next event, comments skipped; nothing when the stream ended or the
  // time ran out.
  std::optional<Event> Next() {
    // Each pass reads one block ending in a blank line and splits it on '\n'. A block with no
    // "data: " line, such as a keep-alive comment, is kept in last_comment_ and skipped. The first
    // block that has data is returned.
    for (;;) {
      auto block = client_.ReadUntil("\n\n");
      if (!block) return std::nullopt;
      Event e;
      bool any = false;
      std::size_t at = 0;
      while (at < block->size()) {
        std::size_t end = block->find('\n', at);
        std::string line = block->substr(at, end - at);
        at = end + 1;
        // rfind at position 0 only tests the prefix. stoull throws on an id that is not a number,
        // which fails the test.
        if (line.rfind("id: ", 0) == 0) e.id = std::stoull(line.substr(4));
        if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) {
          // json::parse throws on a malformed payload, so a bad data line fails the test instead
          // of being skipped.
          e.data = json::parse(line.substr(6));
          any = true;
        }
      }
      if (any) return e;
      last_comment_ = *block;
    }
  }
  // The next event named `name`, after skipping the others.
  std::optional<Event> NextNamed(const std::string& name) {
    // Stops as soon as Next yields nothing, so a closed or silent stream ends the search instead
    // of looping.
    for (;;) {
      auto e = Next();
      if (!e || e->name == name) return e;
    }
  }
  // Reads up to a comment line.
  bool SeesComment() {
    // Reads exactly one block. An event block waiting ahead of the keep-alive makes this false.
    auto block = client_.ReadUntil("\n\n");
    return block && block->rfind(":", 0) == 0;
  }
  RawClient& Client() { return client_; }

 private:
  RawClient client_;
  std::string head_;
  std::string last_comment_;
};

// The engine's state answer as it travels on the bus. A card's serial number is set only when the
// card is detected.
ev::ManagerEvent CardsEvent(bool cpx, bool pin, bool cv) {
  pe::Event e{pe::RES__SV_STATE, "", nullptr};
  e.SetBoolArg("cpx__detected", cpx);
  e.SetBoolArg("cpx__pin_logged", pin);
  e.SetStringArg("cpx__serial_number", cpx ? "2500000001" : "");
  e.SetBoolArg("cv__detected", cv);
  e.SetStringArg("cv__serial_number", cv ? "1800000001" : "");
  return ev::NewManagerEvent(ev::PROCESSOR__OUT_EVENT, e);
}

ev::ManagerEvent EngineEvent(pe::Code code) {
  return ev::NewManagerEvent(ev::PROCESSOR__OUT_EVENT, pe::Event{code, "", nullptr});
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..". It gives
// 0 when the directory cannot be opened.
int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

TEST(EventStream, StartsWithTheWholeStateThenOneEventPerChange) {
  ApiHarness h;
  Stream s(h.port);
  ASSERT_EQ(s.Open(), 200);
  EXPECT_NE(s.Head().find("Content-Type: text/event-stream"), std::string::npos) << s.Head();
  EXPECT_NE(s.Head().find("Cache-Control: no-store"), std::string::npos) << s.Head();
  auto first = s.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "state");
  EXPECT_EQ(first->id, 0u);
  EXPECT_FALSE(first->data["me"]["ready"].get<bool>());
  EXPECT_FALSE(first->data["me"].contains("retry"));
  EXPECT_TRUE(first->data["cards"].is_null());
  EXPECT_FALSE(first->data["update"]["running"].get<bool>());
  EXPECT_EQ(first->data["retry"], json::object());

  // A step acts, names the event it must cause and checks that event's data.
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* name;
    std::function<bool(const json&)> check;
  };
  const Step steps[] = {
      {"a card comes", [&] { h.bus.Publish(CardsEvent(true, false, false)); }, "cards",
       [](const json& d) { return d["cpx"]["detected"] == true && d["cpx"]["pin_logged"] == false; }},
      {"its carrier code is accepted", [&] { h.bus.Publish(EngineEvent(pe::OK__CARRIER_CODE_ISVALID)); }, "cards",
       [](const json& d) { return d["cpx"]["pin_logged"] == true; }},
      // The engine's relay sets the flag just after it publishes the event.
      {"connected",
       [&] {
         h.bus.Publish(EngineEvent(pe::OK__CONNECTED));
         h.state.Connected = true;
       },
       "me", [](const json& d) { return d["connected"] == true; }},
      {"an update pass starts",
       [&] { h.bus.Publish(ev::NewManagerEvent(ev::UPDATER__START, ev::UpdaterProgress{0, 0, ""})); }, "update",
       [](const json& d) { return d["running"] == true; }},
      {"a retry is planned",
       [&] {
         // The retry is stored in the state before the event is published, so the "retry" event
         // built from the state already carries the error text.
         h.state.SetRetry(state::RetryOf::Remote, state::Retry{"service unreachable", {}, 1});
         h.bus.Publish(ev::NewManagerEvent(ev::MTLS__LOAD_ERROR, std::string("service unreachable")));
       },
       "retry", [](const json& d) { return d["remote"]["error"] == "service unreachable"; }},
      {"the engine is gone", [&] { h.bus.Publish(ev::NewManagerEvent(ev::PROCESSOR__NOT_LOADED)); }, "cards",
       [](const json& d) { return d.is_null(); }},
  };
  // Each step's event must carry the previous id plus one, counting from the state event's id of
  // 0.
  std::uint64_t last = first->id;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    auto e = s.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, step.name);
    EXPECT_EQ(e->id, last + 1);
    EXPECT_TRUE(step.check(e->data)) << e->data.dump();
    last = e->id;
  }
  // Nothing secret travels: the usage token's event unlocks, and is not
  // told.
  h.bus.Publish(CardsEvent(true, false, false));
  pe::Event token{pe::RES__USAGE_TOKEN, "", nullptr};
  token.SetStringArg("usage_token", "do-not-tell-0123456789");
  h.bus.Publish(ev::NewManagerEvent(ev::PROCESSOR__OUT_EVENT, token));
  h.bus.Publish(CardsEvent(false, false, false));
  for (int i = 0; i < 3; ++i) {
    auto e = s.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data.dump().find("do-not-tell"), std::string::npos);
  }
}

// The stream takes no turn and asks the engine nothing: it opens while a
// request holds the single-access mark, and holds no mark itself.
TEST(EventStream, TakesNoTurnAndAsksTheEngineNothing) {
  ApiHarness h;
  h.state.Connected = true;
  // While blocked, GET /state waits inside the engine and keeps the single-access mark held.
  h.engine.Block();
  Async<testing::Reply> busy([&] { return testing::ToReply(h.Client()->Get("/state")); });
  // Ensures the mark is held before the stream opens.
  ASSERT_TRUE(h.engine.WaitForRequest(5s));
  Stream s(h.port);
  ASSERT_EQ(s.Open(), 200);
  ASSERT_TRUE(s.Next());
  // 423 shows that the mark is still held while the stream is open and serving.
  EXPECT_EQ(testing::ToReply(h.Client()->Get("/me")).status, 423);
  h.engine.Release();
  ASSERT_TRUE(busy.Get(5s).has_value());
  EXPECT_EQ(testing::ToReply(h.Client()->Get("/me")).status, 200);
  // Only the blocked GET /state reached the engine. Opening the stream and sending its state asked
  // the engine nothing.
  EXPECT_EQ(h.engine.Requests().size(), 1u);
}

TEST(EventStream, ReconnectingWithLastEventIdGetsTheCurrentStateAgain) {
  ApiHarness h;
  {
    Stream s(h.port);
    ASSERT_EQ(s.Open(), 200);
    ASSERT_TRUE(s.Next());
    h.bus.Publish(CardsEvent(false, false, true));
    auto e = s.Next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->id, 1u);
  }
  // The reconnection names id 1. It gets a fresh "state" event that carries that same id and the
  // card seen before.
  Stream again(h.port, "Last-Event-ID: 1\r\n");
  ASSERT_EQ(again.Open(), 200);
  auto e = again.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "state");
  EXPECT_EQ(e->id, 1u);
  EXPECT_EQ(e->data["cards"]["cv"]["detected"], true);
}

TEST(EventStream, SameHostAndOriginRulesAsEveryRoute) {
  ApiHarness h;
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"from a web page", "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://site.example\r\n\r\n", 403},
      {"a foreign host", "GET /events HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 403},
      {"not GET", "POST /events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(h.port);
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.Read().status, c.status);
  }
  // None of the refused requests was counted as a stream.
  EXPECT_EQ(h.api->HttpServer()->Streams(), 0u);
}

TEST(EventStream, StreamsBeyondTheCapAreRefusedClearly) {
  ServerOptions so;
  so.MaxStreams = 2;
  ApiOptions o = ApiHarness::FastOptions();
  o.Server = so;
  ApiHarness h("", o);
  // Held by pointer so that it can be closed partway through the test.
  auto a = std::make_unique<Stream>(h.port);
  ASSERT_EQ(a->Open(), 200);
  Stream b(h.port);
  ASSERT_EQ(b.Open(), 200);
  RawClient refused(h.port);
  ASSERT_TRUE(refused.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto r = refused.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"data":null,"error":"too many event streams"})");
  a.reset();
  // The server notices the close on its own time, so the count is polled before a new stream is
  // tried.
  ASSERT_TRUE(PollUntil([&] { return h.api->HttpServer()->Streams() == 1; }));
  Stream c(h.port);
  EXPECT_EQ(c.Open(), 200);
}

TEST(EventStream, AnIdleStreamGetsItsKeepAliveAndNoThread) {
  ServerOptions so;
  so.StreamKeepAlive = 200ms;
  ApiOptions o = ApiHarness::FastOptions();
  o.Server = so;
  ApiHarness h("", o);
  // Threads are counted before any stream opens. Opening twenty streams must not change the count.
  const int before = Threads();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<Stream>(h.port));
    ASSERT_EQ(streams.back()->Open(), 200);
    ASSERT_TRUE(streams.back()->Next());
  }
  EXPECT_EQ(Threads(), before);
  // With a 200 ms keep-alive and nothing published, each stream's next block is a comment.
  for (auto& s : streams) EXPECT_TRUE(s->SeesComment());
}

// A reader that never reads is dropped once it falls behind; another
// reader gets every event meanwhile, and requests are answered.
TEST(EventStream, AReaderThatDoesNotReadIsDroppedWithoutHoldingUpOthers) {
  ServerOptions so;
  // A small backlog and send buffer, with the stuck client's 4 KiB receive buffer, make that
  // client fall behind long before the 2000 changes are sent.
  so.StreamBacklogBytes = 16 * 1024;
  so.StreamSendBuffer = 4 * 1024;
  ApiOptions o = ApiHarness::FastOptions();
  o.Server = so;
  ApiHarness h("", o);
  Stream stuck(h.port, "", 4 * 1024);
  ASSERT_EQ(stuck.Open(), 200);
  Stream reader(h.port);
  ASSERT_EQ(reader.Open(), 200);
  ASSERT_TRUE(reader.Next());
  ASSERT_EQ(h.api->HttpServer()->Streams(), 2u);

  // The reader keeps up (the changes come in batches that it reads
  // before the next), the stuck one never reads.
  constexpr int kChanges = 2000;
  constexpr int kBatch = 20;
  std::atomic<int> read{0};
  // Stops at the first gap in ids or at a closed stream, so the count it returns is the number of
  // events received in order.
  Async<int> got([&] {
    std::uint64_t last = 0;
    while (read.load() < kChanges) {
      auto e = reader.NextNamed("cards");
      if (!e || e->id != last + 1) break;
      last = e->id;
      ++read;
    }
    return read.load();
  });
  for (int i = 0; i < kChanges; ++i) {
    // The detected flag alternates, so every publish is a change and causes one event.
    h.bus.Publish(CardsEvent(i % 2 == 0, false, false));
    // Waits after every 20 publishes until the reader has caught up, so the reader itself never
    // falls behind. With 2000 changes that makes 100 waits.
    if ((i + 1) % kBatch == 0) {
      ASSERT_TRUE(PollUntil([&] { return read.load() == i + 1; }, 10s)) << i;
    }
  }
  auto n = got.Get(10s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, kChanges);
  // Dropping the stuck stream lowers the count from 2 to 1.
  EXPECT_TRUE(PollUntil([&] { return h.api->HttpServer()->Streams() == 1; }));
  EXPECT_EQ(testing::ToReply(h.Client()->Get("/me")).status, 200);
  EXPECT_TRUE(stuck.Client().SeesEnd());
}

TEST(EventStream, StreamsEndAtShutdown) {
  ApiHarness h;
  Stream s(h.port);
  ASSERT_EQ(s.Open(), 200);
  ASSERT_TRUE(s.Next());
  // Terminate runs on its own thread, so the test can see the stream end first and then require
  // Terminate to return within 4 s.
  Async<bool> terminate([&] {
    h.api->Terminate();
    return true;
  });
  EXPECT_TRUE(s.Client().SeesEnd());
  EXPECT_TRUE(terminate.Get(4s).has_value());
}

}  // namespace
}  // namespace qor::api
