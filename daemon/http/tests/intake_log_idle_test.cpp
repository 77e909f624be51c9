// The built daemon's intake log after a burst: it grows while events come,
// and once the writer has been idle a few seconds it is copied into the
// database and cut back to nothing, the events all still there.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/store/ledger.hpp"
#include "daemon/store/tests/store_test_util.hpp"
#include "daemon_process.hpp"

namespace dadid::daemon::http {
namespace {

using namespace std::chrono_literals;

TEST(IntakeLogIdle, TheLogIsCutBackOnceTheWriterIdles) {
  testing::TempDir dir;
  testfix::DaemonProcess daemon(dir.path(), "");
  ASSERT_EQ(daemon.post("/sessions",
                        R"({"id":"s1","agent":"claude_code","startedAt":"2026-06-01T00:00:00.000Z","redactionPolicyVersion":"v1"})",
                        "cap")
                .status,
            200);
  const std::string padding(4000, 'x');
  for (int i = 0; i < 60; ++i) {
    const auto r = daemon.post("/sessions/s1/events",
                               R"({"id":"e)" + std::to_string(i) +
                                   R"(","sessionId":"s1","kind":"tool_call","observedAt":"2026-06-01T10:00:00.000Z","summary":")" +
                                   padding + R"("})",
                               "cap");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const auto log = std::filesystem::path(daemon.ledger().string() + "-wal");
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_GT(std::filesystem::file_size(log), 200'000u);
  std::uintmax_t size = std::filesystem::file_size(log);
  for (int i = 0; i < 100 && size > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    size = std::filesystem::file_size(log);
  }
  EXPECT_EQ(size, 0u);
  // Nothing was lost on the way.
  auto pool = store::open_ledger(daemon.ledger());
  ASSERT_TRUE(pool);
  EXPECT_EQ(store::testutil::query_int(*pool, "SELECT count(*) FROM agent_session_events WHERE session_id = 's1'"), 60);
}

}  // namespace
}  // namespace dadid::daemon::http
