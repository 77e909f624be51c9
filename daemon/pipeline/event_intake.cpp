/*
 * Runs a posted event through the pipeline and answers with the resulting guidance list as JSON.
 * The pipeline run comes first, and the stage profile is touched only when it succeeds, so a
 * refused event leaves the profile as it was. A duplicate id takes its own path: the stored copy
 * is looked up so that the refusal can report its flag.
 */
#include "daemon/pipeline/event_intake.hpp"

#include <spdlog/spdlog.h>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/guidance.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/stage_profile_store.hpp"

namespace dadid::daemon::pipeline {

namespace {

// The refusal of an event whose id is stored: which copy won, by the stored
// row's own no-sync flag.
DaemonError duplicate_event_refusal(const EventIntakeDeps& deps, const protocol::DadidEvent& event,
                                    const DaemonError& err) {
  // Stays absent when the lookup fails, so the body says null instead of claiming a flag that was
  // not read.
  std::optional<bool> stored_no_sync;
  if (auto r = store::event_no_sync(deps.ledger, event.id); r) stored_no_sync = *r;
  std::string body = "{\"error\":";
  json::append_string(body, "duplicate event id: " + err.payload());
  body += ",\"id\":";
  json::append_string(body, event.id);
  body += ",\"noSync\":";
  body += stored_no_sync ? (*stored_no_sync ? "true" : "false") : "null";
  body += '}';
  return DaemonError::duplicate(std::move(body));
}

}  // namespace

Result<WrittenJson> ingest_posted_event(const EventIntakeDeps& deps, const net::server::Request&,
                                 const EventIntakeParams& params, protocol::DadidEvent& event) {
  // Read before the run, so the profile carries the time of arrival and not the time rule
  // evaluation ended.
  const std::string now = deps.clock();
  // The event is passed as a copy because the refusal and the profile below still read it. The
  // `false` keeps the reserved review fields refused here.
  auto guidance = deps.pipeline->ingest_event_with_options(event, false, params.no_sync);
  if (!guidance) {
    if (guidance.error().kind() != DaemonError::Kind::DuplicateConstraint) return fail(std::move(guidance.error()));
    return fail(duplicate_event_refusal(deps, event, guidance.error()));
  }
  if (auto profile = store::profile_from_stage_event(event, now)) {
    // The event and its guidance are already committed at this point, so a failure here is logged
    // and the answer still goes out.
    if (auto r = store::WorkflowStageProfileStore(deps.ledger).upsert(*profile); !r) {
      spdlog::warn("stage profile upsert failed (non-blocking) error={}", r.error().display());
    }
  }
  return WrittenJson{protocol::write_guidance_list(*guidance)};
}

}  // namespace dadid::daemon::pipeline
