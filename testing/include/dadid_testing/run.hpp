#pragma once

#include <map>
#include <string>
#include <vector>

namespace dadid::testing {

struct RunResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell), optional stdin text and extra
// environment entries (NAME=value; an empty value unsets NAME).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}, const std::string& input = {});

// As run_program, with no input and standard error on a pseudo-terminal (in
// raw mode, so the program's bytes come back unchanged): for programs that
// write differently to a terminal.
RunResult run_program_with_tty_stderr(const std::string& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env = {});

// Where a program's standard output goes when the test is about output that
// cannot be written.
enum class StdoutSink {
  ClosedPipe,  // a pipe whose reader is already gone (EPIPE)
  FullDevice,  // /dev/full (ENOSPC)
};

// As run_program, with standard output sent to `sink`; `out` stays empty.
RunResult run_with_unwritable_stdout(StdoutSink sink, const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {},
                                     const std::string& input = {});

// Path of a built program, e.g. bin_path("daziv-ivozer").
std::string bin_path(const std::string& name);

}  // namespace dadid::testing
