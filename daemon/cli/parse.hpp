#pragma once

#include <string>
#include <variant>
#include <vector>

#include "daemon/cli/command.hpp"

namespace dadid::daemon::cli {

// What the parser answers instead of a command: help, or a usage error.
// The caller prints `out` and `err` as they are and exits with `status`
// (0 for help, 2 for an error or a bare invocation).
struct ParseExit {
  int status = 2;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses the process arguments; args[0] is the program path, whose file name
// is shown in usage lines.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace dadid::daemon::cli
