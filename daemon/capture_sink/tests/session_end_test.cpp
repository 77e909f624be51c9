// The session end over a real ledger: decisions and their record drafts
// stamped with the clock it is given, and the answer's bytes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "dadid_json/writer.hpp"
#include "daemon/capture_sink/session_end.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::capture_sink {
namespace {

// The time the test clock returns; finding it in both tables shows that the request's clock
// stamped the rows.
constexpr char kEndNow[] = "2031-02-03T04:05:06.007Z";

class SessionEndTest : public store::testutil::LedgerTest {
 protected:
  SessionEndDeps deps() const { return {pool(), [] { return std::string(kEndNow); }}; }
  Result<SessionEndAnswer> end(const nlohmann::json& transcript) {
    // With no repo in the body, the drafts are made without a label.
    CaptureSessionEndBody body{.transcript = transcript};
    return capture_session_end(deps(), net::server::Request{}, body);
  }
};

TEST_F(SessionEndTest, StampsDecisionsAndDraftsWithTheClock) {
  // The decided quote is a whole line of the source, so this entry yields a decision and also a
  // draft.
  const nlohmann::json entry = {{"claim", "use sqlite"},
                                {"kind", "architecture"},
                                {"confidence", "high"},
                                {"scope", "workspace"},
                                {"sessionId", "s1"},
                                {"decidedQuote", "so we use sqlite"},
                                {"source", "we talked\nso we use sqlite\nend"}};
  // An object transcript takes the serializing path of resolve_transcript and reaches the parser
  // as compact JSON.
  const auto first = end({{"entries", {entry}}});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(json::write(*first), R"({"captured":1,"drafted":1,"skippedDuplicate":0})");
  EXPECT_EQ(texts("SELECT json_extract(raw_json, '$.createdAt') FROM decisions"), std::vector<std::string>{kEndNow});
  EXPECT_EQ(texts("SELECT drafted_at FROM decision_record_drafts"), std::vector<std::string>{kEndNow});

  // The same entry, now sent as a string holding one JSON line, is passed on unchanged. It gets
  // the same id as before despite the different form, so the decision counts as a duplicate and no
  // draft is added.
  const auto again = end(entry.dump() + "\n");
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(json::write(*again), R"({"captured":0,"drafted":0,"skippedDuplicate":1})");
}

}  // namespace
}  // namespace dadid::daemon::capture_sink
