// The byte-level BPE tokenizer against the reference Qwen3 tokenizer, on the
// model's real tokenizer.json.
#include <gtest/gtest.h>

#include <random>

#include "slm/tokenizer/tests/oracle_support.hpp"
#include "slm/tokenizer/tokenizer.hpp"

namespace qx_slm::tokenizer {
namespace {

using testing::corpus;
using testing::oracle_missing;
using testing::qwen3_tokenizer_path;
using testing::run_oracle;

// Loads the tokenizer once for the whole suite and shares it through a static pointer, so each
// test avoids parsing the large file again. The tests must only read from it.
class Qwen3OracleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves the pointer null without a failure here; SetUp() then fails each test with the
    // reason.
    if (auto missing = oracle_missing()) return;
    auto t = Tokenizer::from_file(qwen3_tokenizer_path());
    ASSERT_TRUE(t) << t.error().report();
    tokenizer_ = new Tokenizer(std::move(*t));
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    tokenizer_ = nullptr;
  }
  void SetUp() override {
    if (auto missing = oracle_missing()) FAIL() << *missing;
    // Stops a test from using a null pointer when the reference files exist but loading failed in
    // SetUpTestSuite().
    ASSERT_NE(tokenizer_, nullptr);
  }

  // A failed encode is recorded without ending the test, and the empty list lets the caller go on
  // to its next text.
  static std::vector<std::uint32_t> encode(const std::string& text) {
    auto e = tokenizer_->encode(text, true);
    EXPECT_TRUE(e) << e.error().report();
    return e ? e->ids : std::vector<std::uint32_t>{};
  }

  static Tokenizer* tokenizer_;
};

Tokenizer* Qwen3OracleTest::tokenizer_ = nullptr;

// The base vocabulary and the 26 added tokens make 151,669 entries, which is where the top id
// 151668 in the random test comes from.
TEST_F(Qwen3OracleTest, LoadsTheWholeVocabulary) {
  EXPECT_EQ(tokenizer_->vocab_size(false), 151643u);
  EXPECT_EQ(tokenizer_->vocab_size(true), 151643u + 26u);
  EXPECT_EQ(tokenizer_->token_to_id("<|im_end|>"), 151645u);
  EXPECT_EQ(tokenizer_->token_to_id("<think>"), 151667u);
  EXPECT_EQ(tokenizer_->id_to_token(151643), "<|endoftext|>");
  EXPECT_EQ(tokenizer_->get_vocab(true).size(), 151669u);
}

TEST_F(Qwen3OracleTest, CorpusEncodesAndDecodesLikeTheReference) {
  auto texts = corpus();
  // One longer text mixing everything, some texts cut short at a character boundary.
  std::string mixed;
  for (int round = 0; round < 20; ++round) {
    for (const auto& t : texts) {
      // Rounds 0, 3, 6 and so on use the whole text; the others keep two thirds of its bytes. The
      // first corpus text has 38 bytes, so 38 * 2 / 3 = 25 leaves "Hello, world! How are you". If
      // the cut lands on a continuation byte it moves back to the start of that character, which
      // keeps `mixed` valid UTF-8.
      std::size_t cut = round % 3 == 0 ? t.size() : t.size() * 2 / 3;
      while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
      mixed += t.substr(0, cut) + (round % 2 ? " " : "\n");
    }
  }
  texts.push_back(mixed);
  // Long runs of one character class.
  texts.push_back(std::string(3000, ' '));
  texts.push_back(std::string(3000, 'a'));
  texts.push_back(std::string(1000, '7') + "\n\n\n" + std::string(1000, '\n') + "x");

  std::vector<std::vector<std::uint32_t>> ours;
  for (const auto& t : texts) ours.push_back(encode(t));
  // One child process handles the whole batch. The reference decodes our ids, not its own, so the
  // decode check still compares like with like when an encoding differs.
  auto reference = run_oracle("qwen3", "", {{"encode", texts}, {"add_special_tokens", true}, {"decode", ours}});
  // Must hold before the loop indexes the reply by text number.
  ASSERT_EQ(reference["encode"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ours[i], reference["encode"][i].get<std::vector<std::uint32_t>>()) << "text " << i << ": " << texts[i];
    auto decoded = tokenizer_->decode(ours[i], true);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, reference["decode"][i].get<std::string>()) << "text " << i;
  }
}

TEST_F(Qwen3OracleTest, RandomIdsDecodeLikeTheReference) {
  // Random ids split characters across tokens and mix in special tokens.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::uint32_t> any_id(0, 151668);
  std::uniform_int_distribution<std::uint32_t> byte_id(0, 255);  // the single-byte tokens come first
  std::uniform_int_distribution<int> length(1, 12);
  std::vector<std::vector<std::uint32_t>> lists;
  // Even lists draw only single-byte tokens, which often form broken UTF-8, so both sides must
  // also agree on how they render that. Odd lists draw from the full id range, special tokens
  // included. The fixed seed repeats the same lists on each run with a given standard library.
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint32_t> ids;
    for (int n = length(rng); n > 0; --n) ids.push_back(i % 2 ? any_id(rng) : byte_id(rng));
    lists.push_back(ids);
  }
  auto reference = run_oracle("qwen3", "", {{"decode", lists}});
  for (std::size_t i = 0; i < lists.size(); ++i) {
    auto decoded = tokenizer_->decode(lists[i], true);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, reference["decode"][i].get<std::string>()) << "list " << i;
  }
}

// Both kinds of marker are added tokens, but only those flagged special are dropped when the
// second argument of decode is true. With false, the input comes back in full.
TEST_F(Qwen3OracleTest, ThinkTagsDecodeAsTextButChatMarkersAreSkipped) {
  auto ids = encode("<|im_start|>assistant\n<think>\nhm\n</think>\n\nok<|im_end|>");
  auto text = tokenizer_->decode(ids, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "assistant\n<think>\nhm\n</think>\n\nok");
  auto with_special = tokenizer_->decode(ids, false);
  ASSERT_TRUE(with_special);
  EXPECT_EQ(*with_special, "<|im_start|>assistant\n<think>\nhm\n</think>\n\nok<|im_end|>");
}

}  // namespace
}  // namespace qx_slm::tokenizer
