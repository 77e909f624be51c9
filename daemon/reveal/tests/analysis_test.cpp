// The reveal analysis over hand-made history rows, with one golden answer.

#include <gtest/gtest.h>

#include <limits>

#include "dadid_json/codec.hpp"
#include "daemon/reveal/analysis.hpp"

namespace dadid::daemon::reveal::analysis {
namespace {

using history::ActionRow;
using history::DecisionRow;
using history::PromptRow;

// The files come before the time here, unlike in ActionRow, so that tests can give paths and leave
// the time at its default.
ActionRow action(std::string session, std::string kind, std::vector<std::string> files = {},
                 std::string at = "2026-03-01T10:00:00.000Z") {
  return ActionRow{std::move(session), std::move(kind), std::move(at), std::move(files)};
}

TEST(RevealAnalysis, Clip) {
  // Tabs, line breaks and the no-break space all count as blanks, and a run of them becomes one
  // plain space.
  EXPECT_EQ(clip("  use \t\n tabs\u00a0 please  "), "use tabs please");
  EXPECT_EQ(clip(""), "");
  // A text of exactly 240 characters is at the limit and stays uncut.
  const std::string exact(240, 'a');
  EXPECT_EQ(clip(exact), exact);
  // 238 letters, a blank, then more: the cut keeps 239 characters, drops the
  // trailing blank and appends the ellipsis.
  const std::string long_text = std::string(238, 'b') + " " + std::string(61, 'c');
  EXPECT_EQ(clip(long_text), std::string(238, 'b') + "\u2026");
  const std::string wide = std::string(300, 'x');
  // 300 characters are cut to 239 plus the ellipsis, which makes 240 again.
  EXPECT_EQ(clip(wide), std::string(239, 'x') + "\u2026");
  // Characters, not bytes.
  std::string accents;
  // 241 accented letters take 482 bytes in UTF-8 but are only one character over the limit, so 239
  // whole letters remain. A cut counted in bytes would keep far fewer.
  for (int i = 0; i < 241; ++i) accents += "\u00e9";
  std::string kept;
  for (int i = 0; i < 239; ++i) kept += "\u00e9";
  EXPECT_EQ(clip(accents), kept + "\u2026");
}

TEST(RevealAnalysis, CorrectionKeys) {
  // These three spellings must share one key, since equal keys are what group prompts into a
  // correction.
  EXPECT_EQ(correction_key("Use tabs!"), "use tabs");
  EXPECT_EQ(correction_key("use   TABS"), "use tabs");
  EXPECT_EQ(correction_key("  use tabs."), "use tabs");
  // Punctuation alone leaves an empty key.
  EXPECT_EQ(correction_key("!!! ..."), "");
  EXPECT_EQ(correction_key("\u0130stanbul \u00c9t\u00c9"), "i\u0307stanbul \u00e9t\u00e9");
  EXPECT_EQ(correction_key("snake_case-name v2"), "snake case name v2");
}

TEST(RevealAnalysis, CheckpointAreas) {
  // The leading "./" and "/" parts are dropped, so src gets three touches from s1 and one from s2.
  // README.md has no directory and goes to (root), while "./" and the blank path count nowhere.
  const auto a = analyze({}, {action("s1", "tool_call", {"./src/a.rs", "/src/b.rs", "src/c.rs", "README.md", "./", "  "}),
                              action("s2", "file_touch", {"./././src/d.rs", "//lib/x.rs"}),
                              action("s2", "test_result"), action("s3", "command_result", {"lib/y.rs"})},
                     {}, {});
  // The numbers are touches, sessions and checked sessions. s2 has a test result and s3 a command
  // result, so src has one checked session of two and lib two of two. The s3 event is a touch and
  // a check at once.
  EXPECT_EQ(a.checkpoints, (std::vector<Area>{{"src", 4, 2, 1}, {"lib", 2, 2, 2}, {"(root)", 1, 1, 0}}));
  // The sessions stay 0 although three sessions acted, because this count comes from the prompts.
  EXPECT_EQ(a.corpus, (Corpus{0, 0, 4}));

  // Twelve areas: the eight with the most touches, ties by name.
  std::vector<ActionRow> many;
  for (int area = 0; area < 12; ++area) {
    std::vector<std::string> files;
    // Area number n gets n % 6 + 1 touches, so d5 and d11 have six and d0 and d6 one.
    for (int i = 0; i <= area % 6; ++i) files.push_back("d" + std::to_string(area) + "/f" + std::to_string(i));
    many.push_back(action("s", "tool_call", files));
  }
  std::vector<std::string> names;
  for (const auto& area : analyze({}, many, {}, {}).checkpoints) names.push_back(area.area);
  // Ties compare names as text, which puts d11 before d5 and d10 before d4. The areas with one or
  // two touches, d0, d1, d6 and d7, fall outside the eight.
  EXPECT_EQ(names, (std::vector<std::string>{"d11", "d5", "d10", "d4", "d3", "d9", "d2", "d8"}));
}

TEST(RevealAnalysis, Corrections) {
  // Four prompts share the key "use tabs". "two equal" occurs only twice, below the three a
  // correction needs, and "..." has an empty key.
  std::vector<PromptRow> prompts = {
      {"s1", "app", "t1", "Use tabs!"},        {"s2", "web", "t2", "use   TABS"}, {"s1", "app", "t3", "two equal"},
      {"s3", "", "t4", "use tabs."},           {"s1", "app", "t5", "two equal"}, {"s1", "app", "t6", "..."},
      {"s4", "lib", "t7", "  USE  tabs  "},
  };
  const auto a = analyze(prompts, {}, {}, {});
  ASSERT_EQ(a.corrections.size(), 1u);
  EXPECT_EQ(a.corrections[0].count, 4u);
  // The quote is the newest wording, from t7, with its blanks collapsed but its case kept.
  EXPECT_EQ(a.corrections[0].quote, "USE tabs");
  // Only the three newest occurrences are listed, newest first, so t1 is missing although the
  // count is 4.
  EXPECT_EQ(a.corrections[0].occurrences,
            (std::vector<Occurrence>{{"s4", "lib", "t7"}, {"s3", "", "t4"}, {"s2", "web", "t2"}}));
  // All seven prompts count in the corpus, including those that form no correction.
  EXPECT_EQ(a.corpus, (Corpus{4, 7, 0}));

  // Six groups of three or more: five kept, by count then quote.
  std::vector<PromptRow> groups;
  for (const auto& [text, n] : std::vector<std::pair<std::string, int>>{
           {"f", 3}, {"e", 3}, {"d", 4}, {"c", 3}, {"b", 5}, {"a", 3}}) {
    for (int i = 0; i < n; ++i) groups.push_back({"s", "", "t", text});
  }
  std::vector<std::string> quotes;
  for (const auto& c : analyze(groups, {}, {}, {}).corrections) quotes.push_back(c.quote);
  // b has five and d four; the other four tie at three and go by quote, so f is the one dropped.
  EXPECT_EQ(quotes, (std::vector<std::string>{"b", "d", "a", "c", "e"}));
}

TEST(RevealAnalysis, Decisions) {
  const std::vector<DecisionRow> decisions = {
      {"d1", "Use Postgres", "Needs row locks", "2026-03-01"},
      {"d2", "No reasoning", std::nullopt, "2026-03-05"},
      {"d3", "", "Reasoning without claim", "2026-03-05"},
      {"d5", "Same day B", "b", "2026-03-04"},
      {"d4", "Same day A", "a", "2026-03-04"},
      {"d6", "Older", "x", "2026-02-01"},
      {"d7", "Oldest", "y", "2026-01-01"},
      {"d8", "Newest", "  many\n\nlines  ", "2026-03-09"},
  };
  std::vector<std::string> ids;
  const auto a = analyze({}, {}, decisions, {});
  for (const auto& d : a.decisions) ids.push_back(d.id);
  // d2 lacks a reasoning and d3 a claim, so both are left out. Of the other six the five newest
  // stay, d4 and d5 share a day and go by id, and d7 is cut as the oldest.
  EXPECT_EQ(ids, (std::vector<std::string>{"d8", "d4", "d5", "d1", "d6"}));
  EXPECT_EQ(a.decisions[0].constraint, "many lines");
}

TEST(RevealAnalysis, AttentionRuns) {
  std::vector<ActionRow> actions;
  const auto add = [&](const std::string& session, const std::string& kind, int n, const std::string& at) {
    for (int i = 0; i < n; ++i) actions.push_back(action(session, kind, {}, at));
  };
  // A prompt ends the run before it, so these rows make runs of 12 and 3 actions, each starting at
  // its first action and not at the prompt.
  add("a", "task_prompt", 1, "t0");
  add("a", "tool_call", 12, "t1");
  add("a", "task_prompt", 1, "t2");
  add("a", "tool_call", 3, "t3");
  auto a = analyze({}, actions, {}, {});
  EXPECT_EQ(a.attention.total_runs, 2u);
  // Only the run of 12 counts as unwatched; the run of 3 is too short.
  EXPECT_EQ(a.attention.unwatched_runs, 1u);
  EXPECT_EQ(a.attention.longest, (std::vector<analysis::Run>{{"a", 12, "t1"}, {"a", 3, "t3"}}));

  // A change of session closes the run; ties go by start, then session.
  add("b", "tool_call", 3, "t3");
  // An assistant message counts as an action in a run, just like a tool call.
  add("c", "assistant_message", 3, "t0");
  add("d", "tool_call", 1, "t9");
  add("e", "tool_call", 1, "t9");
  add("f", "tool_call", 1, "t8");
  a = analyze({}, actions, {}, {});
  EXPECT_EQ(a.attention.total_runs, 7u);
  // The runs of 3 are ordered c at t0, then a and b, which share t3. Of the single actions f
  // starts first at t8 and takes the fifth and last place, leaving out d and e.
  EXPECT_EQ(a.attention.longest,
            (std::vector<analysis::Run>{{"a", 12, "t1"}, {"c", 3, "t0"}, {"a", 3, "t3"}, {"b", 3, "t3"}, {"f", 1, "t8"}}));
}

TEST(RevealAnalysis, ScoreSumSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The sum is held at the limit after each step: the maximum plus 5 stays the maximum, and -1
  // then gives one less. Clamping only the exact total would give the maximum itself.
  EXPECT_EQ(analyze({}, {}, {}, {kMax, 5, -1}).helm, (Helm{3, kMax - 1}));
  EXPECT_EQ(analyze({}, {}, {}, {kMin, -5}).helm, (Helm{2, kMin}));
}

TEST(RevealAnalysis, EmptyAndGolden) {
  // With no input every member is still written, as zeros and empty arrays, so a reader of the
  // answer need not handle missing keys.
  EXPECT_EQ(json::write(analyze({}, {}, {}, {})),
            R"({"corpus":{"sessions":0,"prompts":0,"actions":0},"helm":{"scored":0,"scoreSum":0},"checkpoints":[],)"
            R"("corrections":[],"decisions":[],"attention":{"unwatchedRuns":0,"totalRuns":0,"longest":[]}})");

  // The three wordings differ in case and punctuation only and share the key "no keep tabs", which
  // just reaches the three needed for a correction.
  const std::vector<PromptRow> prompts = {{"s1", "app", "2026-03-01T10:00:00.000Z", "no, keep \"tabs\""},
                                          {"s2", "app", "2026-03-02T10:00:00.000Z", "No keep tabs"},
                                          {"s2", "app", "2026-03-02T11:00:00.000Z", "NO. Keep tabs!"}};
  // The task prompt row is not counted as an action, so four rows give 3. The test result in s1
  // makes that session checked for src, while docs is touched only in s2, which has no check.
  const std::vector<ActionRow> actions = {
      action("s1", "task_prompt", {}, "2026-03-01T10:00:00.000Z"),
      action("s1", "file_touch", {"src/main.rs"}, "2026-03-01T10:00:01.000Z"),
      action("s1", "test_result", {}, "2026-03-01T10:00:02.000Z"),
      action("s2", "tool_call", {"docs/a.md", "src/lib.rs"}, "2026-03-02T10:00:01.000Z"),
  };
  const std::vector<DecisionRow> decisions = {{"dec_1", "Tabs", "The linter expects them", "2026-03-01"}};
  // The score sum is 40 - 5 + 90 = 125. The whole text is compared, so the order of the keys is
  // tested along with the values.
  EXPECT_EQ(json::write(analyze(prompts, actions, decisions, {40, -5, 90})),
            R"({"corpus":{"sessions":2,"prompts":3,"actions":3},"helm":{"scored":3,"scoreSum":125},)"
            R"("checkpoints":[{"area":"src","touches":2,"sessions":2,"checkedSessions":1},)"
            R"({"area":"docs","touches":1,"sessions":1,"checkedSessions":0}],)"
            R"("corrections":[{"count":3,"quote":"NO. Keep tabs!","occurrences":[)"
            R"({"sessionId":"s2","repo":"app","at":"2026-03-02T11:00:00.000Z"},)"
            R"({"sessionId":"s2","repo":"app","at":"2026-03-02T10:00:00.000Z"},)"
            R"({"sessionId":"s1","repo":"app","at":"2026-03-01T10:00:00.000Z"}]}],)"
            R"("decisions":[{"id":"dec_1","claim":"Tabs","constraint":"The linter expects them","at":"2026-03-01"}],)"
            R"("attention":{"unwatchedRuns":0,"totalRuns":2,"longest":[)"
            R"({"sessionId":"s1","actions":2,"startedAt":"2026-03-01T10:00:01.000Z"},)"
            R"({"sessionId":"s2","actions":1,"startedAt":"2026-03-02T10:00:01.000Z"}]}})");
}

}  // namespace
}  // namespace dadid::daemon::reveal::analysis
