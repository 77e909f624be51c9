/*
 * Turns a session into a draft with one request to the Anthropic messages API. The prompt is
 * assembled, scanned and if need be redacted, then sent; the reply is decoded and each text field
 * checked before anything is moved into the draft. A failure at any step returns its error, so no
 * partly filled draft comes out.
 */
#include "daemon/extract/model.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dadid_redact/scanner.hpp"
#include "daemon/model/anthropic.hpp"

namespace dadid::daemon::extract {

// The secret scan comes before the size test, so a value that is both oversized and holds a secret
// is reported as a policy refusal. The size error names the byte count but never quotes the value.
Result<void> check_field(std::string_view name, const std::optional<std::string>& value) {
  if (!value) return {};
  if (!redact::scan(*value).empty()) {
    return fail(DaemonError::policy_rejected(
        fmt::format("model returned a secret in field {}; refusing to persist the draft", name)));
  }
  if (value->size() > kModelFieldCap) {
    return fail(DaemonError::http(fmt::format("model field {} exceeds 8192-byte cap: {} bytes", name, value->size())));
  }
  return {};
}

std::string extraction_prompt(const protocol::AgentSession& session,
                              const std::vector<protocol::AgentSessionEvent>& events,
                              std::vector<std::string>& evidence) {
  std::string prompt = "Session repo: ";
  prompt += session.repo ? std::string_view(*session.repo) : std::string_view("(none)");
  prompt += "\nEvents:";
  for (const auto& e : events) {
    // An event without a summary adds neither a line nor an id, so evidence names just events the
    // model was shown. Ids are appended to what the caller passes in, and the cap counts those
    // entries too.
    if (!e.summary) continue;
    prompt += fmt::format("\n- [{}] {}", protocol::display_name(e.kind), *e.summary);
    // Ids past the cap are dropped; their lines are still sent.
    if (evidence.size() < kModelEvidenceCap) evidence.push_back(e.id);
  }
  return prompt;
}

Result<protocol::SessionMemoryDraft> ModelExtractor::extract(const protocol::AgentSession& session,
                                                             const std::vector<protocol::AgentSessionEvent>& events,
                                                             std::string_view created_at) const {
  // This must stay first: the code below dereferences the credential and the model API without
  // testing them again.
  if (!configured()) return fail(DaemonError::unsupported("model extractor not configured"));
  std::vector<std::string> evidence;
  std::string prompt = extraction_prompt(session, events, evidence);
  // The scan covers the assembled text, so the repo line is checked along with the summaries. The
  // log gets the number of findings, not the matched text. Evidence ids are held apart from the
  // prompt, and redaction leaves them unchanged.
  if (const auto findings = redact::scan(prompt); !findings.empty()) {
    spdlog::warn("secret-scan hit on the assembled extractor prompt; redacting before send session_id={} findings={}",
                 session.id, findings.size());
    prompt = redact::redact(prompt);
  }
  // A key of another provider is turned away before a base URL is looked up or a request made.
  if (credential_->provider != model::ModelProvider::Anthropic) {
    return fail(DaemonError::unsupported(
        fmt::format("model extraction is implemented for anthropic only; the connected key is a {} key",
                    model::wire_string(credential_->provider))));
  }
  auto base_url = model_api_->base_url_for_credential(*credential_);
  if (!base_url) return fail(base_url.error());
  auto body = model::anthropic::post_messages(model_api_->http(), *base_url, credential_->key,
                                              model::anthropic::extraction_request_body(prompt),
                                              model::anthropic::kExtractionTimeout, "anthropic extract");
  if (!body) return fail(body.error());
  auto fields = model::anthropic::decode_extracted_fields(*body);
  if (!fields) return fail(fields.error());

  // The first field that fails ends the extraction. An oversized field is refused here, whereas
  // the structured extractor shortens its texts. List entries are checked one by one, so the cap
  // applies to each entry and not to the list as a whole.
  DADID_TRY(check_field("problem", fields->problem));
  DADID_TRY(check_field("workingApproach", fields->working_approach));
  DADID_TRY(check_field("outcome", fields->outcome));
  DADID_TRY(check_field("rationale", fields->rationale));
  for (const auto& f : fields->failed_approaches) DADID_TRY(check_field("failedApproaches", f));
  for (const auto& c : fields->conventions) DADID_TRY(check_field("conventions", c));

  protocol::SessionMemoryDraft draft;
  // The structured extractor builds the same id from the session, so switching extractors does not
  // change a draft's id.
  draft.id = "draft_" + session.id;
  draft.session_id = session.id;
  draft.problem = std::move(fields->problem);
  draft.working_approach = std::move(fields->working_approach);
  draft.failed_approaches = std::move(fields->failed_approaches);
  draft.conventions = std::move(fields->conventions);
  draft.rationale = std::move(fields->rationale);
  draft.outcome = std::move(fields->outcome);
  draft.evidence_refs = std::move(evidence);
  draft.redaction_policy_version = session.redaction_policy_version;
  draft.status = protocol::DraftStatus::kUnreviewed;
  draft.extractor = protocol::ExtractorKind::kModel;
  draft.created_at = std::string(created_at);
  draft.do_not_share = false;
  return draft;
}

}  // namespace dadid::daemon::extract
