// The share route of the built daemon and the approval tool of the built
// `mcp`, on one real ledger with a loopback control plane; the ledger, the
// audit export and doctor checked after the runs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>

#include "dadid_testing/mock_http.hpp"
#include "dadid_testing/run.hpp"
#include "daemon/http/tests/daemon_process.hpp"
#include "dadid_protocol/share_request.hpp"
#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/repository/open_ledger.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/draft_store.hpp"
#include "daemon/store/tests/store_test_util.hpp"

namespace dadid::daemon::sharing {
namespace {

using namespace std::chrono_literals;
using http::testfix::DaemonProcess;
using nlohmann::json;
using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;
namespace fs = std::filesystem;
using store::testutil::query_int;
using store::testutil::query_texts;

constexpr const char* kShareSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
const std::string kBin = testing::bin_path("daziv-ivozer");

std::string workspace_config(const std::string& url) {
  return "memory_backend = \"sqlite\"\n[workspace]\nid = \"ws-42\"\nbearer_token = \"ws-token-9f\"\n"
         "control_plane_url = \"" + url + "\"\n[workspace.sync]\nevents = false\nfeedback = false\n";
}

protocol::MemoryAtom make_atom(const std::string& id, const std::optional<std::string>& session,
                               std::string content = "Run the migrations before the integration tests.") {
  protocol::MemoryAtom a;
  a.id = id;
  a.content = std::move(content);
  a.created_at = "2026-03-01T10:00:00.000Z";
  a.tags = {"build"};
  if (session) a.provenance = protocol::MemoryProvenance{{*session}, std::string("capture")};
  return a;
}

protocol::SessionMemoryDraft make_draft(const std::string& session, bool do_not_share = false) {
  protocol::SessionMemoryDraft d;
  d.id = "draft_" + session;
  d.session_id = session;
  d.problem = "Integration tests failed on a fresh checkout.";
  d.redaction_policy_version = "v3";
  d.status = protocol::DraftStatus::kAccepted;
  d.created_at = "2026-03-01T09:00:00.000Z";
  d.do_not_share = do_not_share;
  return d;
}

class ShareLedger {
 public:
  explicit ShareLedger(const fs::path& path) : pool_(*repository::open_ledger(path)) {}
  void atom(const protocol::MemoryAtom& a) {
    auto r = memory::SqliteMemoryProvider(pool_).ingest(a);
    ASSERT_TRUE(r) << r.error().display();
  }
  void draft(const protocol::SessionMemoryDraft& d) {
    auto r = store::DraftStore(pool_).insert(d);
    ASSERT_TRUE(r) << r.error().display();
  }
  void exec(const std::string& sql) { store::testutil::exec(pool_, sql); }
  std::int64_t count(const std::string& sql) { return query_int(pool_, sql); }
  std::vector<std::string> texts(const std::string& sql) { return query_texts(pool_, sql); }
  const store::LedgerPool& pool() const { return pool_; }

 private:
  store::LedgerPool pool_;
};

std::pair<int, std::string> share(DaemonProcess& d, const std::string& id) {
  const auto r = d.request("POST", "/memories/" + id + "/share", "tok", std::nullopt);
  return {r.status, r.body};
}

// One `mcp` run over the calls; the replies by their id.
std::map<int, json> mcp_calls(const fs::path& dir, const std::vector<std::pair<std::string, json>>& calls) {
  std::string input = "{\"id\":0,\"method\":\"initialize\"}\n";
  int id = 0;
  for (const auto& [name, args] : calls) {
    input += json{{"id", ++id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}.dump() +
             "\n";
  }
  const auto r = testing::run_program(kBin, {"mcp", "--config", (dir / "config.toml").string()},
                                      {{"HOME", (dir / "home").string()}, {"NO_COLOR", "1"}}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("ws-token-9f"), std::string::npos) << r.err;
  std::map<int, json> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const json reply = json::parse(line);
    out[reply["id"].get<int>()] = reply;
  }
  return out;
}

std::string failure(const json& reply) {
  if (!reply.contains("error")) return "no error: " + reply.dump();
  return std::to_string(reply["error"]["code"].get<int>()) + ": " + reply["error"]["message"].get<std::string>();
}

std::string result_text(const json& reply) {
  if (!reply.contains("result")) return "no result: " + reply.dump();
  return reply["result"]["content"][0]["text"].get<std::string>();
}

std::string doctor_and_export(const fs::path& dir, std::string* exported) {
  const std::vector<std::string> cfg{"--config", (dir / "config.toml").string()};
  const std::map<std::string, std::string> env{{"HOME", (dir / "home").string()}, {"NO_COLOR", "1"}};
  std::vector<std::string> args{"audit-export"};
  args.insert(args.end(), cfg.begin(), cfg.end());
  const auto e = testing::run_program(kBin, args, env);
  EXPECT_EQ(e.exit_code, 0) << e.err;
  *exported = e.out;
  args[0] = "doctor";
  return testing::run_program(kBin, args, env).out;
}

TEST(ServeShare, WithoutAWorkspaceTheRouteAndTheToolRefuse) {
  testing::TempDir dir;
  {
    ShareLedger ledger(dir / "ledger.sqlite");
    ledger.atom(make_atom("mem_a", "s1"));
    ledger.draft(make_draft("s1"));
  }
  DaemonProcess daemon(dir.path(), "memory_backend = \"sqlite\"\n");
  // Before the memory is read: an unknown id gets the same answer.
  for (const std::string id : {"mem_a", "nope"}) {
    EXPECT_EQ(share(daemon, id), std::make_pair(500, std::string("internal: no workspace connected")));
  }
  const auto replies = mcp_calls(dir.path(), {{"memories.approve_share", {{"reviewer", "ana"}}},
                                              {"memories.approve_share", {{"memory_id", "mem_a"}, {"reviewer", "ana"}}}});
  EXPECT_EQ(failure(replies.at(1)), "-32602: invalid tool arguments: memory_id is required");
  EXPECT_EQ(failure(replies.at(2)),
            "-32603: tool failed: unsupported memory operation: memories.approve_share requires a connected "
            "workspace; none is configured");
  ShareLedger after(dir / "ledger.sqlite");
  EXPECT_EQ(after.count("SELECT COUNT(*) FROM audit"), 0);
  EXPECT_EQ(after.count("SELECT COUNT(*) FROM share_approvals"), 0);
}

TEST(ServeShare, GateApprovalUploadAndAuditRows) {
  MockHttpServer mock([](const RecordedRequest& r) {
    if (r.body.find("\"id\":\"mem_fail\"") != std::string::npos) return MockResponse{500, "down"};
    return MockResponse{201, ""};
  });
  testing::TempDir dir;
  ShareLedger ledger(dir / "ledger.sqlite");
  const auto clean = make_atom("mem_clean", "s1");
  ledger.atom(clean);
  ledger.draft(make_draft("s1"));
  ledger.atom(make_atom("mem_changed", "s2"));
  ledger.draft(make_draft("s2"));
  ledger.atom(make_atom("mem_fail", "s4"));
  ledger.draft(make_draft("s4"));
  ledger.atom(make_atom("mem_dns", "s5"));
  ledger.draft(make_draft("s5", true));
  ledger.atom(make_atom("mem_noprov", std::nullopt));
  ledger.atom(make_atom("mem_nodraft", "s9"));
  auto secret = make_atom("mem_secret", "s3", std::string("deploy with ") + kShareSecret);
  secret.tags = {"ok", std::string("t ") + kShareSecret};
  ledger.atom(secret);
  ledger.draft(make_draft("s3"));

  DaemonProcess daemon(dir.path(), workspace_config(mock.base_url()));
  auto audits = [&] { return ledger.count("SELECT COUNT(*) FROM audit"); };

  // The gate before any approval; each decision leaves one intent row.
  struct Case {
    std::string id;
    int status;
    std::string body;
    std::string decision_url;  // of the intent row; empty: no row
  };
  const std::vector<Case> before = {
      {"nope", 404, R"({"error":"not found"})", ""},
      {"mem_noprov", 403, R"({"decision":"blocked","reason":"do_not_share"})", "blocked:do_not_share"},
      {"mem_nodraft", 403, R"({"decision":"blocked","reason":"do_not_share"})", "blocked:do_not_share"},
      {"mem_dns", 403, R"({"decision":"blocked","reason":"do_not_share"})", "blocked:do_not_share"},
      {"mem_secret", 403, R"({"decision":"blocked","reason":"secrets_detected:content,tags"})",
       "blocked:secrets_detected"},
      {"mem_clean", 409, R"({"decision":"needs_review","reason":"FirstUpload"})", "needs_review:first_upload"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.id);
    const auto rows = audits();
    EXPECT_EQ(share(daemon, c.id), std::make_pair(c.status, c.body));
    if (c.decision_url.empty()) {
      EXPECT_EQ(audits(), rows);
      continue;
    }
    ASSERT_EQ(audits(), rows + 1);
    const auto evidence = ledger.texts("SELECT raw_json FROM audit ORDER BY sequence DESC LIMIT 1");
    const auto record = store::read_audit_json(evidence.at(0));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->target_id, c.id);
    EXPECT_EQ(record->workspace_id, "ws-42");
    EXPECT_EQ(record->actor, "user:local");
    ASSERT_GE(record->evidence.size(), 2u);
    EXPECT_EQ(std::get<protocol::EvidenceRef::Url>(record->evidence[1].value).url,
              "dadid://share/decision/" + c.decision_url);
    EXPECT_EQ(record->evidence.size(), c.id == "mem_secret" ? 5u : 4u);
  }
  EXPECT_EQ(mock.requests().size(), 0u);

  // Approvals through the built tool, while the daemon runs on the ledger.
  const auto approval_audits = [&] {
    return ledger.count("SELECT COUNT(*) FROM audit WHERE raw_json LIKE '%dadid://share/phase/approval%'");
  };
  const auto replies = mcp_calls(dir.path(), {
                                                 {"memories.approve_share", {{"memory_id", "nope"}, {"reviewer", "ana"}}},
                                                 {"memories.approve_share", {{"memory_id", "mem_dns"}, {"reviewer", "ana"}}},
                                                 {"memories.approve_share", {{"memory_id", "mem_secret"}, {"reviewer", "ana"}}},
                                                 {"memories.approve_share", {{"memory_id", "mem_noprov"}, {"reviewer", "ana"}}},
                                                 {"memories.approve_share", {{"memory_id", "mem_clean"}, {"reviewer", " "}}},
                                                 {"memories.approve_share", {{"memory_id", "mem_clean"}, {"reviewer", "ana"}}},
                                                 {"memories.approve_share", {{"memory_id", "mem_clean"}, {"reviewer", "bo"}}},
                                                 {"memories.approve_share", {{"memory_id", "mem_changed"}, {"reviewer", "ana"}}},
                                                 {"memories.approve_share", {{"memory_id", "mem_fail"}, {"reviewer", "ana"}}},
                                             });
  const std::string bad = "-32602: invalid tool arguments: memories.approve_share: ";
  EXPECT_EQ(failure(replies.at(1)),
            bad + "no memory atom 'nope' exists to approve; approval binds to a specific memory snapshot");
  EXPECT_EQ(failure(replies.at(2)),
            bad + "memory 'mem_dns' is hard-blocked (do_not_share); an approval can never override a block");
  EXPECT_EQ(failure(replies.at(3)), bad + "memory 'mem_secret' is hard-blocked (secrets_detected:content,tags); an "
                                          "approval can never override a block");
  EXPECT_EQ(failure(replies.at(4)),
            bad + "memory 'mem_noprov' is hard-blocked (do_not_share); an approval can never override a block");
  EXPECT_EQ(failure(replies.at(5)), "-32602: invalid tool arguments: reviewer must not be empty");
  for (int i : {6, 7}) {
    EXPECT_EQ(result_text(replies.at(i)), R"({"approved":true,"memory_id":"mem_clean","workspace_id":"ws-42"})");
  }
  EXPECT_EQ(approval_audits(), 4);
  // Two approvals of one memory: the newer values in one row, two audit rows.
  const auto clean_hash = *store::canonical_atom_hash(clean);
  EXPECT_EQ(ledger.texts("SELECT approver || '|' || memory_hash || '|' || redaction_policy_version FROM "
                         "share_approvals WHERE memory_id = 'mem_clean' AND workspace_id = 'ws-42'"),
            std::vector<std::string>{"mcp-local:bo|" + clean_hash + "|v3"});
  const auto approval_rows = ledger.texts(
      "SELECT raw_json FROM audit WHERE target_id = 'mem_clean' AND raw_json LIKE '%phase/approval%' ORDER BY "
      "sequence");
  ASSERT_EQ(approval_rows.size(), 2u);
  const auto first = *store::read_audit_json(approval_rows[0]);
  const auto second = *store::read_audit_json(approval_rows[1]);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.actor, "mcp-local:ana");
  EXPECT_EQ(second.actor, "mcp-local:bo");
  EXPECT_EQ(first.action, protocol::AuditAction::kMemoryShareDecision);
  std::vector<std::string> urls;
  for (const auto& e : first.evidence) urls.push_back(std::get<protocol::EvidenceRef::Url>(e.value).url);
  EXPECT_EQ(urls, (std::vector<std::string>{"dadid://share/phase/approval", "dadid://share/decision/approval",
                                            "dadid://share/approver/mcp-local:ana", "dadid://share/scope/workspace"}));

  // The approved memory uploads; then it is shared and needs no approval.
  EXPECT_EQ(share(daemon, "mem_clean"), std::make_pair(200, std::string(R"({"decision":"uploaded"})")));
  ASSERT_EQ(mock.requests().size(), 1u);
  const auto sent = mock.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/workspaces/ws-42/memory");
  EXPECT_EQ(sent.headers.at("authorization"), "Bearer ws-token-9f");
  EXPECT_EQ(sent.body, protocol::write_share_memory_request({clean, clean_hash, "v3", std::nullopt}));
  EXPECT_EQ(json::parse(sent.body)["atomHash"], clean_hash);
  ledger.exec("DELETE FROM share_approvals WHERE memory_id = 'mem_clean'");
  EXPECT_EQ(share(daemon, "mem_clean"), std::make_pair(200, std::string(R"({"decision":"uploaded"})")));
  EXPECT_EQ(mock.requests().size(), 2u);
  EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM shared_memories WHERE memory_id = 'mem_clean' AND workspace_id = "
                         "'ws-42'"),
            1);
  EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM audit WHERE target_id = 'mem_clean' AND raw_json LIKE "
                         "'%phase/completed%' AND raw_json LIKE '%decision/authorized%'"),
            2);

  // Changed after its approval, before any share: the review stands.
  auto changed = make_atom("mem_changed", "s2");
  changed.content += " Then seed the cache.";
  ledger.atom(changed);
  EXPECT_EQ(share(daemon, "mem_changed"),
            std::make_pair(409, std::string(R"({"decision":"needs_review","reason":"FirstUpload"})")));

  // A control plane answering 500: 500, the intent row kept, nothing marked.
  const auto rows = audits();
  EXPECT_EQ(share(daemon, "mem_fail"),
            std::make_pair(500, std::string("internal: http error: upload memory: control plane returned 500 "
                                            "Internal Server Error")));
  EXPECT_EQ(audits(), rows + 1);
  EXPECT_EQ(ledger.count("SELECT COUNT(*) FROM shared_memories WHERE memory_id = 'mem_fail'"), 0);
  EXPECT_EQ(mock.requests().size(), 3u);

  daemon.process().send_signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait(15s).value_or(-1), 0);
  for (const auto& l : daemon.process().lines(DaemonProcess::Stream::kErr)) {
    EXPECT_EQ(l.find("ws-token-9f"), std::string::npos) << l;
  }

  std::string exported;
  const std::string doctor = doctor_and_export(dir.path(), &exported);
  const auto total = audits();
  EXPECT_NE(doctor.find("[PASS] audit_chain    " + std::to_string(total) + " records, hash chain intact"),
            std::string::npos)
      << doctor;
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), total);
  EXPECT_NE(exported.find("dadid://share/secretFields/content,tags"), std::string::npos);
  EXPECT_NE(exported.find("dadid://share/approver/mcp-local:bo"), std::string::npos);
}

}  // namespace
}  // namespace dadid::daemon::sharing
