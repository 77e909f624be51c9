#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/cli/command.hpp"

namespace dadid::daemon::cli {

// What the parser answers instead of a command: help, the version, or a usage
// error. The caller prints `out` and `err` as they are and exits with `status`
// (0 for help and the version, 2 for an error or a bare invocation).
struct ParseExit {
  int status = 2;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses the process arguments; args[0] is the program path, whose file name
// is shown in usage lines. `commit` is the build's source commit, shown by
// --version after the version when not empty.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::string_view commit = {});

}  // namespace dadid::daemon::cli
