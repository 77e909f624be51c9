// The MCP process and a running `serve` write one ledger file at the same
// time: no call fails and the audit chain stays one intact line.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "dadid_protocol/event.hpp"
#include "dadid_protocol/rule_candidate.hpp"
#include "daemon/http/tests/daemon_process.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"
#include "seed.hpp"

namespace dadid::daemon::mcp {
namespace {

// With these counts the server gets 1 import, 40 approvals and 40 feedback calls, 81 requests in
// all, while 150 events are posted.
constexpr int kEvents = 150;
constexpr int kReviews = 40;

// The id varies with `i`, so each post brings a new event; the other fields are the same each
// time.
std::string event_body(int i) {
  protocol::DadidEvent e;
  e.id = fmt::format("evt-serve-{}", i);
  e.kind = protocol::DadidEventKind::kManual;
  e.occurred_at = "2026-03-01T10:00:00.000Z";
  e.observed_at = "2026-03-01T10:00:00.000Z";
  e.workspace_root = "/w";
  e.repo = "proj";
  e.branch = "main";
  e.summary = "note";
  return protocol::write_dadid_event(e);
}

// Compact dumping escapes line breaks inside strings, so a request stays on one line even if an
// argument holds text of several lines.
std::string request(int id, const std::string& tool, const nlohmann::json& arguments) {
  return nlohmann::json{{"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
             .dump() +
         "\n";
}

TEST(McpBesideServe, ApprovalsAndFeedbackWhileServeAppendsEvents) {
  testing::TempDir dir;
  std::vector<std::string> guidance_ids;
  std::vector<protocol::RuleCandidate> candidates;
  for (int i = 0; i < kReviews; ++i) {
    guidance_ids.push_back(fmt::format("g-{}", i));
    protocol::RuleCandidate c;
    c.id = fmt::format("rulecand.t.c{}", i);
    c.proposed = protocol::Rule{fmt::format("rule.t.r{}", i), "testing", "Run the tests", "Before a merge, run them.",
                                "a merge is about to run", "run the tests first", 1};
    c.provenance.source = "miner";
    c.created_at = "2026-01-01T00:00:00.000Z";
    candidates.push_back(std::move(c));
  }
  {
    // The inner block ends this test's own pool before `serve` starts on the same ledger file.
    auto pool = store::open_ledger(dir / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    testfix::seed_guidance(*pool, "evt-seed", guidance_ids);
  }
  http::testfix::DaemonProcess serve(dir.path(), "");

  // The import must come first: requests are served in order, and the approvals name the
  // candidates it brings in.
  std::string input = request(0, "rule_candidates.import", {{"rawExport", protocol::write_rule_candidates(candidates)}});
  for (int i = 0; i < kReviews; ++i) {
    // Id 0 is the import, approvals take the odd ids and feedback the even ones: `i` = 0 gives 1
    // and 2, `i` = 39 gives 79 and 80.
    input += request(2 * i + 1, "rule_candidates.approve", {{"id", candidates[i].id}, {"reviewer", "ana"}});
    input += request(2 * i + 2, "record_feedback",
                     {{"feedback", {{"id", fmt::format("fb-{}", i)}, {"guidanceId", guidance_ids[i]},
                                    {"label", "accepted"}, {"createdAt", "2026-03-01T10:00:01.000Z"}}}});
  }

  // Filled by the posting thread alone and read only after the join, so it needs no lock.
  std::vector<int> statuses;
  std::thread poster([&] {
    for (int i = 0; i < kEvents; ++i) statuses.push_back(serve.post("/events", event_body(i)).status);
  });
  // Blocks until the MCP process has answered its input and exited, while the other thread keeps
  // posting; this overlap is what the test is about.
  const auto mcp = testing::run_program(testing::bin_path("daziv-ivozer"),
                                        {"mcp", "--config", (dir / "config.toml").string()},
                                        {{"HOME", (dir / "home").string()}, {"NO_COLOR", "1"}}, input);
  // The join must come before the checks, both for the statuses and so that the last event is in
  // the ledger when the chain is verified.
  poster.join();

  EXPECT_EQ(mcp.exit_code, 0) << mcp.err;
  int replies = 0;
  std::size_t start = 0;
  while (start < mcp.out.size()) {
    const std::size_t nl = mcp.out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const auto reply = nlohmann::json::parse(mcp.out.substr(start, nl - start));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    ++replies;
    start = nl + 1;
  }
  // 2 * 40 + 1 = 81, one reply for each request.
  EXPECT_EQ(replies, 2 * kReviews + 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kEvents);

  auto pool = store::open_ledger(dir / "ledger.sqlite");
  ASSERT_TRUE(pool.has_value());
  auto verdict = store::AuditStore(*pool).verify_chain();
  // There are two answers here: whether the check could run at all, and then whether the chain it
  // read is intact.
  ASSERT_TRUE(verdict.has_value()) << verdict.error().display();
  EXPECT_TRUE(verdict->intact);
  // One row per serve event, approval and feedback, on top of the seed.
  EXPECT_GE(verdict->records, static_cast<std::uint64_t>(kEvents + 2 * kReviews));

  // Runs while `serve` is still in scope, so the command-line check reads the ledger beside the
  // daemon.
  const auto doctor = testing::run_program(testing::bin_path("daziv-ivozer"),
                                           {"doctor", "--config", (dir / "config.toml").string()},
                                           {{"HOME", (dir / "home").string()}, {"NO_COLOR", "1"}});
  EXPECT_NE(doctor.out.find("hash chain intact"), std::string::npos) << doctor.out << doctor.err;
}

}  // namespace
}  // namespace dadid::daemon::mcp
