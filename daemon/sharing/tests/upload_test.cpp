// The share flow in process against loopback control planes: where the
// workspace token may go, and what a redirect gets.

#include "daemon/sharing/upload.hpp"

#include <gtest/gtest.h>

#include "dadid_testing/mock_http.hpp"
#include "daemon/memory/sqlite_provider.hpp"
#include "daemon/store/tests/ledger_fixture.hpp"

namespace dadid::daemon::sharing {
namespace {

using testing::MockHttpServer;
using testing::MockResponse;
using testing::RecordedRequest;

// Seeds a ledger that lets one memory through the whole flow, so a test only has to pick the
// control plane's URL.
class ShareFlowTest : public store::testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    memory_ = std::make_shared<memory::SqliteMemoryProvider>(pool());
    protocol::MemoryAtom a;
    a.id = "mem_1";
    a.content = "Run the migrations first.";
    a.created_at = "2026-03-01T10:00:00.000Z";
    a.provenance = protocol::MemoryProvenance{{"s1"}, std::string("capture")};
    ASSERT_TRUE(memory_->ingest(a));
    protocol::SessionMemoryDraft d;
    d.id = "draft_s1";
    d.session_id = "s1";
    d.problem = "Tests failed.";
    d.created_at = a.created_at;
    ASSERT_TRUE(store::DraftStore(pool()).insert(d));
    // Already shared once, so the gate allows the upload.
    ASSERT_TRUE(store::SharedMemoryStore(pool()).mark_shared("mem_1", "ws-1", "2026-03-01T11:00:00.000Z"));
  }
  Result<ShareOutcome> share_via(const std::string& url) {
    // The workspace id must equal the one in the mark made by SetUp, because the shared state is
    // looked up by memory and workspace together.
    const auto state = SharingState::on("ws-1", std::make_shared<const sync::SyncClient>(url, "tok-secret", "ws-1"),
                                        pool());
    return share_memory(state, *memory_, "mem_1", "2026-03-02T10:00:00.000Z");
  }
  std::shared_ptr<memory::SqliteMemoryProvider> memory_;
};

TEST_F(ShareFlowTest, TheTokenGoesOnlyOverHttpsOrToLoopback) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{200, ""}; });
  ASSERT_TRUE(share_via(mock.base_url()));
  ASSERT_EQ(mock.requests().size(), 1u);
  EXPECT_EQ(mock.requests()[0].headers.at("authorization"), "Bearer tok-secret");

  // Plain http to a host that is not loopback is refused before connecting
  // (the name is never even looked up), and the intent row stays.
  for (const std::string& url : {std::string("http://example.invalid"), "http://10.0.0.1:" + std::to_string(mock.port())}) {
    SCOPED_TRACE(url);
    const auto before = count("SELECT COUNT(*) FROM audit");
    const auto r = share_via(url);
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    // rfind with position 0 finds a match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("http error: upload memory: control_plane_url refused: ", 0), 0u) << text;
    EXPECT_NE(text.find("https"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
    // One new row is the intent alone; a finished upload would have added two.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), before + 1);
  }
  // The second refused URL carried the mock's own port, and the count is still the one request
  // from the loopback upload.
  EXPECT_EQ(mock.requests().size(), 1u);
}

TEST_F(ShareFlowTest, ARedirectIsNotFollowed) {
  MockHttpServer elsewhere([](const RecordedRequest&) { return MockResponse{200, ""}; });
  // A 307 asks the client to repeat the same method and body at the new location, so following it
  // would hand the memory to the other server.
  MockHttpServer mock([&](const RecordedRequest&) {
    MockResponse r{307, ""};
    r.headers.push_back({"Location", elsewhere.base_url() + "/steal"});
    return r;
  });
  const auto r = share_via(mock.base_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "http error: upload memory: control plane returned 307 Temporary Redirect");
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  // The upload error ends share_memory before the mark and the completed row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE raw_json LIKE '%phase/completed%'"), 0);
  // The row must still hold SetUp's time, not the 2026-03-02 time that share_via passes; the
  // comparison yields 1 when it does.
  EXPECT_EQ(count("SELECT shared_at = '2026-03-01T11:00:00.000Z' FROM shared_memories"), 1);
}

}  // namespace
}  // namespace dadid::daemon::sharing
