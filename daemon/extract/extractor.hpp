#pragma once

// Turning one captured agent session into the memory draft a developer
// reviews. Callers hold an extractor behind the interface and may share it
// between threads: extractors keep no state across calls.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/session_memory_draft.hpp"
#include "daemon/base/error.hpp"

namespace dadid::daemon::extract {

class Extractor {
 public:
  virtual ~Extractor() = default;
  virtual protocol::ExtractorKind kind() const = 0;
  // `events` in event order; `created_at` becomes the draft's creation time.
  virtual Result<protocol::SessionMemoryDraft> extract(const protocol::AgentSession& session,
                                                       const std::vector<protocol::AgentSessionEvent>& events,
                                                       std::string_view created_at) const = 0;
};

// Distinct identifiers in order of first push, at most 1,024.
class EvidenceCollector {
 public:
  static constexpr std::size_t kCap = 1024;
  void push(std::string_view id);
  const std::vector<std::string>& ids() const { return ids_; }
  std::vector<std::string> take() { return std::move(ids_); }

 private:
  std::vector<std::string> ids_;
};

// A text over 8,192 bytes becomes its longest prefix of at most 8,189 bytes
// ending on a character boundary, then "…"; shorter texts stay as they are.
std::string truncate_text(std::string_view text);

// Derives the draft by fixed rules from the kinds and results of the events;
// no network, no key, never fails.
class StructuredExtractor final : public Extractor {
 public:
  protocol::ExtractorKind kind() const override { return protocol::ExtractorKind::kStructured; }
  Result<protocol::SessionMemoryDraft> extract(const protocol::AgentSession& session,
                                               const std::vector<protocol::AgentSessionEvent>& events,
                                               std::string_view created_at) const override;
};

}  // namespace dadid::daemon::extract
