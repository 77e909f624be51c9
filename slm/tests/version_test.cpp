/*
 * Runs the built qx-slm program and checks exit code, output and error text, both for the version
 * flags and for commands that must refuse.
 */
#include <gtest/gtest.h>

#include "dadid_testing/run.hpp"

using dadid::testing::bin_path;
using dadid::testing::run_program;

TEST(QxSlmVersionTest, VersionOptionAnswers) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = run_program(bin_path("qx-slm"), {flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, "qx-slm 0.1.0\n") << flag;
    EXPECT_TRUE(r.err.empty());
  }
}

TEST(QxSlmVersionTest, OtherCommandsSayTheyAreNotAvailable) {
  // The last, empty list starts the program with no arguments, which must fail just like a named
  // command.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"serve"}, {"embed", "--text", "x"}, {}}) {
    auto r = run_program(bin_path("qx-slm"), args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("not available yet"), std::string::npos) << r.err;
  }
}
