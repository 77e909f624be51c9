#include <gtest/gtest.h>

#include "slm/core/error.hpp"

namespace qx_slm {
namespace {

TEST(ErrorTest, ContextPushesTheOldMessageDownTheChain) {
  Error two = Error("file missing").context("cannot load tokenizer").context("cannot start");
  EXPECT_EQ(two.message(), "cannot start");
  EXPECT_EQ(two.causes(), (std::vector<std::string>{"cannot load tokenizer", "file missing"}));
  // Two or more causes are numbered from 0, right-aligned in five columns.
  EXPECT_EQ(two.report(), "Error: cannot start\n\nCaused by:\n    0: cannot load tokenizer\n    1: file missing");
}

}  // namespace
}  // namespace qx_slm
