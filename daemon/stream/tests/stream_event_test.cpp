/*
 * Pins the encoders' wire text by comparing whole strings, so a renamed key, a changed order or an
 * added space fails. A table covers the four event kinds; the other tests cover escaping,
 * malformed UTF-8 and the range of the lag count.
 */
#include "daemon/stream/stream_event.hpp"

#include <string>

#include <gtest/gtest.h>

namespace dadid::daemon::stream {
namespace {

using protocol::Authorship;
using protocol::AuthorshipBasis;

TEST(StreamEventJson, EveryVariantIsPinned) {
  struct Case {
    DadidStreamEvent event;
    std::string json;
  };
  // In the raw expected strings \" and \n are two characters each: the JSON escapes for the real
  // quote and newline in the input. The second prompt separates null for absent optionals from ""
  // for an empty text, and the nudge shows that valid non-ASCII UTF-8 passes through unescaped.
  const Case cases[] = {
      {PromptStreamEvent{"ev1", "sess1", "claude_code", "acme/web", "main", "2026-01-02T03:04:05Z", "fix the \"bug\"\n",
                         Authorship::kHuman, AuthorshipBasis::kMatchedOpener},
       R"({"type":"prompt","eventId":"ev1","sessionId":"sess1","agent":"claude_code","repo":"acme/web",)"
       R"("branch":"main","observedAt":"2026-01-02T03:04:05Z","text":"fix the \"bug\"\n","authorship":"human",)"
       R"("authorshipBasis":"matched_opener"})"},
      {PromptStreamEvent{"ev2", "sess2", std::nullopt, std::nullopt, std::nullopt, "2026-01-02T03:04:05Z", "", Authorship::kUnknown,
                         AuthorshipBasis::kUnspecified},
       R"({"type":"prompt","eventId":"ev2","sessionId":"sess2","agent":null,"repo":null,"branch":null,)"
       R"("observedAt":"2026-01-02T03:04:05Z","text":"","authorship":"unknown","authorshipBasis":"unspecified"})"},
      {ScoringStreamEvent{"sess3", "judging"}, R"({"type":"scoring","sessionId":"sess3","state":"judging"})"},
      {CodifyProposalStreamEvent{"sess4"}, R"({"type":"codifyProposal","sessionId":"sess4"})"},
      {NudgeStreamEvent{"n1", "ev5", "sess5", "loop", "Take a breath \xe2\x80\x94 then ask"},
       R"({"type":"nudge","nudgeId":"n1","eventId":"ev5","sessionId":"sess5","pattern":"loop",)"
       R"("copy":"Take a breath — then ask"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_stream_event(c.event), c.json);
}

TEST(StreamEventJson, TextsAreEscapedOnOneLineAndBadUtf8IsReplaced) {
  const auto out = write_stream_event(ScoringStreamEvent{"a\r\nb\x01\xff", "judged"});
  EXPECT_EQ(out, "{\"type\":\"scoring\",\"sessionId\":\"a\\r\\nb\\u0001\xef\xbf\xbd\",\"state\":\"judged\"}");
  EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(StreamEventJson, LaggedNoticeHasSortedKeysAndAnIntegerCount) {
  EXPECT_EQ(write_lagged_notice(5), R"({"dropped":5,"type":"lagged"})");
  // The largest 64-bit value, 2^64 - 1: a signed conversion would print -1 and a double would
  // round it.
  EXPECT_EQ(write_lagged_notice(18446744073709551615u), R"({"dropped":18446744073709551615,"type":"lagged"})");
}

}  // namespace
}  // namespace dadid::daemon::stream
