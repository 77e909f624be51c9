/*
 * Pins down the JSON text of memory atoms, their provenance and scope, hits and share requests,
 * mostly by comparing it byte for byte. Values go out through typed writers with a fixed key
 * order, and in some tests through a generic nlohmann value whose keys come out sorted, so the two
 * texts are not interchangeable. Reads return an expected that holds the value or a decode error,
 * and the tests compare that error's message or path. An absent optional member drops its key,
 * which changes the bytes an atom's hash is taken from.
 */
#include "dadid_protocol/memory.hpp"
#include "protocol_test_util.hpp"
#include "dadid_protocol/share_request.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace dadid::protocol;
namespace json = dadid::json;

namespace {

// Gives two lower-case digits per byte, zero-padded, so 0x0a becomes "0a" and not "a". The result
// is therefore 64 characters long and can be compared directly with sha256sum output.
std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  for (unsigned char b : d) hex += fmt::format("{:02x}", b);
  return hex;
}

using dadid::protocol_testing::jq;

// Builds the raw JSON array by hand so that a case can go past the reading caps. id_list(3, 2)
// gives ["ss","ss","ss"], and n = 0 gives "[]", since the comma is put before each entry except
// the first.
std::string id_list(std::size_t n, std::size_t len) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + jq(std::string(len, 's'));
  return s + "]";
}

// Folds both outcomes into one string, so a case table needs a single expected column. error() is
// reached only when r holds no value, as std::expected requires.
std::string error_of(const std::expected<MemoryAtom, json::DecodeError>& r) { return r ? "ok" : r.error().message; }

// Sets each optional member, and gives content a quote, a newline and a three-byte UTF-8 dash, so
// the written text covers both escaped and raw characters.
MemoryAtom full_atom() {
  return MemoryAtom{"mem_1",
                    "Use \"retry\" \xe2\x80\x94 twice\n",
                    MemoryScope::kWorkspace,
                    "github.com/acme/api",
                    "2026-01-02T03:04:05.678Z",
                    {"ci", "flaky"},
                    MemoryProvenance{{"s1", "s2"}, "capture"}};
}

// The atom hash is SHA-256 of exactly these bytes; the expected digests were
// computed outside this code (sha256sum).
TEST(MemoryAtom, CompactTextIsTheAtomHashInput) {
  const std::string text = write_memory_atom(full_atom());
  EXPECT_EQ(text,
            "{\"id\":\"mem_1\",\"content\":\"Use \\\"retry\\\" \xe2\x80\x94 twice\\n\",\"scope\":\"workspace\","
            "\"sourceRepo\":\"github.com/acme/api\",\"createdAt\":\"2026-01-02T03:04:05.678Z\",\"tags\":[\"ci\",\"flaky\"],"
            "\"provenance\":{\"sessionIds\":[\"s1\",\"s2\"],\"origin\":\"capture\"}}");
  EXPECT_EQ(sha256_hex(text), "7286eec8cec624107ddd1f28af6f423e8393d886f563ff98590b26b6b0961481");
  // A freshly built equal atom must give the same bytes, otherwise one atom could have two hashes.
  EXPECT_EQ(write_memory_atom(full_atom()), text);

  // Both nullopt members lose their keys, but an empty tags list is still written as []. Dropping
  // it would change the digest expected below.
  const MemoryAtom bare{"mem_1", "c", MemoryScope::kPersonal, std::nullopt, "t", {}, std::nullopt};
  EXPECT_EQ(write_memory_atom(bare), R"({"id":"mem_1","content":"c","scope":"personal","createdAt":"t","tags":[]})");
  EXPECT_EQ(sha256_hex(write_memory_atom(bare)), "df74f8ff4b811e81e6f9ae5b63deb88fedbbd1845136112ee781874eb59487d6");

  // Absent and present sourceRepo differ in text and so in hash.
  MemoryAtom with_repo = bare;
  // with_repo is a copy of bare with this one member changed, so any difference in text comes from
  // sourceRepo alone.
  with_repo.source_repo = "";
  EXPECT_NE(write_memory_atom(with_repo), write_memory_atom(bare));

  // ASSERT stops the test before *back is dereferenced without a value. The streamed error() is
  // evaluated only when the assertion fails.
  auto back = read_memory_atom(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full_atom());
}

// On reading, an unknown key is ignored and null counts as absent for sourceRepo and provenance. A
// missing sessionIds becomes an empty list, yet an explicit null there is refused, and tags has no
// such default. The written column shows that input key order and ignored keys leave no trace in
// the output.
TEST(MemoryAtom, ReadRules) {
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the message
    std::string written;   // when read: the text written back
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","content":"c","scope":"personal","createdAt":"t","tags":[],"sourceRepo":null,"provenance":null,"x":{"y":[1]}})",
       "ok", R"({"id":"a","content":"c","scope":"personal","createdAt":"t","tags":[]})"},
      {R"({"id":"a","content":"c","scope":"personal","createdAt":"t"})", "missing field `tags`", ""},
      {R"({"content":"c","scope":"personal","createdAt":"t","tags":[]})", "missing field `id`", ""},
      {R"({"id":"a","content":"c","scope":"Personal","createdAt":"t","tags":[]})",
       "unknown variant `Personal`, expected one of `personal`, `workspace`", ""},
      {R"({"id":"a","content":"c","scope":"workspace","createdAt":"t","tags":[],"provenance":{"origin":"o","extra":1}})",
       "ok", R"({"id":"a","content":"c","scope":"workspace","createdAt":"t","tags":[],"provenance":{"sessionIds":[],"origin":"o"}})"},
      {R"({"id":"a","content":"c","scope":"workspace","createdAt":"t","tags":[],"provenance":{"sessionIds":null}})",
       "invalid type: null, expected a sequence", ""},
  };
  for (const auto& c : cases) {
    auto r = read_memory_atom(c.text);
    EXPECT_EQ(error_of(r), c.expected) << c.text;
    if (r) {
      EXPECT_EQ(write_memory_atom(*r), c.written);
    }
  }
}

// The count is checked first: 257 entries of 600 bytes report the count, not the length. Among
// entries the first one over the cap is reported, not the longest, so lengths 1, 513, 700 give
// 513. Both limits are inclusive, as 256 entries of 512 bytes pass.
TEST(MemoryProvenance, CapsCountBeforeEntries) {
  struct Case {
    std::string ids;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {id_list(256, 512), "ok"},
      {id_list(257, 1), "sessionIds length 257 exceeds cap 256"},
      {id_list(257, 600), "sessionIds length 257 exceeds cap 256"},
      {id_list(3, 513), "sessionIds entry exceeds 512-byte cap: 513 bytes"},
      {"[\"a\"," + jq(std::string(513, 'x')) + "," + jq(std::string(700, 'y')) + "]",
       "sessionIds entry exceeds 512-byte cap: 513 bytes"},
      {"[]", "ok"},
  };
  for (const auto& c : cases) {
    // The fragment ends inside provenance, so the "}}" after the ids closes provenance and then
    // the atom. Its keys already stand in the writer's order, which lets the same text serve as
    // the expected output below.
    const std::string text =
        R"({"id":"a","content":"c","scope":"personal","createdAt":"t","tags":[],"provenance":{"sessionIds":)" + c.ids +
        "}}";
    auto r = read_memory_atom(text);
    // Prints the size of the ids text, because the text itself can run to more than 100,000 bytes.
    EXPECT_EQ(error_of(r), c.expected) << c.ids.size();
    if (r) {
      EXPECT_EQ(write_memory_atom(*r), text);
    }
  }

  // Calls the conversion directly, without JSON around it. It yields the same cap message as
  // reading does, as a plain string instead of a decode error.
  auto ok = MemoryProvenance::try_from(MemoryProvenanceWire{{"a", "b"}, "o"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->session_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok->origin, "o");
  auto too_many = MemoryProvenance::try_from(MemoryProvenanceWire{std::vector<std::string>(300, "s"), std::nullopt});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "sessionIds length 300 exceeds cap 256");

  // A request body names the record holding the provenance.
  auto body = json::read_body<std::vector<MemoryAtom>>(
      R"([{"id":"a","content":"c","scope":"personal","createdAt":"t","tags":[],"provenance":{"sessionIds":)" +
      id_list(1, 513) + "}}]");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().path, "[0].provenance");
}

TEST(MemoryProvenance, GenericValueSortsKeysAndAbsentIsNull) {
  // The generic value puts origin before sessionIds, the reverse of the typed writer, so its text
  // must not be used where exact atom bytes matter.
  EXPECT_EQ(json::write_value(to_value(std::optional<MemoryProvenance>(MemoryProvenance{{"s"}, "o"}))),
            R"({"origin":"o","sessionIds":["s"]})");
  EXPECT_EQ(json::write_value(to_value(std::optional<MemoryProvenance>(MemoryProvenance{{}, std::nullopt}))),
            R"({"sessionIds":[]})");
  // Standing alone, an absent provenance has no key to drop and becomes null; as a member of an
  // atom it is left out.
  EXPECT_TRUE(to_value(std::optional<MemoryProvenance>()).is_null());
  // Writing checks no cap.
  MemoryProvenance big{std::vector<std::string>(300, "s"), std::nullopt};
  // Each "s" takes three characters plus a comma, less one comma for the last: 300 * 4 - 1 = 1199,
  // added to the 17 of the empty form.
  EXPECT_EQ(json::write(big).size(), std::string(R"({"sessionIds":[]})").size() + 300 * 4 - 1);
}

// The text reader and the value reader map tokens to the same enum, and the writers give the
// tokens back. Within a body the error also carries a path, here element 0 and its member scope.
TEST(MemoryScope, ReadersAgreeAndBodyNamesThePath) {
  EXPECT_EQ(json::read_text<MemoryScope>(R"("workspace")"), MemoryScope::kWorkspace);
  EXPECT_EQ(json::read_value<MemoryScope>(nlohmann::json("personal")), MemoryScope::kPersonal);
  EXPECT_EQ(json::write(MemoryScope::kWorkspace), R"("workspace")");
  EXPECT_EQ(json::to_value(MemoryScope::kPersonal), nlohmann::json("personal"));
  auto bad = json::read_body<std::vector<MemoryAtom>>(
      R"([{"id":"a","content":"c","scope":"team","createdAt":"t","tags":[]}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, "[0].scope");
  EXPECT_EQ(bad.error().message, "unknown variant `team`, expected one of `personal`, `workspace`");
}

// A score that is NaN or infinite is written as null, since JSON has no such numbers, while a
// nullopt score drops the key. Readers can thus tell an unusable score from none. A whole score
// keeps its fraction: 1.0, not 1.
TEST(MemoryHit, WrittenFormsAndOmissions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    MemoryHit hit;
    std::string written;
  };
  const std::vector<Case> cases = {
      {MemoryHit{std::nullopt, "only", std::nullopt, std::nullopt}, R"({"content":"only"})"},
      {MemoryHit{"m", "c", nan, std::nullopt}, R"({"memoryId":"m","content":"c","score":null})"},
      {MemoryHit{"m", "c", -std::numeric_limits<double>::infinity(), std::nullopt},
       R"({"memoryId":"m","content":"c","score":null})"},
      {MemoryHit{"m", "c", 0.1, MemoryProvenance{{"s1"}, std::nullopt}},
       R"({"memoryId":"m","content":"c","score":0.1,"provenance":{"sessionIds":["s1"]}})"},
      {MemoryHit{std::nullopt, "c", 1.0, MemoryProvenance{{}, "o"}},
       R"({"content":"c","score":1.0,"provenance":{"sessionIds":[],"origin":"o"}})"},
  };
  std::vector<MemoryHit> hits;
  std::string all = "[";
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.hit), c.written);
    // hits grows along with the text, so it is empty just for the first case and the comma lands
    // between entries. The list form must equal the single forms joined this way.
    all += (hits.empty() ? "" : ",") + c.written;
    hits.push_back(c.hit);
  }
  EXPECT_EQ(write_memory_hits(hits), all + "]");
  EXPECT_EQ(write_memory_hits({}), "[]");

  // Index 3 is the case with session id s1. Pushing onto the original must leave the copy at one
  // entry.
  const std::vector<MemoryHit> copy = hits;  // deep copy
  hits[3].provenance->session_ids.push_back("s2");
  EXPECT_EQ(copy[3].provenance->session_ids.size(), 1u);
}

TEST(MemoryHit, PrettyEntryKeepsKeysOrderAndOmissions) {
  std::string out;
  json::PrettyObject obj(out, "  ");
  write_memory_hits_entry(obj, "hits",
                          {MemoryHit{"m", "c", std::numeric_limits<double>::quiet_NaN(), MemoryProvenance{{"s"}, std::nullopt}},
                           MemoryHit{std::nullopt, "d", std::nullopt, std::nullopt}});
  write_memory_hits_entry(obj, "none", {});
  // end() has to run before the comparison, because the expected text includes the outer closing
  // brace.
  obj.end();
  EXPECT_EQ(out,
            "{\n"
            "  \"hits\": [\n"
            "    {\n"
            "      \"memoryId\": \"m\",\n"
            "      \"content\": \"c\",\n"
            "      \"score\": null,\n"
            "      \"provenance\": {\n"
            "        \"sessionIds\": [\n"
            "          \"s\"\n"
            "        ]\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"content\": \"d\"\n"
            "    }\n"
            "  ],\n"
            "  \"none\": []\n"
            "}");
}

TEST(ShareMemoryRequest, WritesAtomInItsOwnFormAndOmitsAbsentApproval) {
  const MemoryAtom atom{"a", "c", MemoryScope::kWorkspace, std::nullopt, "t", {"x"}, std::nullopt};
  ShareMemoryRequest req{atom, "h1", "v1", std::nullopt};
  EXPECT_EQ(write_share_memory_request(req),
            R"({"atom":{"id":"a","content":"c","scope":"workspace","createdAt":"t","tags":["x"]},"atomHash":"h1",)"
            R"("redactionPolicyVersion":"v1"})");
  // approvedAtomHash h0 differs from atomHash h1 and is still written: the writer does not compare
  // the two hashes.
  req.approval = ShareApprovalRef{"reviewer@example.com", "h0"};
  EXPECT_EQ(write_share_memory_request(req),
            R"({"atom":{"id":"a","content":"c","scope":"workspace","createdAt":"t","tags":["x"]},"atomHash":"h1",)"
            R"("redactionPolicyVersion":"v1","approval":{"approver":"reviewer@example.com","approvedAtomHash":"h0"}})");
}

}  // namespace
