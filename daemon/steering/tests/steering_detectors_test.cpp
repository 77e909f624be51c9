// The steering detectors and their text rules: one table of sessions with the
// findings each must raise (and only those), then the text functions.

#include <gtest/gtest.h>

#include "daemon/steering/detector_text.hpp"
#include "daemon/steering/detectors.hpp"
#include "daemon/steering/steering.hpp"
#include "turn_fixtures.hpp"

namespace dadid::daemon::steering {
namespace {

using namespace testing;
using K = SignalKind;

// Holds the two values of a finding that the table compares. The defaulted equality lets whole
// vectors be compared in one EXPECT_EQ, so a missing, extra or misplaced finding fails the row.
// Detail text and severity are left out here and checked in DetailTexts.
struct Found {
  SignalKind kind;
  std::int64_t turn;
  friend bool operator==(const Found&, const Found&) = default;
};

std::string name_of(SignalKind k) { return std::string(json::to_wire(k)); }

// Writes each finding as kind@turn, because the failure message would otherwise have no readable
// form of a Found.
std::string show(const std::vector<Found>& found) {
  std::string out;
  for (const auto& f : found) out += name_of(f.kind) + "@" + std::to_string(f.turn) + " ";
  return out;
}

// Drops detail and severity but keeps the order of the signals, so the table also pins the order
// in which analyze returns them.
std::vector<Found> kinds(const std::vector<SteeringSignal>& signals) {
  std::vector<Found> out;
  for (const auto& s : signals) out.push_back({s.kind, s.turn});
  return out;
}

// Four trace lines with no newline at the end: each case that uses it appends its own line ending,
// once CRLF with a blank line and once a bare LF. As a namespace-scope string it is built before
// main runs, and cases() reads it only from inside a test body.
const std::string kTrace =
    "Traceback (most recent call last):\n"
    "  File \"app/main.py\", line 12, in <module>\n"
    "    run()\n"
    "ValueError: bad input";

// One row of the table. Findings come back in two separate lists, and recorded defaults to empty,
// so a row that leaves it out still claims that nothing was recorded. A row that expects only a
// recorded finding has to spell out an empty signals list first.
struct Case {
  std::string name;
  std::vector<DerivedTurn> turns;
  std::vector<Found> signals;
  std::vector<Found> recorded = {};
};

// The expected turns count from 1 in list order. In the file-touch row, src/a.rs appears in turns
// 2, 4, 9 and 10: the repeat inside turn 4 counts once, so the third touch is turn 9, and turn 10
// raises nothing more. In the scope-creep row the opening prompt holds "also" but is not counted;
// turns 2, 3 and 4 are the additions, and the finding sits on the last of them.
std::vector<Case> cases() {
  // Loop authorship switches off the vague-opener check, so rows for other detectors can use short
  // prompts without an extra finding. It does not switch off duplication, handoff, correction
  // spirals or file thrash. Where a loop prompt and a later prompt share the text "tidy up", the
  // opener is the later one, yet its finding points at turn 1, the earliest turn with that text.
  const auto loop = Authorship::kLoop;
  return {
      {"opener naming a path", numbered({prompt(0, "Fix the login bug in src/auth.rs")}), {}},
      {"vague opener", numbered({prompt(0, "fix the login bug"), assistant(0)}), {{K::kVagueOpener, 1}}},
      {"never as a whole word", numbered({prompt(0, "Never touch the tests, fix the bug")}), {}},
      {"never with its comma is no word", numbered({prompt(0, "Never, ever touch tests")}), {{K::kVagueOpener, 1}}},
      {"typographic apostrophe is not the phrase", numbered({prompt(0, "don\u2019t guess, fix the bug")}),
       {{K::kVagueOpener, 1}}},
      {"vague opener points at the earliest identical turn",
       numbered({prompt(0, "tidy up", loop), assistant(0), prompt(0, "tidy up")}),
       {{K::kVagueOpener, 1}, {K::kPromptDuplication, 3}}},
      {"loop-authored prompts: no opener, but duplication and handoff",
       numbered({prompt(0, "you decide the layout", loop), prompt(0, "you decide the layout", loop)}),
       {{K::kHandedOffDecision, 1}, {K::kPromptDuplication, 2}, {K::kHandedOffDecision, 2}}},
      {"three equal prompts give two duplications",
       numbered({prompt(0, "run the build in src/", loop), assistant(0), prompt(0, " run the build in src/", loop),
                 tool(0, "Read: a"), prompt(0, "run the build in src/ ", loop)}),
       {{K::kPromptDuplication, 3}, {K::kPromptDuplication, 5}}},
      {"three corrections in a row raise one spiral at the third",
       numbered({prompt(0, "keep the cache", loop), assistant(0), prompt(0, "no, use the other API", loop),
                 prompt(0, "No worries, that is wrong too", loop), prompt(0, "undo that", loop),
                 prompt(0, "revert it", loop)}),
       {{K::kCorrectionSpiral, 5}}},
      {"'nothing works' is no correction",
       numbered({prompt(0, "no, use the other API", loop), prompt(0, "nothing works", loop),
                 prompt(0, "wrong again", loop), prompt(0, "no.", loop)}),
       {}},
      {"corrections separated by agent turns",
       numbered({prompt(0, "no, not that", loop), assistant(0), prompt(0, "no", loop), assistant(0),
                 prompt(0, "that is wrong", loop)}),
       {}},
      {"a path's third touch, counted once per turn",
       numbered({prompt(0, "keep going", loop), touch(0, {"src/a.rs"}), assistant(0),
                 touch(0, {"src/a.rs", "src/a.rs", "  "}), assistant(0), assistant(0), assistant(0), assistant(0),
                 tool(0, "Edit: src/a.rs", {"src/a.rs"}), touch(0, {"src/a.rs"})}),
       {{K::kFileThrash, 9}}},
      {"a constraint stated in three prompts",
       numbered({prompt(0, "Add the export. Don't change the public API"), assistant(0),
                 prompt(0, "also, don't change the public api!"), assistant(0),
                 prompt(0, "Again: please don't change the public API.")}),
       {{K::kRepeatedConstraint, 5}}},
      {"a constraint once with one later turn",
       numbered({prompt(0, "tidy src/ now"), assistant(0), prompt(0, "never touch the schema file"), assistant(0)}),
       {}},
      {"a constraint once with three later turns and no check",
       numbered({prompt(0, "tidy src/ now"), prompt(0, "never touch the schema file"), assistant(0),
                 tool(0, "Edit: src/a.rs", {"src/a.rs"}), assistant(0)}),
       {{K::kConstraintMissingScaffold, 2}}},
      {"a later shell test run holds the constraint",
       numbered({prompt(0, "tidy src/ now"), prompt(0, "never touch the schema file"), assistant(0),
                 tool(0, "Bash: cargo test"), assistant(0)}),
       {}},
      {"a later test file touch holds the constraint",
       numbered({prompt(0, "tidy src/ now"), prompt(0, "never touch the schema file"), assistant(0),
                 touch(0, {"crates/core/Tests/login.rs"}), assistant(0)}),
       {}},
      {"pasted trace with 'why?'",
       numbered({prompt(0, "look at src/main.py"), prompt(0, kTrace + "\r\n\r\nwhy?")}),
       {{K::kErrorDump, 2}}},
      {"trace with a reading of it",
       numbered({prompt(0, "look at src/main.py"),
                 prompt(0, kTrace + "\nI think the parser gets an empty line. The loader should skip it.")}),
       {}},
      {"file:line words make trace lines",
       numbered({prompt(0, "look at src/main.py"), prompt(0, "src/lib.rs:42:7 (\"main.go:9\")\nhelp")}),
       {{K::kErrorDump, 2}}},
      {"no stop: no scope creep and no abandoned session",
       numbered({prompt(0, "build the form in src/form.ts"), prompt(0, "also add a date field"),
                 prompt(0, "also add validation"), prompt(0, "plus a reset button"), test_run(0, false)}),
       {}},
      {"scope creep after the opening ask",
       numbered({prompt(0, "also build the form in src/form.ts"), prompt(0, "also add a date field"),
                 prompt(0, "and one more thing: a reset button"), prompt(0, "Additionally, a title"), stop(0)}),
       {{K::kScopeCreep, 4}}},
      {"a decision marker cancels scope creep",
       numbered({prompt(0, "build the form in src/form.ts"), prompt(0, "also add a date field"),
                 prompt(0, "also add validation"), prompt(0, "plus a reset button"),
                 prompt(0, "the title is out of scope"), stop(0)}),
       {}},
      {"failing run then only the stop",
       numbered({prompt(0, "fix src/a.rs"), test_run(0, true), command(0, 1), stop(0)}),
       {},
       {{K::kAbandonedSession, 3}}},
      {"failing run then an assistant message",
       numbered({prompt(0, "fix src/a.rs"), test_run(0, false), assistant(0), stop(0)}),
       {}},
      {"passing last run", numbered({prompt(0, "fix src/a.rs"), test_run(0, false), command(0, 0), stop(0)}), {}},
      {"same turn: vague opener before handoff", numbered({prompt(0, "you decide"), assistant(0)}),
       {{K::kVagueOpener, 1}, {K::kHandedOffDecision, 1}}},
      {"empty session", {}, {}},
  };
}

// Non-fatal checks let the remaining rows run after a mismatch, and the row name is the only way
// to tell from the output which one failed. Both lists are compared for every row, so a finding
// that moves from one list to the other fails twice.
TEST(SteeringAnalyze, DetectorTable) {
  for (const auto& c : cases()) {
    const auto got = analyze(c.turns);
    EXPECT_EQ(kinds(got.signals), c.signals) << c.name << ": " << show(kinds(got.signals));
    EXPECT_EQ(kinds(got.recorded), c.recorded) << c.name << ": " << show(kinds(got.recorded));
  }
}

// Calls single detectors instead of analyze, so short prompts such as "no" or "a" bring no
// findings from the others. The size or presence is asserted first in each block, because the
// lines after it index or dereference the result.
TEST(SteeringAnalyze, DetailTexts) {
  const auto spiral = detectors::detect_correction_spiral(
      numbered({prompt(0, "no"), prompt(0, "no!"), prompt(0, "instead, revert")}));
  ASSERT_EQ(spiral.size(), 1u);
  // The dash is written as its three UTF-8 bytes. A hex escape swallows every hex digit that
  // follows it, so the space after \x94 is what ends the escape; text beginning with a to f placed
  // directly after it would change the byte.
  EXPECT_EQ(spiral[0].detail,
            "Three corrections in a row with no work between them \xE2\x80\x94 the correction itself is not landing.");
  EXPECT_EQ(spiral[0].severity, Severity::kAttention);

  // Four touches still give one finding whose text says 3: the count is the one reached at the
  // third touch, not the session total.
  const auto thrash = detectors::files::detect_file_thrash(
      numbered({touch(0, {"a.rs"}), touch(0, {"a.rs"}), touch(0, {"a.rs"}), touch(0, {"a.rs"})}));
  ASSERT_EQ(thrash.size(), 1u);
  EXPECT_EQ(thrash[0].detail, "a.rs was touched 3 times in this session \xE2\x80\x94 the third touch is here.");

  // The clause is 51 characters plus 60 x's, 111 in all, which is over the 80 that a quotation
  // keeps. It holds no punctuation that would split it into shorter clauses.
  const std::string long_clause = "never rename anything in the storage layer because " + std::string(60, 'x');
  // Bare, with a full stop and in quotation marks, the clause has to reduce to the same key, or
  // the three prompts would count as three different constraints.
  const auto repeated = detectors::constraints::detect_repeated_constraint(
      numbered({prompt(0, long_clause), prompt(0, long_clause + "."), prompt(0, "\"" + long_clause + "\"")}));
  ASSERT_EQ(repeated.size(), 1u);
  // The quotation is the first 80 characters, that is the 51 of the wording and 29 x's, then an
  // ellipsis inside the closing quotation mark. Cutting with substr is right here because the
  // clause is plain ASCII.
  EXPECT_EQ(repeated[0].detail, "You have stated the same constraint in 3 turns: \"" +
                                    long_clause.substr(0, 80) + "\xE2\x80\xA6\".");

  // Two later turns are enough for the finding, while the table shows that one is not. The comma
  // ends the clause, so "then ship" stays out of the quotation.
  const auto missing = detectors::constraints::detect_constraint_missing_scaffold(
      numbered({prompt(0, "Keep the old flag, then ship"), assistant(0), assistant(0)}));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].detail,
            "You stated \"Keep the old flag\" once and nothing in this session holds it \xE2\x80\x94 no check ran and "
            "no test or rule captured it.");

  // The opening "a" is not an addition, so turns 2 to 5 give the count of 4. The finding points at
  // turn 5, the last addition, and not at the third, where the minimum was reached.
  const auto creep = detectors::session_end::detect_scope_creep(numbered(
      {prompt(0, "a"), prompt(0, "also b"), prompt(0, "also c"), prompt(0, "also d"), prompt(0, "as well e"), stop(0)}));
  ASSERT_TRUE(creep);
  EXPECT_EQ(creep->detail, "The task grew 4 times after the opening ask, with no decision recorded about what to drop.");
  EXPECT_EQ(creep->turn, 5);
}

// The prompt in turn 2 states "never drop rows" before "avoid the slow path", yet the findings
// come out the other way round, which separates key order from text order. Each clause has at
// least three later turns without a check, so all of them qualify.
TEST(SteeringAnalyze, MissingScaffoldOrderedByTurnThenKey) {
  // Two one-off clauses in one prompt come out in key order; a later prompt's
  // clause comes after them.
  const auto got = detectors::constraints::detect_constraint_missing_scaffold(
      numbered({prompt(0, "tidy src/"), prompt(0, "zero: never drop rows; avoid the slow path"), assistant(0),
                prompt(0, "always log the id"), assistant(0), assistant(0), assistant(0)}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].turn, 2);
  EXPECT_NE(got[0].detail.find("avoid the slow path"), std::string::npos);
  EXPECT_EQ(got[1].turn, 2);
  EXPECT_NE(got[1].detail.find("never drop rows"), std::string::npos);
  EXPECT_EQ(got[2].turn, 4);
}

// A constraint counts as held when fewer than two turns follow it, since that is too little
// session to judge. After turn 1 three turns follow and none checks anything, so it is not held
// until one of them touches a file that counts as a check.
TEST(SteeringAnalyze, HeldAfterCountsLaterTurnsWhateverTheirOrder) {
  auto turns = numbered({prompt(0, "a"), assistant(0), assistant(0), assistant(0)});
  EXPECT_FALSE(detectors::constraints::is_held_after(turns, 1));
  EXPECT_TRUE(detectors::constraints::is_held_after(turns, 3));  // one later turn
  EXPECT_TRUE(detectors::constraints::is_held_after(turns, 4));
  // Index 3 is turn 4. Each assignment replaces the whole list, so every path is judged alone.
  turns[3].files_touched = {".github/workflows/ci.yml"};
  EXPECT_TRUE(detectors::constraints::is_held_after(turns, 1));
  turns[3].files_touched = {"src/login.spec.ts"};
  EXPECT_TRUE(detectors::constraints::is_held_after(turns, 1));
  // The name "latest" contains the letters "test", so a plain substring search would wrongly take
  // this file for a test.
  turns[3].files_touched = {"src/latest.rs"};
  EXPECT_FALSE(detectors::constraints::is_held_after(turns, 1));
}

TEST(SteeringText, ConstraintPhrases) {
  using namespace detectors::text;
  // Phrases match whole words split at white space. Runs of blanks, a tab or a newline between
  // words make no difference, but attached punctuation does: "never," is a different word from
  // "never".
  const std::vector<std::pair<std::string, bool>> states = {
      {"do not touch it", true},   {"do  not touch it", true}, {"donot touch", false}, {"never,", false},
      {"so that it works", true},  {"so\tthat", true},         {"keeps", false},       {"", false},
      {"we can't\nstop", true},    {"only", true},
  };
  for (const auto& [text, want] : states) EXPECT_EQ(states_constraint(text), want) << text;

  // This check is wider than the one above: a path or a file name such as main.ts also counts as a
  // constraint, with no phrase needed. Letter case is ignored.
  const std::vector<std::pair<std::string, bool>> has = {
      {"Fix the login bug in src/auth.rs", true}, {"fix the login bug", false}, {"edit main.ts", true},
      {"ONLY the parser", true},                  {"run build.mjs", true},      {"DON'T", true},
  };
  for (const auto& [text, want] : has) EXPECT_EQ(has_constraint(text), want) << text;
}

// A clause carries two texts: a key for comparing and the words as written for quoting. Five
// pieces go in and three come out, because the second "keep the flag" repeats an earlier key and
// "ok go" states no constraint.
TEST(SteeringText, ClausesNormaliseAndQuote) {
  using namespace detectors::text;
  const auto clauses = constraint_clauses(
      "Please   DON'T change the API \u2014 and then keep the flag; keep the flag! \"never ship on fridays\"\nok go");
  ASSERT_EQ(clauses.size(), 3u);
  // The key loses "please", the capitals and the run of spaces, while the quoted text keeps all of
  // them.
  EXPECT_EQ(clauses[0], (ConstraintClause{"don't change the api", "Please   DON'T change the API"}));
  // "and then" is dropped from the key only. The repeated clause is merged into this one, and the
  // wording of its first appearance is kept.
  EXPECT_EQ(clauses[1], (ConstraintClause{"keep the flag", "and then keep the flag"}));
  EXPECT_EQ(clauses[2], (ConstraintClause{"never ship on fridays", "never ship on fridays"}));
  EXPECT_TRUE(constraint_clauses("never do it").size() == 1);
  EXPECT_TRUE(constraint_clauses("never do").empty());  // two words

  // Lowercasing has to reach beyond ASCII, and the no-break space has to count as white space, so
  // that it and the blank after it shrink to one space.
  EXPECT_EQ(normalize("  Ünïcode\u00a0 WORDS\tHere "), "ünïcode words here");
  EXPECT_EQ(quote("  short  "), "short");
  const std::string eighty(80, 'a');
  EXPECT_EQ(quote(eighty), eighty);
  EXPECT_EQ(quote(eighty + "\u00e9"), eighty + "\u2026");
  // The limit counts characters, not bytes. This input is 81 characters in 83 bytes; keeping 80
  // characters keeps 81 bytes, whereas a cut at byte 80 would split the first é and leave invalid
  // UTF-8.
  EXPECT_EQ(quote(std::string(79, 'a') + "\u00e9\u00e9"), std::string(79, 'a') + "\u00e9\u2026");
}

// A marker has to stand at the start of the text or after white space, which is why the comma in
// "do it,also" blocks the match. The markers are given in lower case and the text may be in any
// case.
TEST(SteeringText, ContainsMarker) {
  using detectors::session_end::contains_marker;
  const std::vector<std::string_view> markers = {"also", "as well"};
  EXPECT_TRUE(contains_marker("  ALSO this", markers));
  EXPECT_TRUE(contains_marker("this as well", markers));
  EXPECT_TRUE(contains_marker("do it also", markers));
  EXPECT_FALSE(contains_marker("do it,also", markers));
  // A plain prefix after a space: no word boundary at the marker's end.
  EXPECT_TRUE(contains_marker("the alsolution", markers));
}

}  // namespace
}  // namespace dadid::daemon::steering
