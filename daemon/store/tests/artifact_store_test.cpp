/*
 * Tests the artifact store against a ledger: sealing, the checks made before a write, expiry
 * times, purging and the purge loop. The fixture supplies two sessions and one cipher, and store()
 * builds a new store over the same pool for each call, so rows written through one are visible to
 * the next. Expected values are fixed strings and counts. The loop tests drive
 * run_artifact_purge_loop with a scripted shutdown, or with the daemon's own signal on a second
 * thread.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "daemon/base/shutdown.hpp"
#include "daemon/secrets/artifact_cipher.hpp"
#include "daemon/store/artifact_store.hpp"
#include "ledger_fixture.hpp"

namespace dadid::daemon::store {
namespace {

using protocol::RetentionClass;

// Byte i is i * 7 + 1, so the key starts 1, 8, 15 and is the same on every run. Nothing here
// depends on the particular bytes.
secrets::ArtifactKey test_key() {
  secrets::ArtifactKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}

class Artifacts : public testutil::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // Artifacts need an existing session: the foreign key refuses any other, as the "nope" case
    // below shows. Two sessions let tests try bytes under the wrong one and purge across both.
    sql("INSERT INTO agent_sessions (id, agent, started_at, redaction_policy_version, raw_json) "
        "VALUES ('s1', 'codex', 't', 'v1', '{}'), ('s2', 'codex', 't', 'v1', '{}')");
  }
  // The store shares cipher_ with the fixture, so a test can open the sealed bytes itself without
  // going through the store.
  ArtifactStore store(ArtifactStoreSettings settings = {}) const {
    return ArtifactStore(pool(), cipher_, settings);
  }
  // Stored nonce and sealed bytes of one artifact.
  std::pair<secrets::ArtifactNonce, std::string> sealed(const std::string& id) {
    auto c = pool().acquire();
    EXPECT_TRUE(c.has_value());
    auto st = (*c)->prepare("SELECT nonce, ciphertext FROM session_artifacts WHERE id = ?", "test");
    EXPECT_TRUE(st.has_value() && st->bind(1, id).has_value());
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    secrets::ArtifactNonce nonce{};
    auto n = st->column_blob(0);
    EXPECT_EQ(n.size(), nonce.size());
    // Copies no more than the array holds: a nonce of the wrong length fails the check above but
    // does not write past the end.
    std::copy_n(n.begin(), std::min(n.size(), nonce.size()), nonce.begin());
    auto ct = st->column_blob(1);
    return {nonce, std::string(ct.begin(), ct.end())};
  }

  std::shared_ptr<const secrets::ArtifactCipher> cipher_ = std::make_shared<secrets::ArtifactCipher>(test_key());
};

// Checks the returned reference, the stored row and the sealed bytes separately. With the default
// settings a raw artifact expires 14 days after creation, so 1 March gives 15 March at the same
// time of day.
TEST_F(Artifacts, PutSealsThePlaintextBoundToSessionAndArtifact) {
  const std::string plaintext = "git diff --stat\n 3 files changed";
  auto ref = store().put("art_1", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v2", plaintext);
  ASSERT_TRUE(ref.has_value()) << ref.error().display();
  EXPECT_EQ(ref->id, "art_1");
  EXPECT_EQ(ref->session_id, "s1");
  EXPECT_EQ(ref->expires_at, "2026-03-15T10:00:00.000Z");
  EXPECT_EQ(ref->redaction_policy_version, "v2");
  EXPECT_FALSE(ref->deleted);
  // sha256 of the plaintext, computed independently.
  EXPECT_EQ(ref->content_digest, "09397f9665ef03262ed2256c3ae5e2f894e635098207dcf7a3a1b6d89d939531");
  EXPECT_EQ(texts("SELECT retention_class || '|' || expires_at || '|' || content_digest || '|' || deleted FROM "
                  "session_artifacts"),
            std::vector<std::string>{"raw_short|2026-03-15T10:00:00.000Z|" + ref->content_digest + "|0"});

  auto [nonce, ct] = sealed("art_1");
  // The plaintext is 32 bytes, so the sealed form must be 48.
  EXPECT_EQ(ct.size(), plaintext.size() + 16);
  auto opened = cipher_->decrypt(artifact_aad("s1", "art_1"), nonce, ct);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);
  // Moved to another session, the bytes no longer open.
  EXPECT_FALSE(cipher_->decrypt(artifact_aad("s2", "art_1"), nonce, ct).has_value());
  // The literal is split because a hex escape takes every hex digit that follows: joined, the "a"
  // of "art_1" would become part of the escape.
  EXPECT_EQ(artifact_aad("s1", "art_1"), std::string("s1\x1f" "art_1"));
}

// Stores the marker under both retention classes and searches the raw bytes of the database and
// its side files. A side file that does not exist is skipped, since which ones are present depends
// on the journal mode and on whether the ledger is open.
TEST_F(Artifacts, NoPlaintextByteReachesTheLedgerFiles) {
  const std::string plaintext = "PLAINTEXT-MARKER-7f3a9c-the-secret-prompt-body";
  ASSERT_TRUE(store().put("art_1", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1", plaintext));
  ASSERT_TRUE(store().put("art_2", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRedactedLong, "v1", plaintext));
  auto scan = [&](const char* when) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const auto file = path().string() + suffix;
      std::ifstream in(file, std::ios::binary);
      if (!in) continue;
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find("PLAINTEXT-MARKER"), std::string::npos) << when << ": " << file;
    }
  };
  scan("open");
  // Closing the last connection can move pages from the write-ahead log into the main file, so the
  // files are searched again afterwards.
  pool_.reset();
  scan("closed");
}

TEST_F(Artifacts, SizePolicyAndTimeChecksWriteNothing) {
  // Exactly the maximum is stored; one byte more is refused.
  ASSERT_TRUE(store().put("art_max", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1",
                          std::string(1'048'576, 'x')));
  auto big = store().put("art_big", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1",
                         std::string(1'048'577, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), DaemonError::Kind::ArtifactTooLarge);
  EXPECT_EQ(big.error().payload(), "artifact plaintext 1048577 bytes exceeds max 1048576");

  // The policy is checked before the size.
  ArtifactStoreSettings redacted_only;
  redacted_only.policy = config::RawStoragePolicyConfig::RedactedOnly;
  // The 20-byte text below breaks both the policy and this maximum, so the error kind shows which
  // check runs first. The 2-byte redacted artifact passes both, and it gets no expiry.
  redacted_only.max_artifact_bytes = 4;
  auto refused = store(redacted_only).put("art_p", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1",
                                          "too long for the max");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DaemonError::Kind::PolicyRejected);
  EXPECT_EQ(refused.error().payload(), "raw storage disabled by RedactedOnly policy");
  auto redacted = store(redacted_only).put("art_r", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRedactedLong,
                                           "v1", "ok");
  ASSERT_TRUE(redacted.has_value()) << redacted.error().display();
  EXPECT_FALSE(redacted->expires_at.has_value());

  auto bad_time = store().put("art_t", "s1", "yesterday", RetentionClass::kRawShort, "v1", "x");
  ASSERT_FALSE(bad_time.has_value());
  EXPECT_EQ(bad_time.error().kind(), DaemonError::Kind::Config);
  EXPECT_TRUE(bad_time.error().payload().starts_with("artifact `now` is not RFC3339 (yesterday): "))
      << bad_time.error().payload();

  // An unknown session is the database's refusal.
  auto orphan = store().put("art_o", "nope", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1", "x");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().payload(), "insert session artifact: FOREIGN KEY constraint failed");

  // Six artifacts were offered and only the two accepted ones have rows, so no refusal left
  // anything behind.
  EXPECT_EQ(texts("SELECT id FROM session_artifacts ORDER BY id"), (std::vector<std::string>{"art_max", "art_r"}));
}

// Expiry is the creation time plus whole days, written with milliseconds and in the offset it was
// given. A missing fraction becomes .000 and .5 becomes .500, while +00:00 is written as Z. A
// period of 0 days expires at the moment of creation, and the last case crosses into the next
// year.
TEST_F(Artifacts, ExpiryKeepsTheCreationOffset) {
  struct Case {
    const char* created;
    std::uint32_t ttl;
    const char* expires;
  };
  const Case cases[] = {
      {"2026-03-01T10:00:00.000Z", 14, "2026-03-15T10:00:00.000Z"},
      {"2026-03-01T10:00:00.000+02:00", 14, "2026-03-15T10:00:00.000+02:00"},
      {"2026-03-01T10:00:00-05:30", 1, "2026-03-02T10:00:00.000-05:30"},
      {"2026-03-01T10:00:00.5+00:00", 0, "2026-03-01T10:00:00.500Z"},
      {"2026-12-31T23:00:00.000Z", 1, "2027-01-01T23:00:00.000Z"},
  };
  for (const auto& c : cases) {
    ArtifactStoreSettings s;
    s.ttl_days = c.ttl;
    auto got = store(s).expires_at(c.created, RetentionClass::kRawShort);
    ASSERT_TRUE(got.has_value()) << c.created << ": " << got.error().display();
    EXPECT_EQ(*got, std::optional<std::string>(c.expires)) << c.created;
  }
  ArtifactStoreSettings huge;
  // Still fits 32 bits, but is about eleven million years, so the sum must be reported as an error
  // instead of wrapping round to some date.
  huge.ttl_days = 4'000'000'000u;
  auto out_of_range = store(huge).expires_at("2026-03-01T10:00:00.000Z", RetentionClass::kRawShort);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().kind(), DaemonError::Kind::Config);
}

// The digest depends on the plaintext alone, so equal contents can be recognised, while each put
// must seal with a new nonce.
TEST_F(Artifacts, SamePlaintextSameDigestFreshNonce) {
  auto a = store().put("art_a", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1", "same");
  auto b = store().put("art_b", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1", "same");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->content_digest, b->content_digest);
  EXPECT_NE(sealed("art_a").first, sealed("art_b").first);
}

TEST_F(Artifacts, PurgeIsStrictlyBeforeNowAndDeleteGoesPerSession) {
  ASSERT_TRUE(store().put("art_1", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1", "a"));
  ASSERT_TRUE(store().put("art_2", "s1", "2026-03-01T10:00:00.000Z", RetentionClass::kRedactedLong, "v1", "b"));
  ASSERT_TRUE(store().put("art_3", "s2", "2026-03-01T10:00:00.000Z", RetentionClass::kRawShort, "v1", "c"));

  // At exactly the expiry time nothing goes. One millisecond later art_1 and art_3 are purged,
  // across both sessions; art_2 has no expiry and remains for the delete by session.
  auto at_expiry = store().purge_expired("2026-03-15T10:00:00.000Z");
  ASSERT_TRUE(at_expiry.has_value());
  EXPECT_EQ(*at_expiry, 0);
  auto after = store().purge_expired("2026-03-15T10:00:00.001Z");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 2);
  EXPECT_EQ(texts("SELECT id FROM session_artifacts"), std::vector<std::string>{"art_2"});

  // The delete works on the caller's transaction, so it can be committed or rolled back together
  // with other changes.
  auto removed = pool().with_transaction(
      [](Connection& tx) { return ArtifactStore::delete_for_session_in_tx(tx, "s1"); });
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_artifacts"), 0);
}

// Scripted shutdown: each wait runs the next step and answers whether shutdown came.
struct ScriptedShutdown {
  std::vector<std::function<bool()>> steps;
  std::vector<std::chrono::seconds> waits;
  bool wait_for(std::chrono::seconds d) {
    // Recorded before the step runs, so the first wait uses steps[0]. A wait beyond the script
    // makes at() throw, which fails the test instead of looping on.
    waits.push_back(d);
    return steps.at(waits.size() - 1)();
  }
};

TEST_F(Artifacts, PurgeLoopPassesAtOnceThenEachPeriodAndStopsOnShutdown) {
  auto s = store();
  auto put_expired = [&](const std::string& id) {
    // Created in 2020 with a 14-day period, so the artifact is long expired by the real clock the
    // loop goes by.
    ASSERT_TRUE(s.put(id, "s1", "2020-01-01T00:00:00.000Z", RetentionClass::kRawShort, "v1", "x"));
  };
  put_expired("art_before_start");
  ScriptedShutdown shutdown;
  // Each step checks the pass before it and plants a row for the next. The first answers false, so
  // another pass must clear art_second_pass; the second answers true, so its row must survive.
  shutdown.steps = {
      [&] {
        // The first pass ran before the first wait.
        EXPECT_EQ(count("SELECT COUNT(*) FROM session_artifacts"), 0);
        put_expired("art_second_pass");
        return false;
      },
      [&] {
        EXPECT_EQ(count("SELECT COUNT(*) FROM session_artifacts"), 0);
        put_expired("art_after_shutdown");
        return true;
      },
  };
  run_artifact_purge_loop(s, std::chrono::seconds(21'600), shutdown);
  // Two waits of six hours are requested, but the script returns at once and no time is spent.
  EXPECT_EQ(shutdown.waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(21'600),
                                                               std::chrono::seconds(21'600)}));
  // No pass after the shutdown.
  EXPECT_EQ(texts("SELECT id FROM session_artifacts"), std::vector<std::string>{"art_after_shutdown"});
}

TEST_F(Artifacts, PurgeLoopEndsOnTheDaemonShutdownSignalWithoutWaitingOutItsPeriod) {
  auto s = store();
  ShutdownSender sender;
  // The subscription is made on this thread before the loop starts, so the signal cannot be sent
  // ahead of it. The store is captured by reference and must outlive the thread, which the join
  // ensures.
  std::thread loop([&s, rx = sender.subscribe()] { run_artifact_purge_loop(s, std::chrono::seconds(21'600), rx); });
  // Gives the loop time to finish its first pass and enter the wait. If the signal did not wake
  // it, the join would block for the whole six-hour period.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sender.send_shutdown();
  loop.join();
}

TEST_F(Artifacts, FailedPurgePassDoesNotEndTheLoop) {
  auto s = store();
  // With the table renamed, a purge fails. The first step, run after the failed pass, renames it
  // back, so the loop has to reach its wait despite the error and then make a second pass.
  sql("ALTER TABLE session_artifacts RENAME TO moved_away");
  ScriptedShutdown shutdown;
  int passes_failed = 0;
  shutdown.steps = {[&] {
                      ++passes_failed;
                      sql("ALTER TABLE moved_away RENAME TO session_artifacts");
                      return false;
                    },
                    [&] { return true; }};
  // Shows that a purge really fails in this state. It must come before the loop, whose first step
  // repairs the table.
  auto direct = s.purge_expired("2026-01-01T00:00:00.000Z");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().payload().starts_with("purge expired artifacts: ")) << direct.error().payload();
  run_artifact_purge_loop(s, std::chrono::seconds(1), shutdown);
  EXPECT_EQ(passes_failed, 1);
  EXPECT_EQ(shutdown.waits.size(), 2u);
  EXPECT_TRUE(s.purge_expired("2026-01-01T00:00:00.000Z").has_value());
}

}  // namespace
}  // namespace dadid::daemon::store
