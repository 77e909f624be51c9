#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "build_commit.hpp"
#include "daemon/base/output.hpp"
#include "daemon/cli/dispatch.hpp"
#include "daemon/cli/logging.hpp"
#include "daemon/cli/parse.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must come back as an error the
  // subcommand reports, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc gives each thread that allocates an arena of its own, up to eight
  // per core, and keeps what was freed in each: under intake the daemon's
  // many threads held hundreds of MB of freed memory that way. Eight arenas
  // keep the peak where four did (about 44 MB under 64 intake clients), while
  // the intake's busy threads (network, writer, sync, prompt follow-up) mostly
  // get one each: with four, a quarter of the sync threads' sleeps and a third
  // of the follow-up threads' were waits for an arena's lock, in malloc and in
  // frees of what another thread allocated. Only glibc's allocator reads it:
  // the program links jemalloc unless built with DADID_JEMALLOC=OFF or the
  // sanitizers.
  mallopt(M_ARENA_MAX, 8);

  dadid::daemon::cli::install_logging();

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = dadid::daemon::cli::parse_command_line(args, DADID_BUILD_COMMIT);
  if (auto* stop = std::get_if<dadid::daemon::cli::ParseExit>(&parsed)) {
    // Help that cannot be written is not a success.
    auto written = dadid::daemon::write_checked(stdout, stop->out);
    (void)dadid::daemon::write_checked(stderr, stop->err);
    if (!written) {
      (void)dadid::daemon::write_checked(stderr, "daziv-ivozer: " + written.error().display() + "\n");
      return stop->status == 0 ? 1 : stop->status;
    }
    return stop->status;
  }
  return dadid::daemon::cli::dispatch(std::get<dadid::daemon::cli::Cli>(parsed));
}
