// The sharing gate and its helpers as tables over hand-made atoms and drafts.

#include "daemon/sharing/gate.hpp"

#include <gtest/gtest.h>

#include "daemon/sharing/upload.hpp"
#include "daemon/store/audit.hpp"

namespace dadid::daemon::sharing {
namespace {

using protocol::DraftStatus;
using protocol::MemoryAtom;
using protocol::MemoryProvenance;
using protocol::SessionMemoryDraft;
using Kind = ShareDecision::Kind;

constexpr const char* kSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

MemoryAtom clean_atom() {
  MemoryAtom a;
  a.id = "mem_s1";
  a.content = "Run the migrations before the integration tests.";
  a.created_at = "2026-03-01T10:00:00.000Z";
  a.tags = {"build", "tests"};
  a.source_repo = "github.com/acme/app";
  a.provenance = MemoryProvenance{{"s1"}, std::string("capture")};
  return a;
}

SessionMemoryDraft substantive_draft() {
  SessionMemoryDraft d;
  d.id = "draft_s1";
  d.session_id = "s1";
  d.problem = "Integration tests failed on a fresh checkout.";
  d.redaction_policy_version = "v3";
  d.status = DraftStatus::kAccepted;
  d.created_at = "2026-03-01T09:00:00.000Z";
  return d;
}

TEST(SharingGate, FirstMatchWins) {
  struct Case {
    const char* name;
    std::function<void(MemoryAtom&, SessionMemoryDraft&)> change;
    bool shared;
    ShareDecision want;
  };
  const auto review = ShareDecision::needs_review;
  const std::string secret = kSecret;
  const std::vector<Case> cases = {
      {"clean first upload", [](auto&, auto&) {}, false, review(ReviewReason::FirstUpload)},
      {"clean and already shared", [](auto&, auto&) {}, true, ShareDecision::allow()},
      {"do-not-share beats a secret",
       [&](MemoryAtom& a, SessionMemoryDraft& d) {
         a.content += " " + secret;
         d.do_not_share = true;
       },
       true, ShareDecision::do_not_share()},
      {"secret in the second of three tags",
       [&](MemoryAtom& a, auto&) { a.tags = {"ok", "key " + secret, "also " + secret}; }, true,
       ShareDecision::secrets_detected({"tags"})},
      {"secrets in content and source repo",
       [&](MemoryAtom& a, auto&) {
         a.content += " " + secret;
         a.source_repo = "https://" + secret + "@github.com/acme/app";
       },
       true, ShareDecision::secrets_detected({"content", "sourceRepo"})},
      {"secrets everywhere, in field order",
       [&](MemoryAtom& a, auto&) {
         a.source_repo = secret;
         a.tags = {secret};
         a.content = secret;
       },
       true, ShareDecision::secrets_detected({"content", "tags", "sourceRepo"})},
      {"a secret beats a corrected draft",
       [&](MemoryAtom& a, SessionMemoryDraft& d) {
         a.content += " " + secret;
         d.status = DraftStatus::kCorrected;
       },
       true, ShareDecision::secrets_detected({"content"})},
      {"corrected before any word check",
       [](MemoryAtom& a, SessionMemoryDraft& d) {
         a.content = "the password rule contradicts the old one";
         d.status = DraftStatus::kCorrected;
         d.problem.reset();
       },
       true, review(ReviewReason::Correction)},
      {"raw origin in capitals",
       [](MemoryAtom& a, auto&) { a.provenance->origin = "RAW"; }, true, review(ReviewReason::RawDerived)},
      {"raw origin in mixed case before a blank problem",
       [](MemoryAtom& a, SessionMemoryDraft& d) {
         a.provenance->origin = "rAw";
         d.problem = "  ";
       },
       true, review(ReviewReason::RawDerived)},
      {"an origin that only starts with raw",
       [](MemoryAtom& a, auto&) { a.provenance->origin = "raw_capture"; }, false, review(ReviewReason::FirstUpload)},
      {"no provenance at all", [](MemoryAtom& a, auto&) { a.provenance.reset(); }, true, ShareDecision::allow()},
      {"problem of three spaces", [](auto&, SessionMemoryDraft& d) { d.problem = "   "; }, true,
       review(ReviewReason::LowConfidence)},
      {"problem of tabs and newlines", [](auto&, SessionMemoryDraft& d) { d.problem = "\t\n\r "; }, true,
       review(ReviewReason::LowConfidence)},
      {"no problem", [](auto&, SessionMemoryDraft& d) { d.problem.reset(); }, true,
       review(ReviewReason::LowConfidence)},
      {"blank problem before security words",
       [](MemoryAtom& a, SessionMemoryDraft& d) {
         d.problem = "";
         a.content = "rotate the token";
       },
       true, review(ReviewReason::LowConfidence)},
      {"API Key in capitals", [](MemoryAtom& a, auto&) { a.content = "Store the API Key in the vault."; }, true,
       review(ReviewReason::SecuritySensitive)},
      {"tokenizer holds token", [](MemoryAtom& a, auto&) { a.content = "The tokenizer splits on spaces."; }, true,
       review(ReviewReason::SecuritySensitive)},
      {"CVE- prefix", [](MemoryAtom& a, auto&) { a.content = "Patched for CVE-2024-1234."; }, true,
       review(ReviewReason::SecuritySensitive)},
      {"security before contradiction",
       [](MemoryAtom& a, auto&) { a.content = "This contradicts the password policy."; }, true,
       review(ReviewReason::SecuritySensitive)},
      {"contradiction", [](MemoryAtom& a, auto&) { a.content = "This Contradicts what we wrote last week."; },
       true, review(ReviewReason::Contradiction)},
      {"contradiction phrase", [](MemoryAtom& a, auto&) { a.content = "The cache TURNED OUT TO BE WRONG."; },
       false, review(ReviewReason::Contradiction)},
      {"words in tags and repo are not searched",
       [](MemoryAtom& a, auto&) {
         a.tags = {"password", "contradicts"};
         a.source_repo = "github.com/acme/token-service";
       },
       true, ShareDecision::allow()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryAtom atom = clean_atom();
    SessionMemoryDraft draft = substantive_draft();
    c.change(atom, draft);
    EXPECT_EQ(decide_share(atom, draft, c.shared), c.want);
  }
}

TEST(SharingGate, ContainsAnyLowersAsciiOnly) {
  EXPECT_TRUE(contains_any("PRIVATE KEY material", kSecurityWords));
  EXPECT_TRUE(contains_any("Reversed Earlier", kContradictionWords));
  EXPECT_FALSE(contains_any("nothing to see", kSecurityWords));
  // Full-width letters are not ASCII capitals and stay as they are.
  EXPECT_FALSE(contains_any("\xEF\xBC\xB4\xEF\xBC\xAF\xEF\xBC\xAB\xEF\xBC\xA5\xEF\xBC\xAE", kSecurityWords));
  EXPECT_FALSE(contains_any("", kContradictionWords));
}

TEST(SharingGate, NamesAndLabels) {
  const std::vector<std::tuple<ReviewReason, std::string_view, std::string_view>> reasons = {
      {ReviewReason::FirstUpload, "FirstUpload", "first_upload"},
      {ReviewReason::Correction, "Correction", "correction"},
      {ReviewReason::Contradiction, "Contradiction", "contradiction"},
      {ReviewReason::LowConfidence, "LowConfidence", "low_confidence"},
      {ReviewReason::SecuritySensitive, "SecuritySensitive", "security_sensitive"},
      {ReviewReason::RawDerived, "RawDerived", "raw_derived"},
  };
  for (const auto& [reason, name, label] : reasons) {
    EXPECT_EQ(review_reason_name(reason), name);
    EXPECT_EQ(review_reason_label(reason), label);
  }
  EXPECT_EQ(block_label(ShareDecision::do_not_share()), "do_not_share");
  EXPECT_EQ(block_label(ShareDecision::secrets_detected({"content", "tags"})), "secrets_detected:content,tags");
  EXPECT_EQ(block_label(ShareDecision::secrets_detected({"sourceRepo"})), "secrets_detected:sourceRepo");
  EXPECT_EQ(block_label(ShareDecision::allow()), "");
}

TEST(SharingGate, ConservativeDraftBlocks) {
  MemoryAtom atom = clean_atom();
  atom.provenance = MemoryProvenance{{"s7", "s8"}, std::nullopt};
  SessionMemoryDraft want;
  want.id = "draft_s7";
  want.session_id = "s7";
  want.status = DraftStatus::kUnreviewed;
  want.extractor = protocol::ExtractorKind::kStructured;
  want.created_at = atom.created_at;
  want.do_not_share = true;
  EXPECT_EQ(conservative_blocking_draft(atom), want);
  EXPECT_EQ(decide_share(atom, conservative_blocking_draft(atom), true), ShareDecision::do_not_share());

  for (auto provenance : {std::optional<MemoryProvenance>{}, std::optional(MemoryProvenance{{}, "capture"})}) {
    atom.provenance = provenance;
    const auto draft = conservative_blocking_draft(atom);
    EXPECT_EQ(draft.id, "draft_");
    EXPECT_EQ(draft.session_id, "");
    EXPECT_TRUE(draft.do_not_share);
  }
}

TEST(SharingGate, ShareRequestCarriesTheAtomItsHashAndTheDraftsPolicy) {
  const MemoryAtom atom = clean_atom();
  const auto request = build_share_request(atom, substantive_draft());
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(request->atom, atom);
  EXPECT_EQ(request->atom_hash, *store::canonical_atom_hash(atom));
  EXPECT_EQ(request->atom_hash.size(), 64u);
  EXPECT_EQ(request->redaction_policy_version, "v3");
  EXPECT_FALSE(request->approval.has_value());
  MemoryAtom changed = atom;
  changed.content += ".";
  EXPECT_NE(build_share_request(changed, substantive_draft())->atom_hash, request->atom_hash);
}

}  // namespace
}  // namespace dadid::daemon::sharing
