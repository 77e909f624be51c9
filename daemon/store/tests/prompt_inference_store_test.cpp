/*
 * Checks the ids under which prompt inferences are dismissed, and the dismissing and restoring
 * itself. validated() is tried on its own first, then the store is driven through the ledger,
 * where an id has at most one row.
 */
#include <gtest/gtest.h>

#include "daemon/store/prompt_inference_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

class PromptInferences : public testutil::LedgerTest {
 protected:
  PromptInferenceStore store() const { return PromptInferenceStore(pool()); }
};

TEST_F(PromptInferences, ValidatedTrimsAndCapsTheIdInCharacters) {
  std::string at_cap;
  for (int i = 0; i < 128; ++i) at_cap += "ü";  // 128 characters, 256 bytes
  EXPECT_EQ(validated(at_cap).value(), at_cap);
  EXPECT_EQ(validated("  low:harsh \n").value(), "low:harsh");
  // One more character makes 129 and is refused, while the 256 bytes above were accepted, so the
  // limit does not count bytes. An id that is too long is refused and not shortened.
  auto over = validated(at_cap + "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), DaemonError::invalid_input("inference id longer than 128 characters"));
  EXPECT_EQ(validated(std::string(129, 'a')).error().payload(), "inference id longer than 128 characters");
  EXPECT_EQ(validated(" \t ").error(), DaemonError::invalid_input("a dismissal must name an inference"));
}

TEST_F(PromptInferences, DismissTwiceKeepsOneRowAndRestoreIsIdempotent) {
  ASSERT_TRUE(store().dismiss("low:harsh", "2026-01-01T00:00:00.000Z").has_value());
  ASSERT_TRUE(store().dismiss("low:harsh", "2026-01-02T00:00:00.000Z").has_value());
  ASSERT_TRUE(store().dismiss("high:kind", "2026-01-02T00:00:00.000Z").has_value());
  // The second dismissal moves the time of low:harsh from 1 to 2 January and adds no row.
  EXPECT_EQ(texts("SELECT inference_id || ' ' || dismissed_at FROM prompt_inference_dismissal ORDER BY 1"),
            (std::vector<std::string>{"high:kind 2026-01-02T00:00:00.000Z", "low:harsh 2026-01-02T00:00:00.000Z"}));

  ASSERT_TRUE(store().restore("high:kind").has_value());
  // Restoring an id that was never dismissed succeeds and leaves the other dismissals alone.
  ASSERT_TRUE(store().restore("never:dismissed").has_value());
  auto ids = store().dismissed_ids();
  ASSERT_TRUE(ids.has_value()) << ids.error().display();
  EXPECT_EQ(*ids, std::set<std::string>{"low:harsh"});
}

}  // namespace
}  // namespace dadid::daemon::store
