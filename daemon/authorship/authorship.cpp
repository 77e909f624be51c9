/*
 * Turns the signals reported about a prompt into a verdict on who wrote it, with the basis for it.
 * The rules run from strongest to weakest and the first that applies decides, so their order is
 * part of the result. Stored history goes through a shorter rule of its own.
 */
#include "daemon/authorship/authorship.hpp"

#include "daemon/base/text.hpp"

namespace dadid::daemon::authorship {
namespace {

using protocol::Authorship;
using protocol::AuthorshipBasis;
using protocol::AuthorshipVerdict;
using protocol::PromptHost;

constexpr std::uint16_t kRuleVersion = 1;

// A blank text is no signal at all.
bool present(const std::optional<std::string>& text) { return text && !trim_unicode(*text).empty(); }

AuthorshipVerdict verdict(Authorship who, AuthorshipBasis basis, PromptHost host) {
  AuthorshipVerdict v;
  v.rule_version = kRuleVersion;
  v.authorship = who;
  v.basis = basis;
  v.host = host;
  return v;
}

}  // namespace

AuthorshipVerdict derive_authorship(const protocol::AuthorSignals& s) {
  const PromptHost host = s.host ? protocol::from_reported(*s.host).value_or(PromptHost::kUnknown) : PromptHost::kUnknown;
  // An accepted declaration overrides all other signals. One that from_declared does not know
  // falls through to the rules below.
  if (s.declared) {
    if (const auto who = protocol::from_declared(*s.declared)) {
      auto v = verdict(*who, AuthorshipBasis::kDeclaration, host);
      v.declared = true;
      return v;
    }
  }
  // The host alone is not a signal; an unaccepted declaration is.
  const bool any_signal = s.interactive.has_value() || present(s.declared) || present(s.session_source) ||
                          present(s.permission_mode) || present(s.matched_opener) || present(s.parent_session_id);
  if (!any_signal) return verdict(Authorship::kUnknown, AuthorshipBasis::kNoSignal, host);
  if (present(s.matched_opener)) return verdict(Authorship::kTemplate, AuthorshipBasis::kMatchedOpener, host);
  if (present(s.parent_session_id)) return verdict(Authorship::kAgent, AuthorshipBasis::kParentSession, host);
  // Only a reported true counts here. With interactive false and nothing else, the verdict is
  // still human, but on the default basis and marked as assumed.
  if (s.interactive == true) return verdict(Authorship::kHuman, AuthorshipBasis::kInteractiveTty, host);
  auto v = verdict(Authorship::kHuman, AuthorshipBasis::kUserChannelDefault, host);
  v.assumed = true;
  return v;
}

// A blank parent id counts as none, as in derive_authorship.
AuthorshipVerdict backfill_verdict(std::optional<std::string_view> parent_session_id) {
  if (parent_session_id && !trim_unicode(*parent_session_id).empty())
    return verdict(Authorship::kAgent, AuthorshipBasis::kParentSession, PromptHost::kUnknown);
  return verdict(Authorship::kUnknown, AuthorshipBasis::kUnrecoverableHistory, PromptHost::kUnknown);
}

}  // namespace dadid::daemon::authorship
