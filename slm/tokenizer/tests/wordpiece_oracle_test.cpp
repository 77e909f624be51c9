// BERT WordPiece with batch padding, against the reference tokenizer on a
// BERT-shaped tokenizer.json built from the bert-tokenizer package's vocabulary.
#include <gtest/gtest.h>

#include "dadid_testing/temp_dir.hpp"
#include "slm/tokenizer/tests/oracle_support.hpp"
#include "slm/tokenizer/tokenizer.hpp"

namespace qx_slm::tokenizer {
namespace {

using testing::corpus;
using testing::make_bert_tokenizer_json;
using testing::oracle_missing;
using testing::run_oracle;

// Gives each test its own tokenizer, so set_padding in one test cannot affect another. The JSON
// text is kept beside it for tests that write it to disk or edit it and load it again.
class WordPieceOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing reference tokenizer is reported as a failure, not a skip. FAIL also returns from
    // SetUp, and the test body does not run after that.
    if (auto missing = oracle_missing()) FAIL() << *missing;
    json_ = make_bert_tokenizer_json();
    auto t = Tokenizer::from_json(json_);
    ASSERT_TRUE(t) << t.error().report();
    // Tokenizer has no default constructor, so the optional stays empty until loading has
    // succeeded.
    tokenizer_.emplace(std::move(*t));
  }
  std::string json_;
  std::optional<Tokenizer> tokenizer_;
};

TEST_F(WordPieceOracleTest, CorpusEncodesAndDecodesLikeTheReference) {
  dadid::testing::TempDir dir;
  auto path = dir.path() / "tokenizer.json";
  {
    std::ofstream out(path, std::ios::binary);
    out << json_;
  }
  auto texts = corpus();
  // Special tokens written out in the text, including [unk] beside [UNK], so that a difference in
  // case is covered.
  texts.push_back("[CLS] already [SEP] here [MASK] and [unk] [UNK]");
  texts.push_back("unaffable supercalifragilisticexpialidocious " + std::string(120, 'x') + " end");
  texts.push_back("He said \"don't\" -- it's 9:30 a.m. (e.g., $5.00) & 100% sure!");
  std::vector<std::vector<std::uint32_t>> ours;
  for (const auto& t : texts) {
    auto e = tokenizer_->encode(t, true);
    ASSERT_TRUE(e) << e.error().report();
    ours.push_back(e->ids);
  }
  // One call covers both directions. The reference decodes our ids, not its own, so an encoding
  // mismatch does not also disturb the decoding comparison.
  auto reference = run_oracle("bert", path.string(), {{"encode", texts}, {"add_special_tokens", true}, {"decode", ours}});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ours[i], reference["encode"][i].get<std::vector<std::uint32_t>>()) << "text " << i << ": " << texts[i];
    auto decoded = tokenizer_->decode(ours[i], true);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, reference["decode"][i].get<std::string>()) << "text " << i;
  }
}

TEST_F(WordPieceOracleTest, SpecialTokensFrameTheSequence) {
  auto e = tokenizer_->encode("hello world", true);
  ASSERT_TRUE(e);
  // Guards the indexing and the iterator range below: two framing ids and at least two for the
  // words.
  ASSERT_GE(e->ids.size(), 4u);
  EXPECT_EQ(e->ids.front(), 101u);
  EXPECT_EQ(e->ids.back(), 102u);
  EXPECT_EQ(e->special_tokens_mask.front(), 1u);
  EXPECT_EQ(e->special_tokens_mask[1], 0u);
  auto plain = tokenizer_->encode("hello world", false);
  ASSERT_TRUE(plain);
  // Dropping one id from each end must give the plain encoding, so the template adds exactly one
  // id on each side.
  EXPECT_EQ(plain->ids, std::vector<std::uint32_t>(e->ids.begin() + 1, e->ids.end() - 1));
}

TEST_F(WordPieceOracleTest, BatchPadsToTheLongestWithMasks) {
  EXPECT_FALSE(tokenizer_->padding());
  tokenizer_->set_padding(PaddingParams{});
  // The second text must stay the longest, because its length is taken as the expected width. The
  // empty text checks a row that holds little besides padding.
  const std::vector<std::string> texts = {"a", "a much longer sentence than the first", ""};
  auto batch = tokenizer_->encode_batch(texts, true);
  ASSERT_TRUE(batch) << batch.error().report();
  ASSERT_EQ(batch->size(), 3u);
  std::vector<Encoding> single;
  // encode ignores the padding settings, so these lengths are the unpadded ones even after
  // set_padding.
  for (const auto& t : texts) single.push_back(*tokenizer_->encode(t, true));
  const std::size_t longest = single[1].ids.size();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& e = (*batch)[i];
    const std::size_t n = single[i].ids.size();
    ASSERT_EQ(e.ids.size(), longest) << i;
    EXPECT_EQ(e.attention_mask.size(), longest);
    EXPECT_EQ(e.type_ids.size(), longest);
    EXPECT_EQ(std::vector<std::uint32_t>(e.ids.begin(), e.ids.begin() + static_cast<std::ptrdiff_t>(n)), single[i].ids);
    for (std::size_t k = 0; k < longest; ++k) {
      EXPECT_EQ(e.attention_mask[k], k < n ? 1u : 0u) << i << " " << k;
      if (k >= n) {
        EXPECT_EQ(e.ids[k], 0u);  // [PAD]
      }
    }
  }

  // Left side, another pad id and a multiple.
  tokenizer_->set_padding(PaddingParams{.direction = Direction::Left, .pad_to_multiple_of = 8, .pad_id = 7});
  // The longest row is rounded up to 8. The row for "a" has three ids, so five pads go in front: 5
  // + 3 = 8.
  batch = tokenizer_->encode_batch({"a", "b c"}, true);
  ASSERT_TRUE(batch);
  const auto& first = (*batch)[0];
  ASSERT_EQ(first.ids.size(), 8u);
  EXPECT_EQ(first.ids, (std::vector<std::uint32_t>{7, 7, 7, 7, 7, 101, single[0].ids[1], 102}));
  EXPECT_EQ(first.attention_mask, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 1, 1, 1}));
}

TEST_F(WordPieceOracleTest, TruncationFromTheFileKeepsTheSpecialTokens) {
  auto doc = nlohmann::json::parse(json_);
  // A limit of 5 less the two framing ids leaves room for three ids of the text, which are the
  // first three because the direction is Right.
  doc["truncation"] = {{"max_length", 5}, {"strategy", "LongestFirst"}, {"direction", "Right"}, {"stride", 0}};
  doc["padding"] = {{"strategy", {{"Fixed", 6}}}, {"direction", "Right"}, {"pad_id", 0}, {"pad_type_id", 0}, {"pad_token", "[PAD]"}};
  auto t = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(t) << t.error().report();
  auto full = t->encode("one two three four five", false);
  ASSERT_TRUE(full);
  auto e = t->encode("one two three four five", true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{101, full->ids[0], full->ids[1], full->ids[2], 102}));
  // The fixed length of 6 is one more than the truncated length of 5, so one pad with mask 0 ends
  // the row.
  auto batch = t->encode_batch({"one two three four five"}, true);
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[0].ids.size(), 6u);
  EXPECT_EQ((*batch)[0].attention_mask.back(), 0u);
}

}  // namespace
}  // namespace qx_slm::tokenizer
