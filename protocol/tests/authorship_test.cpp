/*
 * Checks how author signals, authorship verdicts and confidence levels are decoded and written
 * back, down to the exact text of each refusal. Free-form words go through lenient lookups that
 * give nullopt when nothing matches, while JSON goes through strict readers that give either a
 * value or an error. The tables pair one input with one expected result and print the input on a
 * mismatch. The tests share no state and can run in any order.
 */
#include "dadid_protocol/authorship.hpp"
#include "dadid_protocol/confidence.hpp"

#include <gtest/gtest.h>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Trimming covers Unicode spaces, but case folding stops at ASCII, which is why the fullwidth h
// does not match. The words "template" and "unknown" name verdict variants, yet they cannot be
// declared and give nullopt.
TEST(Authorship, DeclaredAuthorIsTrimmedAndAsciiFolded) {
  struct Case {
    const char* text;
    std::optional<Authorship> expected;
  };
  const Case cases[] = {
      {"HUMAN", Authorship::kHuman},
      {" \t human\n", Authorship::kHuman},
      {"\xe3\x80\x80human\xc2\xa0", Authorship::kHuman},  // ideographic space, no-break space
      {"Loop", Authorship::kLoop},
      {"agent", Authorship::kAgent},
      {"template", std::nullopt},
      {"unknown", std::nullopt},
      {"humans", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xef\xbd\x88uman", std::nullopt},  // fullwidth h
      {"\xc3\x85gent", std::nullopt},
      {"\x85human", std::nullopt},  // a stray continuation byte is no space
  };
  for (const auto& c : cases) EXPECT_EQ(from_declared(c.text), c.expected) << c.text;
}

// Folding changes case and outer spaces but not punctuation: "Claude_Code" matches and
// "claude-code" does not. "unknown" gives nullopt here, although a verdict without a host reads as
// kUnknown.
TEST(Authorship, ReportedHost) {
  EXPECT_EQ(from_reported("Claude_Code"), PromptHost::kClaudeCode);
  EXPECT_EQ(from_reported("  CODEX  "), PromptHost::kCodex);
  EXPECT_EQ(from_reported("claude-code"), std::nullopt);
  EXPECT_EQ(from_reported("unknown"), std::nullopt);
  EXPECT_EQ(from_reported("hermes"), PromptHost::kHermes);
}

TEST(AuthorSignals, CapsAreCheckedInOrderAfterReading) {
  const std::string s512(512, 'a');
  const std::string s513(513, 'a');
  std::string s600;
  // 200 characters of three bytes each make 600 bytes, so this string would pass a 512 cap that
  // counted characters.
  for (int i = 0; i < 200; ++i) s600 += "\xe2\x82\xac";
  struct Case {
    nlohmann::json value;
    std::string expected;
  };
  // The JSON object sorts its keys, so host comes before sessionSource in the value. The row with
  // both too long still names sessionSource, which shows that the order of the checks decides, not
  // the order of the keys. A null signal reads as absent, and an array fills the fields by
  // position.
  const Case cases[] = {
      {{{"declared", s512}}, "ok"},
      {{{"declared", s513}}, "author signal declared exceeds 512-byte cap: 513 bytes"},
      {{{"host", s600}}, "author signal host exceeds 512-byte cap: 600 bytes"},
      {{{"host", s600}, {"sessionSource", s513}}, "author signal sessionSource exceeds 512-byte cap: 513 bytes"},
      {{{"interactive", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {{{"declared", nullptr}, {"other", {1, 2}}}, "ok"},
      {"human", "invalid type: string \"human\", expected struct AuthorSignals"},
      {nlohmann::json::array({"human", true}), "ok"},
  };
  for (const auto& c : cases) {
    auto r = read_author_signals(c.value);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected) << c.value.dump();
  }
  EXPECT_EQ(check_signal_cap("declared", std::nullopt).has_value(), true);
}

TEST(AuthorSignals, WritesPresentKeysInOrder) {
  AuthorSignals empty;
  EXPECT_EQ(write_author_signals(empty), "{}");
  EXPECT_EQ(read_author_signals(nlohmann::json::object()).value(), empty);
  AuthorSignals s;
  s.host = "codex";
  // An empty string and false are present values, so both must be written; leaving a key out is
  // reserved for unset fields.
  s.declared = "";
  s.interactive = false;
  s.parent_session_id = "p";
  EXPECT_EQ(write_author_signals(s), R"({"declared":"","interactive":false,"parentSessionId":"p","host":"codex"})");
  EXPECT_EQ(read_author_signals(to_value(s)).value(), s);
}

TEST(AuthorshipVerdict, DefaultsAndRefusals) {
  // Leaves out the three optional keys and adds an unknown one. Writing the result spells out the
  // defaults and drops "x".
  auto v = read_authorship_verdict(R"({"authorship":"human","declared":true,"ruleVersion":1,"x":{}})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_FALSE(v->assumed);
  EXPECT_EQ(v->basis, AuthorshipBasis::kUnspecified);
  EXPECT_EQ(v->host, PromptHost::kUnknown);
  EXPECT_EQ(write_authorship_verdict(*v),
            R"({"authorship":"human","declared":true,"ruleVersion":1,"assumed":false,"basis":"unspecified","host":"unknown"})");

  struct Case {
    const char* text;
    const char* error;
  };
  // 65536 is one past the largest u16. A default applies to a missing key, not to a null one, so
  // "assumed":null is refused.
  const Case cases[] = {
      {R"({"authorship":"Human","declared":true,"ruleVersion":1})",
       "unknown variant `Human`, expected one of `human`, `loop`, `agent`, `template`, `unknown`"},
      {R"({"declared":true,"ruleVersion":1})", "missing field `authorship`"},
      {R"({"authorship":"human","declared":true})", "missing field `ruleVersion`"},
      {R"({"authorship":"human","declared":true,"ruleVersion":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"authorship":"human","declared":true,"ruleVersion":1,"assumed":null})",
       "invalid type: null, expected a boolean"},
      {R"({"authorship":"human","declared":true,"ruleVersion":1,"basis":"guess"})",
       "unknown variant `guess`, expected one of `declaration`, `matched_opener`, `parent_session`, "
       "`interactive_tty`, `user_channel_default`, `no_signal`, `unrecoverable_history`, `unspecified`"},
      {R"({"authorship":"human","declared":true,"declared":true,"ruleVersion":1})", "duplicate field `declared`"},
  };
  for (const auto& c : cases) {
    auto r = read_authorship_verdict(c.text);
    // ASSERT ends the test here, since r holds no error to read below if the input was accepted.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

TEST(Confidence, ExactStringsOnly) {
  // The reader takes JSON text, so the quotes are part of the input.
  EXPECT_EQ(read_confidence("\"medium\"").value(), Confidence::kMedium);
  EXPECT_EQ(write_confidence(Confidence::kHigh), "\"high\"");
  EXPECT_EQ(read_confidence("\"High\"").error().message, "unknown variant `High`, expected one of `low`, `medium`, `high`");
  EXPECT_EQ(read_confidence("2").error().message, "invalid type: integer `2`, expected enum Confidence");
}

}  // namespace
