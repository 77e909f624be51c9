#include <gtest/gtest.h>

#include "dadid_testing/config_home.hpp"
#include "dadid_testing/run.hpp"
#include "daemon/cli/logging.hpp"

using dadid::daemon::cli::log_level_from_filter;
namespace level = spdlog::level;

TEST(LoggingTest, FilterWords) {
  EXPECT_EQ(log_level_from_filter(std::nullopt), level::info);
  EXPECT_EQ(log_level_from_filter("debug"), level::debug);
  EXPECT_EQ(log_level_from_filter("WARN"), level::warn);
  EXPECT_EQ(log_level_from_filter("error"), level::err);
  EXPECT_EQ(log_level_from_filter("off"), level::off);
  // Anything unparsable falls back to info rather than silencing the log.
  for (const char* bad : {"", "verbose", "info,", "dadid=debug", "5"}) EXPECT_EQ(log_level_from_filter(bad), level::info);
}

// The warning about a shared control token goes to standard error at level
// warn: an "error" filter hides it, an unparsable filter does not.
TEST(LoggingTest, FilterVariableReachesTheProgram) {
  const dadid::testing::ConfigHome home(
      {.bind_addr = "127.0.0.1:1", .bearer_token = "t", .extra = "control_token = \"t\"\n"});
  const std::vector<std::string> args = {"validate-config", "--config", home.config().string()};
  const auto bin = dadid::testing::bin_path("daziv-ivozer");
  auto quiet = dadid::testing::run_program(bin, args, {{"SPDLOG_LEVEL", "error"}});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_TRUE(quiet.err.empty()) << quiet.err;
  auto fallback = dadid::testing::run_program(bin, args, {{"SPDLOG_LEVEL", "nonsense"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(fallback.exit_code, 0);
  EXPECT_NE(fallback.err.find("warn"), std::string::npos) << fallback.err;
  EXPECT_EQ(fallback.err.find('\x1b'), std::string::npos);
  // Logging never touches standard output.
  EXPECT_EQ(fallback.out, quiet.out);
}
