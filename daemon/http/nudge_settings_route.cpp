/*
 * Reads and writes the switch that turns nudges on or off. The write goes to the app settings in
 * the ledger, the read through state.nudge_enabled, and both answer with the same one-field
 * object.
 */
#include "daemon/http/nudge_settings_route.hpp"

#include "dadid_json/writer.hpp"
#include "daemon/store/app_settings.hpp"

namespace dadid::daemon::http::nudge_settings_route {

namespace pj = dadid::json;

namespace {

// The field has no default, so a body without it fails to parse instead of switching nudges off.
constexpr auto kNudgeEnabledBody =
    pj::record<NudgeEnabledBody>("NudgeEnabledBody", pj::required("enabled", &NudgeEnabledBody::enabled));

Response enabled_answer(bool enabled) { return Response::json(200, pj::write_value({{"enabled", enabled}})); }

}  // namespace

DADID_JSON_READ_RECORD_IMPL(NudgeEnabledBody, kNudgeEnabledBody)

Answer get_nudge_enabled(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const bool enabled, or_json_internal(state.nudge_enabled(), "read nudge setting: "));
  return enabled_answer(enabled);
}

Answer put_nudge_enabled(const AppState& state, Request&, NudgeEnabledBody& body) {
  namespace keys = store::app_settings;
  // The setting is stored as the text true or false, stamped with the clock's time.
  DADID_TRY(or_json_internal(keys::write(state.ledger, keys::kNudgeEnabled, body.enabled ? "true" : "false",
                                         state.clock()),
                             "persist nudge setting: "));
  // Echoes the requested value once the write has succeeded; the setting is not read back.
  return enabled_answer(body.enabled);
}

}  // namespace dadid::daemon::http::nudge_settings_route
