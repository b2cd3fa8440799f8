/*
 * Tests the events module: how event types print as text, reading a manager event's content, RFC
 * 3339 time formatting, JSON output, and the ManagerEventHandler bus. The bus tests cover which
 * subscribers get an event, the FiredAt stamp, changes to the subscription list seen by later
 * publications, a publisher held while a queue is full, how Unsubscribe removes and closes a
 * queue, and PublishAndWaitForResponse. BoundedThread gives each thread that might block a time
 * limit and a way to release it, so a broken bus fails a test instead of hanging the binary.
 * ScopedTZ fixes the local zone that the formatting and JSON tests depend on.
 */
#include "driver-manager/pkg/events/events.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/test_support.h"

namespace qor::events {
namespace {

using namespace std::chrono_literals;
namespace pe = qor::processor_events;
using qor::testing::PollUntil;

// Default limit for BoundedThread::Finish and for the readers' ReceiveFor. It is long enough that
// a slow machine does not fail a correct bus, while a real hang still ends the test.
constexpr auto kDeadline = 10s;

// Takes everything already queued without blocking and stops at the first empty TryReceive, in
// queue order. The tests also expect it to return items left in a queue that has since been
// closed.
std::vector<ManagerEvent> Drain(const EventQueue& q) {
  std::vector<ManagerEvent> out;
  while (auto e = q->TryReceive()) out.push_back(std::move(*e));
  return out;
}

// Builds a processor event with only a code, an empty message and null args, for cases where only
// the code matters to filtering.
pe::Event EngineEvent(pe::Code code) { return pe::Event{code, "", nullptr}; }

// A thread that is given a bounded time to finish; if it does not, the test
// fails and `unblock` is run so that joining cannot hang the binary.
class BoundedThread {
 public:
  // The thread starts at once. The flag is set only after `body` returns, so Done() reports that
  // the body finished, not that it started.
  explicit BoundedThread(std::function<void()> body) : done_(std::make_shared<std::atomic<bool>>(false)) {
    thread_ = std::thread([body = std::move(body), done = done_] {
      body();
      done->store(true);
    });
  }
  // Joins only if Finish has not already joined. If Finish was never called and the body never
  // returns, this join hangs.
  ~BoundedThread() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_->load(); }
  // True if the body finished in time.
  bool Finish(const std::function<void()>& unblock, std::chrono::milliseconds limit = kDeadline) {
    // Polls until the body finishes or `limit` passes. On timeout it runs `unblock` once and then
    // joins anyway, so `unblock` must really release the body or the join hangs.
    bool ok = PollUntil([&] { return Done(); }, limit);
    if (!ok) unblock();
    thread_.join();
    return ok;
  }

 private:
  // Shared with the thread's lambda, which sets it; Done() reads it from the test thread.
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

TEST(ManagerEventTypeTest, TextForm) {
  // Known values map to their names. Unknown values, such as gaps between known ones, zero and
  // negatives, map to "ManagerEventType(n)". The `<< t` labels each failure with its value.
  const std::map<ManagerEventType, std::string> cases = {
      {1000, "DEFAULT__EMPTY"},           {1001, "RES__ERROR"},
      {1002, "MANAGER__CLOSE"},           {1004, "MANAGER__NOT_READY"},
      {1101, "MTLS__REGISTER_REQ"},       {1121, "MTLS__APP_DETAILS_RES_ERR"},
      {1202, "UPDATER__START"},           {1203, "UPDATER__PROGRESS"},
      {1205, "UPDATER__END_FAILED"},      {1300, "PROCESSOR__OUT_EVENT"},
      {1320, "PROCESSOR__NOT_CONNECTED"}, {1201, "ManagerEventType(1201)"},
      {1005, "ManagerEventType(1005)"},   {1122, "ManagerEventType(1122)"},
      {1206, "ManagerEventType(1206)"},   {1321, "ManagerEventType(1321)"},
      {0, "ManagerEventType(0)"},         {-5, "ManagerEventType(-5)"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(ManagerEventTypeString(t), want) << t;
}

TEST(ManagerEventTest, ContentAccessors) {
  // Processor-event content reports IsPocessorEvent and comes back with ok true. Text content
  // gives a default Event with ok false. An event without content has no Text, and ContentAs of
  // any type gives nullptr.
  auto engine = NewManagerEvent(PROCESSOR__OUT_EVENT, pe::Event{pe::RES__SV_STATE, "m", nullptr});
  EXPECT_TRUE(engine.IsPocessorEvent());
  auto [got, ok] = engine.GetPocessorEvent();
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.Code, pe::RES__SV_STATE);
  EXPECT_FALSE(engine.Text().has_value());

  auto text = NewManagerEvent(MTLS__LOAD_ERROR, std::string("boom"));
  EXPECT_FALSE(text.IsPocessorEvent());
  auto [empty, ok2] = text.GetPocessorEvent();
  EXPECT_FALSE(ok2);
  EXPECT_EQ(empty, pe::Event{});
  EXPECT_EQ(text.Text(), "boom");

  auto none = NewManagerEvent(MANAGER__READY);
  EXPECT_FALSE(none.HasContent());
  EXPECT_FALSE(none.Text().has_value());
  EXPECT_EQ(none.ContentAs<RegisterRequest>(), nullptr);
}

// Sets TZ for the scope of a test and puts the old value back.
class ScopedTZ {
 public:
  // The old value is saved only if TZ was set. tzset is needed so local-time conversion sees the
  // new zone.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts the old value back, or removes TZ if it was unset, then calls tzset again so later
  // conversions use the restored zone.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // nullopt means TZ was unset, so the destructor removes it instead of setting it to an empty
  // string.
  std::optional<std::string> old_;
};

TEST(ManagerEventTest, RFC3339Times) {
  using namespace std::chrono;
  // 2026-12-16T06:01:01 UTC
  const sys_seconds base{seconds{1797400861}};
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  // Fractions drop trailing zeros and are left out when zero: 120ms gives ".12" and 1ns gives
  // ".000000001". POSIX TZ offsets count west as positive, so "CET-1" gives +01:00 and "ABC3:15"
  // gives 06:01:01 minus 3:15, which is 02:46:01 at -03:15. Half a second before the epoch prints
  // as the second before it plus ".5", so the fraction stays positive.
  const std::vector<Case> cases = {
      {"UTC0", base, "2026-12-16T06:01:01Z"},
      {"UTC0", base + nanoseconds(123456789), "2026-12-16T06:01:01.123456789Z"},
      {"UTC0", base + milliseconds(120), "2026-12-16T06:01:01.12Z"},
      {"UTC0", base + nanoseconds(1), "2026-12-16T06:01:01.000000001Z"},
      {"CET-1", base + microseconds(5), "2026-12-16T07:01:01.000005+01:00"},
      {"XYZ-5:30", base, "2026-12-16T11:31:01+05:30"},
      {"ABC3:15", base, "2026-12-16T02:46:01-03:15"},
      {"UTC0", sys_seconds{seconds{-1}} + milliseconds(500), "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    // Created inside the loop, so each case gets its own zone and the old one is back before the
    // next case.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.tz;
  }
}

TEST(ManagerEventTest, Json) {
  // fired_at is printed in the local zone, so UTC0 fixes the expected "Z" suffix.
  ScopedTZ tz("UTC0");
  // 250 microseconds prints as ".00025" once trailing zeros are dropped.
  const auto at = std::chrono::sys_seconds{std::chrono::seconds{1797400861}} + std::chrono::microseconds(250);
  pe::Event engine{pe::RES__USAGE_TOKEN, "", nullptr};
  engine.SetStringArg("usage_token", "tok");
  struct Case {
    ManagerEventType type;
    EventContent content;
    std::string want_content;  // empty: no "content" key
  };
  // No content leaves out the "content" key, but an empty string keeps it as "". Quotes in text
  // are escaped. Null args print as null. Struct content uses short keys, and UpdaterProgress
  // leaves out "m" when its message is empty.
  const std::vector<Case> cases = {
      {MANAGER__READY, std::monostate{}, ""},
      {MTLS__LOAD_ERROR, std::string("bad \"pem\""), R"("bad \"pem\"")"},
      {PROCESSOR__OUT_EVENT, engine, R"({"code":406,"msg":"","args":{"usage_token":"tok"}})"},
      {PROCESSOR__OUT_EVENT, pe::Event{pe::REQ__VERSIONS, "", nullptr}, R"({"code":309,"msg":"","args":null})"},
      {MTLS__REGISTER_REQ, RegisterRequest{"dev-1", true}, R"({"i":"dev-1","a":true})"},
      {MTLS__PAIRING_REQ, PairingRequest{"123456"}, R"({"pc":"123456"})"},
      {MTLS__RENEW_REQ, RenewRequest{false}, R"({"f":false})"},
      {UPDATER__PROGRESS, UpdaterProgress{3, 1, ""}, R"({"t":3,"d":1})"},
      {UPDATER__END, UpdaterProgress{3, 3, "done"}, R"({"t":3,"d":3,"m":"done"})"},
      {UPDATER__END, std::string(""), R"("")"},
  };
  for (const auto& c : cases) {
    ManagerEvent e;
    e.FiredAt = at;
    e.Type = c.type;
    e.Content = c.content;
    // The type is written as its number, and fired_at always comes first.
    std::string want = R"({"fired_at":"2026-12-16T06:01:01.00025Z","type":)" + std::to_string(c.type);
    if (!c.want_content.empty()) want += R"(,"content":)" + c.want_content;
    want += "}";
    EXPECT_EQ(e.ToJsonString(), want);
  }
}

// --- the bus ---------------------------------------------------------------

TEST(ManagerEventHandlerTest, DeliveryDecision) {
  struct Case {
    const char* name;
    std::vector<ManagerEventType> types;
    std::vector<pe::Code> codes;
    ManagerEvent event;
    bool delivered;
  };
  // Wraps a processor event with code `c` in a PROCESSOR__OUT_EVENT manager event.
  const auto out = [](pe::Code c) { return NewManagerEvent(PROCESSOR__OUT_EVENT, EngineEvent(c)); };
  // An empty type list takes every event and ignores the codes. Otherwise the type must be listed.
  // Codes filter only PROCESSOR__OUT_EVENT events whose content is a processor event: an empty
  // code list takes any code, and text or missing content passes.
  const std::vector<Case> cases = {
      {"no types takes every event", {}, {}, NewManagerEvent(MTLS__LOADED), true},
      {"no types ignores the codes", {}, {405}, out(pe::LOG__INFO), true},
      {"no types ignores the codes for other types", {}, {405}, NewManagerEvent(MANAGER__READY), true},
      {"type not listed", {MTLS__LOADED}, {}, NewManagerEvent(MTLS__REGISTERED), false},
      {"type listed", {MTLS__LOADED, MTLS__REGISTERED}, {}, NewManagerEvent(MTLS__REGISTERED), true},
      {"codes only filter engine events", {MTLS__LOADED}, {405}, NewManagerEvent(MTLS__LOADED), true},
      {"out event without codes", {PROCESSOR__OUT_EVENT}, {}, out(pe::LOG__INFO), true},
      {"out event with wanted code", {PROCESSOR__OUT_EVENT}, {405, 102}, out(405), true},
      {"out event with other wanted code", {PROCESSOR__OUT_EVENT}, {405, 102}, out(102), true},
      {"out event with unwanted code", {PROCESSOR__OUT_EVENT}, {405, 102}, out(406), false},
      {"out event whose content is text", {PROCESSOR__OUT_EVENT}, {405, 102},
       NewManagerEvent(PROCESSOR__OUT_EVENT, std::string("x")), true},
      {"out event without content", {PROCESSOR__OUT_EVENT}, {405}, NewManagerEvent(PROCESSOR__OUT_EVENT), true},
      {"out event not listed", {UPDATER__END}, {405}, out(405), false},
  };
  for (const auto& c : cases) {
    ManagerEventHandler h;
    // Room for 5, so delivering one event never blocks here.
    ManagerEventSubscriber s{NewEventQueue(5), c.types, c.codes};
    h.Subscribe(s);
    h.Publish(c.event);
    EXPECT_EQ(s.Events->Size(), c.delivered ? 1u : 0u) << c.name;
    // Wants must make the same decision that Publish used to deliver or skip.
    EXPECT_EQ(Wants(s, c.event), c.delivered) << c.name;
  }
}

TEST(ManagerEventHandlerTest, FiredAtIsSetByTheBusAndSharedBySubscribers) {
  ManagerEventHandler h;
  auto a = NewEventQueue(5);
  auto b = NewEventQueue(5);
  h.Subscribe({a, {}, {}});
  h.Subscribe({b, {MANAGER__READY}, {}});

  ManagerEvent e = NewManagerEvent(MANAGER__READY);
  // This preset time is set on purpose; the checks below expect Publish to replace it.
  e.FiredAt = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
  const auto before = std::chrono::system_clock::now();
  h.Publish(e);
  const auto after = std::chrono::system_clock::now();

  auto ga = a->TryReceive();
  auto gb = b->TryReceive();
  ASSERT_TRUE(ga && gb);
  EXPECT_GE(ga->FiredAt, before);
  EXPECT_LE(ga->FiredAt, after);
  // Both subscribers hold the same stamp, so the time is taken once per publication, not once per
  // delivery.
  EXPECT_EQ(ga->FiredAt, gb->FiredAt);
}

// A publishing thread keeps the list it used last: a change made since on
// another thread, and a publication to another bus in between, must both
// show in its next publication.
TEST(ManagerEventHandlerTest, APublisherSeesEveryChangeSinceItsLastPublication) {
  ManagerEventHandler h;
  ManagerEventHandler other;
  auto first = NewEventQueue(5);
  auto second = NewEventQueue(5);
  auto elsewhere = NewEventQueue(5);
  h.Subscribe({first, {}, {}});
  other.Subscribe({elsewhere, {}, {}});

  h.Publish(NewManagerEvent(MTLS__LOADED));
  // The subscription is added from another thread between two publications on this one.
  std::thread([&] { h.Subscribe({second, {}, {}}); }).join();
  h.Publish(NewManagerEvent(MTLS__PAIRED));
  other.Publish(NewManagerEvent(MANAGER__READY));
  // Removing `first` closes it, but Drain below still reads what it already holds.
  std::thread([&] { h.Unsubscribe({first, {}, {}}); }).join();
  h.Publish(NewManagerEvent(MTLS__RENEWED));

  auto types = [](const EventQueue& q) {
    std::vector<ManagerEventType> out;
    for (const ManagerEvent& e : Drain(q)) out.push_back(e.Type);
    return out;
  };
  // `first` misses MTLS__RENEWED because it was removed before that publication. `second` misses
  // MTLS__LOADED because it joined after that publication. `elsewhere` gets only its own bus's
  // event.
  EXPECT_EQ(types(first), (std::vector<ManagerEventType>{MTLS__LOADED, MTLS__PAIRED}));
  EXPECT_EQ(types(second), (std::vector<ManagerEventType>{MTLS__PAIRED, MTLS__RENEWED}));
  EXPECT_EQ(types(elsewhere), (std::vector<ManagerEventType>{MANAGER__READY}));
}

TEST(ManagerEventHandlerTest, SameQueueSubscribedTwiceGetsTheEventTwice) {
  ManagerEventHandler h;
  auto q = NewEventQueue(5);
  // Subscribing the same queue twice adds two separate subscriptions.
  h.Subscribe({q, {}, {}});
  h.Subscribe({q, {MTLS__LOADED}, {}});
  h.Publish(NewManagerEvent(MTLS__LOADED));
  h.Publish(NewManagerEvent(MTLS__PAIRED));
  auto got = Drain(q);
  // LOADED matches both subscriptions and PAIRED only the unfiltered one: 2 + 1 = 3.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Type, MTLS__LOADED);
  EXPECT_EQ(got[1].Type, MTLS__LOADED);
  EXPECT_EQ(got[2].Type, MTLS__PAIRED);
}

TEST(ManagerEventHandlerTest, EachSubscriberSeesOnePublishersOrder) {
  constexpr int kPublishers = 3;
  constexpr int kPerPublisher = 500;
  ManagerEventHandler h;
  // Small queues so that publishers keep waiting for room and interleave.
  std::vector<EventQueue> queues = {NewEventQueue(2), NewEventQueue(7)};
  // Total holds the publisher's number and Done its sequence number, so each received event shows
  // who sent it and in what order.
  for (const auto& q : queues) h.Subscribe({q, {UPDATER__PROGRESS}, {}});

  std::vector<std::vector<ManagerEvent>> received(queues.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    readers.emplace_back([&, i] {
      // ReceiveFor gives up after the deadline, so a lost event fails the size check below instead
      // of hanging the reader.
      while (auto e = queues[i]->ReceiveFor(kDeadline)) {
        received[i].push_back(std::move(*e));
        // Stops at exactly 3 × 500 = 1500 events, the full count.
        if (received[i].size() == kPublishers * kPerPublisher) return;
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&h, p] {
      for (int n = 0; n < kPerPublisher; ++n) h.Publish(NewManagerEvent(UPDATER__PROGRESS, UpdaterProgress{p, n, ""}));
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();

  for (const auto& got : received) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kPublishers * kPerPublisher));
    // next[p] is the sequence number expected next from publisher p. Events from different
    // publishers may interleave, but each publisher's own events must arrive in order with no
    // gaps.
    std::vector<std::int64_t> next(kPublishers, 0);
    for (const auto& e : got) {
      const auto* pr = e.ContentAs<UpdaterProgress>();
      ASSERT_NE(pr, nullptr);
      EXPECT_EQ(pr->Done, next[pr->Total]) << "publisher " << pr->Total;
      next[pr->Total] = pr->Done + 1;
    }
  }
}

TEST(ManagerEventHandlerTest, FullQueueMakesThePublisherWaitAndNothingIsDropped) {
  ManagerEventHandler h;
  auto slow = NewEventQueue(5);
  auto later = NewEventQueue(50);
  h.Subscribe({slow, {UPDATER__PROGRESS}, {}});
  h.Subscribe({later, {}, {}});
  // Fills `slow` to its capacity of 5. `later` also gets all five.
  for (int i = 0; i < 5; ++i) h.Publish(NewManagerEvent(UPDATER__PROGRESS, UpdaterProgress{0, i, ""}));
  ASSERT_EQ(slow->Size(), 5u);

  // Sixth publication, which finds `slow` full.
  BoundedThread sixth([&] { h.Publish(NewManagerEvent(UPDATER__PROGRESS, UpdaterProgress{0, 5, ""})); });
  // The sixth waits for room and holds up the subscription behind the slow
  // one as well. (The pause only gives a wrong delivery time to show; it
  // cannot fail a correct bus.)
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sixth.Done());
  // `later` comes after `slow` in subscription order and still has only 5. Delivery goes through
  // subscriptions one at a time, so a full queue holds up the ones behind it.
  EXPECT_EQ(later->Size(), 5u);

  auto first = slow->TryReceive();
  ASSERT_TRUE(first);
  // Taking one event makes room, so the sixth publish can finish. The queue is closed only if it
  // did not finish in time.
  ASSERT_TRUE(sixth.Finish([&] { slow->Close(); }));
  auto rest = Drain(slow);
  ASSERT_EQ(rest.size(), 5u);
  // After the first one is taken, the rest are 1 to 5: the sixth arrived last and nothing was
  // dropped.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rest[i].ContentAs<UpdaterProgress>()->Done, i + 1);
  // `later` got the sixth only after `slow` made room.
  EXPECT_EQ(later->Size(), 6u);
}

TEST(ManagerEventHandlerTest, UnsubscribeRemovesFirstMatchClosesItAndFillsTheGapWithTheLast) {
  ManagerEventHandler h;
  auto first = NewEventQueue(5), second = NewEventQueue(5), third = NewEventQueue(5);
  h.Subscribe({first, {}, {}});
  h.Subscribe({second, {}, {}});
  h.Subscribe({third, {}, {}});

  // The filters are not compared, only the queue.
  h.Unsubscribe({first, {MTLS__LOADED}, {1}});
  // The list was first, second, third. Removing `first` moves the last entry, `third`, into its
  // slot, giving {third, second}.
  EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{third, second}));
  EXPECT_TRUE(first->Closed());
  EXPECT_FALSE(second->Closed());

  // Removing the last one moves nothing.
  h.Unsubscribe({second, {}, {}});
  // `second` was now last, so it is simply removed.
  EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{third}));

  // A queue that is not subscribed: nothing happens, it stays open.
  auto stranger = NewEventQueue(5);
  // Unsubscribing a queue that is not subscribed changes nothing and does not close it.
  h.Unsubscribe({stranger, {}, {}});
  EXPECT_FALSE(stranger->Closed());
  EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{third}));

  // A closed queue never receives anything again.
  h.Publish(NewManagerEvent(MANAGER__READY));
  // Publish skips closed queues, so `first` stays empty.
  EXPECT_EQ(first->Size(), 0u);
  EXPECT_EQ(third->Size(), 1u);
}

TEST(ManagerEventHandlerTest, UnsubscribeOfAQueueSubscribedTwiceRemovesOnlyTheFirst) {
  ManagerEventHandler h;
  auto q = NewEventQueue(5), other = NewEventQueue(5);
  h.Subscribe({q, {MTLS__LOADED}, {}});
  h.Subscribe({other, {}, {}});
  h.Subscribe({q, {}, {}});
  h.Unsubscribe({q, {}, {}});
  // The list was q, other, q. Only the first q is removed, and the last entry, the second q, fills
  // its slot. The queue is closed even though that subscription still refers to it.
  EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{q, other}));
  EXPECT_TRUE(q->Closed());
  h.Publish(NewManagerEvent(MTLS__LOADED));  // must not block on the closed queue
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(other->Size(), 1u);
}

TEST(ManagerEventHandlerTest, RemovingASubscriptionWhoseQueueBlocksAPublisher) {
  ManagerEventHandler h;
  auto stays_before = NewEventQueue(10);
  // Room for 1, so the first publication fills it and the second one waits on it.
  auto removed = NewEventQueue(1);
  auto stays_after = NewEventQueue(10);
  h.Subscribe({stays_before, {}, {}});
  h.Subscribe({removed, {}, {}});
  h.Subscribe({stays_after, {}, {}});
  h.Publish(NewManagerEvent(MTLS__LOADED));  // fills `removed`
  ASSERT_EQ(removed->Size(), 1u);

  BoundedThread publisher([&] { h.Publish(NewManagerEvent(MTLS__PAIRED)); });
  // `stays_before` holding 2 shows that the publisher got past the first subscription.
  ASSERT_TRUE(PollUntil([&] { return stays_before->Size() == 2; }));
  // It has passed `stays_before` and waits for room in `removed` (the pause
  // only gives a wrong early return the time to show).
  std::this_thread::sleep_for(50ms);
  // The publisher must still be waiting for room in `removed`.
  ASSERT_FALSE(publisher.Done());

  // Unsubscribe runs while a publisher is blocked on the queue being removed.
  BoundedThread remover([&] { h.Unsubscribe({removed, {}, {}}); });
  // Used only when something is stuck: it reports the bus state, then closes the queue and makes
  // room so that both threads can be joined.
  const auto unblock = [&] {
    ADD_FAILURE() << "stuck: closed=" << removed->Closed() << " size=" << removed->Size()
                  << " publisher_done=" << publisher.Done() << " after=" << stays_after->Size();
    removed->Close();
    (void)removed->TryReceive();
  };
  // The removal must finish without waiting for the blocked publisher. The publisher must then
  // finish too, since closing the queue releases it.
  ASSERT_TRUE(remover.Finish(unblock));
  ASSERT_TRUE(publisher.Finish(unblock));

  // Nothing was delivered to the removed queue after it was closed, and the
  // subscriptions that stay got everything.
  auto got = Drain(removed);
  // `removed` holds only LOADED. The blocked PAIRED was never delivered to it after it was closed.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, MTLS__LOADED);
  EXPECT_EQ(stays_before->Size(), 2u);
  auto after = Drain(stays_after);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Type, MTLS__PAIRED);
  // `removed` was in the middle, so the last entry, `stays_after`, took its slot.
  EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{stays_before, stays_after}));
}

// A queue that stopped reading holds up only the publications it wants: a
// request and its answer of other types go through (subscribing included)
// while a publisher waits for room in it.
TEST(ManagerEventHandlerTest, AStuckQueueHoldsOnlyThePublicationsItWants) {
  ManagerEventHandler h;
  auto requests = NewEventQueue(5);
  h.Subscribe({requests, {MTLS__RENEW_REQ}, {}});
  // Answers each request until `requests` is closed by the Unsubscribe at the end. Receive then
  // ends the loop, and the join can return.
  std::thread answerer([&] {
    while (requests->Receive()) h.Publish(NewManagerEvent(MTLS__RENEWED));
  });
  auto stuck = NewEventQueue(1);
  h.Subscribe({stuck, {UPDATER__PROGRESS}, {}});
  // Fills `stuck`, which has room for 1, so the next UPDATER__PROGRESS publication waits on it.
  h.Publish(NewManagerEvent(UPDATER__PROGRESS, UpdaterProgress{2, 0, ""}));
  BoundedThread waiting([&] { h.Publish(NewManagerEvent(UPDATER__PROGRESS, UpdaterProgress{2, 1, ""})); });
  // Confirms that the second publisher is blocked on `stuck` before the request is sent.
  EXPECT_TRUE(PollUntil([&] { return stuck->SendersWaiting() == 1; }));
  Result<ManagerEvent> r;
  // Neither the request nor its answer is a type that `stuck` wants, so neither may wait on it.
  BoundedThread request([&] { r = h.PublishAndWaitForResponse(NewManagerEvent(MTLS__RENEW_REQ), {MTLS__RENEWED}); });
  // If the request hangs, this removes `stuck` and publishes an answer so that the waiter returns.
  const bool answered = request.Finish([&] {
    ADD_FAILURE() << "the request waited on a queue that does not want it";
    h.Unsubscribe({stuck, {}, {}});
    h.Publish(NewManagerEvent(MTLS__RENEWED));
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(r.value().Type, MTLS__RENEWED);
  EXPECT_FALSE(waiting.Done());

  // The stuck queue gets everything once it reads again.
  EXPECT_TRUE(stuck->TryReceive());
  // Reading made room, so the waiting publication can now be delivered.
  EXPECT_TRUE(waiting.Finish([&] { stuck->Close(); }));
  auto rest = Drain(stuck);
  EXPECT_EQ(rest.size(), 1u);
  if (rest.size() == 1) {
    EXPECT_EQ(rest[0].ContentAs<UpdaterProgress>()->Done, 1);
  }
  h.Unsubscribe({requests, {}, {}});
  answerer.join();
}

// An answer reaches the task waiting for it even while a subscription that
// wants the same type has stopped reading: the publisher of the answer
// stays held by that queue, the waiter does not.
TEST(ManagerEventHandlerTest, AWaiterGetsItsAnswerPastAStuckQueueThatWantsItToo) {
  ManagerEventHandler h;
  auto stuck = NewEventQueue(1);
  h.Subscribe({stuck, {MTLS__RENEWED}, {}});
  // Fills `stuck`, which wants MTLS__RENEWED, so the answer's publication will wait on it.
  h.Publish(NewManagerEvent(MTLS__RENEWED, std::string("filler")));
  auto requests = NewEventQueue(5);
  h.Subscribe({requests, {MTLS__RENEW_REQ}, {}});
  // This answerer's publish stays blocked on `stuck`. The waiter must get the answer anyway.
  std::thread answerer([&] {
    while (requests->Receive()) h.Publish(NewManagerEvent(MTLS__RENEWED, std::string("answer")));
  });

  Result<ManagerEvent> r;
  BoundedThread request([&] { r = h.PublishAndWaitForResponse(NewManagerEvent(MTLS__RENEW_REQ), {MTLS__RENEWED}); });
  EXPECT_TRUE(request.Finish([&] {
    ADD_FAILURE() << "the answer waited behind a queue that stopped reading";
    (void)stuck->TryReceive();  // makes room for the held answer; the failure is already recorded
  }));
  EXPECT_EQ(r.value().Text(), "answer");
  // Once the call returns, no waiter registration is left.
  EXPECT_EQ(h.Waiting(), 0u);

  // The stuck queue still gets the answer, after its filler.
  ASSERT_TRUE(PollUntil([&] { return stuck->SendersWaiting() == 1; }));
  auto first = stuck->TryReceive();
  // Taking the filler lets the waiting answer into the queue.
  ASSERT_TRUE(PollUntil([&] { return stuck->Size() == 1; }));
  auto second = stuck->TryReceive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Text(), "filler");
  EXPECT_EQ(second->Text(), "answer");
  h.Unsubscribe({requests, {}, {}});
  answerer.join();
}

// Answers every request it receives by publishing `answers` in order.
class Responder {
 public:
  Responder(ManagerEventHandler& h, ManagerEventType request, std::vector<ManagerEvent> answers)
      : h_(h), queue_(NewEventQueue(5)) {
    // Subscribes before the thread starts, so no request published after construction is missed.
    h_.Subscribe({queue_, {request}, {}});
    thread_ = std::thread([this, answers = std::move(answers)] {
      // For each request received, publishes every answer in order on the same bus.
      while (auto e = queue_->Receive()) {
        for (const auto& a : answers) h_.Publish(a);
      }
    });
  }
  ~Responder() {
    // Unsubscribing closes the queue, which ends the Receive loop and lets the join return.
    // Joining first would wait forever.
    h_.Unsubscribe({queue_, {}, {}});
    thread_.join();
  }

 private:
  ManagerEventHandler& h_;
  EventQueue queue_;
  std::thread thread_;
};

// Runs PublishAndWaitForResponse on a thread so that a wrong answer list
// cannot hang the test binary.
Result<ManagerEvent> BoundedWait(ManagerEventHandler& h, ManagerEvent e, std::vector<ManagerEventType> answers) {
  Result<ManagerEvent> r;
  // Runs the request on a BoundedThread with the default deadline.
  BoundedThread t([&] { r = h.PublishAndWaitForResponse(std::move(e), answers); });
  bool ok = t.Finish([&] {
    ADD_FAILURE() << "PublishAndWaitForResponse did not return";
    // If the call hangs, publishing an event of the first answer type releases the waiter.
    h.Publish(NewManagerEvent(answers.front()));
  });
  EXPECT_TRUE(ok);
  return r;
}

TEST(ManagerEventHandlerTest, PublishAndWaitReturnsTheFirstAnswerPublished) {
  ManagerEventHandler h;
  auto watcher = NewEventQueue(50);
  h.Subscribe({watcher, {}, {}});
  struct Case {
    const char* name;
    ManagerEvent answer;
  };
  const std::vector<Case> cases = {
      {"success", NewManagerEvent(MTLS__REGISTERED)},
      {"failure with its text", NewManagerEvent(MTLS__REGISTER_RES_ERR, std::string("device id refused"))},
  };
  for (const auto& c : cases) {
    {
      // PAIRED comes first but is not in the answer list, so the waiter must skip it and return
      // `c.answer`.
      Responder responder(h, MTLS__REGISTER_REQ, {NewManagerEvent(MTLS__PAIRED), c.answer});
      auto [got, err] = BoundedWait(h, NewManagerEvent(MTLS__REGISTER_REQ, RegisterRequest{"dev", true}),
                                    {MTLS__REGISTERED, MTLS__REGISTER_RES_ERR});
      EXPECT_FALSE(err) << c.name;
      EXPECT_EQ(got.Type, c.answer.Type) << c.name;
      EXPECT_EQ(got.Text(), c.answer.Text()) << c.name;
    }
    // Nothing of the wait is left once the call returned.
    EXPECT_EQ(h.Waiting(), 0u) << c.name;
    // The Responder was destroyed at the end of the inner scope, so only `watcher` may remain.
    // Nothing added by the wait itself is left in the list.
    EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{watcher})) << c.name;
  }
  // Everyone else saw the request and the answers as usual.
  auto seen = Drain(watcher);
  // Each case adds the request, PAIRED and the answer: 3 × 2 = 6. The wait does not take events
  // away from other subscribers.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].Type, MTLS__REGISTER_REQ);
  ASSERT_NE(seen[0].ContentAs<RegisterRequest>(), nullptr);
  EXPECT_EQ(*seen[0].ContentAs<RegisterRequest>(), (RegisterRequest{"dev", true}));
}

TEST(ManagerEventHandlerTest, PublishAndWaitWithItsOwnTypeAmongTheAnswers) {
  ManagerEventHandler h;
  // Needs no responder, because the waiter's own request is of an answer type.
  auto [got, err] = BoundedWait(h, NewManagerEvent(MTLS__RENEW_REQ, RenewRequest{true}), {MTLS__RENEW_REQ});
  EXPECT_FALSE(err);
  EXPECT_EQ(got.Type, MTLS__RENEW_REQ);
  ASSERT_NE(got.ContentAs<RenewRequest>(), nullptr);
  EXPECT_TRUE(got.ContentAs<RenewRequest>()->Force);
  // The returned request carries the FiredAt stamp that Publish set.
  EXPECT_NE(got.FiredAt, std::chrono::system_clock::time_point{});
  EXPECT_EQ(h.Waiting(), 0u);
}

TEST(ManagerEventHandlerTest, PublishAndWaitReturnsTheSecondAnswerQueuedBehindTheFirst) {
  ManagerEventHandler h;
  // The request's delivery to this full queue holds the waiter inside its
  // Publish, so both answers are queued before it takes the first one.
  auto gate = NewEventQueue(1);
  h.Subscribe({gate, {MTLS__PAIRING_REQ}, {}});
  h.Publish(NewManagerEvent(MTLS__PAIRING_REQ, PairingRequest{"filler"}));

  Result<ManagerEvent> r;
  BoundedThread waiter([&] {
    r = h.PublishAndWaitForResponse(NewManagerEvent(MTLS__PAIRING_REQ, PairingRequest{"code"}),
                                    {MTLS__PAIRED, MTLS__PAIRING_RES_ERR});
  });
  // A count of 1 shows the waiter is registered while its request is still held at `gate`.
  ASSERT_TRUE(PollUntil([&] { return h.Waiting() == 1; }));
  // Both answers are published while the waiter is still inside its request's Publish. The checks
  // below expect the later one, PAIRED.
  h.Publish(NewManagerEvent(MTLS__PAIRING_RES_ERR, std::string("first")));
  h.Publish(NewManagerEvent(MTLS__PAIRED));
  // Let the request through.
  ASSERT_TRUE(gate->TryReceive());
  // Taking the filler lets the held request into `gate`. Taking that too leaves the queue empty.
  ASSERT_TRUE(PollUntil([&] { return gate->Size() == 1; }));
  (void)gate->TryReceive();

  // If the waiter hangs, publishing PAIRED releases it.
  ASSERT_TRUE(waiter.Finish([&] { h.Publish(NewManagerEvent(MTLS__PAIRED)); }));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value().Type, MTLS__PAIRED);
  EXPECT_EQ(h.Waiting(), 0u);
  // No subscription of the waiter's is left.
  EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{gate}));
}

// A waiter still publishing its request to the answering task's full queue,
// while that task publishes more answers than the waiter's queue holds: the
// answers never hold the task, so both go on and the waiter gets an answer.
TEST(ManagerEventHandlerTest, AnswersNeverHoldTheTaskAWaiterPublishesTo) {
  ManagerEventHandler h;
  auto service = NewEventQueue(1);
  h.Subscribe({service, {MTLS__RENEW_REQ}, {}});
  // Fills `service`, which has room for 1, so both publications below wait on it.
  h.Publish(NewManagerEvent(MTLS__RENEW_REQ, RenewRequest{false}));  // fills it
  BoundedThread other([&] { h.Publish(NewManagerEvent(MTLS__RENEW_REQ, RenewRequest{false})); });
  Result<ManagerEvent> r;
  BoundedThread waiter([&] { r = h.PublishAndWaitForResponse(NewManagerEvent(MTLS__RENEW_REQ, RenewRequest{true}),
                                                             {MTLS__RENEWED}); });
  // Both `other` and the waiter are blocked on `service` before the answerer starts reading.
  ASSERT_TRUE(PollUntil([&] { return service->SendersWaiting() == 2; }));

  // Every request is answered with more answers than a waiter's queue holds.
  std::thread answerer([&] {
    while (auto e = service->Receive()) {
      // Eight answers per request. The answerer must not block on the waiter's queue while the
      // waiter is still blocked publishing to `service`.
      for (int i = 0; i < 8; ++i) h.Publish(NewManagerEvent(MTLS__RENEWED, std::to_string(i)));
    }
  });
  // Closing `service` releases both blocked publishers and ends the answerer's loop.
  const auto unblock = [&] { service->Close(); };
  EXPECT_TRUE(waiter.Finish(unblock)) << "the waiter and the answering task waited on each other";
  EXPECT_TRUE(other.Finish(unblock));
  EXPECT_EQ(r.value().Type, MTLS__RENEWED);
  h.Unsubscribe({service, {}, {}});
  answerer.join();
  // Every subscription, the waiter's included, is gone.
  EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{}));
}

TEST(ManagerEventHandlerTest, PublishAndWaitRefusesAnEmptyAnswerList) {
  ManagerEventHandler h;
  auto watcher = NewEventQueue(5);
  h.Subscribe({watcher, {}, {}});
  BoundedThread t([&] {
    // An empty answer list is refused before anything is published.
    auto [e, err] = h.PublishAndWaitForResponse(NewManagerEvent(MTLS__RENEW_REQ), {});
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Text(), "answer types must not be empty");
  });
  // If the call waits after all, publishing an answer releases it.
  ASSERT_TRUE(t.Finish([&] { h.Publish(NewManagerEvent(MTLS__RENEWED)); }));
  // `watcher` takes every event, so its being empty shows the request was never published.
  EXPECT_EQ(watcher->Size(), 0u);  // nothing published
  EXPECT_EQ(h.SubscribedQueues(), (std::vector<EventQueue>{watcher}));
}

// Many tasks publishing, waiting for answers, subscribing and leaving at
// once: everything finishes and every request gets an answer.
TEST(ManagerEventHandlerTest, ConcurrentUseFinishes) {
  // A hang here has no clean way out: fail loudly instead of waiting for the
  // test runner's timeout.
  std::atomic<bool> finished{false};
  // Aborts after 60 seconds because joining hung threads could never return.
  std::thread watchdog([&] {
    if (!PollUntil([&] { return finished.load(); }, 60s)) {
      fprintf(stderr, "ConcurrentUseFinishes: the bus hung\n");
      std::abort();
    }
  });
  ManagerEventHandler h;
  std::atomic<bool> stop{false};
  auto service_queue = NewEventQueue(5);
  h.Subscribe({service_queue, {MTLS__RENEW_REQ}, {}});
  std::thread service([&] {
    while (auto e = service_queue->Receive()) {
      // Answers each request with its text, which is the sender's number.
      h.Publish(NewManagerEvent(MTLS__RENEWED, e->Text().value_or("")));
    }
  });
  // A page-bridge-like reader of everything.
  auto all = NewEventQueue(50);
  h.Subscribe({all, {}, {}});
  // Reads everything until `all` is closed by the Unsubscribe near the end.
  std::thread bridge([&] {
    while (all->Receive()) {
    }
  });
  std::vector<std::thread> tasks;
  std::atomic<int> answered{0};
  // Three waiters each send 50 requests, so 150 answers are expected.
  for (int w = 0; w < 3; ++w) {
    tasks.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        auto [got, err] = h.PublishAndWaitForResponse(NewManagerEvent(MTLS__RENEW_REQ, std::to_string(w)),
                                                      {MTLS__RENEWED});
        if (!err && got.Type == MTLS__RENEWED) answered++;
      }
    });
  }
  tasks.emplace_back([&] {
    while (!stop) {
      auto q = NewEventQueue(1);
      // A new queue with room for 1 that is never read, subscribed and removed again in a loop.
      h.Subscribe({q, {PROCESSOR__OUT_EVENT}, {pe::LOG__INFO}});
      h.Unsubscribe({q, {}, {}});  // never read: removal must not wait on it
    }
  });
  // Keeps publishing events that match the churned subscriptions' filter while they come and go.
  tasks.emplace_back([&] {
    while (!stop) h.Publish(NewManagerEvent(PROCESSOR__OUT_EVENT, EngineEvent(pe::LOG__INFO)));
  });

  // tasks[0..2] are the waiters. Once they finish, `stop` ends the other two loops.
  for (int w = 0; w < 3; ++w) tasks[w].join();
  stop = true;
  for (std::size_t i = 3; i < tasks.size(); ++i) tasks[i].join();
  // These removals close the queues, which ends the service and bridge loops so their joins can
  // return.
  h.Unsubscribe({service_queue, {}, {}});
  h.Unsubscribe({all, {}, {}});
  service.join();
  bridge.join();
  // 3 waiters × 50 requests = 150 answers.
  EXPECT_EQ(answered.load(), 150);
  finished = true;
  watchdog.join();
}

}  // namespace
}  // namespace qor::events
