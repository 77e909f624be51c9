#include "daemon/http/event_intake.hpp"

#include <spdlog/spdlog.h>

#include "dadid_json/writer.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_protocol/guidance.hpp"
#include "dadid_net/form.hpp"
#include "daemon/http/error_answers.hpp"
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

std::optional<std::string> check_event_ingest_query(std::string_view query) {
  auto r = read_event_ingest_params(query);
  if (!r) return r.error();
  return std::nullopt;
}

std::optional<std::string> check_dadid_event_body(std::string_view body) {
  auto r = protocol::read_dadid_event_body(body);
  if (!r) return r.error().text();
  return std::nullopt;
}

Response ingest_event(const AppState& state, Request& req) {
  auto params = read_event_ingest_params(req.query);
  if (!params) return Response::text(400, "Failed to deserialize query string: " + params.error());
  auto event = protocol::read_dadid_event_body(req.body);
  if (!event) {
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + event.error().text());
  }
  if (!state.pipeline) return text_error(ApiError::internal("pipeline unavailable"));
  const std::string now = time::now_rfc3339_millis();

  auto guidance = state.pipeline->ingest_event_with_options(*event, false, params->no_sync);
  if (guidance) {
    if (state.stage_profiles) {
      if (auto profile = store::profile_from_stage_event(*event, now)) {
        if (auto r = store::WorkflowStageProfileStore(*state.stage_profiles).upsert(*profile); !r) {
          spdlog::warn("stage profile upsert failed (non-blocking) error={}", r.error().display());
        }
      }
    }
    return Response::json(200, protocol::write_guidance_list(*guidance));
  }
  const DaemonError& err = guidance.error();
  if (err.kind() != DaemonError::Kind::DuplicateConstraint) return map_ingest_error(err);

  // Which copy won: the stored row's own no-sync flag, null when unreadable.
  std::optional<bool> stored_no_sync;
  if (state.guidance_pool) {
    if (auto r = store::event_no_sync(*state.guidance_pool, event->id); r) stored_no_sync = *r;
  }
  std::string body = "{\"error\":";
  json::append_string(body, "duplicate event id: " + err.payload());
  body += ",\"id\":";
  json::append_string(body, event->id);
  body += ",\"noSync\":";
  body += stored_no_sync ? (*stored_no_sync ? "true" : "false") : "null";
  body += '}';
  return Response::text(409, std::move(body));
}

}  // namespace dadid::daemon::http::handlers
