/*
 * Decides whether a session's events warrant a pause, and which one. decide_pause checks the day's
 * budget, runs each trigger that has not yet fired in priority order, keeps the first proposal and
 * asks the trial for its arm. A trigger scans the borrowed context from scratch, returns at its
 * first match and builds its proposal through triggers::candidate, which drops it when there is no
 * receipt to show. Nothing is remembered between calls, so counts and runs are rebuilt from the
 * events each time.
 */
#include "daemon/pause/triggers.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "daemon/base/text.hpp"
#include "daemon/base/unicode.hpp"
#include "daemon/pause/thresholds.hpp"

namespace dadid::daemon::pause {

using protocol::AgentDecision;
using protocol::AgentSessionEvent;
using protocol::AgentSessionEventKind;

namespace {

constexpr auto kPause = json::record<Pause>(
    "Pause", json::required("kind", &Pause::kind), json::required("statement", &Pause::statement),
    json::required("receipt", &Pause::receipt), json::required("continueLabel", &Pause::continue_label));

bool is_accepted(const AgentSessionEvent& e) {
  return e.kind == AgentSessionEventKind::kUserDecision && e.decision == AgentDecision::kAccepted;
}

// A command result with an exit code or a test result with an outcome: the
// check's verdict, true when it failed.
std::optional<bool> check_failed(const AgentSessionEvent& e) {
  // A result without its exit code or outcome gives no verdict, so it neither adds to a run of
  // failures nor ends one.
  if (e.kind == AgentSessionEventKind::kCommandResult && e.exit_code) return *e.exit_code != 0;
  if (e.kind == AgentSessionEventKind::kTestResult && e.test_passed) return !*e.test_passed;
  return std::nullopt;
}

// Looks for kUnreadRun accepted edits in a row where none of the files was read earlier in the
// session. Tool calls and other events between the accepts leave the run alone. A rejection, an
// accept without files, or an accept with at least one file already read clears it. With a run of
// 4, accepting a, b, c and d unread fires at d, but reading c before accepting it restarts the
// count at zero.
std::optional<PauseCandidate> accept_run_unread(const PauseContext& context) {
  // Holds views into the context's events, which must outlive this call. Paths are compared byte
  // for byte, without lowering.
  std::unordered_set<std::string_view> read;
  std::vector<const AgentSessionEvent*> run;
  for (const auto& e : context.events) {
    if (e.kind == AgentSessionEventKind::kToolCall) {
      if (e.summary && thresholds::is_read_summary(*e.summary)) {
        for (const auto& f : e.files_touched) read.insert(f);
      }
      continue;
    }
    if (e.kind != AgentSessionEventKind::kUserDecision) continue;
    const bool unread_accept = is_accepted(e) && !e.files_touched.empty() &&
                               std::ranges::none_of(e.files_touched, [&](const std::string& f) { return read.contains(f); });
    if (!unread_accept) {
      run.clear();
      continue;
    }
    run.push_back(&e);
    if (run.size() < kUnreadRun) continue;
    std::vector<std::string> paths;
    for (const auto* r : run) paths.insert(paths.end(), r->files_touched.begin(), r->files_touched.end());
    // The receipt cites the oldest accept of the run. Its file list has a front element because
    // accepts without files never enter the run.
    const auto* first = run.front();
    return triggers::candidate(PauseTriggerKind::kAcceptRunUnread,
                               fmt::format("{} edits accepted in a row without opening the file.", run.size()),
                               Receipt::for_file_in(first->files_touched.front(), first->summary), std::move(paths));
  }
  return std::nullopt;
}

// Finds, in one pass over a text, the first of many needles (in their
// order) that the text contains: an Aho-Corasick automaton over the needles,
// fed the text's bytes ASCII-lowered, so a path is never copied and the cost
// does not grow with the number of decided entities.
class FirstNeedle {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Needles must arrive already lowered, since only the searched text is lowered here. Node 0, the
  // root, has to exist before add, and link has to run after the last add because it needs the
  // complete trie.
  explicit FirstNeedle(const std::vector<std::string>& needles) {
    nodes_.emplace_back();
    for (std::size_t i = 0; i < needles.size(); ++i) add(needles[i], i);
    link();
  }

  // The index of the first needle in `text` (lowered), or kNone.
  std::size_t first_in(std::string_view text) const {
    std::size_t best = kNone;
    int state = 0;
    for (const char raw : text) {
      // The cast to unsigned char keeps bytes of 0x80 and above from becoming negative indexes
      // into root_.
      const auto c = static_cast<unsigned char>(raw >= 'A' && raw <= 'Z' ? raw - 'A' + 'a' : raw);
      // On a mismatch the state falls back to the longest shorter suffix that is still a prefix of
      // some needle, and the same byte is tried again. At the root the byte is dropped.
      for (;;) {
        if (const int next = child(state, c); next >= 0) {
          state = next;
          break;
        }
        if (state == 0) break;
        state = nodes_[static_cast<std::size_t>(state)].fail;
      }
      // The scan goes on after a hit because a needle of lower index may appear later. With
      // needles "pool" (0) and "ledger" (1), "ledger/pool.cpp" first gives 1 and then 0.
      best = std::min(best, nodes_[static_cast<std::size_t>(state)].best);
    }
    return best;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;
    int fail = 0;
    std::size_t best = kNone;  // the first needle ending here or on the fail chain
  };

  int child(int node, unsigned char c) const {
    // The root's children live in root_, not in its node's next list, so the most common lookup is
    // one array access. The add and link methods must respect this split.
    if (node == 0) return root_[c];
    for (const auto& [byte, to] : nodes_[static_cast<std::size_t>(node)].next) {
      if (byte == c) return to;
    }
    return -1;
  }

  void add(std::string_view needle, std::size_t index) {
    int node = 0;
    for (const char raw : needle) {
      const auto c = static_cast<unsigned char>(raw);
      int next = child(node, c);
      if (next < 0) {
        next = static_cast<int>(nodes_.size());
        // This may move the nodes in memory, so the code carries node indexes across it instead of
        // references.
        nodes_.emplace_back();
        if (node == 0) {
          root_[c] = next;
        } else {
          nodes_[static_cast<std::size_t>(node)].next.emplace_back(c, next);
        }
      }
      node = next;
    }
    auto& end = nodes_[static_cast<std::size_t>(node)].best;
    // When two needles are equal the lower index stays, so the earlier one in the list wins.
    end = std::min(end, index);
  }

  // Breadth first, so every fail target is linked before it is used.
  void link() {
    std::vector<int> queue;
    for (const int c : root_) {
      if (c >= 0) queue.push_back(c);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const int node = queue[head];
      // Adding no nodes here keeps this reference valid while the children are linked. Children of
      // the root keep the default fail of 0.
      for (const auto& [c, to] : nodes_[static_cast<std::size_t>(node)].next) {
        int f = nodes_[static_cast<std::size_t>(node)].fail;
        while (f != 0 && child(f, c) < 0) f = nodes_[static_cast<std::size_t>(f)].fail;
        const int target = child(f, c);
        auto& linked = nodes_[static_cast<std::size_t>(to)];
        linked.fail = target >= 0 && target != to ? target : 0;
        // Inherits the best needle of the fail target, which is already final because it lies at a
        // smaller depth. With "pool" (0) and "spool" (1), the end of "spool" fails to the end of
        // "pool", so its best becomes 0.
        linked.best = std::min(linked.best, nodes_[static_cast<std::size_t>(linked.fail)].best);
        queue.push_back(to);
      }
    }
  }

  std::array<int, 256> root_ = make_root();
  std::vector<Node> nodes_;

  static std::array<int, 256> make_root() {
    std::array<int, 256> r{};
    r.fill(-1);
    return r;
  }
};

std::optional<PauseCandidate> contradicts_decision(const PauseContext& context) {
  // Each entity trimmed and lowered once per call, in decision order and
  // then entity order; one byte or less never matches.
  std::vector<std::string> needles;
  // Runs parallel to needles: owners[i] is the decision that needles[i] came from. Both are pushed
  // after the length check, so a skipped entity shifts neither.
  std::vector<const protocol::Decision*> owners;
  for (const auto& d : context.decisions) {
    for (const auto& entity : d.entities) {
      std::string lowered = ascii_lower(trim_unicode(entity.name));
      if (lowered.size() <= 1) continue;
      needles.push_back(std::move(lowered));
      owners.push_back(&d);
    }
  }
  if (needles.empty()) return std::nullopt;
  const FirstNeedle matcher(needles);
  // The earliest event with a match wins, then its first matching file, then the needle listed
  // first. Events of every kind count as long as they name files.
  for (const auto& e : context.events) {
    for (const auto& file : e.files_touched) {
      const std::size_t found = matcher.first_in(file);
      if (found == FirstNeedle::kNone) continue;
      return triggers::candidate(
          PauseTriggerKind::kContradictsDecision,
          fmt::format("This touches something the team already decided: {}", owners[found]->claim),
          Receipt::for_file_in(file, e.summary), {file});
    }
  }
  return std::nullopt;
}

// Counts failed checks since the last passing check or user decision, and fires when an accept
// arrives with at least kFailuresBeforeAccept of them. Three failures and then an accept fire. Two
// failures and an accept do not, and that accept resets the count, as does a rejection or a pass.
std::optional<PauseCandidate> post_failure_accept(const PauseContext& context) {
  std::uint64_t failures = 0;
  const AgentSessionEvent* last_failing = nullptr;
  for (const auto& e : context.events) {
    if (e.kind == AgentSessionEventKind::kUserDecision) {
      if (!is_accepted(e) || failures < kFailuresBeforeAccept) {
        failures = 0;
        continue;
      }
      std::optional<Receipt> receipt;
      if (!e.files_touched.empty()) {
        receipt = Receipt::for_file_in(e.files_touched.front(), e.summary);
      } else if (last_failing->summary && !trim_unicode(*last_failing->summary).empty()) {
        receipt = Receipt::prompt(*last_failing->summary);
      }
      return triggers::candidate(PauseTriggerKind::kPostFailureAccept,
                                 fmt::format("Accepted straight after {} failed attempts.", failures),
                                 std::move(receipt), e.files_touched);
    }
    const auto failed = check_failed(e);
    if (!failed) continue;
    if (*failed) {
      ++failures;
      last_failing = &e;
    } else {
      failures = 0;
    }
  }
  return std::nullopt;
}

// Proposes a pause for touched paths that no checkpoint covers, that were revised at least
// kRepeatedRevisions times, and that carry some further consequence signal.
std::optional<PauseCandidate> unwatched_consequence(const PauseContext& context) {
  std::vector<std::string_view> touched;
  for (const auto& e : context.events) {
    if (e.kind == AgentSessionEventKind::kFileTouch || is_accepted(e)) {
      touched.insert(touched.end(), e.files_touched.begin(), e.files_touched.end());
    }
  }
  // Sorting lets unique drop the duplicates, so each path is looked up once. It also makes the
  // path named in the statement the first in byte order, not the first touched.
  std::ranges::sort(touched);
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());

  std::vector<std::string> kept;
  for (const auto path : touched) {
    if (context.checkpoints.covers(path)) continue;
    if (context.change_history.revisions_of(path) < kRepeatedRevisions) continue;
    auto signals = context.change_history.signals(path);
    // The revision count was already required above, so this signal on its own must not qualify
    // the path.
    signals.erase(ConsequenceSignal::kRepeatedRevision);
    if (!signals.empty()) kept.emplace_back(path);
  }
  if (kept.empty()) return std::nullopt;
  // Refers into kept, so the statement and the receipt are built before kept is moved away.
  const std::string& first = kept.front();
  const std::string_view area = checkpoint::area_of(first);
  auto statement =
      fmt::format("{} has been revised {} times in version history, and this change touches it with no check of "
                  "yours in {}.",
                  first, context.change_history.revisions_of(first),
                  area.empty() ? std::string_view("the repository root") : area);
  const std::string_view trimmed = trim_unicode(first);
  std::optional<Receipt> receipt;
  if (!trimmed.empty()) receipt = Receipt{FileReceipt{std::string(trimmed), std::nullopt, std::nullopt}};
  return triggers::candidate(PauseTriggerKind::kUnwatchedConsequence, std::move(statement), std::move(receipt),
                             std::move(kept));
}

// Words split at white space, each lowered in ASCII, joined by one blank.
std::string correction_key(std::string_view text) {
  std::string key;
  std::size_t word_start = std::string::npos;
  const auto flush = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    if (!key.empty()) key += ' ';
    key += ascii_lower(text.substr(word_start, end - word_start));
    word_start = std::string::npos;
  };
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t begin, std::size_t end) {
    (void)end;
    if (unicode::is_white_space(cp)) {
      flush(begin);
    } else if (word_start == std::string::npos) {
      word_start = begin;
    }
  });
  // The last word has no white space after it to flush it. After trailing blanks this does
  // nothing.
  flush(text.size());
  return key;
}

// Counts each correction by its key over the whole session, and other prompts in between do not
// reset it. "Undo that", "undo  THAT" and " undo that" share one key, so the third fires.
std::optional<PauseCandidate> repeated_correction(const PauseContext& context) {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const auto& e : context.events) {
    if (e.kind != AgentSessionEventKind::kTaskPrompt || !e.summary || !thresholds::is_correction(*e.summary)) {
      continue;
    }
    const auto count = ++counts[correction_key(*e.summary)];
    if (count < kRepeatedCorrections) continue;
    return triggers::candidate(PauseTriggerKind::kRepeatedCorrection,
                               fmt::format("You have made this same correction {} times.", count),
                               Receipt::prompt(*e.summary), {});
  }
  return std::nullopt;
}

}  // namespace

DADID_JSON_RECORD_IMPL(Pause, kPause)

namespace triggers {

std::optional<PauseCandidate> candidate(PauseTriggerKind kind, std::string statement, std::optional<Receipt> receipt,
                                        std::vector<std::string> paths) {
  if (!receipt) return std::nullopt;
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return PauseCandidate{kind, std::move(statement), std::move(*receipt), std::move(paths)};
}

std::optional<PauseCandidate> evaluate(PauseTriggerKind kind, const PauseContext& context) {
  switch (kind) {
    case PauseTriggerKind::kAcceptRunUnread: return accept_run_unread(context);
    case PauseTriggerKind::kContradictsDecision: return contradicts_decision(context);
    case PauseTriggerKind::kUnwatchedConsequence: return unwatched_consequence(context);
    case PauseTriggerKind::kRepeatedCorrection: return repeated_correction(context);
    case PauseTriggerKind::kPostFailureAccept: return post_failure_accept(context);
  }
  return std::nullopt;
}

}  // namespace triggers

std::optional<Pause> PauseDecision::to_pause() const {
  if (assignment == trial::Assignment::kWithheld) return std::nullopt;
  // Copies from the candidate, leaving the decision intact for the caller.
  return Pause{candidate.kind, candidate.statement, candidate.receipt, "continue"};
}

std::optional<PauseDecision> decide_pause(const PauseContext& context) {
  // A budget row from another day stops the pause even when its fired count is low, so the caller
  // has to supply a row for today.
  if (context.budget.local_day != context.today || context.budget.fired >= store::kDailyInterruptions) {
    return std::nullopt;
  }
  std::vector<PauseCandidate> found;
  for (const auto kind : kTriggerPriority) {
    if (std::ranges::find(context.fired_kinds, kind) != context.fired_kinds.end()) continue;
    // Evaluation goes on after the first hit because the later kinds fill also_matched.
    if (auto c = triggers::evaluate(kind, context)) found.push_back(std::move(*c));
  }
  if (found.empty()) return std::nullopt;
  PauseDecision decision;
  for (std::size_t i = 1; i < found.size(); ++i) decision.also_matched.push_back(found[i].kind);
  decision.candidate = std::move(found.front());
  // Reads the chosen candidate's kind and paths, so it must follow the move out of found.
  decision.assignment =
      trial::assign(context.session_id, decision.candidate.kind, decision.candidate.touched_paths, context.consent);
  return decision;
}

}  // namespace dadid::daemon::pause
