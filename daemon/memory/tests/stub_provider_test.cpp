/*
 * Pins down what callers may rely on from the stub memory provider: searches succeed but find
 * nothing, storage calls fail as unsupported with a fixed text, and its capabilities print in one
 * fixed form. It also checks how a query and its seeds are joined into one string. The cases share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <memory>

#include "daemon/memory/stub_provider.hpp"

namespace dadid::daemon::memory {
namespace {

TEST(StubMemoryProvider, SearchesFindNothingAndNoReceipt) {
  // Held as the base type, so the searches are made through the interface and not the concrete
  // class.
  const std::shared_ptr<const MemoryProvider> stub = std::make_shared<StubMemoryProvider>();
  const std::vector<std::string> seeds = {"retry", ""};
  auto hits = stub->search("flaky test", seeds, 10);
  // A failed ASSERT ends the test here, before the next line dereferences a result that holds no
  // value.
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());

  protocol::DadidEvent event;
  event.summary = "commit touching the retry loop";
  auto event_hits = stub->hits_for_event(event, seeds);
  ASSERT_TRUE(event_hits.has_value());
  EXPECT_TRUE(event_hits->empty());

  auto outcome = stub->search_with_receipt("anything", {}, 5);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, RetrievalOutcome{});
  auto event_outcome = stub->hits_for_event_with_receipt(event, {});
  ASSERT_TRUE(event_outcome.has_value());
  EXPECT_EQ(*event_outcome, RetrievalOutcome{});
}

TEST(StubMemoryProvider, StorageOperationsAreUnsupportedWithTheirNames) {
  const StubMemoryProvider stub;
  protocol::MemoryAtom atom;
  atom.id = "mem_1";
  const auto ingest = stub.ingest(atom);
  const auto get = stub.get("mem_1");
  const auto list = stub.list_recent(3);
  const auto del = stub.delete_("mem_1");
  // error() is read without a check first, so the table relies on all four calls having failed.
  const std::pair<DaemonError, std::string> cases[] = {
      {ingest.error(), "ingest (stub provider)"},
      {get.error(), "get (stub provider)"},
      {list.error(), "list_recent (stub provider)"},
      {del.error(), "delete (stub provider)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.kind(), DaemonError::Kind::Unsupported) << text;
    EXPECT_EQ(error.payload(), text);
    EXPECT_EQ(error.display(), "unsupported memory operation: " + text);
  }
}

TEST(ProviderCapabilities, TextFormOfTheStub) {
  EXPECT_EQ(StubMemoryProvider().capabilities().text(),
            "name=stub retrieval=Keyword deterministic=true supports_ingest=false supports_lifecycle=false");
  const ProviderCapabilities hosted{.name = "vivuzedirivu",
                                    .retrieval = RetrievalKind::Semantic,
                                    .deterministic = false,
                                    .supports_ingest = true,
                                    .supports_lifecycle = true};
  EXPECT_EQ(hosted.text(),
            "name=vivuzedirivu retrieval=Semantic deterministic=false supports_ingest=true supports_lifecycle=true");
}

TEST(AssembleQueryText, CollectsQueryAndNonEmptySeedsUntrimmed) {
  struct Case {
    std::string query;
    std::vector<std::string> seeds;
    std::string expected;
  };
  // An empty seed is dropped along with its separator, while a blank one is kept: "q" with " "
  // gives "q", the joining space, then the seed's own. An empty query adds no leading space.
  const Case cases[] = {
      {"flaky test", {"retry", ""}, "flaky test retry"},
      {"", {"", ""}, ""},
      {"", {}, ""},
      {"", {"a", "b"}, "a b"},
      {"  ", {"x"}, "   x"},
      {"q", {" "}, "q  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assemble_query_text(c.query, c.seeds), c.expected) << c.query;
  }
}

}  // namespace
}  // namespace dadid::daemon::memory
