/*
 * Removes the reasoning between think tags from a model's answer, either from the finished text or
 * chunk by chunk. The streaming filter gathers input in `pending_`, releases what can no longer
 * belong to a tag and keeps the rest for the next push. `finish` must come last, since it hands
 * out or drops what is still held.
 */
#include "slm/server/thinking.hpp"

#include "slm/tokenizer/unicode.hpp"

namespace qx_slm::server {

namespace unicode = tokenizer::unicode;

std::string strip_thinking(std::string_view text) {
  std::string result;
  std::string_view rest = text;
  while (true) {
    std::size_t open = rest.find(kThinkOpen);
    if (open == std::string_view::npos) {
      // Looked for only when no opening tag is left. "a</think>b</think>\n c" loses "a" and then
      // "b" with their tags, and the final trim leaves "c".
      std::size_t close = rest.find(kThinkClose);
      if (close != std::string_view::npos) {
        // A closing tag without its opening one: what came before was reasoning.
        rest.remove_prefix(close + kThinkClose.size());
        continue;
      }
      result.append(rest);
      break;
    }
    result.append(rest.substr(0, open));
    rest.remove_prefix(open + kThinkOpen.size());
    std::size_t close = rest.find(kThinkClose);
    if (close == std::string_view::npos) break;  // never closed: the rest is reasoning
    rest.remove_prefix(close + kThinkClose.size());
  }
  return std::string(unicode::trim_start_white_space(result));
}

std::string ThinkingStreamFilter::push(std::string_view chunk) {
  std::string out;
  if (chunk.empty()) return out;
  pending_.append(chunk);
  while (true) {
    if (in_think_) {
      std::size_t close = pending_.find(kThinkClose);
      if (close != std::string::npos) {
        pending_.erase(0, close + kThinkClose.size());
        in_think_ = false;
        after_close_ = true;
        continue;
      }
      // Keep only what could be the start of the closing tag.
      if (pending_.size() >= kThinkClose.size()) {
        // Seven bytes are enough to hold any unfinished closing tag. The start then moves back to
        // a character boundary, so the buffer never begins inside a multi-byte character.
        std::size_t start = pending_.size() - (kThinkClose.size() - 1);
        while (start > 0 && !unicode::is_char_boundary(pending_, start)) --start;
        pending_.erase(0, start);
      }
      return out;
    }
    std::size_t open = pending_.find(kThinkOpen);
    if (open != std::string::npos) {
      out.append(pending_, 0, open);
      pending_.erase(0, open + kThinkOpen.size());
      in_think_ = true;
      continue;
    }
    std::size_t close = pending_.find(kThinkClose);
    if (close != std::string::npos) {
      pending_.erase(0, close + kThinkClose.size());
      after_close_ = true;
      continue;
    }
    // Hold back a tail that could still become an opening tag. The tag is
    // ASCII, so such a tail always starts at a character boundary.
    std::size_t held = 0;
    // Tries the longest tail first, at most six bytes: "value <thi" holds back "<thi" and releases
    // "value ".
    for (std::size_t k = std::min(pending_.size(), kThinkOpen.size() - 1); k > 0; --k) {
      if (std::string_view(pending_).substr(pending_.size() - k) == kThinkOpen.substr(0, k)) {
        held = k;
        break;
      }
    }
    std::string releasable = pending_.substr(0, pending_.size() - held);
    pending_.erase(0, pending_.size() - held);
    // Returning before the flag is cleared keeps the trimming due when the whole buffer is held
    // back.
    if (releasable.empty()) return out;
    if (after_close_) {
      releasable = std::string(unicode::trim_start_white_space(releasable));
      after_close_ = false;
    }
    out += releasable;
    return out;
  }
}

// Outside a block at most six held bytes remain, the start of a tag that never came, and they are
// released. Inside a block they are dropped. The reset lets the same filter take a new stream.
std::string ThinkingStreamFilter::finish() {
  std::string out;
  if (!in_think_) {
    out = strip_thinking(pending_);
    if (after_close_) out = std::string(unicode::trim_start_white_space(out));
  }
  pending_.clear();
  in_think_ = false;
  after_close_ = false;
  return out;
}

}  // namespace qx_slm::server
