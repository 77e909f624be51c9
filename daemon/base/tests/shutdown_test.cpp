/*
 * Exercises the stop signal through its public classes, with real threads and short sleeps. Both
 * ways to stop are covered, sending true and dropping the last sender, along with what each does
 * to waits, flags and callbacks. Long waits of an hour serve as proof: a test that finishes
 * promptly was woken, not timed out.
 */
#include "daemon/base/shutdown.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace dadid::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Shutdown, StartsFalseAndAWaitRunsToItsDeadline) {
  ShutdownSender sender;
  auto rx = sender.subscribe();
  EXPECT_FALSE(rx.is_set());
  EXPECT_FALSE(rx.should_stop());
  const auto start = Clock::now();
  EXPECT_FALSE(rx.wait_for(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_FALSE(rx.wait_until(Clock::now() - 1s)) << "a passed deadline returns at once";
}

TEST(Shutdown, SendWakesEveryReceiverEarlyAndASecondSendIsHarmless) {
  ShutdownSender sender;
  auto a = sender.subscribe();
  auto b = a;  // a copy is a receiver of its own
  std::atomic<int> woke{0};
  // Adding this duration to the current time would overflow, so wait_for must turn to the wait
  // without a deadline.
  std::thread ta([&] { woke += a.wait_for(std::chrono::hours::max()) ? 1 : 0; });  // beyond the clock
  std::thread tb([&] { b.wait(); ++woke; });
  // Gives both threads time to block first. The count is 2 either way, since a wait begun after
  // the send returns at once.
  std::this_thread::sleep_for(20ms);
  sender.send_shutdown();
  sender.send_shutdown();
  ta.join();
  tb.join();
  EXPECT_EQ(woke, 2);
  EXPECT_TRUE(a.is_set());
  EXPECT_TRUE(sender.is_set());
  EXPECT_FALSE(a.sender_gone());
  EXPECT_TRUE(a.wait_for(1h)) << "once set, every later wait returns at once";
}

TEST(Shutdown, TheLastSenderGoingAwayStopsReceiversWithoutSettingTheFlag) {
  std::optional<ShutdownSender> sender(std::in_place);
  auto rx = sender->subscribe();
  std::optional<ShutdownSender> copy = *sender;
  // One of two copies goes, so the shared handle lives on and the cell stays open.
  sender.reset();
  EXPECT_FALSE(rx.should_stop()) << "a copy of the sender is still alive";
  std::thread t([&] { EXPECT_TRUE(rx.wait_for(1h)); });
  std::this_thread::sleep_for(20ms);
  copy.reset();
  t.join();
  EXPECT_TRUE(rx.sender_gone());
  EXPECT_FALSE(rx.is_set());
  EXPECT_TRUE(rx.should_stop());
}

TEST(Shutdown, CallbacksRunOnceAndNotAfterTheirHandleIsGone) {
  ShutdownSender sender;
  auto rx = sender.subscribe();
  int kept = 0;
  int dropped = 0;
  auto keep = rx.on_shutdown([&] { ++kept; });
  { auto gone = rx.on_shutdown([&] { ++dropped; }); }
  sender.send_shutdown();
  sender.send_shutdown();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // No later send is needed: the call happens inside on_shutdown, on this thread.
  auto after = rx.on_shutdown([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering after shutdown calls at once";
}

TEST(Shutdown, CallbackRunsWhenTheSenderGoes) {
  std::optional<ShutdownSender> sender(std::in_place);
  auto rx = sender->subscribe();
  int calls = 0;
  auto cb = rx.on_shutdown([&] { ++calls; });
  // The callback runs within this reset, so calls can be read without synchronization.
  sender.reset();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace dadid::daemon
