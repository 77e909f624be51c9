#pragma once

// Instructions the developer keeps repeating to the agent: which prompts could
// be a standing rule at all, which say the same thing, and which are repeated
// at least three times. Pure text analysis.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::daemon::patterns {

inline constexpr std::size_t kMinOccurrences = 3;

struct PromptSource {
  std::string text;
  std::string session_id;
  std::string at;
};

struct RepeatedInstruction {
  std::string text;
  std::optional<std::string> last_seen;
  std::uint64_t occurrences = 0;
  std::uint64_t sessions = 0;
  friend bool operator==(const RepeatedInstruction&, const RepeatedInstruction&) = default;
};

using TokenSet = std::set<std::string>;

// The lower-cased alphanumeric words of the text, duplicates collapsed.
TokenSet token_set(std::string_view text);

bool is_codifiable(std::string_view text);
bool is_same_instruction(const TokenSet& tokens, std::string_view other);
// The words a posted prompt is compared by with repeated instructions (with
// `is_same_instruction`); nothing when it could not be a standing rule.
std::optional<TokenSet> restating_words(std::string_view prompt);

// One prompt and what the detector needs of its text, worked out once, so
// that a prompt the detector sees again on every posted prompt need not be:
// the words of the trimmed text, whether it could be a standing rule, and the
// trimmed text with its length in characters.
struct AnalysedPrompt {
  PromptSource source;
  bool codifiable = false;
  // The distinct lower-cased words ordered by (hash, word), and their hashes:
  // two prompts' shared words come from one merge that compares words only
  // where the hashes agree.
  std::vector<std::size_t> token_hashes;
  std::vector<std::string> words;
  std::size_t trimmed_offset = 0;
  std::size_t trimmed_size = 0;
  std::size_t trimmed_chars = 0;

  std::string_view trimmed() const { return std::string_view(source.text).substr(trimmed_offset, trimmed_size); }
};

AnalysedPrompt analyse_prompt(PromptSource source);
// Whether `text` is too long to be a standing rule (`analyse_prompt` would
// find it not codifiable): a test that reads it once, without splitting it
// into words.
bool too_long_for_rule(std::string_view text);

// Groups of the same instruction seen at least three times, most seen first
// (then by text); each group is named by its shortest member.
std::vector<RepeatedInstruction> detect_repeated_instructions(std::span<const AnalysedPrompt* const> prompts);
std::vector<RepeatedInstruction> detect_repeated_instructions(const std::vector<PromptSource>& sources);

// Prompts that come and go together, in order: `owner` keeps them alive and
// stands for them, so one owner must always hold the same prompts.
struct PromptRun {
  std::shared_ptr<const void> owner;
  std::span<const AnalysedPrompt* const> prompts;
};

// `detect_repeated_instructions` over the runs' prompts one after another,
// remembering the groupings of earlier calls: a call groups again only from
// the first run that is neither the same owner as before nor the same prompts
// with more after them (a run whose prompts changed must come with a new
// owner). A call takes the grouping whose last run began with the same prompt,
// so that a session whose prompts come last and grow one at a time costs only
// its new prompts; otherwise a new grouping while there are fewer than the
// most, else the one used longest ago. Safe to share between threads: a
// grouping serves one call at a time, and when every one is in use a call
// works out its answer afresh.
class GroupingMemo {
 public:
  // Groupings are made as calls need them, up to this many.
  static constexpr std::size_t kMaxGroupings = 64;

  explicit GroupingMemo(std::size_t max_groupings = kMaxGroupings);
  ~GroupingMemo();
  GroupingMemo(const GroupingMemo&) = delete;
  GroupingMemo& operator=(const GroupingMemo&) = delete;

  std::vector<RepeatedInstruction> detect(std::span<const PromptRun> runs);

 private:
  struct State;
  // Guards which groupings are in use and what they are known by; a
  // grouping's own contents belong to the call using it.
  std::mutex mutex_;
  std::vector<std::unique_ptr<State>> states_;
  std::size_t max_groupings_;
  std::uint64_t calls_ = 0;
};

}  // namespace dadid::daemon::patterns
