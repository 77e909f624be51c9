#include "daemon/store/kept_read.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class KeptReadTest : public testutil::LedgerTest {};

// Each key is kept on its own, at most `keys` of them; a failure reaches the
// caller and is not kept, nor is a read that threw; any commit drops them all.
TEST_F(KeptReadTest, KeysFailuresAndWrites) {
  KeptRead<std::string> kept(LedgerVersion(pool()), 2);
  int a = 0, b = 0, c = 0;
  const auto read_a = [&]() -> Result<std::string> { return "a" + std::to_string(++a); };
  const auto read_b = [&]() -> Result<std::string> { return "b" + std::to_string(++b); };
  const auto read_c = [&]() -> Result<std::string> { return "c" + std::to_string(++c); };

  EXPECT_EQ(kept.get("a", read_a), "a1");
  EXPECT_EQ(kept.get("b", read_b), "b1");
  EXPECT_EQ(kept.get("a", read_a), "a1");
  EXPECT_EQ(kept.get("b", read_b), "b1");
  EXPECT_EQ(kept.reads(), 2u);
  // A third key forgets the oldest kept.
  EXPECT_EQ(kept.get("c", read_c), "c1");
  EXPECT_EQ(kept.get("a", read_a), "a2");
  EXPECT_EQ(kept.get("c", read_c), "c1");

  int failures = 0;
  const auto failing = [&]() -> Result<std::string> {
    ++failures;
    return fail(DaemonError::database("busy"));
  };
  EXPECT_FALSE(kept.get("f", failing).has_value());
  EXPECT_FALSE(kept.get("f", failing).has_value());
  EXPECT_EQ(failures, 2);
  EXPECT_THROW(kept.get("t", []() -> Result<std::string> { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(kept.get("t", read_a), "a3");

  sql("CREATE TABLE written (x)");
  EXPECT_EQ(kept.get("c", read_c), "c2");
  EXPECT_EQ(kept.get("t", read_a), "a4");
}

// With a weight: the kept values stay under the byte bound, the oldest
// going first; a value heavier than the bound alone, or one the weight
// refuses, is answered every time and never kept.
TEST_F(KeptReadTest, ABoundOnBytesAndValuesNotToKeep) {
  const auto weigh = [](const std::string& v) -> std::optional<std::size_t> {
    if (v.starts_with("no")) return std::nullopt;
    return v.size();
  };
  KeptRead<std::string> kept(LedgerVersion(pool()), 8, weigh, 10);
  int reads = 0;
  const auto text = [&](std::string v) {
    return [&reads, v]() -> Result<std::string> {
      ++reads;
      return v;
    };
  };
  EXPECT_EQ(kept.get("a", text("aaaa")), "aaaa");
  EXPECT_EQ(kept.get("b", text("bbbb")), "bbbb");
  EXPECT_EQ(kept.kept_bytes(), 8u);
  // Six more bytes: "a" goes to make room, "b" stays.
  EXPECT_EQ(kept.get("c", text("cccccc")), "cccccc");
  EXPECT_EQ(kept.kept_bytes(), 10u);
  reads = 0;
  EXPECT_EQ(kept.get("b", text("B")), "bbbb");
  EXPECT_EQ(kept.get("c", text("C")), "cccccc");
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(kept.get("a", text("A")), "A");
  EXPECT_EQ(reads, 1);

  for (const auto& [key, value] : {std::pair{"big", "elevenbytes"}, std::pair{"refused", "no thanks"}}) {
    reads = 0;
    EXPECT_EQ(kept.get(key, text(value)), value);
    EXPECT_EQ(kept.get(key, text(value)), value);
    EXPECT_EQ(reads, 2) << key;
  }
  EXPECT_LE(kept.kept_bytes(), 10u);

  sql("CREATE TABLE written (x)");
  EXPECT_EQ(kept.get("b", text("b2")), "b2");
  EXPECT_EQ(kept.kept_bytes(), 2u);
}

// A read of a key held open on another thread until released.
class HeldRead {
 public:
  HeldRead(KeptRead<std::string>& kept, std::string key, std::function<Result<std::string>()> answer)
      : released_(release_.get_future().share()) {
    std::promise<void> started;
    auto begun = started.get_future();
    thread_ = std::thread([&kept, key = std::move(key), answer = std::move(answer), released = released_,
                           started = std::move(started)]() mutable {
      try {
        (void)kept.get(key, [&]() -> Result<std::string> {
          started.set_value();
          released.wait();
          return answer();
        });
      } catch (const std::runtime_error&) {
      }
    });
    begun.wait();
  }
  ~HeldRead() { release(); }
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::thread thread_;
};

// A caller that finds the key's read under way, begun at the ledger's
// version as it is now, waits for that read and starts none: it gets the
// answer, a failure included; a read that threw, a read begun before a
// write, another key, no read at all or no room left to wait give nothing,
// and the caller reads.
TEST_F(KeptReadTest, JoinsOnlyAReadUnderWayAtTheLedgersVersion) {
  using namespace std::chrono_literals;
  KeptRead<std::string> kept(LedgerVersion(pool()), 8);
  EXPECT_FALSE(kept.kept_or_joined("a", 1).has_value());

  const auto join_held = [&](const std::string& key, std::function<Result<std::string>()> answer) {
    HeldRead held(kept, key, std::move(answer));
    auto joined = std::async(std::launch::async, [&] { return kept.kept_or_joined(key, 1); });
    // Still waiting while the read is held.
    EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout) << key;
    held.release();
    return joined.get();
  };

  const auto reads = kept.reads();
  const auto slow = join_held("a", [] { return Result<std::string>("slow"); });
  ASSERT_TRUE(slow.has_value() && slow->has_value());
  EXPECT_EQ(**slow, "slow");
  EXPECT_EQ(kept.reads(), reads + 1);
  EXPECT_EQ(kept.kept_or_joined("a", 1).value().value(), "slow");

  const auto failed = join_held("f", [] { return Result<std::string>(fail(DaemonError::database("busy"))); });
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().payload(), "busy");
  EXPECT_FALSE(kept.kept_or_joined("f", 1).has_value());

  const auto threw = join_held("t", []() -> Result<std::string> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(threw.has_value());

  HeldRead before_write(kept, "b", [] { return Result<std::string>("old"); });
  EXPECT_FALSE(kept.kept_or_joined("c", 1).has_value());
  // No room to wait: nothing at once.
  EXPECT_FALSE(kept.kept_or_joined("b", 0).has_value());
  sql("CREATE TABLE written (x)");
  EXPECT_FALSE(kept.kept_or_joined("b", 1).has_value());
  EXPECT_FALSE(kept.kept_or_joined("a", 1).has_value());
}

}  // namespace
}  // namespace dadid::daemon::store
