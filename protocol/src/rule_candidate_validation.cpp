/*
 * Checks a rule candidate against format, length and evidence rules and reports the first one
 * broken. RuleCandidate::validate tests both ids, then the category, the text lengths and finally
 * the evidence, returning at once on a failure. Each failure is an error value built by a factory
 * here, which message() later turns into readable text.
 */
#include "dadid_protocol/rule_candidate_validation.hpp"

#include "dadid_protocol/rule_candidate.hpp"

#include <fmt/format.h>

namespace dadid::protocol {

namespace {

using Error = RuleCandidateValidationError;

// These limits are compared with size(), so they count bytes rather than characters, and a text of
// exactly the limit passes.
constexpr std::size_t kTitleMax = 256;
constexpr std::size_t kDescriptionMax = 4096;
constexpr std::size_t kWhenThenMax = 512;
constexpr std::size_t kEvidenceTextMax = 1024;
constexpr std::size_t kCategoryMax = 64;

// Plain ASCII ranges keep the result independent of the locale; capitals and non-ASCII bytes fail.
bool lower_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// True for an empty view, so callers that need some text must test for emptiness themselves, as
// the slug and category checks do.
bool all_of(std::string_view s, char extra) {
  for (char c : s) {
    if (!lower_digit(c) && c != extra) return false;
  }
  return true;
}

// `prefix` followed by a two-segment slug.
bool prefixed_slug(std::string_view id, std::string_view prefix) {
  // The size test comes first so that the prefix comparison and the cut after it stay within the
  // id. With prefix "rule.", the id "rule.code_style.no-tabs" leaves "code_style.no-tabs" for the
  // slug test.
  return id.size() >= prefix.size() && id.substr(0, prefix.size()) == prefix &&
         matches_two_segment_slug(id.substr(prefix.size()));
}

// Relative, inside the workspace: no root, no drive, no parent step.
bool safe_file_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  // Looks for a colon followed by a separator anywhere in the path, so "C:/x" is refused and so is
  // "a/b:/c".
  if (path.find(":\\") != std::string_view::npos || path.find(":/") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    // Both slash kinds separate segments on every platform, so "a\..\b" is refused just like
    // "a/../b".
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a whole segment of two dots is refused; a name such as "a..b" passes.
    if (segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// An empty result means the text fits. The field name goes into the error so that message() can
// say which text was too long.
RuleCandidateValidation max_len(std::string_view field, std::string_view text, std::size_t max) {
  if (text.size() > max) return std::unexpected(Error::field_too_long(std::string(field), text.size(), max));
  return {};
}

}  // namespace

// The factories share one layout: value holds the offending text or field name, and length and max
// stay 0 unless the error is about a limit.
Error Error::invalid_candidate_id(std::string id) { return Error{Kind::kInvalidCandidateId, std::move(id), 0, 0}; }
Error Error::invalid_proposed_rule_id(std::string id) {
  return Error{Kind::kInvalidProposedRuleId, std::move(id), 0, 0};
}
Error Error::invalid_category(std::string category) {
  return Error{Kind::kInvalidCategory, std::move(category), 0, 0};
}
Error Error::field_too_long(std::string field, std::size_t length, std::size_t max) {
  return Error{Kind::kFieldTooLong, std::move(field), length, max};
}
Error Error::url_not_https(std::string url) { return Error{Kind::kUrlNotHttps, std::move(url), 0, 0}; }
Error Error::unsafe_file_path(std::string path) { return Error{Kind::kUnsafeFilePath, std::move(path), 0, 0}; }
// There is no text to quote here, so value stays empty and length carries the number of refs
// instead of a byte count.
Error Error::too_many_evidence_refs(std::size_t count) {
  return Error{Kind::kTooManyEvidenceRefs, {}, count, kMaxCandidateEvidenceRefs};
}
Error Error::governance_only_evidence_kind(EvidenceRef::Kind kind) {
  return Error{Kind::kGovernanceOnlyEvidenceKind, std::string(json::to_wire(kind)), 0, 0};
}

// What value, length and max mean depends on kind, so a new kind needs both a factory and a
// matching case here.
std::string Error::message() const {
  switch (kind) {
    case Kind::kInvalidCandidateId: return fmt::format("invalid candidate id: {}", value);
    case Kind::kInvalidProposedRuleId: return fmt::format("invalid proposed rule id: {}", value);
    case Kind::kInvalidCategory: return fmt::format("invalid category: {}", value);
    case Kind::kFieldTooLong: return fmt::format("field {} too long: {} bytes (max {})", value, length, max);
    case Kind::kUrlNotHttps: return fmt::format("url evidence must be https: {}", value);
    case Kind::kUnsafeFilePath: return fmt::format("unsafe file evidence path: {}", value);
    case Kind::kTooManyEvidenceRefs: return fmt::format("too many evidence refs: {} (max {})", length, max);
    case Kind::kGovernanceOnlyEvidenceKind:
      return fmt::format("governance-only evidence kind not allowed in candidate: {}", value);
  }
  return {};
}

// Splits at the first dot. The first segment may contain underscores and the second hyphens, so
// "code_style.no-tabs" matches; "a.b.c" does not, because the second dot falls into the second
// segment.
bool matches_two_segment_slug(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view first = text.substr(0, dot);
  const std::string_view second = text.substr(dot + 1);
  return !first.empty() && !second.empty() && all_of(first, '_') && all_of(second, '-');
}

RuleCandidateValidation validate_category(std::string_view category) {
  if (category.empty() || category.size() > kCategoryMax || !all_of(category, '_')) {
    return std::unexpected(Error::invalid_category(std::string(category)));
  }
  return {};
}

// The result of kind() must agree with the alternative held in value, since std::get throws on a
// mismatch.
RuleCandidateValidation validate_evidence_ref(const EvidenceRef& ref) {
  using Kind = EvidenceRef::Kind;
  switch (ref.kind()) {
    case Kind::kFile: {
      const auto& path = std::get<EvidenceRef::File>(ref.value).path;
      // Length is tested before form, so an overlong path is reported as too long even if it is
      // also absolute.
      if (auto r = max_len("evidence.path", path, kEvidenceTextMax); !r) return r;
      if (!safe_file_path(path)) return std::unexpected(Error::unsafe_file_path(path));
      return {};
    }
    case Kind::kUrl: {
      const auto& url = std::get<EvidenceRef::Url>(ref.value).url;
      if (auto r = max_len("evidence.url", url, kEvidenceTextMax); !r) return r;
      if (!url.starts_with("https://")) return std::unexpected(Error::url_not_https(url));
      return {};
    }
    case Kind::kMemory:
    case Kind::kAudit: return {};
    // These kinds are refused whatever they contain; the error names the kind by its wire token.
    case Kind::kSessionEvent:
    case Kind::kSessionArtifact:
    case Kind::kRuleCandidateSource: return std::unexpected(Error::governance_only_evidence_kind(ref.kind()));
  }
  return {};
}

RuleCandidateValidation RuleCandidate::validate_evidence(const std::vector<EvidenceRef>& evidence) {
  // Checking the count first means an oversized list is refused without examining its entries.
  if (evidence.size() > kMaxCandidateEvidenceRefs) {
    return std::unexpected(Error::too_many_evidence_refs(evidence.size()));
  }
  for (const auto& ref : evidence) {
    if (auto r = validate_evidence_ref(ref); !r) return r;
  }
  return {};
}

// The order decides which error a caller sees: a candidate with a bad id and an overlong title
// reports only the id.
RuleCandidateValidation RuleCandidate::validate() const {
  if (!prefixed_slug(id, "rulecand.")) return std::unexpected(Error::invalid_candidate_id(id));
  if (!prefixed_slug(proposed.id, "rule.")) return std::unexpected(Error::invalid_proposed_rule_id(proposed.id));
  if (auto r = validate_category(proposed.category); !r) return r;
  if (auto r = max_len("title", proposed.title, kTitleMax); !r) return r;
  if (auto r = max_len("description", proposed.description, kDescriptionMax); !r) return r;
  if (auto r = max_len("when", proposed.when, kWhenThenMax); !r) return r;
  if (auto r = max_len("then", proposed.then, kWhenThenMax); !r) return r;
  return validate_evidence(evidence);
}

}  // namespace dadid::protocol
