// Property runs over random sessions: valid UTF-8 of every width, long runs,
// shuffled and repeated seqs, deep JSON tool arguments, extreme exit codes
// and judge scores. Nothing may crash (run it in the sanitizer build too),
// `analyze` is deterministic, and every finding points at a seq of the input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "daemon/steering/helm_day.hpp"
#include "daemon/steering/helm_factors.hpp"
#include "daemon/steering/steering.hpp"
#include "turn_fixtures.hpp"

namespace dadid::daemon::steering {
namespace {

using namespace testing;

// Source of all random input. Every draw advances the one engine, so an added or removed draw
// changes all the sessions after it. With a fixed seed a failing run number can be repeated, but
// only with the same standard library, since the distributions are not specified bit for bit.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. Here n must be at least 1, because 0 - 1 wraps to the largest size.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // A valid UTF-8 character of 1 to 4 bytes, white space and dashes included.
  std::string character() {
    // Holds the separators and white space that the text rules split on, including non-ASCII
    // blanks. U+0130 and U+03A3 are letters with special lowercasing rules; the first can change
    // its byte length. The three-byte characters all come from this list, as the ranges below give
    // one, two or four bytes.
    static const std::vector<char32_t> specials = {U' ',     U'\n',   U'\t',   U'\u00a0', U'\u2014', U'\u2013',
                                                   U'\u2026', U'\u2019', U':',    U'.',      U',',      U'"',
                                                   U'\'',   U'/',    U'\u0130', U'\u03a3', U'\U0001F600', U'\u3000'};
    char32_t cp = 0;
    switch (below(4)) {
      case 0:
        cp = specials[below(specials.size())];
        break;
      case 1:
        cp = static_cast<char32_t>(0x20 + below(0x5F));
        break;
      case 2:
        cp = static_cast<char32_t>(0xA0 + below(0x700));
        break;
      default:
        cp = static_cast<char32_t>(0x10000 + below(0x1000));
    }
    return encode(cp);
  }

  std::string text() {
    // Random characters would almost never spell a marker, a constraint or a trace line, so whole
    // phrases are mixed in to make the detectors fire.
    static const std::vector<std::string> pieces = {
        "don't change the api", "never", "never,", "also", "plus", "out of scope", "no", "no, ", "wrong", "undo",
        "you decide", "up to you", "proceed", "keep it", "src/a.rs", "tests/a_test.py", "Traceback (most recent call last)",
        "  at foo (x.js:1:2)", "main.rs:42:7", "error[E0382]", "file \"a.py\"", ".", ";", "\u2014", "\n", "\r\n",
        "so that", "do not", "cargo test", "pytest", "because the cache is cold"};
    std::string out;
    // About one text in fifty has 2000 to 4999 pieces; the rest have 0 to 11, so empty texts occur
    // as well.
    const std::size_t n = chance(0.02) ? 2000 + below(3000) : below(12);
    for (std::size_t i = 0; i < n; ++i) {
      if (chance(0.5)) {
        out += pieces[below(pieces.size())];
      } else {
        out += character();
      }
      if (chance(0.5)) out += ' ';
    }
    return out;
  }

  // Produces four shapes of tool argument: plain text, valid JSON, very deep JSON, and an opening
  // brace followed by text that is seldom valid JSON.
  std::string tool_summary() {
    static const std::vector<std::string> tools = {"Bash:", "bash", "sh", "Read:", "Edit:", "`zsh`", "run_command", "ß"};
    std::string out = tools[below(tools.size())] + " ";
    switch (below(4)) {
      case 0:
        return out + text();
      case 1:
        // dump() throws on invalid UTF-8, so this relies on text() building only complete
        // characters.
        return out + R"({"command": )" + nlohmann::json(text()).dump() + "}";
      case 2: {
        // Depth is 120 to 139 or 1000 to 100999. The second range would exhaust the stack of a
        // parser that recurses without a limit, and "cmd" stands after the nesting, so a reader
        // has to get past it to find the command.
        const std::size_t depth = chance(0.5) ? 120 + below(20) : 1000 + below(100000);
        return out + R"({"x": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "cmd": "pytest"})";
      }
      default:
        return out + "{" + text();
    }
  }

  std::vector<DerivedTurn> session() {
    using K = AgentSessionEventKind;
    // Prompts and tool calls are listed twice to be drawn twice as often, as most findings and
    // gates depend on them.
    static const std::vector<K> kinds = {K::kTaskPrompt, K::kTaskPrompt,     K::kPlan,       K::kAssistantMessage,
                                         K::kToolCall,   K::kToolCall,       K::kCommandResult, K::kTestResult,
                                         K::kFileTouch,  K::kUserDecision,   K::kStop};
    static const std::vector<std::string> paths = {"src/a.rs", "tests/x.rs", "CLAUDE.md", "a.spec.ts", " ",
                                                   "src/auth/session.rs", "\u00c9/x"};
    static const std::vector<std::optional<protocol::Authorship>> authors = {
        Authorship::kHuman, Authorship::kHuman, Authorship::kLoop, Authorship::kAgent, std::nullopt};
    const std::size_t n = chance(0.05) ? 1500 + below(1000) : below(60);
    std::vector<DerivedTurn> out;
    std::int64_t seq = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const K kind = kinds[below(kinds.size())];
      // One in five turns other than tool calls copies the summary before it, which creates the
      // duplicates that independent texts would rarely give. The check for an empty list protects
      // back() on the first turn.
      auto t = turn(0, kind, kind == K::kToolCall ? tool_summary() : chance(0.2) && !out.empty() ? out.back().summary : text());
      // One step in ten goes back by 0 to 4, so seqs repeat, fall and can become negative. Code
      // that takes a seq for an index or expects rising order fails here.
      seq += chance(0.1) ? -static_cast<std::int64_t>(below(5)) : 1;
      // Now and then a seq lies within 2 of the largest value, where adding to it could overflow.
      // The running counter is not changed, so the next turn carries on as before.
      t.seq = chance(0.01) ? std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(below(3)) : seq;
      t.authorship = authors[below(authors.size())];
      for (std::size_t f = below(4); f > 0; --f) t.files_touched.push_back(paths[below(paths.size())]);
      if (chance(0.3)) {
        static const std::vector<std::int64_t> codes = {0, 1, -1, std::numeric_limits<std::int64_t>::min(),
                                                        std::numeric_limits<std::int64_t>::max()};
        // Exit codes, test results and files are set whatever the kind of turn, so combinations
        // that a real session would not produce are covered too.
        t.exit_code = codes[below(codes.size())];
      }
      if (chance(0.3)) t.test_passed = chance(0.5);
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  // Builds UTF-8 by hand: the lead byte marks the length and each further byte carries six bits.
  // U+2014, for example, gives 0xE2 from its top bits, then 0x80 and 0x94.
  static std::string encode(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Surrogates have no valid UTF-8 form, so they become the replacement character.
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  }
  std::mt19937_64 rng_;
};

TEST(SteeringProperty, RandomSessions) {
  Gen gen(0x5eed'0049);
  for (int run = 0; run < 150; ++run) {
    const auto turns = gen.session();
    const auto got = analyze(turns);
    // The same input analysed twice must give equal results; leftover state or a dependence on
    // unordered containers would show up here.
    ASSERT_EQ(got, analyze(turns)) << "run " << run;
    // Seqs are collected in a set because they may repeat, jump or be negative, so a range check
    // on the turn would not prove that it exists in the input.
    std::set<std::int64_t> seqs;
    for (const auto& t : turns) seqs.insert(t.seq);
    for (const auto& s : got.signals) EXPECT_TRUE(seqs.contains(s.turn)) << "run " << run << " " << json::write(s);
    for (const auto& s : got.recorded) EXPECT_TRUE(seqs.contains(s.turn)) << "run " << run;
    for (const auto& g : got.gates.gates) EXPECT_TRUE(seqs.contains(g.first_turn)) << "run " << run;
    EXPECT_LE(got.recorded.size(), 1u);
    // Equal turns may stand side by side, as several findings can point at one turn; only a step
    // back fails.
    EXPECT_TRUE(std::ranges::is_sorted(got.signals, {}, &SteeringSignal::turn));
    // Each turn has to be counted on exactly one side, including those without an author.
    EXPECT_EQ(got.cadence.human_turns + got.cadence.agent_actions, turns.size());
    // Every signal writes as JSON and reads back.
    EXPECT_EQ(json::read_text<SessionSteering>(json::write(got)).value(), got) << "run " << run;
  }
}

TEST(SteeringProperty, RandomFactorDaysAndJudges) {
  Gen gen(0xfac7'0049);
  // Values below and above any sensible score, infinities, the smallest positive number and NaN.
  // Clamping by comparison alone can let NaN through, since every ordered comparison with it is
  // false.
  const std::vector<double> judges = {0.0,
                                      50.0,
                                      -1e300,
                                      1e300,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::denorm_min()};
  for (int run = 0; run < 150; ++run) {
    std::vector<protocol::AgentSessionEvent> events;
    for (const auto& t : gen.session()) {
      protocol::AgentSessionEvent e;
      e.id = "e" + std::to_string(events.size());
      e.kind = t.kind;
      e.observed_at = "2026-03-01T10:00:00Z";
      if (gen.chance(0.9)) e.summary = t.summary;
      e.exit_code = t.exit_code;
      e.test_passed = t.test_passed;
      e.files_touched = t.files_touched;
      // The cast covers the values 0 to 2, so the bound has to change with the enum if decisions
      // are added or removed.
      if (gen.chance(0.3)) e.decision = static_cast<protocol::AgentDecision>(gen.below(3));
      // A turn without an author leaves the field unset, so the unsigned case reaches the factor
      // code as well.
      if (t.authorship) e.authorship = protocol::AuthorshipVerdict{*t.authorship};
      events.push_back(std::move(e));
    }
    const auto signals = helm_factors::signals::signals_from_events(events);
    ASSERT_TRUE(signals.has_value());
    auto merged = *signals;
    // This const reference and the cast in the loop below give both entries of the braced list the
    // same pointer type; without that the list's type can't be deduced.
    const helm_factors::FactorSignals& single = *signals;
    helm_factors::FactorSignals::merge(merged, *signals);
    for (const auto judge : judges) {
      for (const auto* s : {&single, static_cast<const helm_factors::FactorSignals*>(&merged)}) {
        const auto day = helm_factors::five_factor_day(*s, judge);
        // A day may also come back unscored, which is accepted; the limits apply only when there
        // is a score.
        if (const auto* scored = std::get_if<helm_factors::Scored>(&day)) {
          EXPECT_GE(scored->score, 250);
          EXPECT_LE(scored->score, 999);
          // A factor may have no score of its own, and it then passes as 0.
          for (const auto& f : scored->factors) EXPECT_LE(f.score.value_or(0), 100);
        }
      }
      // One time in ten the second count is the largest 64-bit value, so any sum made with it
      // would wrap around.
      const helm_day::DayTurns counts{gen.below(50), gen.chance(0.1) ? std::numeric_limits<std::uint64_t>::max()
                                                                     : gen.below(80)};
      const auto score = helm_day::day_score_with_judge(counts, judge);
      if (const auto* d = std::get_if<helm_day::DayScore>(&score)) {
        EXPECT_GE(d->score, 250);
        EXPECT_LE(d->score, 999);
        // The band has to follow from the final score; one chosen before rounding or clamping
        // could disagree with the number beside it.
        EXPECT_EQ(d->band, helm_day::band_of(d->score));
      }
    }
  }
}

}  // namespace
}  // namespace dadid::daemon::steering
