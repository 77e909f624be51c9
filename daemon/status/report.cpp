/*
 * Assembles the status report from individual checks and renders it as text or JSON. assemble
 * receives the ledger and audit results ready-made, runs the repository, agent and workspace
 * checks itself, and fixes the order in which both renderers list them. A check carries a status,
 * a detail and perhaps a fix; a single Fail makes the whole report not ok, while Info has no
 * effect on it.
 */
#include <fmt/format.h>

#include <cstdio>

#include "dadid_json/writer.hpp"
#include "daemon/base/read_file.hpp"
#include "daemon/base/text.hpp"
#include "daemon/sensor/git_head.hpp"
#include "daemon/base/text.hpp"
#include "daemon/status/status.hpp"

namespace dadid::daemon::status {

namespace {

// The last component of a watched path, as its short label; the whole path
// when it has none ("/", "..").
std::string repo_label(const std::filesystem::path& path) {
  // filename() is empty for a path ending in a slash, so "/src/app/" is trimmed first and gives
  // "app". The size test keeps "/" itself from becoming empty.
  std::string native = path.native();
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  const std::filesystem::path trimmed(native);
  const std::filesystem::path name = trimmed.filename();
  if (name.empty() || name == "." || name == "..") return path_text(path);
  return path_text(name);
}

// One unreadable repository fails the whole check, and the detail then lists the failures alone,
// without the repositories that did resolve.
Check repo_linked(const config::Config& config) {
  if (config.watched_repos.empty()) {
    return Check::with_fix(Check::fail("repo_linked", "no [[watched_repos]] configured — nothing to watch"),
                           "add a [[watched_repos]] entry (or run `daziv-ivozer init`)");
  }
  std::vector<std::string> linked;
  std::vector<std::string> failures;
  for (const auto& repo : config.watched_repos) {
    auto head = sensor::head_commit(repo.path);
    // The read can succeed and still hold no commit. That case is turned into an error here so
    // that it lands among the failures and the dereference below is valid.
    if (head && !*head) {
      head = fail(DaemonError::sensor("head_commit: the repository has no commit yet"));
    }
    if (head) {
      // Gives the label and the first eight characters of the commit, such as "app@1a2b3c4d".
      linked.push_back(fmt::format("{}@{}", repo_label(repo.path), (*head)->substr(0, 8)));
    } else {
      failures.push_back(fmt::format("{}: {}", path_text(repo.path), head.error().display()));
    }
  }
  if (!failures.empty()) {
    return Check::with_fix(Check::fail("repo_linked", fmt::format("{}", fmt::join(failures, "; "))),
                           "ensure each watched_repos path is a git repository");
  }
  return Check::pass("repo_linked", fmt::format("{}", fmt::join(linked, ", ")));
}

// Informational either way: an unwired agent does not make the report fail.
Check agent_wired(const config::Config& config) {
  std::vector<std::string> wired;
  for (const auto& repo : config.watched_repos) {
    if (check_agent_wired(repo.path)) wired.push_back(path_text(repo.path));
  }
  if (wired.empty()) {
    return Check::make("agent_wired", CheckStatus::Info,
                       "no watched repo has a daziv-ivozer .mcp.json — run `install-mcp`");
  }
  return Check::make("agent_wired", CheckStatus::Info, fmt::format("wired in {}", fmt::join(wired, ", ")));
}

}  // namespace

std::string_view check_status_json(CheckStatus status) { return json::to_wire(status); }

std::string_view check_status_label(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass: return "PASS";
    case CheckStatus::Fail: return "FAIL";
    case CheckStatus::Info: return "INFO";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new status is not handled.
  return "INFO";
}

std::string_view check_status_word(CheckStatus status) { return json::display_form(status); }

Check Check::pass(std::string name, std::string detail) {
  return make(std::move(name), CheckStatus::Pass, std::move(detail));
}

Check Check::fail(std::string name, std::string detail) {
  return make(std::move(name), CheckStatus::Fail, std::move(detail));
}

Check Check::make(std::string name, CheckStatus status, std::string detail) {
  return Check{std::move(name), status, std::move(detail), std::nullopt};
}

// Takes and returns the check by value, so it can wrap pass, fail or make in one expression. Those
// leave the fix empty.
Check Check::with_fix(Check check, std::string fix) {
  check.fix = std::move(fix);
  return check;
}

// An empty list of checks counts as ok.
bool StatusReport::overall_ok() const {
  for (const auto& c : checks) {
    if (c.status == CheckStatus::Fail) return false;
  }
  return true;
}

Check ledger_check(const config::Config& config, const LedgerOutcome& outcome) {
  const std::string path = path_text(config.ledger_path);
  if (std::holds_alternative<LedgerOpened>(outcome)) return Check::pass("ledger", path);
  if (std::holds_alternative<LedgerNotFound>(outcome)) {
    return Check::with_fix(Check::fail("ledger", "not found at " + path),
                           "start the daemon (`daziv-ivozer serve --config <cfg>`) to create it");
  }
  // The two tests above leave the error case; std::get would throw if the variant held anything
  // else.
  return Check::fail("ledger", "open failed: " + std::get<DaemonError>(outcome).display());
}

bool check_agent_wired(const std::filesystem::path& repo) {
  // A folder, a FIFO (the repository decides what this path is) or an
  // unreadable file simply counts as not wired.
  auto text = read_file_bytes(repo / ".mcp.json");
  if (!text || !is_valid_utf8(*text)) return false;
  // A plain text search, not a JSON parse: both words must occur, anywhere in the file.
  return text->find("daziv-ivozer") != std::string::npos && text->find("mcp") != std::string::npos;
}

StatusReport assemble(const config::Config& config, Check ledger, Check audit, std::optional<std::string> store_id,
                      const store::LedgerPool* pool) {
  StatusReport report;
  report.capabilities = {"event_no_sync"};
  report.store_id = std::move(store_id);
  report.checks.push_back(std::move(ledger));
  report.checks.push_back(repo_linked(config));
  report.checks.push_back(std::move(audit));
  report.checks.push_back(agent_wired(config));
  // The pool may be null here, when the ledger was not opened.
  report.checks.push_back(workspace_check(config, pool));
  return report;
}

std::string render_human(const StatusReport& report) {
  std::string out = fmt::format("daziv-ivozer doctor (v{})\n", report.daemon_version);
  for (const auto& c : report.checks) {
    // Names are padded to 14 columns so the details line up: "audit_chain" has 11 characters and
    // gets three spaces, while "daemon_running" fills the width exactly.
    out += fmt::format("  [{}] {:<14} {}\n", check_status_label(c.status), c.name, c.detail);
    // A fix on an Info check is not printed here, so such a check has to carry its advice in the
    // detail. The JSON form includes the fix for any status.
    if (c.status == CheckStatus::Fail && c.fix) out += fmt::format("         → fix: {}\n", *c.fix);
  }
  return out;
}

std::string render_json(const StatusReport& report, bool indent) {
  // Keys keep the report's declaration order, so this is written by hand
  // rather than through a generic (key-sorted) value.
  const std::string nl1 = indent ? "\n  " : "";
  const std::string nl2 = indent ? "\n    " : "";
  const std::string nl3 = indent ? "\n      " : "";
  const std::string colon = indent ? ": " : ":";
  // Writes one key and its string value. Commas are left to the caller, which puts them before
  // every member but the first.
  auto field = [&](std::string& out, std::string_view key, std::string_view value) {
    json::append_string(out, key);
    out += colon;
    json::append_string(out, value);
  };

  std::string out = "{" + nl1;
  field(out, "daemonVersion", report.daemon_version);
  out += "," + nl1;
  json::append_string(out, "capabilities");
  out += colon;
  if (report.capabilities.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < report.capabilities.size(); ++i) {
      // The comma goes before each element except the first, so no trailing comma can arise: two
      // entries become ["a","b"] when compact.
      out += (i > 0 ? "," : "") + nl2;
      json::append_string(out, report.capabilities[i]);
    }
    out += nl1 + "]";
  }
  // An absent id drops the key altogether instead of writing null; its comma is inside the branch,
  // so the JSON stays valid.
  if (report.store_id) {
    out += "," + nl1;
    field(out, "storeId", *report.store_id);
  }
  out += "," + nl1;
  json::append_string(out, "checks");
  out += colon;
  if (report.checks.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < report.checks.size(); ++i) {
      const Check& c = report.checks[i];
      out += (i > 0 ? "," : "") + nl2 + "{" + nl3;
      field(out, "name", c.name);
      out += "," + nl3;
      field(out, "status", check_status_json(c.status));
      out += "," + nl3;
      field(out, "detail", c.detail);
      // As with the store id, a check without a fix has no such key.
      if (c.fix) {
        out += "," + nl3;
        field(out, "fix", *c.fix);
      }
      out += nl2 + "}";
    }
    out += nl1 + "]";
  }
  // The explicit std::string is needed because two string literals cannot be joined with +.
  out += (indent ? "\n" : "") + std::string("}");
  return out;
}

}  // namespace dadid::daemon::status
