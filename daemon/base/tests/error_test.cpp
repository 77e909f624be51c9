/*
 * Pins the exact texts and status codes of the error types, and the early return of
 * DADID_ASSIGN_OR_RETURN. The texts are compared whole, so changing a prefix fails here. The macro
 * is tested through two small helpers that record how far they got.
 */
#include "daemon/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace dadid::daemon {
namespace {

TEST(DaemonError, DisplayTextsPerKind) {
  struct Case {
    DaemonError error;
    const char* display;
  };
  const Case cases[] = {
      {DaemonError::config("bad"), "config error: bad"},
      {DaemonError::database("x"), "database error: x"},
      {DaemonError::duplicate("x"), "duplicate constraint: x"},
      {DaemonError::invalid_input("x"), "invalid input: x"},
      {DaemonError::not_found("x"), "not found: x"},
      {DaemonError::http("x"), "http error: x"},
      {DaemonError::sensor("x"), "sensor error: x"},
      {DaemonError::unsupported("x"), "unsupported memory operation: x"},
      {DaemonError::policy_rejected("x"), "policy rejected: x"},
      {DaemonError::artifact_too_large("x"), "artifact too large: x"},
      {DaemonError::network("x"), "network error: x"},
      {DaemonError::serialization("x"), "serialization error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(DaemonError, DebugFormQuotesPayload) {
  // The payload's own quotes come out escaped inside the quoted form.
  EXPECT_EQ(DaemonError::config("missing \"x\"").debug(), "Config(\"missing \\\"x\\\"\")");
}

TEST(DaemonError, IoCarriesSystemText) {
  auto e = DaemonError::io_errno(EADDRINUSE);
  // The expected text is asked of the system, as the wording differs between platforms.
  EXPECT_EQ(e.display(), "io error: " + std::error_code(EADDRINUSE, std::generic_category()).message());
}

TEST(ApiError, DisplayAndStatus) {
  EXPECT_EQ(ApiError::unauthorized().display(), "unauthorized");
  EXPECT_EQ(ApiError::unauthorized().status(), 401);
  EXPECT_EQ(ApiError::not_found().display(), "not found");
  EXPECT_EQ(ApiError::payload_too_large("body").status(), 413);
  // The duplicate's payload is carried over without its "duplicate constraint: " prefix, whereas
  // the database error below keeps its full display text after "internal: ".
  EXPECT_EQ(ApiError::from_daemon(DaemonError::duplicate("evt")).display(), "conflict: evt");
  EXPECT_EQ(ApiError::from_daemon(DaemonError::invalid_input("x")).status(), 400);
  EXPECT_EQ(ApiError::from_daemon(DaemonError::database("boom")).display(), "internal: database error: boom");
}

// Gives a string of n characters, so its size shows which call produced it; a negative n is the
// failure case.
Result<std::string> doubled(int n) {
  if (n < 0) return fail(DaemonError::invalid_input("negative"));
  return std::string(static_cast<std::size_t>(n), 'x');
}

// Declares, assigns, and stops at the first failure without running the rest.
Result<std::size_t> two_steps(int a, int b, int& reached) {
  // The macro's first argument may declare a new variable, as here, or name an existing one, as
  // for second below.
  DADID_ASSIGN_OR_RETURN(auto first, doubled(a));
  reached = 1;
  std::string second;
  DADID_ASSIGN_OR_RETURN(second, doubled(b));
  reached = 2;
  return first.size() + second.size();
}

TEST(DaemonError, AssignOrReturnPassesTheFirstError) {
  int reached = 0;
  // Sizes 2 and 3 add up to 5, with both steps reached.
  EXPECT_EQ(two_steps(2, 3, reached), Result<std::size_t>(5));
  EXPECT_EQ(reached, 2);
  reached = 0;
  // The first step fails, so reached stays 0 and the valid second argument is not used.
  EXPECT_EQ(two_steps(-1, 3, reached), fail(DaemonError::invalid_input("negative")));
  EXPECT_EQ(reached, 0);
  // The first step passes and sets reached to 1; the second fails before it becomes 2.
  EXPECT_EQ(two_steps(1, -1, reached), fail(DaemonError::invalid_input("negative")));
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace dadid::daemon
