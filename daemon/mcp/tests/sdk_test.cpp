// The MCP TypeScript SDK (pinned in sdk/package-lock.json, installed by
// scripts/install-deps.sh --tests) drives the built server over stdio.

#include <gtest/gtest.h>

#include <string>

#include "daemon/store/ledger.hpp"
#include "mcp_process.hpp"
#include "seed.hpp"

namespace dadid::daemon::mcp {
namespace {

// Seeds a ledger with one guidance card, then runs a Node script that drives the built server as a
// client, and judges the outcome by exit status and a closing success line.
TEST(McpSdk, TheReferenceClientConnectsListsCallsAndCloses) {
  const testfix::McpHome home;
  {
    auto pool = store::open_ledger(home.home().ledger());
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    testfix::seed_guidance(*pool, "evt-sdk", {"g-sdk"});
  }
  const auto status_file = home.home() / "mcp-status";
  const auto r = testing::run_program(
      "/usr/bin/env",
      {"node", std::string(DADID_SOURCE_DIR) + "/daemon/mcp/tests/sdk/mcp_sdk_test.mjs",
       testing::bin_path("daziv-ivozer"), home.config(), home.home().path().string(), status_file.string()});
  // env exits with 127 when it cannot find the command, which sets a missing node apart from a
  // script that ran and failed.
  ASSERT_NE(r.exit_code, 127) << "node is not installed: run scripts/install-deps.sh";
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("mcp sdk test: ok"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace dadid::daemon::mcp
