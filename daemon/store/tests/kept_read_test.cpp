#include "daemon/store/kept_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <string>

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

}  // namespace
}  // namespace dadid::daemon::store
