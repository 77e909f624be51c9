/*
 * Pins the order in which derive_authorship weighs its signals: a declaration, then a matched
 * opener, a parent session, an interactive terminal, and last an assumed human. When nothing but
 * blank texts or a host is given, the author is unknown instead. Prompts restored from history go
 * through backfill_verdict, which looks at the parent session alone.
 */
#include <gtest/gtest.h>

#include "daemon/authorship/authorship.hpp"

namespace dadid::daemon::authorship {
namespace {

using protocol::AuthorSignals;
using protocol::Authorship;
using protocol::AuthorshipBasis;
using protocol::PromptHost;
using A = Authorship;
using B = AuthorshipBasis;

// One row of the table: the signals given and the verdict expected from them. The name is printed
// with a failed check, so the row can be found.
struct Case {
  const char* name;
  AuthorSignals signals;
  A authorship;
  B basis;
  bool declared;
  bool assumed;
};

// Fields the setter leaves alone keep their defaults, so a row names only the signals it is about.
AuthorSignals with(auto setter) {
  AuthorSignals s;
  setter(s);
  return s;
}

TEST(AuthorshipTest, FirstRuleThatAppliesWins) {
  const Case cases[] = {
      {"declaration beats every other signal",
       with([](auto& s) {
         // Padded and in capitals, yet accepted, and it wins although an opener and an interactive
         // terminal are set too.
         s.declared = "  AGENT ";
         s.matched_opener = "x";
         s.interactive = true;
       }),
       A::kAgent, B::kDeclaration, true, false},
      {"empty signals", {}, A::kUnknown, B::kNoSignal, false, false},
      {"blank texts and a host are no signal", with([](auto& s) {
         // The ideographic space and the tab count as blank, so only the host is left, and a host
         // alone does not lead to the assumed human.
         s.session_source = " \u3000";
         s.parent_session_id = "\t";
         s.host = "codex";
       }),
       A::kUnknown, B::kNoSignal, false, false},
      {"an unaccepted declaration is a signal", with([](auto& s) { s.declared = "robot"; }), A::kHuman,
       B::kUserChannelDefault, false, true},
      {"matched opener before parent", with([](auto& s) {
         s.matched_opener = "Continue";
         s.parent_session_id = "p";
       }),
       A::kTemplate, B::kMatchedOpener, false, false},
      {"parent before interactive", with([](auto& s) {
         s.parent_session_id = "p";
         s.interactive = true;
       }),
       A::kAgent, B::kParentSession, false, false},
      {"interactive terminal", with([](auto& s) { s.interactive = true; }), A::kHuman, B::kInteractiveTty, false,
       false},
      {"interactive false is a signal and falls back", with([](auto& s) { s.interactive = false; }), A::kHuman,
       B::kUserChannelDefault, false, true},
      {"session source only decides that a signal exists", with([](auto& s) { s.session_source = "startup"; }),
       A::kHuman, B::kUserChannelDefault, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = derive_authorship(c.signals);
    EXPECT_EQ(v.authorship, c.authorship);
    EXPECT_EQ(v.basis, c.basis);
    EXPECT_EQ(v.declared, c.declared);
    EXPECT_EQ(v.assumed, c.assumed);
    EXPECT_EQ(v.rule_version, 1);
  }
}

// The host is matched whatever its padding and case; an unlisted one becomes kUnknown without
// disturbing the rest of the verdict.
TEST(AuthorshipTest, HostIsRecognisedOrUnknown) {
  EXPECT_EQ(derive_authorship(with([](auto& s) { s.host = " Claude_Code "; })).host, PromptHost::kClaudeCode);
  EXPECT_EQ(derive_authorship(with([](auto& s) {
              s.host = "cursor";
              s.interactive = true;
            })).host,
            PromptHost::kUnknown);
}

TEST(AuthorshipTest, BackfillRestsOnTheParentOnly) {
  const auto agent = backfill_verdict("parent-1");
  EXPECT_EQ(agent.authorship, A::kAgent);
  EXPECT_EQ(agent.basis, B::kParentSession);
  // An absent parent and one made of two spaces must give the same verdict.
  for (const auto parent : {std::optional<std::string_view>{}, std::optional<std::string_view>{"  "}}) {
    const auto v = backfill_verdict(parent);
    EXPECT_EQ(v.authorship, A::kUnknown);
    EXPECT_EQ(v.basis, B::kUnrecoverableHistory);
    EXPECT_EQ(v.host, PromptHost::kUnknown);
    EXPECT_FALSE(v.declared || v.assumed);
    EXPECT_EQ(v.rule_version, 1);
  }
}

}  // namespace
}  // namespace dadid::daemon::authorship
