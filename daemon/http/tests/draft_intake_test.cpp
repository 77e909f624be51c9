// Extraction on session close and the raw artifact route, over real HTTP on a
// real ledger.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "daemon/base/ids.hpp"
#include "daemon/secrets/artifact_cipher.hpp"
#include "daemon/store/artifact_store.hpp"
#include "daemon/store/draft_store.hpp"
#include "intake_fixture.hpp"

namespace dadid::daemon::http {
namespace {

using nlohmann::json;

// extra is pasted in just before the closing brace, so it must be empty or start with a comma, as
// kEnded does.
std::string draft_session_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id +
         R"(","agent":"codex","startedAt":"2026-03-01T10:00:00.000Z","redactionPolicyVersion":"v1")" + extra + "}";
}
const std::string kEnded = R"(,"endedAt":"2026-03-01T11:00:00.000Z")";

// Adds nothing to the base; it gives these tests a suite name of their own.
class ExtractOnClose : public testfix::IntakeServer {};

TEST_F(ExtractOnClose, AnEndedSessionGetsOneDraftThatLaterPostsLeaveAlone) {
  start(base_state());
  ASSERT_EQ(post("/sessions", draft_session_json("s_open")).status, 200);
  // A session posted without endedAt is still open, so no draft is made for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts"), 0);

  // The same event is sent again once s1 exists and is then accepted, so the refusal must not use
  // up the id e1.
  ASSERT_EQ(post("/sessions/s1/events", R"({"id":"e1","sessionId":"s1","kind":"task_prompt",)"
                                        R"("observedAt":"2026-03-01T10:00:01.000Z","summary":"speed up"})")
                .status,
            404);  // the session does not exist yet
  ASSERT_EQ(post("/sessions", draft_session_json("s1")).status, 200);
  ASSERT_EQ(post("/sessions/s1/events", R"({"id":"e1","sessionId":"s1","kind":"task_prompt",)"
                                        R"("observedAt":"2026-03-01T10:00:01.000Z","summary":"speed up"})")
                .status,
            200);
  // Posting a known id again updates that session. Adding endedAt closes it, and the draft must be
  // there by the time the answer arrives.
  auto r = post("/sessions", draft_session_json("s1", kEnded));
  ASSERT_EQ(r.status, 200) << r.body;
  const store::DraftStore drafts(*pool_);
  // The draft id is the session id behind "draft_", so a session maps to one fixed draft row.
  auto draft = drafts.get("draft_s1").value();
  ASSERT_TRUE(draft.has_value());
  // Taken from the summary of the task_prompt event; the evidence refs below name that event as
  // the source.
  EXPECT_EQ(draft->problem, std::optional<std::string>("speed up"));
  EXPECT_EQ(draft->outcome, std::optional<std::string>("ended"));
  EXPECT_EQ(draft->evidence_refs, std::vector<std::string>{"e1"});
  EXPECT_EQ(draft->extractor, protocol::ExtractorKind::kStructured);

  // Changes the draft by hand first. If closing the session again rebuilt it, the rejection would
  // be lost and the comparison below would show it.
  ASSERT_TRUE(drafts.transition("draft_s1", "dev", "t", protocol::DraftStatus::kRejected,
                                protocol::AuditAction::kDraftRejected));
  // Must be read after the transition, so that the snapshot holds the rejected state.
  const auto before = text("SELECT raw_json FROM session_memory_drafts WHERE id = 'draft_s1'");
  ASSERT_EQ(post("/sessions", draft_session_json("s1", kEnded)).status, 200);
  EXPECT_EQ(text("SELECT raw_json FROM session_memory_drafts WHERE id = 'draft_s1'"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_memory_drafts"), 1);
}

// A fixed pattern, so every run uses the same key: indexes 0, 1 and 2 give 3, 8 and 13.
secrets::ArtifactKey test_key() {
  secrets::ArtifactKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 5 + 3);
  return key;
}

class ArtifactIntake : public testfix::IntakeServer {
 protected:
  // The store has to be in the state before start takes it over. Session s1 is then posted because
  // upload targets it by default, and an unknown session would answer 404.
  void start_with(store::ArtifactStoreSettings settings) {
    auto s = base_state();
    s.artifacts = store::ArtifactStore(*pool_, std::make_shared<secrets::ArtifactCipher>(test_key()), settings);
    start(std::move(s));
    ASSERT_EQ(post("/sessions", draft_session_json("s1")).status, 200);
  }
  // query is appended as it stands, so it must bring its own question mark.
  testing::RawResponse upload(const std::string& body, const std::string& query = "?redaction_policy_version=v1",
                              const std::string& session = "s1") {
    return post("/sessions/" + session + "/artifacts" + query, body, "application/octet-stream");
  }
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
  // empty string.
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(ArtifactIntake, StoresUpToTheMaximumAndAnswersTheRef) {
  start_with({.max_artifact_bytes = 64, .ttl_days = 3});
  // Exactly at the limit of 64 bytes, which is still accepted; 65 below is the first size refused.
  auto exact = upload(std::string(64, 'a'));
  ASSERT_EQ(exact.status, 200) << exact.body;
  auto ref = json::parse(exact.body);
  EXPECT_TRUE(ref["id"].get<std::string>().starts_with("art_"));
  // The prefix "art_" is 4 characters, which leaves 32 for the rest of the id.
  EXPECT_EQ(ref["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(ref["sessionId"], "s1");
  EXPECT_EQ(ref["retentionClass"], "raw_short");
  EXPECT_EQ(ref["redactionPolicyVersion"], "v1");
  // The digest is taken over the uploaded plaintext, not over the encrypted bytes.
  EXPECT_EQ(ref["contentDigest"], sha256_hex(std::string(64, 'a')));
  EXPECT_EQ(ref["deleted"], false);
  // Three days later to the millisecond: same clock time, day moved by 3.
  const std::string created = ref["createdAt"], expires = ref["expiresAt"];
  // Position 10 is the T after the date, so this compares the time of day and the next line the
  // date.
  EXPECT_EQ(created.substr(10), expires.substr(10));
  EXPECT_NE(created.substr(0, 10), expires.substr(0, 10));
  EXPECT_EQ(text("SELECT expires_at FROM session_artifacts WHERE id = '" + ref["id"].get<std::string>() + "'"),
            std::optional<std::string>(expires));

  auto over = upload(std::string(65, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(json::parse(over.body), (json{{"error", "artifact plaintext 65 bytes exceeds max 64"}}));

  // An empty body is a valid artifact, not a missing one.
  auto empty = upload("");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(json::parse(empty.body)["contentDigest"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The 64-byte and the empty upload; the refused one left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_artifacts"), 2);
}

TEST_F(ArtifactIntake, TwoUploadsOfTheSameBytesGiveTwoIdsAndNonces) {
  start_with({});
  const std::string marker = "PLAINTEXT-MARKER-7f3a9c";
  auto a = upload(marker + marker);
  auto b = upload(marker + marker);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  EXPECT_NE(json::parse(a.body)["id"], json::parse(b.body)["id"]);
  // Equal plaintext gives equal digests, so the digest cannot serve as a unique key for artifacts.
  EXPECT_EQ(json::parse(a.body)["contentDigest"], json::parse(b.body)["contentDigest"]);
  // A nonce must not repeat under one key, even when the content is the same. hex makes the stored
  // bytes comparable as text.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT hex(nonce)) FROM session_artifacts"), 2);
  // In write-ahead mode SQLite may hold fresh pages in the -wal file before they reach the main
  // one, so searching the main file alone could miss plaintext.
  for (const auto* suffix : {"", "-wal", "-shm"}) {
    const auto path = dir_ / (std::string("ledger.sqlite") + suffix);
    if (!std::filesystem::exists(path)) continue;
    EXPECT_EQ(slurp(path).find(marker), std::string::npos) << path;
  }
}

TEST_F(ArtifactIntake, RefusalsStoreNothing) {
  start_with({.policy = config::RawStoragePolicyConfig::RedactedOnly});
  auto blocked = upload("x");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(json::parse(blocked.body), (json{{"error", "raw storage disabled by RedactedOnly policy"}}));
  // A missing, an empty and an unrelated parameter all get the same answer. It is 400 and not 409,
  // so the parameter is checked before the storage policy.
  for (const auto* query : {"", "?redaction_policy_version=", "?other=1"}) {
    auto r = upload("x", query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(json::parse(r.body), (json{{"error", "redaction_policy_version is required"}}));
  }
  // A repeated parameter already fails while the query is parsed, so the answer is plain text and
  // not the JSON error object used above.
  auto twice = upload("x", "?redaction_policy_version=a&redaction_policy_version=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
  // The policy would refuse this upload as well, so a 404 shows that the session is looked up
  // first.
  auto unknown = upload("x", "?redaction_policy_version=v1", "nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_artifacts"), 0);
}

// A failed upsert converts as a daemon error does; a failed draft of an
// ended session names the step, and the session stays stored.
TEST_F(ExtractOnClose, FailuresAreAnsweredInTheRoutesWords) {
  start(base_state());
  // The WHEN clause limits the trigger to one id, so s_ended can still be stored further down.
  sql("CREATE TRIGGER refuse_session BEFORE INSERT ON agent_sessions WHEN NEW.id = 's_refused' "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
  auto r = post("/sessions", draft_session_json("s_refused"));
  EXPECT_EQ(r.status, 500);
  // Only the start and the end are fixed; the text between them belongs to the database layer.
  EXPECT_TRUE(r.body.starts_with("internal: database error: ")) << r.body;
  EXPECT_TRUE(r.body.ends_with("forced failure")) << r.body;

  // Has no WHEN clause, so every new draft is refused while sessions still go in.
  sql("CREATE TRIGGER refuse_draft BEFORE INSERT ON session_memory_drafts "
      "BEGIN SELECT RAISE(ABORT, 'no drafts today'); END");
  r = post("/sessions", draft_session_json("s_ended", kEnded));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("internal: extract on close: database error: ")) << r.body;
  EXPECT_TRUE(r.body.ends_with("no drafts today")) << r.body;
  // The session is not rolled back with its draft, so a caller can get a 500 for a session that
  // was stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions WHERE id = 's_ended'"), 1);
}

// Seals nothing: every call fails.
class RefusingSealer final : public store::ArtifactSealer {
 public:
  // Ignores both arguments and returns an error value instead of throwing, so the route meets it
  // as an ordinary failed result.
  Result<store::EncryptedArtifact> encrypt(std::string_view, std::string_view) const override {
    return fail(DaemonError::config("artifact key unavailable"));
  }
};

TEST_F(ArtifactIntake, AFailingSealerStillAnswers404ForUnknownSessions) {
  auto s = base_state();
  s.artifacts = store::ArtifactStore(*pool_, std::make_shared<RefusingSealer>(), store::ArtifactStoreSettings{});
  start(std::move(s));
  ASSERT_EQ(post("/sessions", draft_session_json("s1")).status, 200);
  // Sealing would fail here too, so a 404 proves that the session check runs before any
  // encryption.
  EXPECT_EQ(post("/sessions/nope/artifacts?redaction_policy_version=v1", "x", "text/plain").status, 404);
  auto r = post("/sessions/s1/artifacts?redaction_policy_version=v1", "x", "text/plain");
  EXPECT_EQ(r.status, 500);
  // The "config error: " prefix comes from the kind of error; the sealer supplies only the words
  // after it.
  EXPECT_EQ(json::parse(r.body), (json{{"error", "config error: artifact key unavailable"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_artifacts"), 0);
}

}  // namespace
}  // namespace dadid::daemon::http
