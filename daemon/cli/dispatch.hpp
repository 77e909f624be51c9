#pragma once

#include "daemon/cli/command.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::cli {

// Runs the one chosen subcommand and returns the process exit status.
int dispatch(const Cli& cli);

// The outcome of an ordinary subcommand as an exit status: 0, or the failure
// line "daziv-ivozer: {display}" on standard error and 1.
int exit_status(const Result<void>& outcome);

// `doctor`: 0 when its report passes, 1 when it does not, and the failure
// line with 2 when its checks could not run.
int doctor_exit_status(const Result<bool>& outcome);

}  // namespace dadid::daemon::cli
