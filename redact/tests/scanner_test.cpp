#include "dadid_redact/scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dadid::redact {
namespace {

using K = SecretKind;

struct Case {
  const char* name;
  std::string text;
  std::vector<SecretFinding> findings;
  std::string redacted;
};

const std::string kGhp = "ghp_abcdefghijklmnopqrstuvwxyz0123";  // 34 bytes

std::vector<Case> cases() {
  return {
      {"empty", "", {}, ""},
      {"plain prose", "nothing to see here, just words", {}, "nothing to see here, just words"},
      // A token found by the table is also a high-entropy run: two findings of
      // one span, table first.
      {"github token after a space",
       "token " + kGhp + " end",
       {{6, 40, K::GithubToken}, {6, 40, K::HighEntropyToken}},
       "token <redacted> end"},
      {"github token at the start", kGhp, {{0, 34, K::GithubToken}, {0, 34, K::HighEntropyToken}}, "<redacted>"},
      {"github token after a quote",
       "\"" + kGhp + "\"",
       {{1, 35, K::GithubToken}, {1, 35, K::HighEntropyToken}},
       "\"<redacted>\""},
      // '=' belongs to the standalone run, so that run starts before the token
      // and the token finding lies wholly inside it.
      {"github token after an equals sign",
       "=" + kGhp,
       {{0, 35, K::HighEntropyToken}, {1, 35, K::GithubToken}},
       "<redacted>"},
      {"github token glued to a letter", "x" + kGhp, {{0, 35, K::HighEntropyToken}}, "<redacted>"},
      {"github token glued to a digit", "7" + kGhp, {{0, 35, K::HighEntropyToken}}, "<redacted>"},
      {"aws key followed by more capitals",
       "key AKIAABCDEFGHIJKLMNOPQRS here",
       {{4, 24, K::AwsAccessKey}},
       "key <redacted>QRS here"},
      {"aws temporary key", "ASIA0123456789ABCDEF", {{0, 20, K::AwsAccessKey}}, "<redacted>"},
      {"slack token, one character after the dash", "(xoxb-1)", {{1, 7, K::SlackToken}}, "(<redacted>)"},
      {"gitlab token",
       "glpat-abcdefghij_0123456789",
       {{0, 27, K::GitlabToken}},
       "<redacted>"},
      {"model provider key", "use sk-abc_def-12 now", {{4, 17, K::ApiSecretKey}}, "use <redacted> now"},
      {"json web token", "Bearer eyJhbGci.eyJzdWIi.c2ln", {{7, 29, K::JsonWebToken}}, "Bearer <redacted>"},
      {"slack webhook keeps all but the last segment",
       "https://hooks.slack.com/services/T0123ABC/B0456DEF/abcdefghijklmnop1",
       {{51, 68, K::SlackToken}},
       "https://hooks.slack.com/services/T0123ABC/B0456DEF/<redacted>"},
      {"webhook segment of 15 characters", "hooks.slack.com/services/T1/B2/abcdefghijklmno", {}, "hooks.slack.com/services/T1/B2/abcdefghijklmno"},
      {"assignment with a five-byte value", "API_KEY=abcde", {}, "API_KEY=abcde"},
      {"assignment with a six-byte value", "API_KEY=abcdef", {{8, 14, K::EnvAssignment}}, "API_KEY=<redacted>"},
      {"quoted value after a password name and a colon",
       "db_password: \"hunter22\"",
       {{14, 22, K::EnvAssignment}},
       "db_password: \"<redacted>\""},
      {"lower-case name, spaces around the sign", "my_auth_header = bearer123", {{17, 26, K::EnvAssignment}},
       "my_auth_header = <redacted>"},
      // Unicode white space ends the value and may surround the sign.
      {"no-break space around the sign",
       "SECRET\xC2\xA0=\xC2\xA0swordfish\xE2\x80\x83tail",
       {{11, 20, K::EnvAssignment}},
       "SECRET\xC2\xA0=\xC2\xA0<redacted>\xE2\x80\x83tail"},
      {"non-ASCII value",
       "PASSWD=p\xC3\xA4ssw\xC3\xB6rd done",
       {{7, 17, K::EnvAssignment}},
       "PASSWD=<redacted> done"},
      {"commit id", "0123456789abcdef0123456789abcdef01234567", {}, "0123456789abcdef0123456789abcdef01234567"},
      {"sha-256 digest",
       "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08",
       {},
       "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"},
      {"uuid", "123e4567-e89b-12d3-a456-426614174000", {}, "123e4567-e89b-12d3-a456-426614174000"},
      {"hex of another length never passes entropy",
       "0123456789abcdef0123456789abcdef0123456789abcdef",
       {},
       "0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"31 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd+", {}, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd+"},
      {"32 distinct characters with a plus", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde+", {{0, 32, K::HighEntropyToken}},
       "<redacted>"},
      {"32 characters alternating two", "abababababababababababababababab", {}, "abababababababababababababababab"},
      {"absolute path", "/opt/Vendor9/xkcd-Fjq/bZw7/Plugins/Hyx2Qv/Lib", {},
       "/opt/Vendor9/xkcd-Fjq/bZw7/Plugins/Hyx2Qv/Lib"},
      {"the same run without the slash", "opt/Vendor9/xkcd-Fjq/bZw7/Plugins/Hyx2Qv/Lib",
       {{0, 44, K::HighEntropyToken}}, "<redacted>"},
      {"camel-case identifier of words", "ParseConfigFileReaderFactoryBuilderWithLongName", {},
       "ParseConfigFileReaderFactoryBuilderWithLongName"},
      {"plus sign skips the path and word tests", "/ParseConfigFileReaderFactoryBuilder+Xyz",
       {{0, 40, K::HighEntropyToken}}, "<redacted>"},
      {"trailing equals sign looks encoded", "QmFzZTY0RW5jb2RlZFNlY3JldFZhbHVlSGVyZQ==",
       {{0, 40, K::HighEntropyToken}}, "<redacted>"},
      // The run ends where the assignment's value begins: two markers back to back.
      {"adjacent findings",
       "q8Zr2Lm9Xv4Tn7Kp1Wd6Yb3Hc5Js0Gf_TOKEN=#abcdefgh",
       {{0, 38, K::HighEntropyToken}, {38, 47, K::EnvAssignment}},
       "<redacted><redacted>"},
      // The value runs on past the end of the run: one marker over both.
      {"overlapping findings",
       "API_TOKEN=Zx8Qw7Er6Ty5Ui4Op3As2Df1Gh0Jk9L!xyz end",
       {{0, 41, K::HighEntropyToken}, {10, 45, K::EnvAssignment}},
       "<redacted> end"},
      {"two secrets, each its own marker",
       "a AKIA0123456789ABCDEF b ASIA0123456789ABCDEF c",
       {{2, 22, K::AwsAccessKey}, {25, 45, K::AwsAccessKey}},
       "a <redacted> b <redacted> c"},
  };
}

TEST(Scanner, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto found = scan(c.text);
    ASSERT_EQ(found.size(), c.findings.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].start, c.findings[i].start) << i;
      EXPECT_EQ(found[i].end, c.findings[i].end) << i;
      EXPECT_EQ(found[i].kind, c.findings[i].kind) << i;
    }
    EXPECT_EQ(redact(c.text), c.redacted);
    EXPECT_EQ(is_clean(c.text), c.findings.empty());
  }
}

TEST(Scanner, HostileBytesNeverBreakIt) {
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
  bytes += std::string(1, '\0') + "API_KEY=\xFF\xFE" "abcdefgh\xC3" + std::string(200000, 'A');
  const auto found = scan(bytes);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_LT(found[i].start, found[i].end);
    EXPECT_LE(found[i].end, bytes.size());
    if (i > 0) {
      EXPECT_LE(found[i - 1].start, found[i].start);
    }
  }
  // The long run of one letter has entropy 0 and stays.
  EXPECT_NE(redact(bytes).find(std::string(200000, 'A')), std::string::npos);
}

TEST(Scanner, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    threads.emplace_back([&out, i] { out[i] = redact("key AKIA0123456789ABCDEF and PASSWORD=hunter22"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_EQ(o, "key <redacted> and PASSWORD=<redacted>");
}

}  // namespace
}  // namespace dadid::redact
