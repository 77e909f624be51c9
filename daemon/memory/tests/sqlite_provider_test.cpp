/*
 * Exercises the SQLite memory provider against the store's test database: atoms are ingested,
 * searched by keyword, listed, fetched and deleted. Each atom has a row in memory_atoms and a
 * full-text copy in memory_atoms_fts that must stay in step, so several tests look at both after a
 * provider call. Reads decode the stored raw_json, which is why one damaged row can fail a whole
 * search or listing. Some tests drop tables with direct SQL to show which statement ran and how
 * its error is worded. The query cleaner and the score formula are tested without a database.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/store/memory_atom_store.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::memory {
namespace {

using protocol::MemoryAtom;
using protocol::MemoryHit;

// The fixed default time makes atoms tie on created_at, so tests that depend on list order pass
// their own.
MemoryAtom atom(std::string id, std::string content, std::string created_at = "2026-01-01T00:00:00Z") {
  MemoryAtom a;
  a.id = std::move(id);
  a.content = std::move(content);
  a.created_at = std::move(created_at);
  return a;
}

// A hit may lack an id; the marker makes that show up as a mismatch in the comparison.
std::vector<std::string> ids_of(const std::vector<MemoryHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.memory_id.value_or("<none>"));
  return out;
}

std::vector<std::string> ids_of(const std::vector<MemoryAtom>& atoms) {
  std::vector<std::string> out;
  for (const auto& a : atoms) out.push_back(a.id);
  return out;
}

// Runs of letters, numbers and underscores become terms joined by OR, so a row needs to match only
// one of them. The words and, or and not are dropped in any letter case, but only as whole words:
// "ANDROID" stays.
TEST(SanitizeFtsQuery, KeepsLetterNumberAndUnderscoreRunsAndDropsOperators) {
  // "git-push: (retry) now!" breaks at the hyphen and the punctuation into four terms. Letters and
  // numbers are meant in the Unicode sense, so Arabic digits, Roman numeral signs and circled
  // numbers survive. Input with no usable term gives the empty text.
  const std::pair<std::string, std::string> cases[] = {
      {"git-push: (retry) now!", "git OR push OR retry OR now"},
      {"snake_case", "snake_case"},
      {"Größe", "Größe"},
      {"and Or nOt AND", ""},
      {"*:^-()\" '", ""},
      {"", ""},
      {"a AND b", "a OR b"},
      {"ANDROID oracle notable", "ANDROID OR oracle OR notable"},
      {"prefix* \"quoted phrase\" col:val ^start", "prefix OR quoted OR phrase OR col OR val OR start"},
      {"٣ Ⅻ ① 東京", "٣ OR Ⅻ OR ① OR 東京"},
      {"tab\tnew\nline", "tab OR new OR line"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(store::sanitize_fts_query(input), expected) << input;
  }
}

// Gives each test a provider on the base fixture's pool, so the inherited SQL helpers can inspect
// or damage the same tables that the provider uses.
class SqliteProviderTest : public store::testutil::LedgerTest {
 protected:
  // The base set-up has to run before pool() is used to build the provider.
  void SetUp() override {
    LedgerTest::SetUp();
    provider_ = std::make_shared<SqliteMemoryProvider>(pool());
  }
  // The assertion leaves only this helper; a test continues after a failed put, although it is
  // already marked as failed.
  void put(const MemoryAtom& a) {
    auto r = provider_->ingest(a);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed search is
  // recorded with EXPECT and returned as an empty list. A test that expects no hits therefore
  // still fails when the search itself failed.
  std::vector<MemoryHit> search(const std::string& query, std::uint64_t limit = 10) {
    auto r = provider_->search(query, {}, limit);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<MemoryHit>{};
  }
  // bm25 of each matching row, as FTS5 ranks them itself.
  std::vector<double> raw_bm25(const std::string& expression) {
    auto c = pool().acquire();
    EXPECT_TRUE(c.has_value());
    // FTS5 gives better matches lower values, so ascending order is best first and entry i lines
    // up with hit i of a search on the same terms.
    auto st = (*c)->prepare("SELECT bm25(memory_atoms_fts) FROM memory_atoms_fts WHERE memory_atoms_fts MATCH ? "
                            "ORDER BY bm25(memory_atoms_fts)",
                            "test bm25");
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->bind(1, expression).has_value());
    std::vector<double> out;
    while (*st->step()) out.push_back(st->column_double(0));
    return out;
  }

  // Held through the const interface, so ingest and delete_ must be callable on a const provider.
  std::shared_ptr<const MemoryProvider> provider_;
};

TEST_F(SqliteProviderTest, CapabilitiesLine) {
  EXPECT_EQ(provider_->capabilities().text(),
            "name=sqlite retrieval=Keyword deterministic=true supports_ingest=true supports_lifecycle=true");
}

TEST_F(SqliteProviderTest, StoresEachColumnOfTheEncoding) {
  MemoryAtom a = atom("mem_tags", "tagged content");
  a.tags = {"a", "b"};
  a.scope = protocol::MemoryScope::kWorkspace;
  a.provenance = protocol::MemoryProvenance{{"sess_1"}, "draft"};
  put(a);
  MemoryAtom b = atom("mem_repo", "from a repo");
  b.source_repo = "org/repo";
  put(b);

  // Tags are stored as a compact JSON array, and an atom without tags stores "[]" rather than
  // NULL.
  EXPECT_EQ(texts("SELECT tags FROM memory_atoms WHERE id = 'mem_tags'"), std::vector<std::string>{R"(["a","b"])"});
  EXPECT_EQ(texts("SELECT scope FROM memory_atoms WHERE id = 'mem_tags'"), std::vector<std::string>{"workspace"});
  // IS NULL yields 1 for an absent repository; the main table keeps the difference between absent
  // and empty.
  EXPECT_EQ(count("SELECT source_repo IS NULL FROM memory_atoms WHERE id = 'mem_tags'"), 1);
  EXPECT_EQ(texts("SELECT source_repo FROM memory_atoms WHERE id = 'mem_repo'"), std::vector<std::string>{"org/repo"});
  EXPECT_EQ(texts("SELECT tags FROM memory_atoms WHERE id = 'mem_repo'"), std::vector<std::string>{"[]"});
  // The row also keeps the whole atom as JSON, and that text must be exactly what
  // write_memory_atom produces.
  EXPECT_EQ(texts("SELECT raw_json FROM memory_atoms WHERE id = 'mem_tags'"),
            std::vector<std::string>{protocol::write_memory_atom(a)});
  EXPECT_EQ(texts("SELECT created_at FROM memory_atoms WHERE id = 'mem_tags'"),
            std::vector<std::string>{"2026-01-01T00:00:00Z"});
  // The full-text copy mirrors an absent repository as the empty text.
  EXPECT_EQ(texts("SELECT source_repo FROM memory_atoms_fts WHERE id = 'mem_tags'"), std::vector<std::string>{""});

  auto got = provider_->get("mem_tags");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, a);
}

// Ingesting a known id replaces the atom. The old words have to leave the full-text table as well,
// or "pineapple" would still find mem_1; a count of one in both tables shows that no stale copy
// remains.
TEST_F(SqliteProviderTest, ReingestReplacesTheRowAndItsWords) {
  put(atom("mem_1", "pineapple pizza debate"));
  EXPECT_EQ(ids_of(search("pineapple")), std::vector<std::string>{"mem_1"});
  put(atom("mem_1", "kubernetes rollout notes", "2026-02-02T00:00:00Z"));
  EXPECT_TRUE(search("pineapple").empty());
  EXPECT_EQ(ids_of(search("kubernetes")), std::vector<std::string>{"mem_1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_fts"), 1);
  auto got = provider_->get("mem_1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->content, "kubernetes rollout notes");
  EXPECT_EQ((*got)->created_at, "2026-02-02T00:00:00Z");
}

TEST_F(SqliteProviderTest, SearchRanksBestFirstWithScoresThatGrowWithRelevance) {
  put(atom("weak", "the deploy happened on tuesday after a long meeting about lunch options and parking"));
  MemoryAtom strong = atom("strong", "flaky test retry flaky test retry");
  strong.provenance = protocol::MemoryProvenance{{"sess_9"}, std::nullopt};
  put(strong);
  put(atom("unrelated", "nothing in common"));

  // This is the expression that the query "flaky, retry; deploy" is cleaned into, so the raw ranks
  // and the provider's scores describe the same search. The third atom shares no term with it,
  // which leaves two rows.
  const auto bm25 = raw_bm25("flaky OR retry OR deploy");
  ASSERT_EQ(bm25.size(), 2u);
  const auto hits = search("flaky, retry; deploy");
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"strong", "weak"}));
  EXPECT_EQ(hits[0].content, "flaky test retry flaky test retry");
  EXPECT_EQ(hits[0].provenance, strong.provenance);
  EXPECT_FALSE(hits[1].provenance.has_value());
  ASSERT_TRUE(hits[0].score && hits[1].score);
  // The score is 1 / (1 + e^bm25), which turns FTS5's lower-is-better rank into a higher-is-better
  // value.
  EXPECT_DOUBLE_EQ(*hits[0].score, 1.0 / (1.0 + std::exp(bm25[0])));
  EXPECT_DOUBLE_EQ(*hits[1].score, 1.0 / (1.0 + std::exp(bm25[1])));
  EXPECT_GT(*hits[0].score, *hits[1].score);
  // A matching row here has a negative bm25, so e^bm25 is below 1 and the score is above one half.
  EXPECT_GT(*hits[1].score, 0.5);
  EXPECT_LE(*hits[0].score, 1.0);
}

TEST(Bm25ToScore, BetterMatchesScoreHigherCappedAtOne) {
  // Worked through: e^-3.2 is about 0.0408, and 1 / 1.0408 is about 0.9608. For -0.5, e^-0.5 is
  // about 0.6065, which gives 0.6225.
  EXPECT_NEAR(store::bm25_to_score(-3.2), 0.9608, 1e-4);
  EXPECT_NEAR(store::bm25_to_score(-0.5), 0.6225, 1e-4);
  EXPECT_DOUBLE_EQ(store::bm25_to_score(0.0), 0.5);
  // e^-1000 underflows to zero in a double, so the score is exactly 1 and not just close to it.
  EXPECT_DOUBLE_EQ(store::bm25_to_score(-1000.0), 1.0);
}

TEST_F(SqliteProviderTest, QueryAndSeedsFormOneSearchAndLimitsApply) {
  for (int i = 0; i < 7; ++i) put(atom("mem_" + std::to_string(i), "retry budget number " + std::to_string(i)));
  put(atom("flaky", "flaky suite"));
  // Seeds join the query as further OR terms and an empty seed adds nothing. "flaky test" with
  // "retry" matches the seven numbered atoms and the flaky one, eight in all.
  const std::vector<std::string> seeds = {"retry", ""};
  auto hits = provider_->search("flaky test", seeds, 100);
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  EXPECT_EQ(hits->size(), 8u);

  auto limited = provider_->search("retry", {}, 3);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->size(), 3u);

  // The largest unsigned value does not fit SQLite's signed 64-bit integers, yet such a limit must
  // neither fail nor cut the result: all seven matches come back.
  auto unbounded = provider_->search("retry", {}, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(unbounded.has_value()) << unbounded.error().display();
  EXPECT_EQ(unbounded->size(), 7u);

  protocol::DadidEvent event;
  // The event's summary is what gets searched. No limit is passed, and only 5 of the 7 matches
  // return, so the cap comes from hits_for_event.
  event.summary = "retry";
  auto event_hits = provider_->hits_for_event(event, {});
  ASSERT_TRUE(event_hits.has_value());
  EXPECT_EQ(event_hits->size(), 5u);
  auto with_receipt = provider_->hits_for_event_with_receipt(event, {});
  ASSERT_TRUE(with_receipt.has_value());
  EXPECT_EQ(with_receipt->hits, *event_hits);
  // Keyword search yields hits without a receipt, the kind of outcome for which
  // ReplayFixtureWriter writes no file.
  EXPECT_FALSE(with_receipt->receipt.has_value());
  auto search_receipt = provider_->search_with_receipt("flaky", {}, 5);
  ASSERT_TRUE(search_receipt.has_value());
  EXPECT_EQ(ids_of(search_receipt->hits), std::vector<std::string>{"flaky"});
  EXPECT_FALSE(search_receipt->receipt.has_value());
}

TEST_F(SqliteProviderTest, NothingToSearchNeverRunsTheStatement) {
  put(atom("mem_1", "and or not"));
  // Without the full-text table any statement that runs fails, so an empty
  // answer proves nothing ran.
  sql("DROP TRIGGER memory_atoms_ai; DROP TRIGGER memory_atoms_au; DROP TRIGGER memory_atoms_ad;"
      "DROP TABLE memory_atoms_fts;");
  const std::vector<std::string> empty_seeds = {"", ""};
  // Empty text, operator words alone and punctuation alone all clean down to no terms, and the
  // empty seeds add none.
  for (const std::string query : {"", "and OR Not", "(*) :: -- ^"}) {
    auto hits = provider_->search(query, empty_seeds, 5);
    ASSERT_TRUE(hits.has_value()) << query << ": " << hits.error().display();
    EXPECT_TRUE(hits->empty());
  }
  // The counter-check: a real word does reach the statement and fails on the missing table, so the
  // empty answers above were not produced by a query that ran.
  auto broken = provider_->search("word", {}, 5);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), DaemonError::database("search memory atoms: no such table: memory_atoms_fts"));
}

TEST_F(SqliteProviderTest, ListGetAndDelete) {
  // Stored as old, new, mid, so neither insertion order nor its reverse matches the expected
  // newest-first order by created_at.
  put(atom("old", "old memory", "2025-01-01T00:00:00Z"));
  put(atom("new", "new memory", "2026-06-01T00:00:00Z"));
  put(atom("mid", "mid memory", "2025-06-01T00:00:00Z"));

  auto all = provider_->list_recent(10);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"new", "mid", "old"}));
  auto two = provider_->list_recent(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(ids_of(*two), (std::vector<std::string>{"new", "mid"}));
  // A limit of 0 means no rows, not an unlimited list.
  auto none = provider_->list_recent(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto huge = provider_->list_recent(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->size(), 3u);

  // An unknown id is not an error: the call succeeds and holds an empty optional.
  auto missing = provider_->get("nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(provider_->delete_("mid").has_value());
  // Deleting an id that was never stored succeeds too, so callers need not check for it first.
  ASSERT_TRUE(provider_->delete_("never-stored").has_value());
  auto after = provider_->list_recent(10);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(ids_of(*after), (std::vector<std::string>{"new", "old"}));
  // The deleted atom's words must leave the full-text table along with its row; two copies remain
  // for the two atoms left.
  EXPECT_TRUE(search("mid").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_fts"), 2);
}

TEST_F(SqliteProviderTest, DamagedRowFailsEveryReadThatReachesIt) {
  put(atom("good", "healthy apple memory", "2025-01-01T00:00:00Z"));
  put(atom("bad", "damaged banana memory", "2026-01-01T00:00:00Z"));
  const std::string damaged = R"({"id":"bad","content":"damaged banana memory"})";
  // Only raw_json changes, so "banana" still finds the row and the failure comes from decoding it.
  // The damaged text has no single quote, which lets it sit inside the SQL literal as it is.
  sql("UPDATE memory_atoms SET raw_json = '" + damaged + "' WHERE id = 'bad'");
  // The expected error is built from the decoder's own message, so what is checked is that the
  // provider passes it on behind its prefix.
  const auto decode = protocol::read_memory_atom(damaged);
  ASSERT_FALSE(decode.has_value());
  const DaemonError expected = DaemonError::database("deserialize memory atom: " + decode.error().text());
  EXPECT_EQ(decode.error().message, "missing field `scope`");

  auto hit_bad = provider_->search("banana", {}, 5);
  ASSERT_FALSE(hit_bad.has_value());
  EXPECT_EQ(hit_bad.error(), expected);
  // "memory" matches both atoms. The damaged one fails the whole search; it is not dropped from
  // the results in silence.
  auto hit_both = provider_->search("memory", {}, 5);
  ASSERT_FALSE(hit_both.has_value());
  EXPECT_EQ(hit_both.error(), expected);
  // A search that does not reach the damaged row is unaffected.
  EXPECT_EQ(ids_of(search("apple")), std::vector<std::string>{"good"});

  auto got = provider_->get("bad");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), expected);
  auto list = provider_->list_recent(10);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), expected);
  // Deleting works by id without decoding the row, so a damaged atom can still be removed, and
  // searches that used to reach it succeed again.
  ASSERT_TRUE(provider_->delete_("bad").has_value());
  EXPECT_EQ(ids_of(search("memory")), std::vector<std::string>{"good"});
}

TEST_F(SqliteProviderTest, StoreFailuresNameTheirStep) {
  sql("DROP TRIGGER memory_atoms_ai; DROP TRIGGER memory_atoms_au; DROP TRIGGER memory_atoms_ad;"
      "DROP TABLE memory_atoms_fts; DROP TABLE memory_atoms;");
  // Each error is the name of the step followed by SQLite's own text. Ingest, for example, reports
  // "upsert memory atom: no such table: memory_atoms", so the failing operation can be told from
  // the message alone.
  const std::string cause = ": no such table: memory_atoms";
  EXPECT_EQ(provider_->ingest(atom("x", "y")).error(), DaemonError::database("upsert memory atom" + cause));
  EXPECT_EQ(provider_->get("x").error(), DaemonError::database("select memory atom" + cause));
  EXPECT_EQ(provider_->list_recent(1).error(), DaemonError::database("list memory atoms" + cause));
  EXPECT_EQ(provider_->delete_("x").error(), DaemonError::database("delete memory atom" + cause));
}

}  // namespace
}  // namespace dadid::daemon::memory
