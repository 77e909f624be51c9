#include "daemon/http/event_intake.hpp"

#include <spdlog/spdlog.h>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_net/form.hpp"
#include "daemon/pipeline/pipeline.hpp"
#include "daemon/store/session_intake_store.hpp"
#include "daemon/store/stage_profile_store.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::http::handlers {

std::expected<EventIngestParams, std::string> read_event_ingest_params(std::string_view query) {
  EventIngestParams params;
  bool seen = false;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string key = net::server::form_decode(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : net::server::form_decode(pair.substr(eq + 1));
    if (key != "noSync") continue;
    if (seen) return std::unexpected(std::string("duplicate field `noSync`"));
    seen = true;
    if (value == "true") params.no_sync = true;
    else if (value == "false") params.no_sync = false;
    else return std::unexpected(std::string("provided string was not `true` or `false`"));
  }
  return params;
}

Answer ingest_event(const AppState& state, Request&, const EventIngestParams& params, protocol::DadidEvent& event) {
  if (!state.pipeline) return std::unexpected(ApiError::internal("pipeline unavailable"));
  const std::string now = time::now_rfc3339_millis();

  auto guidance = state.pipeline->ingest_event_with_options(event, false, params.no_sync);
  if (guidance) {
    if (auto profile = store::profile_from_stage_event(event, now)) {
      if (auto r = store::WorkflowStageProfileStore(state.ledger).upsert(*profile); !r) {
        spdlog::warn("stage profile upsert failed (non-blocking) error={}", r.error().display());
      }
    }
    return Response::json(200, protocol::write_guidance_list(*guidance));
  }
  const DaemonError& err = guidance.error();
  if (err.kind() != DaemonError::Kind::DuplicateConstraint) return std::unexpected(err);

  // Which copy won: the stored row's own no-sync flag, null when unreadable.
  std::optional<bool> stored_no_sync;
  if (auto r = store::event_no_sync(state.ledger, event.id); r) stored_no_sync = *r;
  std::string body = "{\"error\":";
  json::append_string(body, "duplicate event id: " + err.payload());
  body += ",\"id\":";
  json::append_string(body, event.id);
  body += ",\"noSync\":";
  body += stored_no_sync ? (*stored_no_sync ? "true" : "false") : "null";
  body += '}';
  return std::unexpected(ErrorAnswer::text(409, std::move(body)));
}

}  // namespace dadid::daemon::http::handlers
