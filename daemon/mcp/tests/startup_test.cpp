// Start-up of the built `mcp`: every refusal ends the process with status 1
// before a line of input is read or a reply written.

#include <gtest/gtest.h>

#include <string>

#include "dadid_testing/ports.hpp"
#include "mcp_process.hpp"

namespace dadid::daemon::mcp {
namespace {

using testfix::McpHome;

// Starts the built server on different configurations and sends it one valid initialize request.
// Since a serving process would answer that request, an empty standard output together with status
// 1 shows that start-up was refused. The last test is the counterpart, where start-up succeeds and
// replies do arrive.
const std::string kRequest = "{\"id\":1,\"method\":\"initialize\"}\n";

TEST(McpStartup, RefusalsEndTheProcessBeforeReading) {
  // A loopback port with no listener makes the connection fail locally, without depending on an
  // outside host.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  struct Case {
    const char* what;
    std::string extra;
    std::string message;  // the start of the error line
  };
  // The last message stops after "network error: " because the wording that follows depends on the
  // failure; the check is a substring search, so a prefix is enough.
  const Case cases[] = {
      {"unknown memory back end", "memory_backend = \"postgres\"\n",
       "daziv-ivozer: config error: unknown memory_backend: postgres; valid values are \"stub\", \"sqlite\", or "
       "\"vivuzedirivu\"\n"},
      {"hosted back end without its section", "memory_backend = \"vivuzedirivu\"\n",
       "daziv-ivozer: config error: memory_backend = \"vivuzedirivu\" requires an [vivuzedirivu] config section\n"},
      {"hosted back end unreachable",
       "memory_backend = \"vivuzedirivu\"\n[vivuzedirivu]\nbase_url = \"" + closed +
           "\"\napi_key = \"k\"\nuser_id = \"u\"\nsource_site = \"s\"\n",
       "daziv-ivozer: config error: vivuzedirivu capabilities: network error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own home, as the extra lines go into the configuration when it is built.
    const McpHome home(c.extra);
    const auto r = home.run(kRequest);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("MCP server starting"), std::string::npos) << r.err;
  }
}

TEST(McpStartup, AnInvalidConfigurationIsRefusedWithItsOwnMessage) {
  const McpHome home;
  // Replaces the whole configuration that McpHome has just written.
  testing::write_file(home.home().config(), "bearer_token = \"b\"\n");
  const auto r = home.run(kRequest);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("daziv-ivozer: config error: "), std::string::npos) << r.err;
}

TEST(McpStartup, ServesWithTheLocalBackEndAndAWorkspaceTable) {
  const McpHome home(
      "memory_backend = \"sqlite\"\n[workspace]\nid = \"ws-1\"\nbearer_token = \"t\"\ncontrol_plane_url = "
      "\"http://127.0.0.1:1\"\n[workspace.sync]\n");
  const auto r = home.run(kRequest +
                          R"({"id":2,"method":"tools/call","params":{"name":"query_memory","arguments":{"query":""}}})"
                          "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}})"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("MCP server starting on stdio"), std::string::npos) << r.err;
  // The start-up log names the ledger path, which shows that the server opened this home's ledger.
  EXPECT_NE(r.err.find(home.home().ledger().string()), std::string::npos) << r.err;
}

}  // namespace
}  // namespace dadid::daemon::mcp
