// The prompts, tool schemas and answer decoding every provider shares.
#include <gtest/gtest.h>

#include "dadid_json/writer.hpp"
#include "daemon/model/helm_judge.hpp"
#include "daemon/model/scoring.hpp"
#include "model_test_support.hpp"

namespace dadid::daemon::model {
namespace {

using namespace test_support;
using helm_judge::decode_chat_helm_verdicts;
using helm_judge::decode_verdicts;
using protocol::Verdict;

// Holds the shared prompts, tool schemas and answer decoders to exact outputs. Text and schema
// tests compare rendered bytes with sizes, fragments and golden texts, so a change of one
// character shows up. Decoding tests run tables of JSON inputs, where an empty error string marks
// a row that must decode. Turn scores are read from text and then converted. Judge verdicts are
// decoded from an already parsed object, or from a whole chat response that carries that object as
// a string.
TEST(TurnScoringContract, FixedTextsHaveTheirByteCounts) {
  EXPECT_EQ(scoring::SCORE_TURNS_SYSTEM_PROMPT.size(), 764u);
  EXPECT_EQ(scoring::SCORE_TURNS_TOOL_DESCRIPTION.size(), 50u);
  EXPECT_EQ(scoring::render_turns_prompt({}).size(), 69u);
  // With no turns only the header is left: 60 bytes of instruction, two line feeds, the six of
  // "Turns:" and one more line feed make 69.
  EXPECT_EQ(scoring::render_turns_prompt({}),
            "Score every turn below. One score object per turn, same seq.\n\nTurns:\n");
  EXPECT_EQ(helm_judge::JUDGE_SYSTEM_PROMPT.size(), 1208u);
  EXPECT_EQ(helm_judge::JUDGE_TOOL_DESCRIPTION.size(), 49u);
}

// The rows cover every authorship used here plus the awkward inputs: an empty summary, a line feed
// inside a summary, an unfamiliar kind and a negative seq.
TEST(TurnScoringContract, RenderTurnsPromptLabelsEveryAuthorship) {
  std::vector<TurnInput> turns = {
      {3, "user", "Add a --dry-run flag; do not touch the config loader.", Authorship::kHuman},
      {4, "assistant", "", Authorship::kUnknown},
      {5, "user", "Stop hook feedback: keep going", Authorship::kLoop},
      {6, "user", "sub-agent asks for the test list", Authorship::kAgent},
      {7, "user", "<system-reminder> template", Authorship::kTemplate},
      {8, "user", "no signal", Authorship::kUnknown},
      {9, "tool", "cargo test\nok: 12 passed", Authorship::kUnknown},
      {-2, "other", "negative seq", Authorship::kHuman},
  };
  const std::string text = scoring::render_turns_prompt(turns);
  // Matching both lines as one string also proves that nothing stands between them. A human user
  // turn shows only its kind in brackets, and an empty summary becomes "(no summary)".
  EXPECT_NE(text.find("#3 [user] Add a --dry-run flag; do not touch the config loader.\n#4 [assistant] (no summary)\n"),
            std::string::npos);
  expect_golden("render_turns_prompt.txt", text);
}

TEST(TurnScoringContract, ScoreSchemaByteForByte) {
  const std::string schema = json::write_value(scoring::score_tool_input_schema());
  expect_golden("score_tool_input_schema.json", schema);
  // The prefix pins the compact form, with no spaces and additionalProperties first, in the test
  // itself as well as in the golden text.
  EXPECT_TRUE(schema.starts_with("{\"additionalProperties\":false,\"properties\":{\"scores\":"));
}

// Decoding takes two calls: read_score_tool_input refuses malformed input, and
// scores_from_tool_input turns what was read into TurnScore rows.
TEST(TurnScoringContract, ToolInputDecodingAndClamping) {
  struct Case {
    std::string input;
    std::vector<store::TurnScore> scores;  // when it decodes
    std::string error;                     // otherwise
  };
  // In the first row -5 becomes 0 and 140 becomes 100, while 50 stays. A missing reason turns into
  // an empty string, the unknown key "extra" is ignored, and both entries for seq 2 survive in
  // input order. A missing score is an error, though, and 87.5 is refused rather than rounded.
  const std::vector<Case> cases = {
      {R"({"scores":[{"seq":1,"score":-5,"reason":"r"},{"seq":2,"score":140},{"seq":2,"score":50,"reason":"x","extra":[1]}]})",
       {{1, 0, "r"}, {2, 100, ""}, {2, 50, "x"}},
       ""},
      {R"({"scores":[]})", {}, ""},
      {R"({"scores":[{"seq":1,"score":87.5}]})", {}, "invalid type: floating point `87.5`, expected i64"},
      {R"({"scores":[{"seq":1,"score":"90"}]})", {}, "invalid type: string \"90\", expected i64"},
      {R"({"scores":[{"seq":1}]})", {}, "missing field `score`"},
      {R"({"other":1})", {}, "missing field `scores`"},
      {R"({"scores":[],"scores":[]})", {}, "duplicate field `scores`"},
      {R"({"scores":[{"seq":1,"score":9,"score":9}]})", {}, "duplicate field `score`"},
  };
  for (const auto& c : cases) {
    // The reader gets raw text because a repeated key can be noticed only there: a parsed nlohmann
    // object holds one value per key.
    auto got = scoring::read_score_tool_input(std::string_view(c.input));
    // The error decides the branch, not the scores, since an empty list is also a valid result.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().text();
      EXPECT_EQ(scoring::scores_from_tool_input(*got), c.scores) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << c.input << ": " << got.error().message;
    }
  }
}

TEST(JudgingContract, FixedTextsAndSchemaSizes) {
  const std::string empty = helm_judge::render_judge_prompt({});
  // The header's two line feeds meet the closing text's own.
  const std::string header_tail = "Summaries are already redacted.\n\n\nAnswer all 12 items now.";
  EXPECT_NE(empty.find(header_tail), std::string::npos);
  const std::string closing =
      "\nAnswer all 12 items now. Receipts must quote the transcript above and cite the turn index in brackets.";
  EXPECT_EQ(closing.size(), 103u);
  EXPECT_TRUE(empty.ends_with(closing));
  const std::size_t header_at = empty.find("# Session transcript");
  ASSERT_NE(header_at, std::string::npos);
  // Measures from the heading to the start of the closing text, so the 352 bytes include the
  // header's two line feeds. Anything ahead of the heading is left to the golden text.
  EXPECT_EQ(empty.size() - header_at - closing.size(), 352u);
  expect_golden("render_judge_prompt_empty.txt", empty);

  const nlohmann::json schema = helm_judge::judge_tool_input_schema();
  EXPECT_EQ(json::write_value(schema).size(), 4208u);
  // Twelve items of 333 bytes would take 3,996 of the 4,208, leaving 212 for the keys and the
  // wrapper. A longer item description therefore moves both sizes.
  EXPECT_EQ(json::write_value(schema["properties"]["q7"]).size(), 333u);
  // Array comparison respects order, so the items must be listed by number. Sorted as text, q10
  // would follow q1.
  EXPECT_EQ(schema["required"], nlohmann::json({"q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8", "q9", "q10", "q11", "q12"}));
  expect_golden("judge_tool_input_schema.json", json::write_value(schema));
  // Each member is its own copy of the item schema.
  EXPECT_EQ(schema["properties"]["q1"], schema["properties"]["q12"]);
}

// Only the exact kind "user" is split by authorship. The kinds human, user_decision and
// task_prompt count as HUMAN even when marked loop or agent, and assistant stays AGENT even when
// marked human. The match is case-sensitive, so "User" falls to AGENT.
TEST(JudgingContract, RenderJudgePromptCoversTheSpeakerTable) {
  const std::vector<TurnInput> turns = {
      {1, "user", "human prompt", Authorship::kHuman},
      {2, "user", "loop prompt", Authorship::kLoop},
      {3, "user", "agent prompt", Authorship::kAgent},
      {4, "user", "template prompt", Authorship::kTemplate},
      {5, "user", "unknown prompt", Authorship::kUnknown},
      {6, "human", "human kind", Authorship::kUnknown},
      {7, "user_decision", "picked option B", Authorship::kLoop},
      {8, "task_prompt", "the task", Authorship::kAgent},
      {9, "assistant", "", Authorship::kHuman},
      {10, "tool", "ran tests", Authorship::kUnknown},
      {11, "User", "other case", Authorship::kHuman},
  };
  const std::string text = helm_judge::render_judge_prompt(turns);
  // The block runs into the closing text, which proves input order and that nothing follows the
  // last turn. Unlike the scoring prompt, an empty summary stays empty here.
  const std::string expected_lines =
      "[1] HUMAN (user): human prompt\n"
      "[2] AGENT (scripted): loop prompt\n"
      "[3] AGENT (agent_prompt): agent prompt\n"
      "[4] AGENT (harness_template): template prompt\n"
      "[5] AGENT (unattributed): unknown prompt\n"
      "[6] HUMAN (human): human kind\n"
      "[7] HUMAN (user_decision): picked option B\n"
      "[8] HUMAN (task_prompt): the task\n"
      "[9] AGENT (assistant): \n"
      "[10] AGENT (tool): ran tests\n"
      "[11] AGENT (User): other case\n"
      "\nAnswer all 12 items now.";
  EXPECT_NE(text.find(expected_lines), std::string::npos);
  expect_golden("render_judge_prompt_speakers.txt", text);
}

// Flattens verdicts to words such as "Q4=P", keeping their order, so one comparison checks ids,
// order and verdicts. Receipts are dropped and need their own checks.
std::vector<std::string> verdict_words(const protocol::ItemVerdicts& v) {
  std::vector<std::string> out;
  for (const auto& [id, item] : v) out.push_back(id + "=" + std::string(json::to_wire(item.verdict)));
  return out;
}

TEST(JudgingContract, DecodeVerdictsDefaultsToNa) {
  auto all_na = decode_verdicts(nlohmann::json::object());
  ASSERT_TRUE(all_na);
  // Must stop the test on failure, because front and back need a non-empty list.
  ASSERT_EQ(all_na->size(), 12u);
  EXPECT_EQ(all_na->front().first, "Q1");
  EXPECT_EQ(all_na->back().first, "Q12");
  for (const auto& [id, item] : *all_na) EXPECT_EQ(item, protocol::ItemVerdict{});

  // One bad item falls back to NA without failing the rest. Lower-case "p" is no verdict, and the
  // fractional turnIndex in q5 costs that item its P. The array form in q6 is read by position as
  // verdict, then receipts. Keys "Q1" and "q99" match no item and are ignored.
  const auto input = nlohmann::json::parse(R"({
      "q12": {"verdict": "N", "receipts": [{"turnIndex": 4, "quote": "ok"}]},
      "q3": {"verdict": "p"},
      "q4": {"verdict": "P"},
      "q5": {"verdict": "P", "receipts": [{"turnIndex": 1.5, "quote": "x"}]},
      "q6": ["N", [{"turnIndex": 2, "quote": "no, use B"}]],
      "Q1": {"verdict": "P"},
      "q99": {"verdict": "P"}
  })");
  auto got = decode_verdicts(input);
  ASSERT_TRUE(got);
  EXPECT_EQ(verdict_words(*got),
            (std::vector<std::string>{"Q1=NA", "Q2=NA", "Q3=NA", "Q4=P", "Q5=NA", "Q6=N", "Q7=NA", "Q8=NA", "Q9=NA",
                                      "Q10=NA", "Q11=NA", "Q12=N"}));
  // Items sit at their number minus one, so index 3 is Q4, whose P stands without any receipt.
  EXPECT_TRUE((*got)[3].second.receipts.empty());
  EXPECT_EQ((*got)[5].second.receipts, (std::vector<protocol::Receipt>{{2, "no, use B"}}));
  EXPECT_EQ((*got)[11].second.receipts, (std::vector<protocol::Receipt>{{4, "ok"}}));

  // An empty object gives twelve NA verdicts, but a value of another type is an error, null
  // included.
  for (const auto& bad : {nlohmann::json::array(), nlohmann::json("text"), nlohmann::json(nullptr)}) {
    auto refused = decode_verdicts(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "http error: helm judge tool input is not an object");
  }
}

TEST(JudgingContract, DecodeChatHelmVerdicts) {
  // The backslashes are literal in this raw string. The arguments field holds JSON inside a JSON
  // string, so reading the body removes one layer of escapes and the arguments are then parsed on
  // their own.
  const std::string verdicts = R"({\"q2\":{\"verdict\":\"P\",\"receipts\":[{\"turnIndex\":3,\"quote\":\"use B\"}]}})";
  struct Case {
    std::string body;
    std::string error;  // empty: decodes, Q2 = P
  };
  // The search passes over other tools and goes on to later choices, even after one that finished
  // with "length". An absent tool_calls means no forced call, while a null one is a decode error.
  // Arguments that parse to an array give the same message as decode_verdicts, without the label.
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"other","arguments":"{}"}},{"function":{"name":"record_helm_verdicts","arguments":")" +
           verdicts + R"("}}]}}]})",
       ""},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"other","arguments":"{}"}}]},"finish_reason":"length"},{"message":{"tool_calls":[{"function":{"name":"record_helm_verdicts","arguments":")" +
           verdicts + R"("}}]}}]})",
       ""},
      {R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}]})",
       "http error: lbl helm judge response had no forced tool call (finish_reason: length)"},
      {R"({"id":"x"})", "http error: lbl helm judge response had no forced tool call (finish_reason: unknown)"},
      {R"({"choices":[{"message":{"tool_calls":null}}]})", "http error: lbl helm judge decode: "},
      {R"({"choices":[],"choices":[]})", "http error: lbl helm judge decode: duplicate field `choices`"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"record_helm_verdicts","arguments":"{oops"}}]}}]})",
       "http error: lbl helm judge tool arguments: "},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"record_helm_verdicts","arguments":"[1]"}}]}}]})",
       "http error: helm judge tool input is not an object"},
  };
  for (const auto& c : cases) {
    auto got = decode_chat_helm_verdicts("lbl", c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().display();
      // Index 1 is Q2, the one item the sample arguments fill.
      EXPECT_EQ((*got)[1].second.verdict, Verdict::kP);
      EXPECT_EQ((*got)[1].second.receipts, (std::vector<protocol::Receipt>{{3, "use B"}}));
    } else {
      ASSERT_FALSE(got) << c.body;
      // Only the start is compared, since some expected texts end where the parser's own detail
      // begins.
      EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
    }
  }
}

}  // namespace
}  // namespace dadid::daemon::model
