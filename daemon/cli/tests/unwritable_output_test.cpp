// Every command that prints to standard output reports output it could not
// write (a full disk, a reader that went away) instead of exiting 0.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/config_home.hpp"
#include "dadid_testing/run.hpp"

namespace {

using dadid::testing::run_program;
using dadid::testing::run_with_unwritable_stdout;
using dadid::testing::StdoutSink;

const std::string kBin = dadid::testing::bin_path("daziv-ivozer");

}  // namespace

TEST(UnwritableOutput, EveryPrintingCommandFails) {
  const dadid::testing::ConfigHome home;
  const std::string config = home.config().string();
  const auto env = home.env();
  ASSERT_EQ(run_program(kBin, {"keychain", "set"}, env, "tok\n").exit_code, 0);

  struct Case {
    std::vector<std::string> args;
    int status;  // exit status when the output is lost
  };
  const std::vector<Case> cases = {
      {{"validate-config", "--config", config}, 1},
      {{"keychain", "get"}, 1},
      {{"provision-app", "--data-dir", (home / "app").string()}, 1},
      {{"--help"}, 1},
      {{"--version"}, 1},
      {{"doctor", "-h"}, 1},
      {{"help", "init"}, 1},
  };
  for (const auto& c : cases) {
    for (const auto sink : {StdoutSink::FullDevice, StdoutSink::ClosedPipe}) {
      const auto r = run_with_unwritable_stdout(sink, kBin, c.args, env);
      const std::string cause = sink == StdoutSink::FullDevice ? "No space left on device" : "Broken pipe";
      EXPECT_EQ(r.exit_code, c.status) << c.args.front() << " " << cause;
      EXPECT_EQ(r.err, "daziv-ivozer: io error: " + cause + "\n") << c.args.front();
    }
    // The same command with a writable output succeeds.
    EXPECT_EQ(run_program(kBin, c.args, env).exit_code, 0) << c.args.front();
  }
}
