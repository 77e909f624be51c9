/*
 * Pins how memory hits become prior-solution candidates and how an approach is matched against
 * rejected decisions. The first test compares one candidate's whole JSON and then the length
 * limits on a second; the other walks the drift check through too few tokens, a match, no match
 * and a long input. hit and repeat only build inputs.
 */
#include "daemon/whisper/candidate.hpp"

#include <gtest/gtest.h>

#include "daemon/whisper/convention_drift.hpp"

namespace dadid::daemon::whisper {
namespace {

protocol::MemoryHit hit(std::string content, std::optional<std::string> id) {
  protocol::MemoryHit h;
  h.memory_id = std::move(id);
  h.content = std::move(content);
  return h;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WhisperCandidates, OnePerHitWithAMemoryId) {
  // ü takes two bytes in UTF-8, so a cut at 100 bytes would keep only 50 of them; the one-line
  // text must keep 100 characters.
  const std::string long_content = repeat("ü", 250);
  const std::string context = repeat("c", 130);
  // The middle hit has no id to cite, so three hits give two candidates and m3 moves up to index
  // 1.
  const std::vector<protocol::MemoryHit> hits = {hit("first fix", "m1"), hit("anonymous", std::nullopt),
                                                 hit(long_content, "m3")};
  const auto candidates = generate_candidates(context, hits);
  ASSERT_EQ(candidates.size(), 2u);

  EXPECT_EQ(json::write(candidates[0]),
            R"({"id":"whisper_prior_m1","signalClass":"prior_solution",)"
            R"("oneLine":"A teammate solved something similar: first fix",)"
            R"("depthContent":"Situation: your context matches a prior session. Implication: the resolution may )"
            R"(apply. Action: open the cited memory. Memory: first fix","memoryIds":["m1"],"evidenceRefs":["m1"],)"
            R"("contextSummary":")" +
                repeat("c", 120) + R"("})");

  const auto& c = candidates[1];
  EXPECT_EQ(c.id, "whisper_prior_m3");
  EXPECT_EQ(c.one_line, "A teammate solved something similar: " + repeat("ü", 100));
  EXPECT_TRUE(c.depth_content.ends_with("Memory: " + long_content));
  EXPECT_EQ(c.memory_ids, std::vector<std::string>{"m3"});
  EXPECT_EQ(c.evidence_refs, std::vector<std::string>{"m3"});
  EXPECT_TRUE(generate_candidates("x", {}).empty());
}

TEST(ConventionDrift, FirstRejectedDecisionAtOrAboveTheSimilarity) {
  const std::vector<RejectedDecision> rejected = {
      {"rc_0", "Use the message queue: rejected"},
      {"rc_1", "Cache profiles in Redis: rejected, use the database"},
      {"rc_2", "cache user profiles in redis"},
  };
  // Two distinct tokens are too few, whatever the list holds.
  EXPECT_FALSE(detect_convention_drift("use redis", rejected));
  // Case is folded and repeats collapse, so this is one token.
  EXPECT_FALSE(detect_convention_drift("redis redis Redis", rejected));

  // rc_2 is word for word the same text, but rc_1 comes first and is similar enough, so list order
  // decides, not the best score.
  const auto c = detect_convention_drift("cache user profiles in redis", rejected);
  ASSERT_TRUE(c);
  EXPECT_EQ(json::write(*c),
            R"({"id":"whisper_drift_rc_1","signalClass":"convention_drift",)"
            R"("oneLine":"Heads up: a similar approach was previously rejected — Cache profiles in Redis: rejected, )"
            R"(use the database","depthContent":"Situation: your approach resembles a rejected decision (rc_1). )"
            R"(Implication: it conflicts with a team convention. Action: review the prior decision before )"
            R"(proceeding.","memoryIds":["rc_1"],"evidenceRefs":["rc_1"],)"
            R"("contextSummary":"cache user profiles in redis"})");

  // 4 shared of 9 distinct tokens is 0.444; unrelated text stays below 0.18.
  EXPECT_FALSE(detect_convention_drift("cache user profiles in redis", std::vector<RejectedDecision>{rejected[0]}));
  EXPECT_FALSE(detect_convention_drift("cache user profiles in redis", {}));
  // The run of x is one more token: rc_1 still shares 4 of 10, or 0.4. The summary keeps 120
  // characters, the 29 of the phrase with its space and 91 of the x.
  const std::string long_approach = "cache user profiles in redis " + repeat("x", 200);
  EXPECT_EQ(detect_convention_drift(long_approach, rejected)->context_summary, long_approach.substr(0, 120));
}

}  // namespace
}  // namespace dadid::daemon::whisper
