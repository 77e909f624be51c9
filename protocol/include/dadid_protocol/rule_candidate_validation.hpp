#pragma once

#include "dadid_protocol/evidence.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

// Why a rule candidate is not fit to store. Values are carried whole.
struct RuleCandidateValidationError {
  enum class Kind {
    kInvalidCandidateId,          // value: the candidate id
    kInvalidProposedRuleId,       // value: the proposed rule id
    kInvalidCategory,             // value: the category
    kFieldTooLong,                // value: field name; length; max
    kUrlNotHttps,                 // value: the URL
    kUnsafeFilePath,              // value: the path
    kTooManyEvidenceRefs,         // length: the count; max: 64
    kGovernanceOnlyEvidenceKind,  // value: the kind's wire name
  };

  Kind kind = Kind::kInvalidCandidateId;
  std::string value;
  std::size_t length = 0;
  std::size_t max = 0;

  static RuleCandidateValidationError invalid_candidate_id(std::string id);
  static RuleCandidateValidationError invalid_proposed_rule_id(std::string id);
  static RuleCandidateValidationError invalid_category(std::string category);
  static RuleCandidateValidationError field_too_long(std::string field, std::size_t length, std::size_t max);
  static RuleCandidateValidationError url_not_https(std::string url);
  static RuleCandidateValidationError unsafe_file_path(std::string path);
  static RuleCandidateValidationError too_many_evidence_refs(std::size_t count);
  static RuleCandidateValidationError governance_only_evidence_kind(EvidenceRef::Kind kind);

  // The display text, e.g. "field title too long: 257 bytes (max 256)".
  std::string message() const;

  friend bool operator==(const RuleCandidateValidationError&, const RuleCandidateValidationError&) = default;
};

using RuleCandidateValidation = std::expected<void, RuleCandidateValidationError>;

inline constexpr std::size_t kMaxCandidateEvidenceRefs = 64;

// `<seg>.<seg>`: exactly one '.', the first segment of [a-z0-9_], the second
// of [a-z0-9-], neither empty.
bool matches_two_segment_slug(std::string_view text);
// 1 to 64 bytes of [a-z0-9_].
RuleCandidateValidation validate_category(std::string_view category);
// The per-kind rule for one reference a candidate cites.
RuleCandidateValidation validate_evidence_ref(const EvidenceRef& ref);

}  // namespace dadid::protocol
