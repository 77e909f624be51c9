/*
 * Reads the latest captured prompts, drops immediate repeats and counts the rest by authorship
 * class. recent() runs these steps in that order, so the counts describe the list that is returned
 * and not the rows read. The record tables define the JSON form of the answer.
 */
#include "daemon/authorship/recent_prompts.hpp"

#include <algorithm>
#include <limits>

#include "daemon/base/answer_codecs.hpp"
#include "daemon/base/step_error.hpp"

namespace dadid::daemon::recent_prompts {

namespace {

namespace pj = ::dadid::json;
using protocol::Authorship;
using store::CapturedPrompt;

// A prompt without a summary shows as empty text.
struct PromptText {
  static void write(std::string& out, const std::optional<std::string>& summary) {
    pj::append_string(out, summary ? *summary : std::string_view());
  }
};

constexpr auto kClassCounts = pj::record<ClassCounts>(
    "ClassCounts", pj::required("agent", &ClassCounts::agent), pj::required("human", &ClassCounts::human),
    pj::required("loop", &ClassCounts::loop), pj::required("template", &ClassCounts::template_),
    pj::required("unknown", &ClassCounts::unknown),
    pj::optional("unknownRatePct", &ClassCounts::unknown_rate_pct).write_null());
constexpr auto kPrompt = pj::record<CapturedPrompt>(
    "CapturedPrompt", pj::required("agent", &CapturedPrompt::agent),
    pj::required("authorship", &CapturedPrompt::authorship),
    pj::required("authorshipBasis", &CapturedPrompt::authorship_basis),
    pj::optional("branch", &CapturedPrompt::branch).write_null(), pj::required("eventId", &CapturedPrompt::event_id),
    pj::required("observedAt", &CapturedPrompt::observed_at), pj::optional("repo", &CapturedPrompt::repo).write_null(),
    pj::required("sessionId", &CapturedPrompt::session_id),
    pj::optional("text", &CapturedPrompt::summary).write_null().with_codec<PromptText>());
constexpr auto kRecentPrompts = pj::record<RecentPrompts>(
    "RecentPrompts", pj::required("counts", &RecentPrompts::counts).with_codec<WrittenAs<kClassCounts>>(),
    pj::required("prompts", &RecentPrompts::prompts).with_codec<WrittenAs<kPrompt>>());

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(RecentPrompts, kRecentPrompts)

std::uint32_t row_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultLimit;
  // A limit of 0 becomes 1 and one above kMaxLimit becomes kMaxLimit; neither is an error.
  return std::clamp(*limit, std::uint32_t{1}, kMaxLimit);
}

// Keeps the first of each run of equal texts and compares neighbours only: A, A, B, A becomes A,
// B, A. A prompt without a summary counts as empty text, so several in a row collapse into one.
std::vector<CapturedPrompt> collapse_repeats(std::vector<CapturedPrompt> prompts) {
  std::vector<CapturedPrompt> out;
  std::optional<std::string> previous;
  for (auto& p : prompts) {
    // Copied before the prompt is moved into the result, since the next round still needs the text
    // to compare with.
    std::string text = p.summary.value_or("");
    const bool repeat = previous && *previous == text;
    previous = std::move(text);
    if (!repeat) out.push_back(std::move(p));
  }
  return out;
}

ClassCounts class_counts(const std::vector<CapturedPrompt>& prompts) {
  ClassCounts out;
  for (const auto& p : prompts) {
    switch (p.authorship) {
      case Authorship::kHuman: ++out.human; break;
      case Authorship::kLoop: ++out.loop; break;
      case Authorship::kAgent: ++out.agent; break;
      case Authorship::kTemplate: ++out.template_; break;
      case Authorship::kUnknown: ++out.unknown; break;
    }
  }
  // With no prompts there is nothing to divide by, and the rate stays unset.
  const std::uint64_t total = prompts.size();
  if (total != 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Caps the product at the largest value instead of letting it wrap around.
    const std::uint64_t product = out.unknown > kMax / 100 ? kMax : out.unknown * 100;
    // Rounds up, so even a small unknown share shows: 1 of 3 gives 33 with remainder 1, hence 34,
    // and 1 of 1000 gives 1 rather than 0.
    out.unknown_rate_pct = product / total + (product % total != 0 ? 1 : 0);
  }
  return out;
}

Result<RecentPrompts> recent(const Deps& deps, const Request&, const Query& query) {
  // The limit applies to the rows read, before repeats are dropped, so the answer can hold fewer
  // prompts than asked for.
  DADID_ASSIGN_OR_RETURN(auto rows, in_step(store::AgentSessionStore(deps.ledger).recent_prompts(row_limit(query.limit)),
                                            "recent prompts: "));
  RecentPrompts out;
  out.prompts = collapse_repeats(std::move(rows));
  out.counts = class_counts(out.prompts);
  return out;
}

}  // namespace dadid::daemon::recent_prompts
