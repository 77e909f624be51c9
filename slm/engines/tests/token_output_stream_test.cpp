/*
 * Pushes token ids one at a time into a TokenOutputStream and checks which text comes out at each
 * step. Text is held back until the decoding has grown and ends in a letter or digit, and
 * decode_rest then hands over whatever is still held. Most tests run on a tiny tokenizer built in
 * memory, whose ids are known, so each expected piece can be worked out by hand. The last one
 * feeds random ids to the real chat tokenizer and compares the joined pieces with a single
 * decoding of them all.
 */
#include <gtest/gtest.h>

#include <random>

#include "slm/engines/token_output_stream.hpp"
#include "slm/tokenizer/pipeline.hpp"
#include "slm/tokenizer/tests/oracle_support.hpp"
#include "slm/tokenizer/unicode.hpp"

namespace qx_slm::engines {
namespace {

using tokenizer::Tokenizer;

// A small byte-level tokenizer: ids 0-255 are the single bytes, then a few words.
constexpr std::uint32_t kHello = 256, kComma = 257, kSpaceWorld = 258, kBang = 259, kNewline = 260, kSmile = 261;
// Added tokens, with ids above the base vocabulary. The first is marked special and the second is
// not, which decides whether its text shows up in the output.
constexpr std::uint32_t kImEnd = 300, kThink = 301;

Tokenizer small_tokenizer() {
  // A byte-level vocabulary spells each byte as a printable character, so the keys must go through
  // this table for the ByteLevel decoder to turn them back into bytes.
  const auto& bytes = tokenizer::detail::byte_to_char();
  nlohmann::json vocab = nlohmann::json::object();
  for (std::uint32_t b = 0; b < 256; ++b) vocab[bytes[b]] = b;
  auto byte_level = [&](std::string_view s) {
    std::string out;
    // The loop variable is unsigned because the emoji's bytes are above 127 and would index the
    // table with a negative number as signed chars.
    for (unsigned char c : s) out += bytes[c];
    return out;
  };
  vocab[byte_level("Hello")] = kHello;
  vocab[byte_level(",")] = kComma;
  vocab[byte_level(" world")] = kSpaceWorld;
  vocab[byte_level("!")] = kBang;
  vocab[byte_level("\n")] = kNewline;
  vocab[byte_level("🙂")] = kSmile;
  // With no merges, encoding would not join bytes into the words above; the tests push ids
  // directly, so the words need only decode.
  nlohmann::json doc = {
      {"added_tokens",
       {{{"id", kImEnd}, {"content", "<|im_end|>"}, {"special", true}, {"normalized", false}},
        {{"id", kThink}, {"content", "<think>"}, {"special", false}, {"normalized", false}}}},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
  auto t = Tokenizer::from_json(doc.dump());
  EXPECT_TRUE(t) << t.error().report();
  return std::move(*t);
}

std::string piece(const Result<std::optional<std::string>>& r) {
  EXPECT_TRUE(r) << r.error().report();
  return r && *r ? **r : std::string("<none>");
}

TEST(TokenOutputStreamTest, WorkedExample) {
  TokenOutputStream s(small_tokenizer());
  EXPECT_EQ(piece(s.next_token(kHello)), "Hello");
  // "Hello," ends in a comma, so nothing is released; the next id makes it "Hello, world", and the
  // comma leaves together with the word.
  EXPECT_EQ(piece(s.next_token(kComma)), "<none>");
  EXPECT_EQ(piece(s.next_token(kSpaceWorld)), ", world");
  EXPECT_EQ(piece(s.next_token(kBang)), "<none>");
  EXPECT_EQ(piece(s.decode_rest()), "!");
  EXPECT_EQ(piece(s.decode_rest()), "!");  // unchanged by asking twice
}

TEST(TokenOutputStreamTest, HeldBackUntilALetterOrDigitOrTheEnd) {
  TokenOutputStream s(small_tokenizer());
  EXPECT_EQ(piece(s.decode_rest()), "<none>");  // no ids
  EXPECT_EQ(piece(s.next_token(kNewline)), "<none>");
  EXPECT_EQ(piece(s.next_token(kSmile)), "<none>");
  // Characters serve as ids here because ids 0 to 255 equal their bytes: ' ' is id 32.
  EXPECT_EQ(piece(s.next_token(' ')), "<none>");
  EXPECT_EQ(piece(s.next_token('7')), "\n🙂 7");
  EXPECT_EQ(piece(s.decode_rest()), "<none>");  // everything released

  s.clear();
  EXPECT_TRUE(s.tokens().empty());
  EXPECT_EQ(piece(s.next_token('x')), "x");  // compares against the empty text again
}

TEST(TokenOutputStreamTest, CharacterSplitOverByteTokensComesOutWhole) {
  TokenOutputStream s(small_tokenizer());
  const std::string e_acute = "é";  // C3 A9
  EXPECT_EQ(piece(s.next_token('a')), "a");
  // Without the cast a signed char would turn into a huge id instead of 0xC3.
  EXPECT_EQ(piece(s.next_token(static_cast<unsigned char>(e_acute[0]))), "<none>");  // "a\uFFFD" for now
  EXPECT_EQ(piece(s.next_token(static_cast<unsigned char>(e_acute[1]))), "é");
  const std::string euro = "€";  // E2 82 AC, not alphanumeric
  // Even the third byte, which completes the sign, releases nothing, since the text still does not
  // end in a letter or digit.
  for (unsigned char b : euro) EXPECT_EQ(piece(s.next_token(b)), "<none>");
  EXPECT_EQ(piece(s.next_token('1')), "€1");
}

TEST(TokenOutputStreamTest, SpecialAndUnknownIdsContributeNothing) {
  TokenOutputStream s(small_tokenizer());
  EXPECT_EQ(piece(s.next_token(kHello)), "Hello");
  // The text still ends in the "o" of "Hello", but it has not grown, so there is no piece. An id
  // outside the vocabulary behaves the same way and is not an error.
  EXPECT_EQ(piece(s.next_token(kImEnd)), "<none>");
  EXPECT_EQ(piece(s.next_token(99999)), "<none>");
  EXPECT_EQ(piece(s.next_token(kThink)), "<none>");  // not special: text, ends in '>'
  EXPECT_EQ(piece(s.next_token('x')), "<think>x");
  EXPECT_EQ(piece(s.decode_rest()), "<none>");
}

TEST(TokenOutputStreamTest, GetTokenFindsAddedAndBaseTokens) {
  TokenOutputStream s(small_tokenizer());
  EXPECT_EQ(s.get_token("<|im_end|>"), kImEnd);
  EXPECT_EQ(s.get_token("<think>"), kThink);
  EXPECT_EQ(s.get_token("Hello"), kHello);
  EXPECT_EQ(s.get_token("missing"), std::nullopt);
}

// Over random id streams of the real chat tokenizer, the pieces joined equal
// the decoding of all ids, and every piece is whole UTF-8.
TEST(TokenOutputStreamTest, PiecesJoinToTheWholeDecodingOnTheRealTokenizer) {
  if (auto missing = tokenizer::testing::oracle_missing()) FAIL() << *missing;
  auto t = Tokenizer::from_file(tokenizer::testing::qwen3_tokenizer_path());
  ASSERT_TRUE(t) << t.error().report();
  TokenOutputStream s(std::move(*t));
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::uint32_t> any_id(0, 151700);  // a few beyond the vocabulary
  std::uniform_int_distribution<std::uint32_t> byte_id(0, 255);
  for (int round = 0; round < 200; ++round) {
    // One stream serves all rounds, so text or ids surviving the clear would spoil the next
    // round's comparison.
    s.clear();
    std::string joined;
    // The length may be 0, which covers a stream that ends before any id arrives.
    int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) {
      // One draw in three stays within ids 0 to 255, which a uniform pick over the full range
      // would hit only about once in 590.
      auto r = s.next_token(rng() % 3 ? any_id(rng) : byte_id(rng));
      ASSERT_TRUE(r);
      if (*r) {
        EXPECT_FALSE((*r)->empty());
        EXPECT_TRUE(tokenizer::unicode::is_valid_utf8(**r));
        joined += **r;
      }
    }
    auto rest = s.decode_rest();
    ASSERT_TRUE(rest);
    // There is no rest when the last piece already released everything.
    if (*rest) joined += **rest;
    auto whole = s.tokenizer().decode(s.tokens(), true);
    ASSERT_TRUE(whole);
    EXPECT_EQ(joined, *whole) << "round " << round;
  }
}

}  // namespace
}  // namespace qx_slm::engines
