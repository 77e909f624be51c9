#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/base/output.hpp"
#include "daemon/base/text.hpp"
#include "daemon/status/status.hpp"

namespace dadid::daemon::status {

namespace {

// A path as a shell word: as it is when plain, else in single quotes.
std::string shell_quote(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+';
  });
  if (plain) return text;
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The ledger and its side files when other users may read them: the fix is
// named, never applied (the mode may be someone's choice).
std::optional<Check> ledger_exposure(const std::filesystem::path& ledger) {
  namespace fs = std::filesystem;
  std::vector<std::string> exposed;
  for (const auto& p : {ledger, fs::path(ledger.native() + "-wal"), fs::path(ledger.native() + "-shm")}) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    if ((st.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) {
      exposed.push_back(shell_quote(path_text(p)));
    }
  }
  if (exposed.empty()) return std::nullopt;
  std::string list;
  for (const auto& e : exposed) list += (list.empty() ? "" : " ") + e;
  // A warning, not a failure: the fix goes in the line itself.
  return Check::with_fix(
      Check::make("ledger_mode", CheckStatus::Info,
                  "warning: readable by other users, and it holds captured prompts; run `chmod 600 " + list + "`"),
      "chmod 600 " + list);
}

}  // namespace

Result<bool> run_doctor(const std::filesystem::path& config_path, bool json) {
  StatusReport report;
  std::error_code ec;
  if (std::filesystem::symlink_status(config_path, ec).type() == std::filesystem::file_type::not_found) {
    // Nothing else can be checked without it; the report says how to begin.
    report.checks.push_back(Check::with_fix(Check::fail("config", config::missing_config_message(config_path)),
                                            "run `daziv-ivozer init`"));
  } else {
    DADID_ASSIGN_OR_RETURN(const auto config, config::Config::load_from_path(config_path));
    report = build_report(config);
    report.checks.push_back(check_daemon_running(config));
    if (auto exposure = ledger_exposure(config.ledger_path)) report.checks.push_back(std::move(*exposure));
  }
  // A report that cannot be written is no answer: the caller exits 2.
  DADID_TRY(write_checked(stdout, json ? render_json(report) + "\n" : render_human(report)));
  return report.overall_ok();
}

}  // namespace dadid::daemon::status
