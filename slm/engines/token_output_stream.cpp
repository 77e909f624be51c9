/*
 * Turns a growing list of token ids into pieces of text by decoding a short window of ids twice,
 * once without and once with the new ids, and cutting off the part already shown. Two indexes into
 * the id list drive this: the window starts at the last released piece, so new ids are decoded
 * next to their neighbours without decoding the whole history. Both indexes move only when a piece
 * is released, so ids that give nothing yet pile up in the window.
 */
#include "slm/engines/token_output_stream.hpp"

#include "slm/tokenizer/unicode.hpp"

namespace qx_slm::engines {

namespace unicode = tokenizer::unicode;

namespace {

// The new text from where the previous one ended. Decoding is normally
// prefix-stable; when it is not, the cut moves forward to the next character
// boundary so a piece is always whole UTF-8.
std::string tail_after(const std::string& text, std::size_t previous_size) {
  // The cut can reach the end and give an empty string: with a previous size of 1 and a text of
  // one two-byte character, it moves to 2.
  std::size_t cut = previous_size;
  while (cut < text.size() && !unicode::is_char_boundary(text, cut)) ++cut;
  return text.substr(cut);
}

bool ends_in_alphanumeric(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = unicode::last_char_start(text);
  return unicode::is_alphanumeric(unicode::next_code_point(text, i));
}

}  // namespace

TokenOutputStream::TokenOutputStream(tokenizer::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

Result<std::string> TokenOutputStream::decode(std::span<const std::uint32_t> ids) const {
  auto text = tokenizer_.decode(ids, true);
  if (!text) return fail("cannot decode: " + text.error().message());
  return text;
}

Result<std::string> TokenOutputStream::previous_text() const {
  if (tokens_.empty()) return std::string();
  return decode(std::span(tokens_).subspan(window_start_, emitted_end_ - window_start_));
}

// Say the ids decode to "Hello", "," and " world". The first is released and sets the end to 1.
// The second gives "Hello,", which ends in a comma and is held. The third gives "Hello, world",
// longer than the 5 bytes shown, so ", world" is released and the window becomes ids 1 to 3.
Result<std::optional<std::string>> TokenOutputStream::next_token(std::uint32_t id) {
  auto previous = previous_text();
  if (!previous) return std::unexpected(previous.error());
  tokens_.push_back(id);
  auto text = decode(std::span(tokens_).subspan(window_start_));
  if (!text) return std::unexpected(text.error());
  if (text->size() > previous->size() && ends_in_alphanumeric(*text)) {
    std::string piece = tail_after(*text, previous->size());
    // The old end must be read before the next line overwrites it, as the piece just released
    // becomes the new window.
    window_start_ = emitted_end_;
    emitted_end_ = tokens_.size();
    return std::optional<std::string>(std::move(piece));
  }
  return std::optional<std::string>();
}

// Unlike `next_token`, this does not ask for a final letter or digit, so held punctuation comes
// out at the end of a completion.
Result<std::optional<std::string>> TokenOutputStream::decode_rest() const {
  auto previous = previous_text();
  if (!previous) return std::unexpected(previous.error());
  auto text = decode(std::span(tokens_).subspan(window_start_));
  if (!text) return std::unexpected(text.error());
  if (text->size() > previous->size()) {
    std::string piece = tail_after(*text, previous->size());
    if (!piece.empty()) return std::optional<std::string>(std::move(piece));
  }
  return std::optional<std::string>();
}

std::optional<std::uint32_t> TokenOutputStream::get_token(std::string_view text) const {
  // The whole map is built on every call, as the engine asks only while loading.
  auto vocab = tokenizer_.get_vocab(true);
  auto it = vocab.find(std::string(text));
  if (it == vocab.end()) return std::nullopt;
  return it->second;
}

void TokenOutputStream::clear() {
  tokens_.clear();
  window_start_ = 0;
  emitted_end_ = 0;
}

}  // namespace qx_slm::engines
