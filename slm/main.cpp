/*
 * Parses the command line, dispatches the command and turns its outcome into exit status 0 or 1,
 * with a failure reported on stderr.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "slm/cli/cli.hpp"
#include "slm/cli/commands.hpp"
#include "slm/server/serve.hpp"

namespace {

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    // One write may take just part of the text, so the loop advances by what was accepted.
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = qx_slm::cli::parse_command_line(argc, argv);
  if (auto* exit = std::get_if<qx_slm::cli::ParseExit>(&parsed)) return exit->status;
  auto outcome = qx_slm::cli::dispatch(std::get<qx_slm::cli::Cli>(parsed));
  // Flushed by hand because std::_Exit below may skip buffered output.
  std::fflush(stdout);
  const int status = outcome ? 0 : 1;
  if (!outcome) write_stderr(outcome.error().report() + "\n");
  // A model load still under way uses the logger and the hub's globals.
  if (qx_slm::server::load_still_running()) std::_Exit(status);
  return status;
}
