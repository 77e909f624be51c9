// Command lines with a mistake in them: the built program names the mistake
// itself, not a consequence of it, and exits 2.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadid_testing/run.hpp"

namespace {

const std::string kDaemonBin = dadid::testing::bin_path("daziv-ivozer");

}  // namespace

TEST(ParseErrors, NameTheWordsThatCouldNotBePlacedInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::string usage;
  };
  const std::vector<Case> cases = {
      {{"doctor", "-c", "x.toml"}, "error: unexpected arguments '-c', 'x.toml' found", "Usage: daziv-ivozer doctor"},
      {{"doctor", "--cofnig", "x.toml"}, "error: unexpected arguments '--cofnig', 'x.toml' found",
       "Usage: daziv-ivozer doctor"},
      {{"bogus"}, "error: unrecognized subcommand 'bogus'", "Usage: daziv-ivozer"},
      {{"bogus", "--config", "x"}, "error: unrecognized subcommand 'bogus'", "Usage: daziv-ivozer"},
      {{"validate-config", "--config", "c", "one", "two", "three"},
       "error: unexpected arguments 'one', 'two', 'three' found", "Usage: daziv-ivozer validate-config"},
      {{"keychain", "get", "extra"}, "error: unexpected argument 'extra' found", "Usage: daziv-ivozer keychain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = dadid::testing::run_program(kDaemonBin, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.first_line + "\n")) << r.err;
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("is required"), std::string::npos) << r.err;
  }
  // A missing required option on its own is still reported as such.
  auto missing = dadid::testing::run_program(kDaemonBin, {"doctor"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("--config is required"), std::string::npos) << missing.err;
}
