#pragma once

// Runs Debian's python3 with numpy (installed by scripts/install-deps.sh) to
// produce reference files independently of the code under test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadid_testing/run.hpp"

namespace qx_slm::testing {

// The interpreter Debian's python3-numpy is installed for.
inline const char* kPython = "/usr/bin/python3";

// Runs `script` with `args` (sys.argv[1:]); fails the test with python's
// output when it does not exit with 0.
inline std::string run_python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = dadid::testing::run_program(kPython, argv);
  EXPECT_EQ(r.exit_code, 0) << "python3 with numpy failed (run scripts/install-deps.sh for python3-numpy):\n"
                            << r.err;
  return r.out;
}

}  // namespace qx_slm::testing
