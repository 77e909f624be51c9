#include "daemon/store/kept_read.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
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

}  // namespace
}  // namespace dadid::daemon::store
