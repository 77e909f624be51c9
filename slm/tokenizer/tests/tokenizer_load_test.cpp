// What a tokenizer.json must hold, and what loading refuses.
#include <gtest/gtest.h>

#include "slm/tokenizer/tokenizer.hpp"

namespace qx_slm::tokenizer {
namespace {

using nlohmann::json;

// The smallest model the loader accepts in these tests, which the others alter. Its two merges use
// the two accepted spellings, "a b" as one string and ["ab", "c"] as a pair. Each merge needs both
// parts and their concatenation in the vocabulary: here "ab" is 2 and "abc" is 4.
json minimal_bpe() {
  return {{"model",
           {{"type", "BPE"},
            {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}, {"c", 3}, {"abc", 4}}},
            {"merges", {"a b", json::array({"ab", "c"})}}}}};
}

// A merge's position in the list is its rank, and the lowest rank goes first. "abcab" starts as a
// b c a b; rank 0 gives ab c ab, then rank 1 gives abc ab. No merge joins those two, so the ids
// are 4 and 2.
TEST(TokenizerLoadTest, MinimalBpeMergesByRankInBothMergeForms) {
  auto t = Tokenizer::from_json(minimal_bpe().dump());
  ASSERT_TRUE(t) << t.error().report();
  auto e = t->encode("abcab", false);
  ASSERT_TRUE(e);
  // No pre-tokenizer: the whole text is one word.
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{4, 2}));
  EXPECT_EQ(e->attention_mask, (std::vector<std::uint32_t>{1, 1}));
  auto text = t->decode(e->ids, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "abc ab");  // no decoder: tokens joined by spaces
}

// Each row is a document with one thing wrong, so the expected text shows which check refused it.
TEST(TokenizerLoadTest, MalformedFilesAreLoadErrors) {
  // Writing through a JSON pointer creates an absent member, such as /normalizer, and replaces a
  // present one, such as /model/merges/0. Each call starts from a fresh minimal document, so rows
  // do not affect each other.
  auto with = [](const char* pointer, json value) {
    json doc = minimal_bpe();
    doc[json::json_pointer(pointer)] = std::move(value);
    return doc;
  };
  // `message` is a fragment looked for in the error's causes, not the full wording.
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Some rows differ in small ways. The merge "a x" fails because one part is unknown, while "b a"
  // has two known parts but no "ba" to produce. An added token is refused at id 1 << 30, although
  // that fits in 32 bits, so the accepted range is narrower than the type. Id 9 is refused only on
  // its second use. Unsupported options are load errors rather than being ignored, since ignoring
  // them would change the ids without notice.
  const Case cases[] = {
      {"not JSON", "{\"model\": ", "not valid JSON"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "nests deeper"},
      {"not an object", "[1, 2]", "must hold an object"},
      {"no model", "{}", "no `model`"},
      {"unsupported model", with("/model/type", "Unigram").dump(), "unsupported model `Unigram`"},
      {"negative id", with("/model/vocab/a", -1).dump(), "out of range"},
      {"huge id", with("/model/vocab/a", 4294967295u).dump(), "out of range"},
      {"id not a number", with("/model/vocab/a", "0").dump(), "out of range"},
      {"id used twice", with("/model/vocab/b", 0).dump(), "used twice"},
      {"merge of unknown token", with("/model/merges/0", "a x").dump(), "unknown token `x`"},
      {"merge result unknown", with("/model/merges/0", "b a").dump(), "unknown token `ba`"},
      {"malformed merge", with("/model/merges/0", "ab").dump(), "two tokens"},
      {"merge pair of numbers", with("/model/merges/0", json::array({1, 2})).dump(), "pair of strings"},
      {"no merges", with("/model/merges", nullptr).dump(), "`merges`"},
      {"byte fallback", with("/model/byte_fallback", true).dump(), "unsupported BPE option `byte_fallback`"},
      {"dropout", with("/model/dropout", 0.1).dump(), "unsupported BPE option `dropout`"},
      {"unknown unk token", with("/model/unk_token", "<unk>").dump(), "not in the vocabulary"},
      {"normalizer", with("/normalizer", {{"type", "NFKC"}}).dump(), "unsupported normalizer `NFKC`"},
      {"nested normalizer", with("/normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "Lowercase"}}}}}).dump(),
       "unsupported normalizer `Lowercase`"},
      {"pre-tokenizer", with("/pre_tokenizer", {{"type", "Metaspace"}}).dump(), "unsupported pre-tokenizer `Metaspace`"},
      {"split behaviour",
       with("/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "a"}}}, {"behavior", "Removed"}, {"invert", false}}).dump(),
       "unsupported Split behavior `Removed`"},
      {"split string pattern",
       with("/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Isolated"}}).dump(),
       "unsupported Split pattern `String`"},
      {"bad regex",
       with("/pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}}).dump(),
       "invalid pattern"},
      {"decoder", with("/decoder", {{"type", "Metaspace"}}).dump(), "unsupported decoder `Metaspace`"},
      {"post-processor", with("/post_processor", {{"type", "RobertaProcessing"}}).dump(),
       "unsupported post-processor `RobertaProcessing`"},
      {"template names unknown token",
       with("/post_processor", {{"type", "TemplateProcessing"}, {"single", {{{"SpecialToken", {{"id", "[X]"}, {"type_id", 0}}}}}}}).dump(),
       "unknown special token `[X]`"},
      {"added token id out of range", with("/added_tokens", {{{"id", 1u << 30}, {"content", "x"}}}).dump(), "out of range"},
      {"added token empty", with("/added_tokens", {{{"id", 9}, {"content", ""}}}).dump(), "empty `content`"},
      {"added token id twice", with("/added_tokens", {{{"id", 9}, {"content", "x"}}, {{"id", 9}, {"content", "y"}}}).dump(),
       "used twice"},
      {"padding strategy", with("/padding", {{"strategy", "Longest"}}).dump(), "unsupported padding strategy"},
      {"truncation strategy", with("/truncation", {{"max_length", 3}, {"strategy", "OnlySecond"}}).dump(),
       "unsupported truncation strategy"},
  };
  // A document that loads by mistake ends the test at once, because there is no error to inspect.
  // Wrong wording is only recorded, and the remaining rows still run.
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.text);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().message(), "cannot load tokenizer") << c.name;
    // The top message is the same for each row; the detail sits in the causes, which are joined so
    // that the fragment may be in whichever one holds it.
    std::string all;
    for (const auto& cause : t.error().causes()) all += cause;
    EXPECT_NE(all.find(c.message), std::string::npos) << c.name << ": " << all;
  }
}

// Here the path is expected in the message itself, not in the causes as for a malformed document.
TEST(TokenizerLoadTest, MissingFileNamesThePath) {
  auto t = Tokenizer::from_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("/nonexistent/dir/tokenizer.json"), std::string::npos);
}

// 0xC3 opens a two-byte character and the text ends before its second byte. The whole call fails,
// and the valid "ab" before it is not returned as a partial result.
TEST(TokenizerLoadTest, InvalidUtf8TextIsAnEncodeError) {
  auto t = Tokenizer::from_json(minimal_bpe().dump());
  ASSERT_TRUE(t);
  auto e = t->encode("ab\xC3", false);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("not valid UTF-8"), std::string::npos);
}

TEST(TokenizerLoadTest, AddedTokenOptionsShapeMatching) {
  json doc = minimal_bpe();
  doc["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
  // The contents overlap on purpose: "[M]" is the start of "[M]x", and "ab" is also vocabulary
  // entry 2, so the id in the result shows which rule chose the token. Flags left out take the
  // loader's defaults.
  doc["added_tokens"] = {
      {{"id", 10}, {"content", "[M]"}, {"lstrip", true}, {"rstrip", true}, {"special", true}},
      {{"id", 11}, {"content", "ab"}, {"single_word", true}, {"normalized", false}},
      {{"id", 12}, {"content", "[M]x"}, {"special", false}, {"normalized", false}},
  };
  auto t = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(t) << t.error().report();
  auto ids = [&](const std::string& text) { return t->encode(text, false)->ids; };
  // lstrip/rstrip swallow the white space around the token.
  EXPECT_EQ(ids("c  [M]  c"), (std::vector<std::uint32_t>{3, 10, 3}));
  // Longest match at the leftmost position wins.
  EXPECT_EQ(ids("[M]xc"), (std::vector<std::uint32_t>{12, 3}));
  // single_word: only where no word character touches it.
  EXPECT_EQ(ids("ab c"), (std::vector<std::uint32_t>{11, 3}));
  // The "c" touching "ab" rules out added token 11, so the text goes to the model, whose merges
  // build "abc", id 4. In "ab c" the space leaves "ab" standing alone, and 11 is chosen over
  // vocabulary id 2.
  EXPECT_EQ(ids("abc"), (std::vector<std::uint32_t>{4}));
  // Id 10 is dropped as special before joining, so it leaves no extra space: "[M]x" and "c" are
  // joined by a single one.
  auto decoded = t->decode(std::vector<std::uint32_t>{10, 12, 3}, true);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "[M]x c");  // special skipped, the other added token kept
}

}  // namespace
}  // namespace qx_slm::tokenizer
