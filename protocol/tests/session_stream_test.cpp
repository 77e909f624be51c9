/*
 * Exercises the envelope that describes a session body for streaming, and the size check for such
 * a body. The envelope is built from a session plus a scope, workspace, device, hash, byte count
 * and event range, then compared as exact JSON text. Local details of the session must not appear
 * in that text. The size check is tried on both sides of its limit and with a value beyond 32
 * bits.
 */
#include "dadid_protocol/session_stream.hpp"

#include <gtest/gtest.h>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// The repo, branch, worktree path and origin are filled in so that the exact comparison would
// expose them if they reached the envelope. The quotes in the title force escaping on output.
AgentSession session() {
  AgentSession s;
  s.id = "sess-1";
  s.agent = AgentKind::kCodex;
  s.repo = "repo";
  s.branch = "main";
  s.worktree_path = "/work/tree";
  s.title = "Fix \"bug\"";
  s.started_at = "2026-01-01T00:00:00Z";
  s.redaction_policy_version = "v3";
  s.origin = SessionOrigin::kImport;
  return s;
}

TEST(SessionStreamEnvelope, CarriesTheSessionButNotItsRepository) {
  // The scope has no instance id, so repoInstanceId is left out rather than written as null. The
  // displayLabel and repositoryId come from the scope, not from the session's repo.
  const auto e = SessionStreamEnvelope::from_session(session(), StreamScope{"repo-id", std::nullopt, "My Repo"}, "ws",
                                                     "dev", std::string(64, 'a'), 1234, {0, 12});
  EXPECT_EQ(write_session_stream_envelope(e),
            R"({"schemaVersion":1,"workspaceId":"ws","deviceId":"dev","scope":{"repositoryId":"repo-id",)"
            R"("displayLabel":"My Repo"},"sessionId":"sess-1","agent":"codex","title":"Fix \"bug\"",)"
            R"("startedAt":"2026-01-01T00:00:00Z","redactionPolicyVersion":"v3","bodySha256":")" +
                std::string(64, 'a') + R"(","bodyBytes":1234,"eventRange":[0,12]})");

  // Reverses the optional parts: title is now absent and endedAt present, and the scope gains its
  // instance id.
  AgentSession ended = session();
  ended.title.reset();
  ended.ended_at = "later";
  // The first bound is the largest 64-bit unsigned value and must be written digit for digit,
  // which a detour through a double would round. The pair is written in the order given.
  const auto e2 = SessionStreamEnvelope::from_session(ended, StreamScope{"r", "inst", "L"}, "ws", "dev", "h", 0,
                                                      {18446744073709551615ull, 1});
  EXPECT_EQ(write_session_stream_envelope(e2),
            R"({"schemaVersion":1,"workspaceId":"ws","deviceId":"dev","scope":{"repositoryId":"r",)"
            R"("repoInstanceId":"inst","displayLabel":"L"},"sessionId":"sess-1","agent":"codex",)"
            R"("startedAt":"2026-01-01T00:00:00Z","endedAt":"later","redactionPolicyVersion":"v3","bodySha256":"h",)"
            R"("bodyBytes":0,"eventRange":[18446744073709551615,1]})");
}

TEST(SessionStreamEnvelope, BodySizeIsComparedBeforeNarrowing) {
  // The limit is inclusive: 8388608 is 8 * 1024 * 1024, and an empty body also passes.
  EXPECT_EQ(check_session_body_size(8388608).value(), 8388608u);
  EXPECT_EQ(check_session_body_size(0).value(), 0u);
  auto over = check_session_body_size(8388609);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "session body is 8388609 bytes, over the 8388608 byte limit");
  // 4 GiB + 5 would wrap to 5 in 32 bits.
  auto huge = check_session_body_size((std::uint64_t{1} << 32) + 5);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "session body is 4294967301 bytes, over the 8388608 byte limit");
  // The message takes both numbers from the error object, so the limit shown is the one it was
  // built with.
  EXPECT_EQ(BodyTooLarge({10, 5}).message(), "session body is 10 bytes, over the 5 byte limit");
}

}  // namespace
