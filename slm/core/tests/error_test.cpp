#include <gtest/gtest.h>

#include "slm/core/error.hpp"

namespace qx_slm {
namespace {

TEST(ErrorTest, ReportListsTheCausesOutermostFirst) {
  EXPECT_EQ(Error("cannot load").report(), "Error: cannot load\n");
  Error one = Error("file missing").context("cannot load tokenizer");
  EXPECT_EQ(one.report(), "Error: cannot load tokenizer\n\nCaused by:\n    file missing\n");
  Error two = std::move(one).context("cannot start");
  EXPECT_EQ(two.message(), "cannot start");
  EXPECT_EQ(two.causes(), (std::vector<std::string>{"cannot load tokenizer", "file missing"}));
  EXPECT_EQ(two.report(), "Error: cannot start\n\nCaused by:\n    0: cannot load tokenizer\n    1: file missing\n");
}

}  // namespace
}  // namespace qx_slm
