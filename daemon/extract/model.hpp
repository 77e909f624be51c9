#pragma once

// The model extractor: sends the session's event summaries to the Anthropic
// model with a forced extraction tool and takes the draft's fields from its
// answer. A secret in the prompt is redacted before it leaves; a secret in
// the answer refuses the whole draft.

#include <memory>
#include <optional>
#include <string_view>

#include "daemon/base/error.hpp"
#include "daemon/extract/extractor.hpp"
#include "daemon/model/credential.hpp"
#include "daemon/model/model_api.hpp"

namespace dadid::daemon::extract {

// The largest model field a draft keeps, in bytes.
inline constexpr std::size_t kModelFieldCap = 8192;
// Event ids recorded as a model draft's evidence, at most.
inline constexpr std::size_t kModelEvidenceCap = 1024;

// One model field: an absent value passes; a value holding a secret is
// PolicyRejected, one over kModelFieldCap bytes an Http error.
Result<void> check_field(std::string_view name, const std::optional<std::string>& value);

// The prompt lines of a session: the repo line, "Events:", then one line per
// event with a summary. `evidence` receives the ids of those events (at most
// kModelEvidenceCap).
std::string extraction_prompt(const protocol::AgentSession& session,
                              const std::vector<protocol::AgentSessionEvent>& events,
                              std::vector<std::string>& evidence);

class ModelExtractor final : public Extractor {
 public:
  ModelExtractor(std::shared_ptr<const model::ModelApi> model_api, std::optional<model::ModelCredential> credential,
                 bool enabled)
      : model_api_(std::move(model_api)), credential_(std::move(credential)), enabled_(enabled) {}

  protocol::ExtractorKind kind() const override { return protocol::ExtractorKind::kModel; }
  Result<protocol::SessionMemoryDraft> extract(const protocol::AgentSession& session,
                                               const std::vector<protocol::AgentSessionEvent>& events,
                                               std::string_view created_at) const override;

  // Both the model API and a credential present, and enabled.
  bool configured() const { return model_api_ && credential_ && enabled_; }

 private:
  std::shared_ptr<const model::ModelApi> model_api_;
  std::optional<model::ModelCredential> credential_;
  bool enabled_ = false;
};

}  // namespace dadid::daemon::extract
