#pragma once

// The setup-check report: one line per thing a developer may have missed
// (ledger, watched repositories, audit chain, agent wiring, workspace, the
// running daemon). `doctor` prints it, `diagnose` lists its checks, and the
// daemon serves it on its status route.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dadid_json/codec.hpp"
#include "daemon/config/config.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/paths.hpp"
#include "daemon/store/sqlite/pool.hpp"

namespace dadid::daemon::status {

enum class CheckStatus { Pass, Fail, Info };
constexpr auto json_enum(CheckStatus) {
  return json::enum_spec("CheckStatus", "pass", "fail", "info").with_display("Pass", "Fail", "Info");
}

// "pass" / "fail" / "info".
std::string_view check_status_json(CheckStatus status);
// "PASS" / "FAIL" / "INFO".
std::string_view check_status_label(CheckStatus status);
// "Pass" / "Fail" / "Info", the word `diagnose` prints.
std::string_view check_status_word(CheckStatus status);

struct Check {
  std::string name;
  CheckStatus status = CheckStatus::Info;
  std::string detail;
  std::optional<std::string> fix;

  static Check pass(std::string name, std::string detail);
  static Check fail(std::string name, std::string detail);
  static Check make(std::string name, CheckStatus status, std::string detail);
  static Check with_fix(Check check, std::string fix);

  friend bool operator==(const Check&, const Check&) = default;
};

struct StatusReport {
  std::string daemon_version{kDaemonVersion};
  std::vector<std::string> capabilities;
  std::optional<std::string> store_id;
  std::vector<Check> checks;

  // True when no check failed.
  bool overall_ok() const;
};

// How the attempt to open the ledger ended.
struct LedgerOpened {};
struct LedgerNotFound {};
using LedgerOutcome = std::variant<LedgerOpened, LedgerNotFound, DaemonError>;

Check ledger_check(const config::Config& config, const LedgerOutcome& outcome);

// The "audit_chain" check: walks the whole chain. Without a ledger the
// check is skipped.
Check check_audit(const std::optional<store::LedgerPool>& pool);
// The cheap form for the status route: counts the rows, does not walk them.
Check check_audit_summary(const store::LedgerPool& pool);

// True when `<repo>/.mcp.json` mentions both "daziv-ivozer" and "mcp".
bool check_agent_wired(const std::filesystem::path& repo);

// Probes `GET http://{bind_addr}/health` with a 2-second time-out.
Check check_daemon_running(const config::Config& config);

// The "workspace" check, always Info: "connected: {id}" while nothing is
// wrong, then "; " and one part per troubled upload task (waiting and parked
// counts, failing since when, tries, last error) read from the ledger's sync
// health when a ledger is at hand.
Check workspace_check(const config::Config& config, const store::LedgerPool* pool);

// The configuration-only checks around the given ledger and audit checks,
// in the fixed report order; `pool` adds the upload health to "workspace".
StatusReport assemble(const config::Config& config, Check ledger, Check audit, std::optional<std::string> store_id,
                      const store::LedgerPool* pool = nullptr);

// Every problem becomes a check; never fails. Never creates the ledger file:
// a missing one is reported, an existing one is opened (and migrated).
StatusReport build_report(const config::Config& config);
// The report of a running daemon, which already holds the open ledger.
StatusReport build_report_live(const config::Config& config, const store::LedgerPool& pool);

// Human form: the heading, one line per check and the fix of each failed
// check that has one.
std::string render_human(const StatusReport& report);
// JSON with two-space indentation (no final newline); compact when `indent`
// is false.
std::string render_json(const StatusReport& report, bool indent = true);

// The `doctor` subcommand: the pass flag of its report, or the error of
// the configuration load (the caller exits 2 on that).
Result<bool> run_doctor(const std::filesystem::path& config_path, bool json);

}  // namespace dadid::daemon::status
