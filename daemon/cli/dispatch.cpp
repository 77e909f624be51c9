/*
 * Runs the handler for the parsed subcommand and turns its outcome into the process exit status.
 * dispatch visits the command variant, and each handler's result goes through exit_status, except
 * the doctor's, which has a third outcome. Both converters print a failure through failure_line
 * before returning, so handlers only need to return their error.
 */
#include "daemon/cli/dispatch.hpp"

#include "daemon/cli/validate_config.hpp"

#include <fmt/core.h>

#include "daemon/audit_export/audit_export.hpp"
#include "daemon/diagnostics/diagnose.hpp"
#include "daemon/mcp/mcp.hpp"
#include "daemon/runtime/run_daemon.hpp"
#include "daemon/setup/init.hpp"
#include "daemon/secrets/keychain.hpp"
#include "daemon/setup/launchd.hpp"
#include "daemon/setup/mcp_json.hpp"
#include "daemon/setup/provision.hpp"
#include "daemon/setup/spool_command.hpp"
#include "daemon/status/status.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>
#include <variant>

namespace dadid::daemon::cli {

namespace {

// Merges the lambdas into one callable whose overloads std::visit chooses from by the type of the
// command held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void failure_line(const DaemonError& e) {
  // Flushed first so that output already printed comes before the error line when both streams go
  // to the same place.
  std::fflush(stdout);
  fmt::print(stderr, "daziv-ivozer: {}\n", e.display());
  std::fflush(stderr);
}

}  // namespace

int exit_status(const Result<void>& outcome) {
  if (outcome) return 0;
  failure_line(outcome.error());
  return 1;
}

// Keeps "the checks found a problem" (1) apart from "the checks could not be run" (2), so a script
// can tell them apart; 0 means that the result was true.
int doctor_exit_status(const Result<bool>& outcome) {
  if (!outcome) {
    failure_line(outcome.error());
    return 2;
  }
  return *outcome ? 0 : 1;
}

// One line per subcommand.
int dispatch(const Cli& cli) {
  // std::visit needs a match for each alternative, so a subcommand added to Command without a
  // lambda here does not compile.
  return std::visit(
      Overloaded{
          [](const Serve& c) { return exit_status(runtime::run_daemon(c.config)); },
          [](const Mcp& c) { return exit_status(mcp::run_mcp(c.config)); },
          [](const InstallLaunchd& c) {
            return exit_status(setup::handle_install_launchd(c.config, c.uninstall, std::cerr));
          },
          [](const InstallMcp& c) {
            return exit_status(setup::handle_install_mcp(c.config, c.project, c.name, c.remove, std::cerr));
          },
          [](const Keychain& c) {
            // Held in a local because run_keychain receives a reference to it and needs it alive
            // until the action ends.
            auto keychain = secrets::user_keychain();
            return exit_status(secrets::run_keychain(c.action, *keychain, std::cin, stdout));
          },
          [](const Diagnose& c) { return exit_status(diagnostics::run_diagnose(c.config)); },
          [](const AuditExport& c) { return exit_status(audit_export::run_audit_export(c.config, c.since)); },
          [](const SpoolDrain& c) {
            return exit_status(setup::handle_spool_drain(c.config, c.spool_dir, std::cerr));
          },
          [](const ValidateConfig& c) { return exit_status(validate_config(c.config)); },
          [](const Doctor& c) { return doctor_exit_status(status::run_doctor(c.config, c.json)); },
          [](const ProvisionApp& c) { return exit_status(setup::handle_provision_app(c.data_dir, stdout)); },
          [](const Init& c) {
            // Tested first because uninstalling takes precedence over the setup options: repo,
            // bind, non_interactive and launchd are ignored in this branch. In turn, project and
            // purge_ledger are used only here and are not passed to handle_init.
            if (c.uninstall) {
              return exit_status(
                  setup::handle_init_uninstall(c.config, c.ledger, c.project, c.purge_ledger, std::cerr));
            }
            return exit_status(setup::handle_init(
                {c.config, c.repo, c.ledger, c.bind, c.non_interactive, c.launchd}, std::cin, std::cerr));
          },
      },
      cli.command);
}

}  // namespace dadid::daemon::cli
