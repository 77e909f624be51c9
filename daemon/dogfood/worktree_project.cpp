/*
 * Groups agent sessions into projects and picks the next workflow step for each from phrases in
 * event summaries. fold lowers a summary's case, tests it against the phrase lists and keeps, for
 * each fact, the latest time key that showed it; choose_next_action then compares those keys with
 * the latest spec write. As only the latest key of a fact is kept, events may be folded in any
 * order and facts of separate sessions may be merged. The phrase tests expect text already in
 * lower case.
 */
#include "daemon/dogfood/worktree_project.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <tuple>

#include "daemon/base/text.hpp"
#include "daemon/base/unicode.hpp"

namespace dadid::daemon::dogfood {

namespace {

using protocol::AgentKind;
using protocol::AgentSessionEventKind;

// Plain substring search with no word borders: "issue" is also found in "issues" and "reissued".
bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains(text, p); });
}

// One of these anywhere in a summary rules out both a finished review and an incorporation, even
// if another part of the text speaks of finished work.
constexpr std::array<std::string_view, 4> kFutureIntent = {"planning to", "intend to", "going to", "need to"};
constexpr std::array<std::string_view, 3> kIncorporated = {"incorporated", "addressed findings",
                                                           "addressed the findings"};
constexpr std::array<std::string_view, 3> kReviewNotDone = {"review failed", "review pending",
                                                            "requested a spec review"};
// The space in "ran " is needed: without it "branch" would mark a review as done.
constexpr std::array<std::string_view, 6> kReviewDone = {"complete", "finished", "ran ", "reviewed", "found", "finding"};
constexpr std::array<std::string_view, 4> kJunior = {"junior developer spec review", "junior-dev spec audit",
                                                     "junior dev spec audit", "super junior developer"};
// Stems on purpose: "vulnerab" catches both "vulnerable" and "vulnerability".
constexpr std::array<std::string_view, 6> kProblems = {"finding", "issue", "loophole", "bug", "vulnerab", "defect"};
// "missing" alone is too common to be a problem; it counts only when one of these is also in the
// text.
constexpr std::array<std::string_view, 3> kMissingWith = {"review", "finding", "should"};
constexpr std::array<std::string_view, 7> kNegations = {"no finding", "no issue",        "no critical", "no major",
                                                        "no concern", "without finding", "without issue"};
constexpr std::array<std::string_view, 3> kContrasts = {"but", "however", "except"};
constexpr std::array<std::string_view, 7> kProblemsAfterContrast = {"finding", "issue",  "bug",    "loophole",
                                                                    "vulnerab", "defect", "missing"};
constexpr std::array<std::string_view, 12> kSpecWritten = {
    "wrote spec",   "wrote the spec",   "drafted spec", "drafted the spec", "created spec", "created the spec",
    "updated spec", "updated the spec", "spec written", "spec drafted",     "spec created", "spec updated"};

// Bytes are taken as unsigned, since a sign-extended char above 0x7f would change the high bits.
// The product wraps modulo 2^64 as the hash requires. For "a" the low byte 0x25 becomes 0x44 after
// the xor, and the product prints as af63dc4c8601ec8c. Worktree keys are built from this, so a
// change here changes all of them.
std::string fnv1a64_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

// Bytes of multi-byte UTF-8 characters are not alphanumeric here, so they count as word borders,
// as does an underscore.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A contrast word standing as a whole word, followed later by a problem word.
// The rest after an occurrence holds a problem word exactly when some problem
// word starts at or after the occurrence's end, so one look for the last such
// start serves every occurrence: summaries run to 8 KiB, and a rescan per
// occurrence would be quadratic.
bool contrast_then_problem(std::string_view text) {
  // In "spec review finished, no major issues, but one missing test" the last problem word,
  // "missing", starts at 47 and "but" ends at 42, so the result is true. In "no issues butissue"
  // the contrast word runs into a letter and does not count.
  std::optional<std::size_t> last_problem;
  for (std::string_view word : kProblemsAfterContrast) {
    const std::size_t at = text.rfind(word);
    if (at != std::string_view::npos && (!last_problem || at > *last_problem)) last_problem = at;
  }
  if (!last_problem) return false;
  for (std::string_view word : kContrasts) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = text.find(word, from);
      if (at == std::string_view::npos) break;
      const std::size_t end = at + word.size();
      const bool whole = (at == 0 || !ascii_alnum(text[at - 1])) && (end >= text.size() || !ascii_alnum(text[end]));
      // Later occurrences end later still: the first whole one decides.
      if (whole) {
        if (*last_problem >= end) return true;
        // Leaves only this contrast word. A "but" after the last problem says nothing about a
        // "however" that stands before it.
        break;
      }
      from = end;
    }
  }
  return false;
}

// A later event replaces an earlier one; events come in any order.
void mark(std::optional<TimelineKey>& fact, const TimelineKey& key) {
  if (!fact || *fact < key) fact = key;
}

// An absent fact on the other side leaves this one as it is.
void mark(std::optional<TimelineKey>& fact, const std::optional<TimelineKey>& other) {
  if (other) mark(fact, *other);
}

// Equality counts as current, so a single event that shows both the spec write and a review
// satisfies both.
bool current(const std::optional<TimelineKey>& fact, const TimelineKey& spec) { return fact && *fact >= spec; }

}  // namespace

NextActionChoice action(DogfoodNextAction next, std::string_view label, std::string_view reason) {
  return {next, std::string(label), std::string(reason)};
}

// Returns a view into the argument, which must outlive the result. Slashes are stripped after
// trimming and the rest is not trimmed again, so "/w/app /" keeps its inner space. "/" alone
// becomes empty, which callers treat as no path.
std::string_view normalized_worktree_path(std::string_view path) {
  path = trim_unicode(path);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The prefix of each key keeps the three kinds apart, so a repo or session can never fall into a
// worktree's project.
WorktreeProjectKey project_key_from_session(const protocol::AgentSession& session) {
  if (session.worktree_path) {
    const std::string_view path = normalized_worktree_path(*session.worktree_path);
    if (!path.empty()) {
      const std::size_t slash = path.rfind('/');
      const std::string_view label = slash == std::string_view::npos ? path : path.substr(slash + 1);
      return {"worktree:" + fnv1a64_hex(path), std::string(label), ProjectKeyKind::kWorktree};
    }
  }
  const std::string_view repo = session.repo ? trim_unicode(*session.repo) : std::string_view();
  if (!repo.empty()) {
    std::string_view branch = session.branch ? trim_unicode(*session.branch) : std::string_view();
    // A session without a branch thus shares a project with one whose branch is really called
    // "unknown".
    if (branch.empty()) branch = "unknown";
    return {fmt::format("repo_branch:{}:{}", repo, branch), fmt::format("{} [{}]", repo, branch),
            ProjectKeyKind::kRepoBranch};
  }
  return {"session:" + session.id, session.id, ProjectKeyKind::kSession};
}

// The map orders the projects by key, and that is the order returned.
std::vector<WorktreeProject> group_by_worktree_project(std::vector<AgentSessionBundle> bundles) {
  std::map<std::string, WorktreeProject> by_key;
  for (auto& bundle : bundles) {
    auto key = project_key_from_session(bundle.session);
    // The key string is copied into the map, so `key` is still whole when it is moved into a fresh
    // project below.
    auto [it, fresh] = by_key.try_emplace(key.key);
    if (fresh) {
      switch (key.kind) {
        case ProjectKeyKind::kWorktree:
          it->second.scope_kind = ScopeKind::kLocalWorktree;
          it->second.confidence = protocol::Confidence::kHigh;
          break;
        case ProjectKeyKind::kRepoBranch:
          it->second.scope_kind = ScopeKind::kRepoFallback;
          it->second.confidence = protocol::Confidence::kMedium;
          break;
        case ProjectKeyKind::kSession:
          it->second.scope_kind = ScopeKind::kSessionFallback;
          it->second.confidence = protocol::Confidence::kLow;
          break;
      }
      it->second.key = std::move(key);
    }
    it->second.bundles.push_back(std::move(bundle));
  }
  std::vector<WorktreeProject> out;
  out.reserve(by_key.size());
  for (auto& [key, project] : by_key) {
    std::stable_sort(project.bundles.begin(), project.bundles.end(),
                     [](const AgentSessionBundle& a, const AgentSessionBundle& b) { return a.session.id < b.session.id; });
    out.push_back(std::move(project));
  }
  return out;
}

bool incorporated_findings(std::string_view text) {
  if (contains_any(text, kFutureIntent)) return false;
  return contains_any(text, kIncorporated);
}

bool is_spec_review(std::string_view text) {
  if (!contains(text, "spec") || !contains(text, "review")) return false;
  // Without this, "incorporated the spec review findings" would pass as a new review through the
  // word "finding".
  if (incorporated_findings(text)) return false;
  if (contains_any(text, kFutureIntent) || contains_any(text, kReviewNotDone)) return false;
  if (contains_any(text, kReviewDone)) return true;
  // A result can stand for completion: "spec review: no issue" has none of the done words but
  // counts.
  return contains(text, "no issue");
}

bool is_junior_review(std::string_view text) { return is_spec_review(text) && contains_any(text, kJunior); }

// A negation silences the whole text unless a contrast word brings a problem back, as in "no
// findings however a bug remains". Incorporation texts are not excluded here; the caller has to do
// that.
bool reports_findings(std::string_view text) {
  const bool problems = contains_any(text, kProblems) || (contains(text, "missing") && contains_any(text, kMissingWith));
  if (!problems) return false;
  if (!contains_any(text, kNegations)) return true;
  return contrast_then_problem(text);
}

// One event may set several facts, all with the same key. The session id and agent are passed in
// because they come from the session that holds the event.
void DogfoodFacts::fold(const protocol::AgentSessionEvent& e, const std::string& session_id, AgentKind agent) {
  const std::string text = e.summary ? unicode::to_lower(*e.summary) : std::string();
  std::optional<TimelineKey> key;
  // The key is built only for an event that shows something.
  const auto at = [&]() -> const TimelineKey& {
    if (!key) key = TimelineKey{e.observed_at, session_id, e.id};
    return *key;
  };
  // Only a tool call or a file touch is evidence of a write; an assistant message with the same
  // words is not.
  if ((e.kind == AgentSessionEventKind::kToolCall || e.kind == AgentSessionEventKind::kFileTouch) &&
      contains_any(text, kSpecWritten)) {
    mark(spec_written, at());
  }
  if (is_spec_review(text)) {
    // A junior review never stands in for the normal one, nor the reverse. Reviews by other agents
    // set no review fact, though findings in their text are still taken below.
    const bool junior = contains_any(text, kJunior);
    if (agent == AgentKind::kClaudeCode) mark(junior ? claude_junior_review : claude_review, at());
    if (agent == AgentKind::kCodex) mark(junior ? codex_junior_review : codex_review, at());
  }
  const bool incorporated = incorporated_findings(text);
  if (!incorporated && reports_findings(text)) mark(findings, at());
  if (incorporated) mark(incorporation, at());
}

// Gives the same facts as folding both sets of events into one object. A new fact needs its own
// line here, or it is lost on merging.
void DogfoodFacts::merge(const DogfoodFacts& other) {
  mark(spec_written, other.spec_written);
  mark(claude_review, other.claude_review);
  mark(codex_review, other.codex_review);
  mark(claude_junior_review, other.claude_junior_review);
  mark(codex_junior_review, other.codex_junior_review);
  mark(findings, other.findings);
  mark(incorporation, other.incorporation);
}

DogfoodFacts facts_of(const WorktreeProject& project) {
  DogfoodFacts facts;
  for (const auto& b : project.bundles) {
    for (const auto& e : b.events) facts.fold(e, b.session.id, b.session.agent);
  }
  return facts;
}

NextActionChoice derive_next_action(const WorktreeProject& project) { return choose_next_action(facts_of(project)); }

// The order of the checks is the workflow: the first unmet step is returned. Each review must be
// at or after the latest spec write, so a new write sends the project back to the Claude review.
NextActionChoice choose_next_action(const DogfoodFacts& f) {
  using A = DogfoodNextAction;
  if (!f.spec_written) {
    return action(A::kWriteSpec, "Write spec", "No captured spec-writing activity exists for this worktree project.");
  }
  const TimelineKey& spec = *f.spec_written;
  if (!current(f.claude_review, spec)) {
    return action(A::kRunClaudeSpecReview, "Run Claude spec review",
                  "The spec exists, but no current Claude spec review is captured for this project.");
  }
  if (!current(f.codex_review, spec)) {
    return action(A::kRunCodexSpecReview, "Run Codex spec review",
                  "The spec exists, but no current Codex spec review is captured for this project.");
  }
  // Only an incorporation at or after the latest findings settles them. A junior review that
  // reports problems therefore leads back here before the next audit is suggested, but the normal
  // reviews need not be repeated after incorporating.
  if (current(f.findings, spec) && !(f.incorporation && *f.incorporation >= *f.findings)) {
    return action(A::kIncorporateSpecFindings, "Incorporate spec review findings",
                  "A captured spec review reported findings after the latest incorporation step.");
  }
  if (!current(f.claude_junior_review, spec)) {
    return action(A::kRunClaudeJuniorSpecReview, "Run Claude junior-dev spec audit",
                  "The normal spec review loop is complete, but Claude has not run the junior-dev audit prompt on the "
                  "current spec.");
  }
  if (!current(f.codex_junior_review, spec)) {
    return action(A::kRunCodexJuniorSpecReview, "Run Codex junior-dev spec audit",
                  "The normal spec review loop is complete, but Codex has not run the junior-dev audit prompt on the "
                  "current spec.");
  }
  return action(A::kMoveToWritingPlans, "Move to writing-plans",
                "The spec review and junior-dev audit loop is complete enough to move to planning.");
}

}  // namespace dadid::daemon::dogfood
