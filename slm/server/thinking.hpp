#pragma once

#include <string>
#include <string_view>

// Removes the model's reasoning, written between "<think>" and "</think>",
// from whole completions and from completions streamed piece by piece.
namespace qx_slm::server {

inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";

// The completion without its thinking blocks and without leading white space.
std::string strip_thinking(std::string_view text);

// The streamed form: holds back text that could still turn into a tag.
// One filter serves one completion: push every piece, then finish.
class ThinkingStreamFilter {
 public:
  // The visible text that became releasable with this chunk, possibly empty.
  std::string push(std::string_view chunk);
  // The visible text still held back. Ends the completion: the filter is
  // new again afterwards.
  std::string finish();

 private:
  std::string pending_;      // received, neither released nor discarded
  bool in_think_ = false;    // inside a block
  bool after_close_ = false; // a closing tag was consumed and nothing released since
};

}  // namespace qx_slm::server
