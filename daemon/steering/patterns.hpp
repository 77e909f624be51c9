#pragma once

// Instructions the developer keeps repeating to the agent: which prompts could
// be a standing rule at all, which say the same thing, and which are repeated
// at least three times. Pure text analysis.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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
bool prompt_restates(std::string_view prompt, std::string_view instruction);

// What the detector needs of one prompt's text: the token set of the trimmed
// text and whether it could be a standing rule.
struct PromptAnalysis {
  TokenSet tokens;
  bool codifiable = false;
};

// Analyses kept by prompt text. The detector sees every recent prompt again
// on each posted prompt; with this each text is worked out once. Safe to
// share between threads; past a bound it starts afresh.
class PromptAnalysisCache {
 public:
  std::shared_ptr<const PromptAnalysis> get(std::string_view text);

 private:
  static constexpr std::size_t kMaxEntries = 65536;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const PromptAnalysis>> entries_;
};

// `cache`, when given, supplies and keeps the analyses; the answer is the same.
std::vector<RepeatedInstruction> detect_repeated_instructions(const std::vector<PromptSource>& sources,
                                                              PromptAnalysisCache* cache = nullptr);

}  // namespace dadid::daemon::patterns
