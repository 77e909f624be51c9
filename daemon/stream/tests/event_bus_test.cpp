#include "daemon/stream/event_bus.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dadid::daemon::stream {
namespace {

using namespace std::chrono_literals;
using Kind = Received::Kind;

DadidStreamEvent scoring(int n) { return ScoringStreamEvent{"s" + std::to_string(n), "judged"}; }

std::string session_of(const Received& r) {
  EXPECT_EQ(r.kind, Kind::kEvent);
  if (!r.event) return "<none>";
  return std::get<ScoringStreamEvent>(*r.event).session_id;
}

TEST(EventBus, PublishWithoutSubscriberIsLostForLaterSubscribers) {
  EventBus bus;
  EXPECT_EQ(bus.subscriber_count(), 0u);
  EXPECT_EQ(bus.publish(scoring(1)), 0u);
  auto sub = bus.subscribe();
  EXPECT_EQ(sub.try_recv().kind, Kind::kEmpty);
  EXPECT_EQ(bus.publish(scoring(2)), 1u);
  EXPECT_EQ(session_of(sub.try_recv()), "s2");
  EXPECT_EQ(sub.try_recv().kind, Kind::kEmpty);
}

TEST(EventBus, AnIdleSubscriberLagsBy44Of300ThenGetsThe256Newest) {
  EventBus bus;
  auto sub = bus.subscribe();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(bus.publish(scoring(i)), 1u);
  const auto lag = sub.try_recv();
  ASSERT_EQ(lag.kind, Kind::kLagged);
  EXPECT_EQ(lag.dropped, 44u);
  for (int i = 44; i < 300; ++i) ASSERT_EQ(session_of(sub.try_recv()), "s" + std::to_string(i));
  EXPECT_EQ(sub.try_recv().kind, Kind::kEmpty);
}

TEST(EventBus, ALaggingReaderDoesNotDisturbAnotherAndBothSeeOneOrder) {
  EventBus bus;
  auto fast = bus.subscribe();
  auto slow = bus.subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(bus.publish(scoring(i)), 2u);
    fast_seen.push_back(session_of(fast.try_recv()));
  }
  const auto lag = slow.try_recv();
  ASSERT_EQ(lag.kind, Kind::kLagged);
  EXPECT_EQ(lag.dropped, 600u - kEventBusCapacity);
  for (std::size_t i = 600 - kEventBusCapacity; i < 600; ++i) EXPECT_EQ(session_of(slow.try_recv()), fast_seen[i]);
  EXPECT_EQ(fast_seen.front(), "s0");
  EXPECT_EQ(fast_seen.back(), "s599");
}

TEST(EventBus, ConcurrentPublishersGiveEverySubscriberTheSameOrder) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  constexpr int kPerThread = 50;  // 4 x 50 stays inside the ring, so nothing is lost
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&bus, t] {
      for (int i = 0; i < kPerThread; ++i) bus.publish(scoring(t * 1000 + i));
    });
  }
  for (auto& p : producers) p.join();
  std::vector<std::string> seen_a, seen_b;
  for (int i = 0; i < 4 * kPerThread; ++i) {
    seen_a.push_back(session_of(a.recv(1s)));
    seen_b.push_back(session_of(b.recv(1s)));
  }
  EXPECT_EQ(seen_a, seen_b);
  EXPECT_EQ(a.try_recv().kind, Kind::kEmpty);
}

// Readers take no lock a publisher takes, so a reader can find its slot
// overwritten between seeing an event published and reading it: it must
// then report the lag, never an event out of order or twice. A reader that
// keeps falling behind a fast publisher accounts for every event, read or
// dropped, in order.
TEST(EventBus, AReaderRacingAPublisherAccountsForEveryEventInOrder) {
  EventBus bus;
  auto sub = bus.subscribe();
  constexpr int kEvents = 200'000;
  std::thread producer([&bus] {
    for (int i = 0; i < kEvents; ++i) bus.publish(scoring(i));
    bus.close();
  });
  std::uint64_t next = 0;  // the number expected next
  std::uint64_t lags = 0;
  for (int reads = 0;; ++reads) {
    const auto got = sub.recv(std::chrono::seconds(30));
    if (got.kind == Kind::kClosed) break;
    ASSERT_NE(got.kind, Kind::kEmpty) << "timed out at " << next;
    if (got.kind == Kind::kLagged) {
      ASSERT_GT(got.dropped, 0u);
      next += got.dropped;
      ++lags;
      continue;
    }
    ASSERT_EQ(session_of(got), "s" + std::to_string(next));
    ++next;
    // Now and then fall far behind.
    if (reads % 5000 == 0) std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_EQ(next, static_cast<std::uint64_t>(kEvents));
  EXPECT_GT(lags, 0u) << "the reader never fell behind: the race was not exercised";
}

TEST(EventBus, RecvWaitsForAPublishOrTimesOut) {
  EventBus bus;
  auto sub = bus.subscribe();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sub.recv(30ms).kind, Kind::kEmpty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    bus.publish(scoring(7));
  });
  EXPECT_EQ(session_of(sub.recv(std::chrono::hours(1))), "s7");
  producer.join();
}

TEST(EventBus, CloseLetsEverySubscriberDrainThenEndsIt) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  bus.publish(scoring(1));
  std::thread waiter([&] {
    EXPECT_EQ(session_of(b.recv(std::chrono::hours(1))), "s1");
    EXPECT_EQ(b.recv(std::chrono::steady_clock::duration::max()).kind, Kind::kClosed);
  });
  std::this_thread::sleep_for(20ms);
  bus.close();
  waiter.join();
  EXPECT_EQ(bus.publish(scoring(2)), 0u) << "a closed bus drops what is published";
  EXPECT_EQ(session_of(a.try_recv()), "s1");
  EXPECT_EQ(a.try_recv().kind, Kind::kClosed);
  EXPECT_EQ(a.recv(1h).kind, Kind::kClosed);
  EXPECT_EQ(bus.subscribe().try_recv().kind, Kind::kClosed);
  bus.close();  // a second close changes nothing
}

TEST(EventBus, TheLastHandleGoingAwayClosesTheBus) {
  std::optional<EventBus> bus(std::in_place);
  auto sub = bus->subscribe();
  auto copy = std::make_optional(*bus);
  bus.reset();
  EXPECT_EQ(copy->publish(scoring(1)), 1u) << "a copy is a handle to the same bus";
  copy.reset();
  EXPECT_EQ(session_of(sub.try_recv()), "s1");
  EXPECT_EQ(sub.try_recv().kind, Kind::kClosed);
}

TEST(EventBus, DroppedSubscribersLeaveTheCountAndMovesKeepOne) {
  EventBus bus;
  {
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    EXPECT_EQ(bus.subscriber_count(), 2u);
    bus.publish(scoring(1));
    EventSubscriber moved = std::move(a);
    EXPECT_EQ(bus.subscriber_count(), 2u);
    EXPECT_EQ(session_of(moved.try_recv()), "s1");
    EXPECT_EQ(a.try_recv().kind, Kind::kClosed) << "a moved-from subscriber reads nothing";  // NOLINT
  }
  EXPECT_EQ(bus.subscriber_count(), 0u);
  EXPECT_EQ(bus.publish(scoring(2)), 0u);
  auto c = bus.subscribe();
  EXPECT_EQ(c.try_recv().kind, Kind::kEmpty) << "nothing from before subscribing";
}

// Wakes come from the fan-out thread: waits until `count` reaches `want`.
bool reaches(const std::atomic<int>& count, int want) {
  for (int i = 0; i < 5000 && count.load() < want; ++i) std::this_thread::sleep_for(1ms);
  return count.load() == want;
}

TEST(EventBus, TheWakerFiresOnPublishAndCloseAndNeverAfterItIsCleared) {
  EventBus bus;
  auto sub = bus.subscribe();
  std::atomic<int> wakes{0};
  sub.set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 0) << "nothing waiting yet";
  bus.publish(scoring(1));
  EXPECT_TRUE(reaches(wakes, 1)) << wakes;
  sub.set_waker([&] { wakes += 10; });
  EXPECT_EQ(wakes, 11) << "an event already waiting wakes the new waker at once";
  EXPECT_EQ(session_of(sub.try_recv()), "s1");
  EXPECT_EQ(sub.try_recv().kind, Kind::kEmpty);
  sub.clear_waker();
  bus.publish(scoring(2));
  sub.set_waker([&] { wakes += 100; });
  EXPECT_EQ(wakes, 111);
  EXPECT_EQ(session_of(sub.try_recv()), "s2");
  bus.close();
  EXPECT_EQ(wakes, 211) << "close wakes every reader before it returns";
  EXPECT_EQ(sub.try_recv().kind, Kind::kClosed);
}

// A reader is woken when it has caught up, not for every event: one still
// busy with earlier events (or stalled on a client that reads nothing)
// costs a publish nothing, and the publisher never runs a waker itself.
TEST(EventBus, OnlyACaughtUpReaderIsWokenAndNeverOnThePublishersThread) {
  EventBus bus;
  auto busy = bus.subscribe();
  auto idle = bus.subscribe();
  std::atomic<int> busy_wakes{0};
  std::atomic<int> idle_wakes{0};
  std::atomic<bool> on_publisher{false};
  const auto publisher = std::this_thread::get_id();
  busy.set_waker([&] {
    if (std::this_thread::get_id() == publisher) on_publisher = true;
    ++busy_wakes;
  });
  idle.set_waker([&] { ++idle_wakes; });

  bus.publish(scoring(1));
  ASSERT_TRUE(reaches(busy_wakes, 1));
  ASSERT_TRUE(reaches(idle_wakes, 1));
  // `busy` reads one event and stops; `idle` reads up to kEmpty.
  EXPECT_EQ(session_of(busy.try_recv()), "s1");
  EXPECT_EQ(session_of(idle.try_recv()), "s1");
  EXPECT_EQ(idle.try_recv().kind, Kind::kEmpty);
  for (int i = 2; i <= 300; ++i) bus.publish(scoring(i));
  ASSERT_TRUE(reaches(idle_wakes, 2)) << "woken once for the 299 events";
  EXPECT_EQ(busy_wakes, 1) << "not woken while it has not caught up";
  EXPECT_FALSE(on_publisher);

  // Catching up (through the lag) asks for the next wake.
  const auto lag = busy.try_recv();
  ASSERT_EQ(lag.kind, Kind::kLagged);
  EXPECT_EQ(lag.dropped, 300u - kEventBusCapacity - 1);
  while (busy.try_recv().kind == Kind::kEvent) {
  }
  bus.publish(scoring(301));
  EXPECT_TRUE(reaches(busy_wakes, 2));
  EXPECT_EQ(idle_wakes, 2) << "idle never read past its wake";
}

TEST(EventBus, EveryReaderSharesOneEncodingOfEachEvent) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  bus.publish(scoring(7));
  const auto x = a.try_recv();
  const auto y = b.try_recv();
  ASSERT_TRUE(x.json && y.json);
  EXPECT_EQ(*x.json, R"({"type":"scoring","sessionId":"s7","state":"judged"})");
  EXPECT_EQ(x.json.get(), y.json.get());
  EXPECT_EQ(x.event.get(), y.event.get());
}

TEST(EventBus, ASubscriberDroppedWhilePublishersRunIsNeverWokenAfterwards) {
  EventBus bus;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    while (!stop) bus.publish(scoring(0));
  });
  for (int round = 0; round < 50; ++round) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<int> after_drop{0};
    {
      auto sub = bus.subscribe();
      sub.set_waker([alive, &after_drop] {
        if (!*alive) ++after_drop;
      });
      std::this_thread::yield();
    }
    *alive = false;
    std::this_thread::yield();
    EXPECT_EQ(after_drop, 0);
  }
  stop = true;
  producer.join();
}

// A reader driven by its waker, as the HTTP server drives a /stream client:
// the wake posts a drain to the reader's own loop, which reads until
// nothing is left. Publishing in short bursts keeps the readers catching up
// and asking for the next wake while events arrive; a wake lost on the way
// leaves a reader short of the last event with nothing left to wake it.
class WakerLoop {
 public:
  explicit WakerLoop(EventBus& bus) : sub_(bus.subscribe()) {
    thread_ = std::thread([this] { run(); });
    sub_.set_waker([this] { post(); });
  }
  ~WakerLoop() {
    sub_.clear_waker();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  std::uint64_t accounted() const { return accounted_.load(); }

 private:
  void post() {
    {
      std::lock_guard lock(mu_);
      ++posted_;
    }
    cv_.notify_one();
  }
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || posted_ > 0; });
        if (stop_) return;
        posted_ = 0;
      }
      for (;;) {
        const auto got = sub_.try_recv();
        if (got.kind == Kind::kEvent) {
          accounted_.fetch_add(1);
        } else if (got.kind == Kind::kLagged) {
          accounted_.fetch_add(got.dropped);
        } else {
          break;
        }
      }
    }
  }

  EventSubscriber sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  int posted_ = 0;
  bool stop_ = false;
  std::atomic<std::uint64_t> accounted_{0};
  std::thread thread_;
};

TEST(EventBus, ReadersDrivenByTheirWakersAreWokenForEveryEventInBursts) {
  EventBus bus;
  std::vector<std::unique_ptr<WakerLoop>> loops;
  for (int i = 0; i < 16; ++i) loops.push_back(std::make_unique<WakerLoop>(bus));
  constexpr std::uint64_t kEvents = 20'000;
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    bus.publish(scoring(static_cast<int>(i)));
    if (i % 7 == 0) std::this_thread::yield();
    if (i % 500 == 0) std::this_thread::sleep_for(100us);
  }
  // Nothing is published from here on, so only a wake already owed can
  // bring a reader to the end.
  for (std::size_t r = 0; r < loops.size(); ++r) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (loops[r]->accounted() < kEvents && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(loops[r]->accounted(), kEvents) << "reader " << r << " was never woken for the rest";
  }
  loops.clear();
}

}  // namespace
}  // namespace dadid::daemon::stream
