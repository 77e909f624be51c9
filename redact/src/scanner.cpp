#include "dadid_redact/scanner.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "patterns.hpp"

namespace dadid::redact {

namespace detail {

const RE2* compile_or_die(std::string_view pattern, bool latin1, bool dot_nl, const char* failure) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(dot_nl);
  if (latin1) options.set_encoding(RE2::Options::EncodingLatin1);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    std::fprintf(stderr, "%s: %s\n", failure, re->error().c_str());
    std::abort();
  }
  return re.release();  // kept for the life of the process
}

const RE2& standalone_token_pattern() {
  static const RE2* re =
      compile_or_die("[A-Za-z0-9+/=_\\-]{16,}", true, false, "static token pattern must compile");
  return *re;
}

}  // namespace detail

namespace {

using detail::compile_or_die;
using detail::each_match;

struct TokenPattern {
  const RE2* re;
  SecretKind kind;
};

constexpr std::size_t kTokenRows = 11;

// The published vendor prefixes. Each row sits in the wrapper below: the
// token stands at the start of the text or after a character that is not an
// ASCII letter or digit, and the finding is the token alone.
const std::array<TokenPattern, kTokenRows>& token_patterns() {
  static const std::array<TokenPattern, kTokenRows> table = [] {
    struct Row {
      const char* pattern;
      SecretKind kind;
    };
    static constexpr Row kRows[kTokenRows] = {
        {"ghp_[A-Za-z0-9]{20,}", SecretKind::GithubToken},
        {"gho_[A-Za-z0-9]{20,}", SecretKind::GithubToken},
        {"ghu_[A-Za-z0-9]{20,}", SecretKind::GithubToken},
        {"ghs_[A-Za-z0-9]{20,}", SecretKind::GithubToken},
        {"ghr_[A-Za-z0-9]{20,}", SecretKind::GithubToken},
        {"AKIA[A-Z0-9]{16}", SecretKind::AwsAccessKey},
        {"ASIA[A-Z0-9]{16}", SecretKind::AwsAccessKey},
        {"xox[abp]-[A-Za-z0-9\\-]+", SecretKind::SlackToken},
        {"glpat-[A-Za-z0-9_\\-]{20,}", SecretKind::GitlabToken},
        {"sk-[A-Za-z0-9_\\-]{10,}", SecretKind::ApiSecretKey},
        {"eyJ[A-Za-z0-9_=\\-]*\\.[A-Za-z0-9_=\\-]+\\.[A-Za-z0-9_=\\-]+", SecretKind::JsonWebToken},
    };
    std::array<TokenPattern, kTokenRows> out{};
    for (std::size_t i = 0; i < kTokenRows; ++i) {
      const std::string wrapped = std::string("(?:^|[^A-Za-z0-9])(") + kRows[i].pattern + ")";
      out[i] = {compile_or_die(wrapped, true, false, "static secret pattern must compile"), kRows[i].kind};
    }
    return out;
  }();
  return table;
}

const RE2& slack_webhook_pattern() {
  static const RE2* re = compile_or_die("hooks\\.slack\\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/([A-Za-z0-9]{16,})",
                                        true, false, "static slack webhook pattern must compile");
  return *re;
}

const RE2& env_pattern() {
  static const RE2* re = [] {
    const std::string ws = "[" + std::string(detail::kWhiteSpaceClass) + "]";
    const std::string pattern =
        "\\b(?i:[A-Za-z0-9_]*(?:TOKEN|SECRET|PASSWORD|PASSWD|APIKEY|API_KEY|ACCESS_KEY|PRIVATE_KEY|CREDENTIAL|CREDS|"
        "AUTH|SESSION_KEY)[A-Za-z0-9_]*)" +
        ws + "*[:=]" + ws + "*[\"']?([^\"'" + std::string(detail::kWhiteSpaceClass) + "]+)[\"']?";
    return compile_or_die(pattern, false, false, "static env-assignment pattern must compile");
  }();
  return *re;
}

constexpr std::size_t kMinEnvValue = 6;
constexpr std::size_t kMinStandalone = 32;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_lower(c) || is_upper(c); }

bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

bool looks_like_uuid(std::string_view s) {
  static constexpr std::size_t kParts[5] = {8, 4, 4, 4, 12};
  std::size_t part = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '-') continue;
    if (part >= 5) return false;
    const std::string_view piece = s.substr(begin, i - begin);
    if (piece.size() != kParts[part] || !all_hex(piece)) return false;
    ++part;
    begin = i + 1;
  }
  return part == 5;
}

bool is_word(std::string_view segment) {
  if (segment.size() < 4) return false;
  bool vowel = false;
  for (char c : segment) {
    switch (c) {
      case 'a': case 'e': case 'i': case 'o': case 'u': case 'y':
      case 'A': case 'E': case 'I': case 'O': case 'U': case 'Y': vowel = true; break;
      default: break;
    }
  }
  if (!vowel) return false;
  // The letters alone: all lower, all upper, or one capital then lower.
  std::size_t letters = 0;
  std::size_t uppers = 0;
  bool first_upper = false;
  for (char c : segment) {
    if (!is_letter(c)) continue;
    if (is_upper(c)) {
      if (letters == 0) first_upper = true;
      ++uppers;
    }
    ++letters;
  }
  return uppers == 0 || uppers == letters || (uppers == 1 && first_upper);
}

// True when the candidate reads as an identifier or a phrase made of words.
bool reads_as_words(std::string_view candidate, std::size_t letters) {
  std::size_t words = 0;
  std::size_t word_letters = 0;
  std::size_t segments = 0;
  const auto judge = [&](std::string_view segment) {
    ++segments;
    if (!is_word(segment)) return;
    ++words;
    word_letters += static_cast<std::size_t>(std::count_if(segment.begin(), segment.end(), is_letter));
  };
  const auto split_piece = [&](std::string_view piece) {
    std::size_t begin = 0;
    for (std::size_t i = 1; i < piece.size(); ++i) {
      if (is_upper(piece[i]) && (is_lower(piece[i - 1]) || is_digit(piece[i - 1]))) {
        judge(piece.substr(begin, i - begin));
        begin = i;
      }
    }
    judge(piece.substr(begin));
  };
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= candidate.size(); ++i) {
    const bool cut = i == candidate.size() || candidate[i] == '-' || candidate[i] == '.' || candidate[i] == '/' ||
                     candidate[i] == '=' || candidate[i] == '_';
    if (!cut) continue;
    if (i > begin) split_piece(candidate.substr(begin, i - begin));
    begin = i + 1;
  }
  if (segments == 0) return false;
  return words >= 2 && static_cast<double>(word_letters) / static_cast<double>(letters) >= 0.6;
}

double entropy(std::string_view s) {
  std::array<std::size_t, 256> counts{};
  for (char c : s) ++counts[static_cast<unsigned char>(c)];
  const double n = static_cast<double>(s.size());
  double h = 0.0;
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    h -= p * std::log2(p);
  }
  return h;
}

bool is_high_entropy_token(std::string_view c) {
  if (c.size() < kMinStandalone) return false;
  if ((c.size() == 32 || c.size() == 40 || c.size() == 64) && all_hex(c)) return false;  // digests, commit ids
  if (looks_like_uuid(c)) return false;
  const bool encoded = c.find('+') != std::string_view::npos || c.back() == '=';
  if (!encoded) {
    if (c.front() == '/') return false;  // a path
    const auto digits = static_cast<std::size_t>(std::count_if(c.begin(), c.end(), is_digit));
    const auto letters = static_cast<std::size_t>(std::count_if(c.begin(), c.end(), is_letter));
    if (letters > 0 && static_cast<double>(digits) / static_cast<double>(c.size()) <= 0.4 &&
        reads_as_words(c, letters)) {
      return false;
    }
  }
  return entropy(c) > 4.0;
}

}  // namespace

std::vector<SecretFinding> scan(std::string_view text) {
  std::vector<SecretFinding> out;
  for (const auto& row : token_patterns()) {
    each_match(*row.re, text, 1, [&](std::size_t s, std::size_t e) { out.push_back({s, e, row.kind}); });
  }
  each_match(slack_webhook_pattern(), text, 1,
             [&](std::size_t s, std::size_t e) { out.push_back({s, e, SecretKind::SlackToken}); });
  each_match(env_pattern(), text, 1, [&](std::size_t s, std::size_t e) {
    if (e - s >= kMinEnvValue) out.push_back({s, e, SecretKind::EnvAssignment});
  });
  each_match(detail::standalone_token_pattern(), text, 0, [&](std::size_t s, std::size_t e) {
    if (is_high_entropy_token(text.substr(s, e - s))) out.push_back({s, e, SecretKind::HighEntropyToken});
  });
  std::stable_sort(out.begin(), out.end(), [](const SecretFinding& a, const SecretFinding& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return out;
}

std::string redact(std::string_view text) {
  const auto findings = scan(text);
  if (findings.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const auto& f : findings) {
    if (f.start < cursor) {
      cursor = std::max(cursor, f.end);  // overlaps the stretch already replaced
      continue;
    }
    out.append(text.substr(cursor, f.start - cursor));
    out.append(kRedactedMarker);
    cursor = f.end;
  }
  out.append(text.substr(cursor));
  return out;
}

bool is_clean(std::string_view text) { return scan(text).empty(); }

}  // namespace dadid::redact
