/*
 * Checks how published events reach the bounded queue of each registered client, and how those
 * queues end. Register takes a clinic, a staff id and a role, and gives back the client with a
 * function that removes it; Publish then filters by clinic, topic, role and target. The tests
 * drain a queue right after Publish on the same thread, so they depend on events being queued
 * before Publish returns. Cancelling the context given to Run closes the queues that remain, which
 * releases readers blocked in Next.
 */
#include "realtime/hub.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"

namespace corv::realtime {
namespace {

using namespace std::chrono_literals;

// Collects log lines so the tests can count warnings.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  // The logger keeps a pointer to this object, so a Captured must outlive the hub that logs
  // through it; the tests declare it first for that reason.
  std::shared_ptr<Logger> logger() {
    return std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    });
  }
  int Count(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

// The tests' stand-in for the store's binding: a clinic id carried in the
// context.
struct TestClinic {
  int64_t id;
};
// Without a binding the result is 0, the same number that clients outside any clinic are
// registered under.
int64_t ClinicOfCtx(const Ctx& ctx) {
  auto c = ctx.Value<TestClinic>();
  return c ? c->id : 0;
}
Ctx InClinic(int64_t id) { return Ctx().With(std::make_shared<TestClinic>(TestClinic{id})); }

// Everything waiting in the client's queue.
std::vector<std::string> Drain(Client& c) {
  // TryPop does not wait, so an empty queue gives an empty list and the tests can check at once
  // that nothing arrived.
  std::vector<std::string> out;
  Encoded e;
  while (c.Messages().TryPop(&e)) out.push_back(*e);
  return out;
}

// A staff id of 0 means the event has no target. The time stays unset, which leaves it to the
// hub's clock.
Event Ev(std::string_view topic, int64_t staff = 0) {
  Event e;
  e.topic = std::string(topic);
  e.kind = "something_changed";
  e.staff_id = staff;
  return e;
}

TEST(HubTest, DeliveryTableByTopicAndRole) {
  Hub hub(Logger::Discard());
  const std::vector<std::string> roles = {"owner", "doctor", "nurse", "receptionist", "pharmacist", "lab"};
  std::map<std::string, std::shared_ptr<Client>> clients;
  int64_t id = 1;
  // The function that removes the client is dropped here, and the client stays registered:
  // dropping it does not unregister.
  for (const auto& r : roles) clients[r] = hub.Register(0, id++, r).first;

  // topic -> roles that receive it
  const std::map<std::string, std::vector<std::string>> want = {
      {"tokens", {"owner", "doctor", "nurse", "receptionist", "pharmacist", "lab"}},
      {"appointments", {"owner", "receptionist", "doctor"}},
      {"billing", {"owner", "receptionist"}},
      {"results", {"owner", "doctor"}},
      {"lab", {"owner", "lab"}},
      {"nurse", {"owner", "nurse"}},
      {"pharmacy", {"owner", "pharmacist"}},
      {"messages", {}},
      {"", {}},
  };
  for (const auto& [topic, receivers] : want) {
    hub.Publish(Ctx(), Ev(topic));
    for (const auto& r : roles) {
      bool expected = std::find(receivers.begin(), receivers.end(), r) != receivers.end();
      // Every queue is emptied after each topic, so an event sent to the wrong role is counted
      // against its own topic and not the next one.
      EXPECT_EQ(Drain(*clients[r]).size(), expected ? 1u : 0u) << topic << " to " << r;
    }
  }
}

// A target narrows the delivery by role and never widens it. An event that fails the role check
// for its target goes to nobody, not even to others whose role passes.
TEST(HubTest, TargetedEventsReachOnlyThatPersonWhenTheRolePasses) {
  Hub hub(Logger::Discard());
  auto [nurse, u1] = hub.Register(0, 10, "nurse");
  auto [lab, u2] = hub.Register(0, 11, "lab");
  auto [owner, u3] = hub.Register(0, 12, "owner");
  auto [nurse2, u4] = hub.Register(0, 13, "nurse");

  hub.Publish(Ctx(), Ev("lab", 10));  // the nurse's role does not pass lab
  EXPECT_TRUE(Drain(*nurse).empty());
  EXPECT_TRUE(Drain(*lab).empty());
  EXPECT_TRUE(Drain(*owner).empty());

  hub.Publish(Ctx(), Ev("nurse", 10));
  EXPECT_EQ(Drain(*nurse).size(), 1u);
  EXPECT_TRUE(Drain(*nurse2).empty());
  // By role alone the owner receives the nurse topic, so an empty queue here shows that the target
  // was applied.
  EXPECT_TRUE(Drain(*owner).empty());
}

TEST(HubTest, ClinicsDoNotSeeEachOthersEvents) {
  Hub hub(Logger::Discard(), ClinicOfCtx);
  // All three clients share staff id 1 and one role, so only the clinic can tell them apart.
  auto [in7, u1] = hub.Register(7, 1, "owner");
  auto [in8, u2] = hub.Register(8, 1, "owner");
  auto [in0, u3] = hub.Register(0, 1, "owner");

  hub.Publish(InClinic(7), Ev("tokens"));
  EXPECT_EQ(Drain(*in7).size(), 1u);
  EXPECT_TRUE(Drain(*in8).empty());
  EXPECT_TRUE(Drain(*in0).empty());

  hub.Publish(Ctx(), Ev("tokens"));  // unbound: clinic 0
  EXPECT_TRUE(Drain(*in7).empty());
  EXPECT_EQ(Drain(*in0).size(), 1u);

  EXPECT_EQ(hub.Count(), 3u);
  EXPECT_EQ(hub.CountIn(7), 1u);
  EXPECT_EQ(hub.CountIn(9), 0u);
  u1();
  EXPECT_EQ(hub.Count(), 2u);
  EXPECT_EQ(hub.CountIn(7), 0u);
}

TEST(HubTest, FullQueueDropsForThatClientOnlyWithOneWarningEach) {
  Captured logs;
  Hub hub(logs.logger());
  auto [slow, u1] = hub.Register(0, 5, "receptionist");
  auto [fast, u2] = hub.Register(0, 6, "receptionist");

  // The slow client is never drained during the loop. Its queue takes events 0 to 31, and the
  // remaining 40 - 32 = 8 are dropped with a warning each. The fast one is emptied after every ten
  // and stays far below the limit.
  for (int i = 0; i < 40; i++) {
    Event e = Ev("billing");
    e.payload = "{\"n\":" + std::to_string(i) + "}";
    hub.Publish(Ctx(), e);
    if (i % 10 == 9) {
      EXPECT_EQ(Drain(*fast).size(), 10u);
    }
  }
  auto got = Drain(*slow);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_NE(got.front().find("\"n\":0}"), std::string::npos);
  // A full queue refuses the new event and keeps the old ones, so the last one held is 31, not 39.
  EXPECT_NE(got.back().find("\"n\":31}"), std::string::npos);
  EXPECT_EQ(logs.Count("dropped a realtime event for a slow client"), 8);
  // The same count as above, so every warning names the slow client and none the fast one.
  EXPECT_EQ(logs.Count("staff=5 topic=billing"), 8);
}

TEST(HubTest, WireFormAndTime) {
  FixedClock clock(timeutil::FromUnix(1772699220) + 250ms);  // 2026-03-05 08:27:00.25 UTC
  Hub hub(Logger::Discard(), nullptr, clock);
  auto [c, u] = hub.Register(0, 1, "doctor");

  Event e = Ev("results", 1);
  e.kind = "result_ready";
  e.payload = R"({"id": 42, "day": "2026-03-05"})";
  hub.Publish(Ctx(), e);
  auto got = Drain(*c);
  ASSERT_EQ(got.size(), 1u);
  // The payload loses its spaces, the fraction is written as .25 without a trailing zero, and
  // 08:27 UTC becomes 13:57 at +05:30. The target staff id is not sent.
  EXPECT_EQ(got[0], R"({"topic":"results","kind":"result_ready","payload":{"id":42,"day":"2026-03-05"},)"
                    R"("at":"2026-03-05T13:57:00.25+05:30"})");

  Event plain = Ev("tokens");
  // A time set on the event wins over the hub's clock, so the quarter second is absent; an empty
  // payload leaves its field out altogether.
  plain.at = timeutil::FromUnix(1772699220);
  hub.Publish(Ctx(), plain);
  got = Drain(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"topic":"tokens","kind":"something_changed","at":"2026-03-05T13:57:00+05:30"})");
}

TEST(HubTest, UnencodableEventReachesNobody) {
  Captured logs;
  Hub hub(logs.logger());
  auto [c, u] = hub.Register(0, 1, "owner");
  Event e = Ev("tokens");
  e.payload = "{not json";
  hub.Publish(Ctx(), e);
  EXPECT_TRUE(Drain(*c).empty());
  EXPECT_EQ(logs.Count("could not encode a realtime event"), 1);
  EXPECT_EQ(logs.Count("topic=tokens"), 1);
}

TEST(HubTest, UnregisterAndRunCloseQueuesOnce) {
  Hub hub(Logger::Discard());
  auto [a, ua] = hub.Register(0, 1, "owner");
  auto [b, ub] = hub.Register(0, 2, "owner");
  ua();
  ua();  // again: nothing
  EXPECT_TRUE(a->Messages().closed());
  EXPECT_FALSE(b->Messages().closed());
  EXPECT_EQ(hub.Count(), 1u);

  auto [root, cancel] = Ctx().WithCancel();
  std::thread runner([&hub, root = root] { hub.Run(root); });
  // A socket's loop blocked in Next ends once Run closes its queue.
  std::thread socket([b = b] {
    Encoded e;
    EXPECT_EQ(b->Messages().Next(Queue::Clock::now() + 10s, &e), Queue::Wait::kClosed);
  });
  // This may happen before or after the socket thread starts to wait: a closed queue stays closed,
  // so Next gives kClosed either way. The 10 s deadline only keeps a failure from hanging.
  cancel();
  runner.join();
  socket.join();
  EXPECT_EQ(hub.Count(), 0u);
  ub();                              // after Run: nothing
  hub.Publish(Ctx(), Ev("tokens"));  // nobody left; must not touch closed queues
}

TEST(QueueTest, NextWaitsForEventWakeCloseOrDeadline) {
  Queue q(2);
  Encoded e;
  EXPECT_EQ(q.Next(Queue::Clock::now() + 20ms, &e), Queue::Wait::kTimeout);
  EXPECT_TRUE(q.TryPush(std::make_shared<const std::string>("a")));
  EXPECT_TRUE(q.TryPush(std::make_shared<const std::string>("b")));
  EXPECT_FALSE(q.TryPush(std::make_shared<const std::string>("c")));
  // The deadline has already passed, yet a waiting event is still handed over; the timeout counts
  // only when the queue is empty.
  EXPECT_EQ(q.Next(Queue::Clock::now(), &e), Queue::Wait::kEvent);
  EXPECT_EQ(*e, "a");

  int ready = 0;
  // Set after "a" and "b" were queued, so they are not counted. The two calls expected below come
  // from Wake and Close.
  q.OnReady([&ready] { ready++; });
  std::thread waker([&q] {
    std::this_thread::sleep_for(20ms);
    q.Wake();
  });
  EXPECT_EQ(q.Next(Queue::Clock::now() + 10s, &e), Queue::Wait::kEvent);  // "b" first
  EXPECT_EQ(q.Next(Queue::Clock::now() + 10s, &e), Queue::Wait::kWoken);
  // ready is a plain int, so the thread that calls Wake is joined before the count is read.
  waker.join();
  q.Close();
  EXPECT_EQ(ready, 2);
  EXPECT_FALSE(q.TryPush(std::make_shared<const std::string>("d")));
  EXPECT_EQ(q.Next(Queue::Clock::now() + 10s, &e), Queue::Wait::kClosed);
}

}  // namespace
}  // namespace corv::realtime
