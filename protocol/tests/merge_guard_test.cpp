/*
 * Checks that merge guard modes convert to tokens and back, and that near misses are refused.
 */
#include <gtest/gtest.h>

#include "dadid_protocol/merge_guard.hpp"

using dadid::protocol::MergeGuardMode;
using dadid::protocol::merge_guard_mode_from_token;
using dadid::protocol::merge_guard_mode_name;
using dadid::protocol::merge_guard_mode_token;

// The list is written by hand, so a new mode must be added here.
TEST(MergeGuardModeTest, TokensRoundTrip) {
  for (auto mode : {MergeGuardMode::Off, MergeGuardMode::Advisory, MergeGuardMode::Block}) {
    EXPECT_EQ(merge_guard_mode_from_token(merge_guard_mode_token(mode)), mode);
  }
  EXPECT_EQ(merge_guard_mode_token(MergeGuardMode::Advisory), "advisory");
  EXPECT_EQ(merge_guard_mode_name(MergeGuardMode::Block), "Block");
}

// No case folding, trimming or prefix matching: "blocked" fails too.
TEST(MergeGuardModeTest, OnlyExactTokensRead) {
  for (const char* bad : {"Advisory", "BLOCK", " off", "off ", "", "Off", "blocked"}) {
    EXPECT_FALSE(merge_guard_mode_from_token(bad).has_value()) << bad;
  }
}
