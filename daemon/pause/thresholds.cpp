/*
 * Sorts prompts, tool-call summaries and paths into classes by matching fixed lower-case keyword
 * tables. Prompts and summaries pass through opening and are compared by prefix, while paths are
 * lowered and searched for fragments anywhere, with file names compared whole. The functions keep
 * no state, so the answer depends on the argument alone.
 */
#include "daemon/pause/thresholds.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "daemon/base/text.hpp"
#include "daemon/base/unicode.hpp"

namespace dadid::daemon::pause::thresholds {
namespace {

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return text.starts_with(p); });
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Leading White_Space removed and A-Z lowered; empty when nothing is left.
std::string opening(std::string_view text) { return ascii_lower(unicode::trim_start_white_space(text)); }

// Entries in these tables must be lower case, because the text is lowered before the comparison
// and a capital here would never match. The blank in "stop " keeps "stopping" from matching.
constexpr std::array<std::string_view, 8> kCorrectionOpeners = {
    "no,", "no.", "actually", "stop ", "undo", "i said", "revert", "that's not"};
// "notebookread" needs its own entry because matching is by prefix and it does not begin with
// "read".
constexpr std::array<std::string_view, 3> kReadOpeners = {"read", "view", "notebookread"};
constexpr std::array<std::string_view, 8> kHighConsequence = {
    "auth", "security", "secret", "credential", "payment", "billing", "migrations/", "infra/"};
constexpr std::array<std::string_view, 5> kDataAffecting = {
    "migrations/", "migration/", "schema", "seeds/", "fixtures/sql/"};
constexpr std::array<std::string_view, 13> kConfigNames = {
    ".env",           "go.mod",         "go.sum",         "uv.lock",          "cargo.toml",
    "cargo.lock",     "dockerfile",     "package.json",   "wrangler.toml",    "pnpm-lock.yaml",
    "pyproject.toml", "requirements.txt", "package-lock.json"};
constexpr std::array<std::string_view, 2> kConfigTrees = {".github/workflows/", "deploy/"};

}  // namespace

bool is_correction(std::string_view text) {
  const std::string t = opening(text);
  return t.size() >= 3 && starts_with_any(t, kCorrectionOpeners);
}

bool is_read_summary(std::string_view text) {
  const std::string t = opening(text);
  return !t.empty() && starts_with_any(t, kReadOpeners);
}

bool is_high_consequence_path(std::string_view path) { return contains_any(ascii_lower(path), kHighConsequence); }

bool is_data_affecting_path(std::string_view path) {
  const std::string p = ascii_lower(path);
  return p.ends_with(".sql") || contains_any(p, kDataAffecting);
}

bool is_config_or_dependency_path(std::string_view path) {
  const std::string p = ascii_lower(path);
  const auto slash = p.rfind('/');
  // The view points into p, so p has to outlive it. "api/Dockerfile" yields "dockerfile" and
  // matches, "dockerfile.dev" does not, and a path without a slash is compared whole.
  const std::string_view last = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  return std::ranges::find(kConfigNames, last) != kConfigNames.end() || contains_any(p, kConfigTrees);
}

}  // namespace dadid::daemon::pause::thresholds
