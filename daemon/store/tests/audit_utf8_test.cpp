// The audit hash never sees text that is not UTF-8, so the one UTF-8 rule
// (maximal-subpart replacement, where the JSON core used to replace byte by
// byte) changes no hashed byte: the readers refuse ill-formed text before
// anything is hashed, and on well-formed text the old and the new decoder
// agree sequence by sequence, so the writer passes those bytes through as
// before.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_json/codec.hpp"
#include "dadid_json/utf8.hpp"
#include "dadid_json/writer.hpp"
#include "dadid_testing/temp_dir.hpp"
#include "daemon/base/ids.hpp"
#include "daemon/store/audit.hpp"
#include "daemon/store/ledger.hpp"
#include "store_test_util.hpp"

namespace dadid::daemon::store {
namespace {

// The decoder the JSON reader and writer used before: the length of the valid
// sequence at s[i], or 0, after which the writer replaced that one byte.
std::size_t old_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  std::uint32_t cp;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  for (std::size_t k = 1; k < need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (need == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (need == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return need;
}

// The old writer's string body: one U+FFFD per byte not starting a valid
// sequence.
std::string old_lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = old_sequence_length(s, i);
    if (n == 0) {
      out += json::kReplacementCharacter;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"ascii", "plain text", true},
      {"first two-byte U+0080", "a\xC2\x80z", true},
      {"last two-byte U+07FF", "\xDF\xBF", true},
      {"first three-byte U+0800", "\xE0\xA0\x80", true},
      {"last before surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"first after surrogates U+E000", "\xEE\x80\x80", true},
      {"noncharacter U+FDD0", "\xEF\xB7\x90", true},
      {"byte order mark", "\xEF\xBB\xBF" "x", true},
      {"replacement character itself", "\xEF\xBF\xBD", true},
      {"last three-byte U+FFFF", "\xEF\xBF\xBF", true},
      {"first four-byte U+10000", "\xF0\x90\x80\x80", true},
      {"last scalar U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"mixed", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", true},
      {"lone continuation", "a\x80z", false},
      {"continuation BF", "\xBF", false},
      {"overlong NUL C0 80", "\xC0\x80", false},
      {"overlong C1 BF", "\xC1\xBF", false},
      {"overlong three-byte E0 80 80", "\xE0\x80\x80", false},
      {"overlong three-byte E0 9F BF", "\xE0\x9F\xBF", false},
      {"high surrogate ED A0 80", "\xED\xA0\x80", false},
      {"low surrogate ED BF BF", "\xED\xBF\xBF", false},
      {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF", false},
      {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"byte FE", "\xFE", false},
      {"byte FF", "\xFF", false},
      {"truncated three-byte then ASCII", "\xE2\x82" "A", false},
      {"truncated four-byte at end", "x\xF0\x9F\x98", false},
      {"two-byte lead at end", "x\xC3", false},
  };
  return all;
}

AuditRecord record_with_actor(const std::string& actor) {
  AuditRecord r;
  r.id = "aud_1";
  r.occurred_at = "2026-01-02T03:04:05.678Z";
  r.actor = actor;
  r.action = AuditAction::kGuidanceIssued;
  r.target_id = "g_1";
  return r;
}

// The stored JSON of a record, with `bytes` in the place of a marker.
std::string splice(std::string text, std::string_view marker, const std::string& bytes) {
  const auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, marker.size(), bytes);
  return text;
}

TEST(AuditUtf8, OldAndNewDecodersAgreeOnWellFormedText) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    bool old_valid = true;
    for (std::size_t i = 0; i < c.bytes.size();) {
      const std::size_t old_n = old_sequence_length(c.bytes, i);
      const std::size_t new_n = json::decode_utf8(c.bytes, i).length;
      EXPECT_EQ(old_n, new_n) << "at byte " << i;
      if (old_n == 0) {
        old_valid = false;
        break;
      }
      i += old_n;
    }
    EXPECT_EQ(old_valid, c.valid);
    EXPECT_EQ(json::is_valid_utf8(c.bytes), c.valid);
    if (c.valid) {
      // Neither writer touches well-formed text.
      EXPECT_EQ(old_lossy(c.bytes), c.bytes);
      EXPECT_EQ(json::lossy_utf8(c.bytes), c.bytes);
    }
  }
  // Where they differ is ill-formed text only: E2 82 was two U+FFFD before,
  // one maximal subpart now.
  EXPECT_EQ(old_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD\xEF\xBF\xBD" "A");
  EXPECT_EQ(json::lossy_utf8("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
}

TEST(AuditUtf8, ReadersRefuseIllFormedTextBeforeAnyHash) {
  const std::string payload_head = R"({"action":"guidance_issued","actor":")";
  const std::string payload_tail =
      R"(","detail":null,"evidence":[],"id":"aud_1","occurredAt":"2026-01-02T03:04:05.678Z",)"
      R"("prevRecordHash":null,"targetId":"g_1","workspaceId":null})";
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The JSON reader on a bare string.
    auto text = json::read_text<std::string>("\"" + c.bytes + "\"");
    EXPECT_EQ(text.has_value(), c.valid);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    } else {
      EXPECT_TRUE(text.error().text().starts_with("invalid UTF-8 in string at line 1 column ")) << text.error().text();
    }

    // The stored row as the chain walk reads it: the text in a field, in a
    // detail value and in a detail key.
    const std::string stored = write_audit_json(record_with_actor("@@"));
    AuditRecord with_detail = record_with_actor("x");
    with_detail.detail = nlohmann::json{{"k@@", "v"}, {"k", "v@@"}};
    const std::string in_detail = write_audit_json(with_detail);
    const std::vector<std::string> rows = {
        splice(stored, "@@", c.bytes),
        splice(in_detail, "k@@", "k" + c.bytes),
        splice(in_detail, "v@@", "v" + c.bytes),
    };
    for (const auto& row : rows) {
      auto read = read_audit_json(row);
      EXPECT_EQ(read.has_value(), c.valid) << row;
      if (!read) {
        EXPECT_TRUE(read.error().display().starts_with("database error: deserialize audit: invalid UTF-8 in string"))
            << read.error().display();
      }
    }
    if (!c.valid) continue;

    // Well-formed text reaches the hash input byte for byte, as the old writer
    // wrote it.
    auto read = read_audit_json(rows[0]);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->actor, c.bytes);
    const std::string expected_input = payload_head + old_lossy(c.bytes) + payload_tail;
    EXPECT_EQ(json::write_value(canonical_record_payload(*read)), expected_input);
    EXPECT_EQ(canonical_record_hash(*read).value(), sha256_hex(expected_input));
  }
}

class AuditUtf8Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = open_ledger(dir_ / "ledger.sqlite");
    ASSERT_TRUE(pool.has_value()) << pool.error().display();
    pool_.emplace(*pool);
  }

  AuditRecord append(const std::string& id, const std::string& actor) {
    AuditRecord r = record_with_actor(actor);
    r.id = id;
    auto stored = pool_->with_transaction([&](Connection& conn) { return AuditStore::append_with_id(conn, r); });
    EXPECT_TRUE(stored.has_value()) << stored.error().display();
    return stored.value_or(AuditRecord{});
  }

  Result<ChainVerdict> verify() { return AuditStore(*pool_).verify_chain(); }

  testing::TempDir dir_;
  std::optional<LedgerPool> pool_;
};

TEST_F(AuditUtf8Chain, IllFormedBytesInAStoredRowAreAnErrorNotAHash) {
  for (const auto& c : cases()) append(std::string("v_") + c.name, c.valid ? c.bytes : "ok");
  auto intact = verify();
  ASSERT_TRUE(intact.has_value()) << intact.error().display();
  EXPECT_TRUE(intact->intact);
  EXPECT_EQ(intact->records, cases().size());

  // A stored row edited to hold ill-formed bytes stops the walk with an error;
  // it is never hashed into a verdict.
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn.has_value());
  testutil::exec(**conn, "UPDATE audit SET raw_json = replace(raw_json, '\"ok\"', '\"o' || CAST(X'C0AF' AS TEXT) || "
                         "'k\"') WHERE id = 'v_lone continuation'");
  auto broken = verify();
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().payload().starts_with("deserialize audit: invalid UTF-8 in string"))
      << broken.error().payload();
}

TEST_F(AuditUtf8Chain, IllFormedTextAppendedUnreadIsReplacedAlikeInRowAndHash) {
  // Text that never passed a reader (built in memory) is replaced by the same
  // writer in the stored row and in the hash input, so the row verifies.
  for (const auto& c : cases()) {
    if (!c.valid) append(std::string("i_") + c.name, c.bytes);
  }
  auto v = verify();
  ASSERT_TRUE(v.has_value()) << v.error().display();
  EXPECT_TRUE(v->intact);
  auto conn = pool_->acquire();
  ASSERT_TRUE(conn.has_value());
  for (const auto& raw : testutil::query_texts(**conn, "SELECT raw_json FROM audit")) {
    EXPECT_TRUE(json::is_valid_utf8(raw)) << raw;
  }
}

}  // namespace
}  // namespace dadid::daemon::store
