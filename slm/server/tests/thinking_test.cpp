/*
 * Checks that reasoning between think tags is removed, both from a whole text and from a stream of
 * chunks. Tables of fixed cases come first, then tags split at each inner position, and finally
 * random texts for which both ways must agree. The two differ on purpose in some cases, since a
 * stream cannot take back text it has already released; the tables and a separate test record
 * those differences.
 */
#include <gtest/gtest.h>

#include <random>

#include "slm/server/thinking.hpp"

namespace qx_slm::server {
namespace {

// Joins what each push releases and what finish adds. It shows the total only, so tests that care
// when text comes out call the filter directly.
std::string stream(const std::vector<std::string>& chunks) {
  ThinkingStreamFilter f;
  std::string out;
  for (const auto& c : chunks) out += f.push(c);
  return out + f.finish();
}

TEST(StripThinkingTest, Cases) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // A stray closing tag counts only when no opening tag follows it. In
  // "x</think>y<think>z</think>w" the opening tag is found first, so "x</think>y" is kept whole,
  // the block goes and "w" follows.
  const Case cases[] = {
      {"no tags: leading white space goes, trailing stays", " \n\t answer  \n", "answer  \n"},
      {"block then answer", "<think>\nreasoning\n</think>\n\nThe answer.", "The answer."},
      {"never closed", "before <think> reasoning without end", "before "},
      {"stray closing tag", "reasoning</think>answer", "answer"},
      {"several stray closing tags", "a</think>b</think>\n c", "c"},
      {"stray close then an opening tag", "x</think>y<think>z</think>w", "x</think>yw"},
      {"several blocks", "<think>a</think>one <think>b</think>two", "one two"},
      {"nested: first close ends the block, rest dropped", "<think>a<think>b</think>c</think>d", "d"},
      {"nested then an opening tag: the text between the closes is visible", "<think>a<think>b</think>c</think>d<think>e</think>f",
       "c</think>df"},
      {"unicode white space trimmed", "\u3000\u00a0 text", "text"},
      {"tags are case-sensitive", "<THINK>x</THINK>", "<THINK>x</THINK>"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_thinking(c.in), c.out) << c.name;
}

TEST(ThinkingStreamFilterTest, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string out;
  };
  // In "stray close after released text", "shown " has left the filter before the closing tag
  // arrives, so it stays in the output. The whole-text filter would drop it and give "answer"
  // alone.
  const Case cases[] = {
      {"never closed", {"before ", "<think>", " reasoning"}, "before "},
      {"stray close in one chunk", {"reasoning</think>answer"}, "answer"},
      {"several stray closes in one chunk", {"a</think>b</think>", "c"}, "c"},
      {"stray close after released text", {"shown ", "</think>", "answer"}, "shown answer"},
      {"stray close then opening tag", {"x</think>y<think>z</think>w"}, "x</think>yw"},
      {"nested", {"<think>a<think>b</think>c</think>d"}, "d"},
      {"several blocks", {"<think>a</think>one ", "<think>b</think>two"}, "one two"},
      {"no closing tag keeps leading white space", {"  \n hello"}, "  \n hello"},
      {"held-back start of a tag released at finish", {"value <thi"}, "value <thi"},
      {"a lone '<' is held, then released", {"a <", "b"}, "a <b"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream(c.chunks), c.out) << c.name;
}

TEST(ThinkingStreamFilterTest, SplitOpeningTagReleasesNothingOfItButTheTextBefore) {
  const std::string text = "answer so far<think>secret</think>rest";
  const std::size_t tag = text.find("<think>");
  // The first cut leaves one to six of the tag's seven bytes in the first chunk, so the tag is
  // never complete there. When both cuts are equal, the middle chunk is empty.
  for (std::size_t cut1 = tag + 1; cut1 < tag + 7; ++cut1) {
    for (std::size_t cut2 = cut1; cut2 < tag + 7; ++cut2) {
      ThinkingStreamFilter f;
      EXPECT_EQ(f.push(text.substr(0, cut1)), "answer so far") << cut1;
      EXPECT_EQ(f.push(text.substr(cut1, cut2 - cut1)), "") << cut1 << " " << cut2;
      EXPECT_EQ(f.push(text.substr(cut2)), "rest") << cut1 << " " << cut2;
      EXPECT_EQ(f.finish(), "");
    }
  }
}

TEST(ThinkingStreamFilterTest, SplitClosingTagReleasesNothingInside) {
  const std::string text = "<think>inner words</think>after";
  const std::size_t tag = text.find("</think>");
  // The last cut lies just past the eight-byte closing tag, so the first two chunks never hold any
  // of "after" and must release nothing. The early cuts split the opening tag as well.
  for (std::size_t cut1 = 1; cut1 <= tag + 8; ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= tag + 8; ++cut2) {
      ThinkingStreamFilter f;
      std::string out = f.push(text.substr(0, cut1));
      out += f.push(text.substr(cut1, cut2 - cut1));
      EXPECT_EQ(out, "") << cut1 << " " << cut2;
      out += f.push(text.substr(cut2));
      out += f.finish();
      EXPECT_EQ(out, "after");
    }
  }
}

// The chunk of white space uses up the trimming although nothing of it is released, so the blanks
// of the following chunk are kept.
TEST(ThinkingStreamFilterTest, WhiteSpaceAfterClosingTagIsTrimmedOnce) {
  ThinkingStreamFilter f;
  EXPECT_EQ(f.push("<think>r</think>"), "");
  EXPECT_EQ(f.push(" \n "), "");  // trimmed to nothing; trimming is over
  EXPECT_EQ(f.push("  x"), "  x");
  EXPECT_EQ(f.finish(), "");
}

TEST(ThinkingStreamFilterTest, InsideABlockOnlyATailIsKept) {
  ThinkingStreamFilter f;
  EXPECT_EQ(f.push("<think>"), "");
  // Each push leaves only the last seven bytes in the buffer, here "漢字 " (3 + 3 + 1), so the long
  // reasoning does not pile up.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(f.push("long reasoning é 漢字 "), "");
  EXPECT_EQ(f.finish(), "");
}

TEST(ThinkingStreamFilterTest, FinishCases) {
  {
    ThinkingStreamFilter f;
    EXPECT_EQ(f.finish(), "");
  }
  {
    ThinkingStreamFilter f;
    EXPECT_EQ(f.push("<think>unfinished </thi"), "");
    // Still inside the block, so the partial closing tag is dropped with the reasoning.
    EXPECT_EQ(f.finish(), "");
  }
  {
    ThinkingStreamFilter f;
    EXPECT_EQ(f.push("ok <think"), "ok ");
    // The held bytes never became a tag, so they are ordinary text and must not be lost.
    EXPECT_EQ(f.finish(), "<think");
  }
  {
    ThinkingStreamFilter f;
    EXPECT_EQ(f.push(""), "");
    EXPECT_EQ(f.push("   "), "   ");
    EXPECT_EQ(f.finish(), "");
  }
}

TEST(ThinkingStreamFilterTest, LeadingWhiteSpaceDiffersFromStripWithoutAClosingTag) {
  // The stream trims only after a closing tag, while the whole-text filter trims the start in any
  // case.
  EXPECT_EQ(stream({"  hi"}), "  hi");
  EXPECT_EQ(strip_thinking("  hi"), "hi");
}

// Random well-formed completions (no nesting, no stray closing tag, no white
// space at the start or right after a closing tag), cut at every byte: the
// stream gives what the whole-text filter gives.
TEST(ThinkingStreamFilterTest, StreamMatchesStripOnWellFormedTextAtEveryCut) {
  // The fixed seed repeats the same texts from run to run, so a failure can be reproduced.
  std::mt19937 rng(7);
  // The list mixes multi-byte characters with pieces of tags, so that cuts fall inside characters
  // and the filter often has to hold back a false start.
  const std::vector<std::string> words = {"a", "word", "é", "漢字", "🙂", "<", "<th", "</", "x<thin", ">", "\n", " ", "think"};
  auto text_part = [&](bool may_start_with_space) {
    std::string s;
    int n = std::uniform_int_distribution<int>(0, 5)(rng);
    for (int i = 0; i < n; ++i) s += words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
    // White space at these places would make the two filters differ: the stream trims after
    // closing tags, the other only at the start of the result. Blank and newline are the only
    // white space in the word list.
    if (!may_start_with_space)
      while (!s.empty() && (s[0] == ' ' || s[0] == '\n')) s.erase(0, 1);
    // A word list with "<th" and "ink>" could form a tag by accident; it cannot
    // here since "ink>" is not a word, but "<" + "think" + ">" could.
    for (std::size_t p; (p = s.find("<think>")) != std::string::npos;) s.erase(p, 1);
    for (std::size_t p; (p = s.find("</think>")) != std::string::npos;) s.erase(p, 2);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::string text = text_part(false);
    int blocks = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int b = 0; b < blocks; ++b) {
      text += "<think>" + text_part(true);
      // Each block but the last is closed; the last one stays open about half the time, which
      // covers reasoning that never ends.
      if (b + 1 < blocks || rng() % 2) text += "</think>" + text_part(false);
    }
    const std::string expected = strip_thinking(text);
    // Cuts at 0 and at the full size give one empty chunk, which must change nothing.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      EXPECT_EQ(stream({text.substr(0, cut), text.substr(cut)}), expected) << text << " cut at " << cut;
    }
    // And byte by byte.
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    EXPECT_EQ(stream(bytes), expected) << text;
  }
}

}  // namespace
}  // namespace qx_slm::server
