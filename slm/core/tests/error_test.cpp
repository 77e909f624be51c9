#include <gtest/gtest.h>

#include "slm/core/error.hpp"

namespace qx_slm {
namespace {

TEST(ErrorTest, ContextPushesTheOldMessageDownTheChain) {
  Error two = Error("file missing").context("cannot load tokenizer").context("cannot start");
  EXPECT_EQ(two.message(), "cannot start");
  EXPECT_EQ(two.causes(), (std::vector<std::string>{"cannot load tokenizer", "file missing"}));
  EXPECT_EQ(two.report(), "Error: cannot start\n\nCaused by:\n    cannot load tokenizer\n    file missing");
}

}  // namespace
}  // namespace qx_slm
