/*
 * Checks how an answer is built from citations, and the JSON of answers, citations and retrieval
 * receipts. from_citations sorts its input, derives memory_ids from the sorted list and sets an
 * empty reason when there is nothing to cite; serialize then writes the members in fixed order.
 * The order rests on citation_total_order, which must stay a valid ordering even when scores are
 * NaN. Receipts are written both compactly and as a member of a pretty-printed object.
 */
#include "dadid_protocol/reactive_memory_answer.hpp"
#include "dadid_protocol/retrieval_receipt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the score first, since most cases vary it, and leaves provenance unset. Cases that need
// provenance assign it afterwards.
Citation cite(std::optional<double> score, std::optional<std::string> id, std::string content = "c") {
  return Citation{std::move(id), std::move(content), score, std::nullopt};
}

// "id/content" of each citation, in order.
std::vector<std::string> order_of(const ReactiveMemoryAnswer& a) {
  // A missing id shows as "-", so cite(0.5, std::nullopt, "q") becomes "-/q" and stays distinct
  // from the cases that have an id.
  std::vector<std::string> out;
  for (const auto& c : a.citations) out.push_back(c.memory_id.value_or("-") + "/" + c.content);
  return out;
}

TEST(ReactiveMemoryAnswer, EmptyAnswers) {
  // With no citations from_citations itself supplies no_matching_memory. Both lists are still
  // written as [], while the unset answer and confidence have no key.
  EXPECT_EQ(ReactiveMemoryAnswer::from_citations({}, MemoryScope::kPersonal).serialize(),
            R"({"citations":[],"memoryIds":[],"scope":"personal","emptyReason":"no_matching_memory"})");
  // A blank question is answered by the producer itself.
  ReactiveMemoryAnswer blank;
  blank.scope = MemoryScope::kWorkspace;
  blank.empty_reason = EmptyReason::kEmptyQuery;
  EXPECT_EQ(blank.serialize(), R"({"citations":[],"memoryIds":[],"scope":"workspace","emptyReason":"empty_query"})");
}

// Keys are compared in turn: score from high to low, then id in byte order with a missing id last,
// then content. memory_ids follows the sorted citations, skips those without an id and keeps
// repeats, so it can be shorter than the citation list but is never reordered or made unique.
TEST(ReactiveMemoryAnswer, CitationOrder) {
  struct Case {
    std::vector<Citation> in;
    std::vector<std::string> order;
    std::vector<std::string> memory_ids;
  };
  const std::vector<Case> cases = {
      // Falling score, unscored last, whatever the ids and contents.
      {{cite(0.2, "a", "z"), cite(std::nullopt, "0", "a"), cite(0.9, "z", "m")},
       {"z/m", "a/z", "0/a"},
       {"z", "a", "0"}},
      {{cite(0.5, "b"), cite(0.5, "a")}, {"a/c", "b/c"}, {"a", "b"}},
      {{cite(0.5, std::nullopt), cite(0.5, "a")}, {"a/c", "-/c"}, {"a"}},
      // Byte order of ids: upper case before lower, a proper prefix first.
      {{cite(std::nullopt, "ab"), cite(std::nullopt, "a"), cite(std::nullopt, "Z")}, {"Z/c", "a/c", "ab/c"}, {"Z", "a", "ab"}},
      // Non-ASCII bytes sort after ASCII (unsigned bytes).
      {{cite(std::nullopt, "\xc3\xa9"), cite(std::nullopt, "z")}, {"z/c", "\xc3\xa9/c"}, {"z", "\xc3\xa9"}},
      {{cite(std::nullopt, std::nullopt, "b"), cite(std::nullopt, std::nullopt, "a")}, {"-/a", "-/b"}, {}},
      // 0.0 and -0.0 are the same score: the id decides.
      {{cite(-0.0, "b"), cite(0.0, "a")}, {"a/c", "b/c"}, {"a", "b"}},
      // The same id twice is listed twice.
      {{cite(0.1, "m", "x"), cite(0.3, "m", "y")}, {"m/y", "m/x"}, {"m", "m"}},
      // Infinities are numbers; NaN ranks after every number and before no score.
      {{cite(std::nullopt, "a"), cite(kNaN, "b"), cite(-kInf, "c"), cite(kInf, "d"), cite(0.0, "e")},
       {"d/c", "e/c", "c/c", "b/c", "a/c"},
       {"d", "e", "c", "b", "a"}},
      {{cite(kNaN, "b"), cite(kNaN, "a"), cite(1.0, "z")}, {"z/c", "a/c", "b/c"}, {"z", "a", "b"}},
  };
  // The index goes into each failure message because the cases have no names.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto a = ReactiveMemoryAnswer::from_citations(cases[i].in, MemoryScope::kWorkspace);
    EXPECT_EQ(order_of(a), cases[i].order) << "case " << i;
    EXPECT_EQ(a.memory_ids, cases[i].memory_ids) << "case " << i;
    // Building from citations leaves answer and confidence for a producer to set, and gives no
    // empty reason when something was cited.
    EXPECT_FALSE(a.answer.has_value());
    EXPECT_FALSE(a.confidence.has_value());
    EXPECT_FALSE(a.empty_reason.has_value());
  }
}

// Provenance takes no part in the comparison, so these two are equivalent although they differ.
// Only a stable sort guarantees that "first" stays in front; std::sort would give no such promise.
TEST(ReactiveMemoryAnswer, EqualCitationsKeepInputOrder) {
  Citation first = cite(0.5, "a");
  first.provenance = MemoryProvenance{{"first"}, std::nullopt};
  Citation second = cite(0.5, "a");
  second.provenance = MemoryProvenance{{"second"}, std::nullopt};
  EXPECT_EQ(citation_total_order(first, second), std::weak_ordering::equivalent);
  const auto a = ReactiveMemoryAnswer::from_citations({first, second}, MemoryScope::kPersonal);
  EXPECT_EQ(a.citations[0].provenance->session_ids[0], "first");
  EXPECT_EQ(a.citations[1].provenance->session_ids[0], "second");
}

// With NaN among the scores the order must still be a strict weak ordering:
// every permutation sorts to the same sequence.
TEST(ReactiveMemoryAnswer, NaNKeepsTheOrderTotal) {
  // Mixes NaN, negative, missing and tied scores, with and without ids. No two entries compare
  // equal, which matters: equal ones would keep their input order and the result would then depend
  // on the shuffle.
  std::vector<Citation> in = {cite(kNaN, "n1", "x"), cite(0.7, "a"), cite(kNaN, "n0"), cite(std::nullopt, "u"),
                              cite(0.7, std::nullopt, "q"), cite(-1.0, "neg"), cite(kNaN, std::nullopt, "y"),
                              cite(0.2, "b")};
  const auto expected = order_of(ReactiveMemoryAnswer::from_citations(in, MemoryScope::kPersonal));
  EXPECT_EQ(expected, (std::vector<std::string>{"a/c", "-/q", "b/c", "neg/c", "n0/c", "n1/x", "-/y", "u/c"}));
  // The fixed seed makes a failing permutation repeatable with the same standard library.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::shuffle(in.begin(), in.end(), rng);
    EXPECT_EQ(order_of(ReactiveMemoryAnswer::from_citations(in, MemoryScope::kPersonal)), expected);
  }
  for (const auto& a : in) {
    EXPECT_EQ(citation_total_order(a, a), std::weak_ordering::equivalent);
    for (const auto& b : in) {
      // Swapping the arguments must flip the result. A plain < on doubles is false both ways for
      // NaN against any number, which would make NaN equivalent to all of them and break the
      // sort's precondition.
      EXPECT_EQ(citation_total_order(a, b) < 0, citation_total_order(b, a) > 0);
    }
  }
}

TEST(ReactiveMemoryAnswer, SerializedForm) {
  // Infinity sorts this citation ahead of the one scored 0.25 and is then written as null, so the
  // order in the text can't be rebuilt from the written scores.
  Citation c = cite(kInf, "m", "text");
  c.provenance = MemoryProvenance{{"s"}, "o"};
  const auto a = ReactiveMemoryAnswer::from_citations({c, cite(0.25, std::nullopt, "anon")}, MemoryScope::kWorkspace);
  EXPECT_EQ(a.serialize(),
            R"({"citations":[{"memoryId":"m","content":"text","score":null,"provenance":{"sessionIds":["s"],"origin":"o"}},)"
            R"({"content":"anon","score":0.25}],"memoryIds":["m"],"scope":"workspace"})");
  // An answer and a confidence, when a producer sets them, are written in place.
  ReactiveMemoryAnswer full = a;
  full.answer = "yes";
  full.confidence = kNaN;
  // Thirty characters reach exactly to the first citation's opening brace, which proves that
  // answer comes before citations.
  EXPECT_EQ(full.serialize().substr(0, 30), R"({"answer":"yes","citations":[{)");
  // The search text ends with the closing brace, so confidence must be the last member, after
  // scope; its NaN is written as null.
  EXPECT_NE(full.serialize().find(R"("scope":"workspace","confidence":null})"), std::string::npos);
}

TEST(Citation, GenericValueSortsKeys) {
  Citation c = cite(0.5, "m", "text");
  c.provenance = MemoryProvenance{{"s"}, "o"};
  EXPECT_EQ(json::write_value(to_value(c)),
            R"({"content":"text","memoryId":"m","provenance":{"origin":"o","sessionIds":["s"]},"score":0.5})");
  // Inside a generic object absent members are left out, not set to null, the same as in the typed
  // form.
  EXPECT_EQ(json::write_value(to_value(cite(std::nullopt, std::nullopt, "x"))), R"({"content":"x"})");
  const MemoryHit hit{"m", "text", 0.5, MemoryProvenance{{"s"}, "o"}};
  // c was built with the same four values, so from_hit must carry over id, content, score and
  // provenance.
  EXPECT_EQ(Citation::from_hit(hit), c);
}

TEST(RetrievalReceipt, PrettyFixtureMember) {
  RetrievalReceipt empty{"prov", "model", "v1", 768, "query \"x\"", {}, "tr-1", {}};
  std::string out;
  json::PrettyObject obj(out, "  ");
  // serialize adds the receipt under the given key to an object that is already open. Its members
  // are therefore indented by four spaces, and the caller still has to call end().
  empty.serialize(obj, "receipt");
  obj.end();
  EXPECT_EQ(out,
            "{\n"
            "  \"receipt\": {\n"
            "    \"embeddingProvider\": \"prov\",\n"
            "    \"embeddingModel\": \"model\",\n"
            "    \"embeddingModelVersion\": \"v1\",\n"
            "    \"embeddingDimensions\": 768,\n"
            "    \"queryText\": \"query \\\"x\\\"\",\n"
            "    \"candidateIds\": [],\n"
            "    \"traceId\": \"tr-1\",\n"
            "    \"results\": []\n"
            "  }\n"
            "}");

  // 4294967295 is the largest 32-bit unsigned value; passing through a signed 32-bit integer would
  // turn it into -1. The first result has only its id, the second sets each optional member, with
  // a NaN score.
  RetrievalReceipt full{"p", "m", "v", 4294967295u, "q", {"c1", "c2"}, "t",
                        {RetrievedRef{"m1", std::nullopt, std::nullopt, std::nullopt},
                         RetrievedRef{"m2", "ver", "2026-01-01T00:00:00Z", kNaN}}};
  EXPECT_EQ(json::write(full),
            R"({"embeddingProvider":"p","embeddingModel":"m","embeddingModelVersion":"v","embeddingDimensions":4294967295,)"
            R"("queryText":"q","candidateIds":["c1","c2"],"traceId":"t","results":[{"memoryId":"m1"},)"
            R"({"memoryId":"m2","versionId":"ver","observedAt":"2026-01-01T00:00:00Z","score":null}]})");
  std::string pretty;
  json::PrettyObject fixture(pretty, "  ");
  full.serialize(fixture, "receipt");
  fixture.end();
  // Matches the whole first entry with its indentation, so a null or empty member written for an
  // absent value would make the search fail.
  EXPECT_NE(pretty.find("    \"results\": [\n      {\n        \"memoryId\": \"m1\"\n      },\n"), std::string::npos);
  // The line break right after null shows that score ends its entry, as a following member would
  // need a comma.
  EXPECT_NE(pretty.find("\"score\": null\n"), std::string::npos);
}

}  // namespace
