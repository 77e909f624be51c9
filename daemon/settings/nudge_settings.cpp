/*
 * Answers the requests that read and set the nudge switch and that confirm a nudge was shown. The
 * switch is kept as text in the app settings, written by put_enabled and read back by get_enabled
 * through parse_stored_fail_safe; confirmations go to the nudge budget store instead. Store
 * failures are returned as Database errors that name the step.
 */
#include "daemon/settings/nudge_settings.hpp"

#include <spdlog/spdlog.h>

#include "dadid_json/codec.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/app_settings.hpp"
#include "daemon/store/nudge_budget_store.hpp"

namespace dadid::daemon::nudge_settings {

namespace {

constexpr auto kNudgeEnabledBody =
    json::record<NudgeEnabledBody>("NudgeEnabledBody", json::required("enabled", &NudgeEnabledBody::enabled));
constexpr auto kNudgeShownRequest =
    json::record<NudgeShownRequest>("NudgeShownRequest", json::required("nudgeId", &NudgeShownRequest::nudge_id));
constexpr auto kNudgeShown = json::record<NudgeShown>("NudgeShown", json::required("recorded", &NudgeShown::recorded));

// Whatever failed, the answer is ours: a Database error, the step first.
DaemonError nudge_step_error(std::string_view step, const DaemonError& error) {
  return DaemonError::database(std::string(step) + error.display());
}

}  // namespace

DADID_JSON_RECORD_IMPL(NudgeEnabledBody, kNudgeEnabledBody)
DADID_JSON_RECORD_IMPL(NudgeShownRequest, kNudgeShownRequest)
DADID_JSON_WRITE_RECORD_IMPL(NudgeShown, kNudgeShown)

bool parse_stored_fail_safe(std::string_view stored) {
  const auto value = trim_unicode(stored);
  if (value == "true") return true;
  if (value == "false") return false;
  spdlog::warn("nudge.enabled has an unknown value; defaulting to disabled (fail-safe) value={}", value);
  return false;
}

Result<NudgeEnabledBody> get_enabled(const Deps& deps, const net::server::Request&) {
  const auto stored = store::app_settings::read(deps.ledger, store::app_settings::kNudgeEnabled);
  if (!stored) return fail(nudge_step_error("read nudge setting: ", stored.error()));
  // A missing setting means enabled, while an unknown text means disabled: the default holds only
  // until something is stored.
  return NudgeEnabledBody{!*stored || parse_stored_fail_safe(**stored)};
}

Result<NudgeEnabledBody> put_enabled(const Deps& deps, const net::server::Request&, NudgeEnabledBody& body) {
  namespace keys = store::app_settings;
  // Writes exactly the two texts that parse_stored_fail_safe accepts.
  const auto written = keys::write(deps.ledger, keys::kNudgeEnabled, body.enabled ? "true" : "false", deps.clock());
  if (!written) return fail(nudge_step_error("persist nudge setting: ", written.error()));
  return body;
}

Result<NudgeShown> confirm_shown(const Deps& deps, const net::server::Request&, NudgeShownRequest& body) {
  const auto outcome = store::NudgeBudgetStore(deps.ledger).confirm_delivery(body.nudge_id, deps.clock());
  if (!outcome) return fail(nudge_step_error("nudge shown: ", outcome.error()));
  // The store worked but returned no value for this id, so the caller gets an input error, not a
  // database one.
  if (!*outcome) return fail(DaemonError::invalid_input("unknown nudge id: " + body.nudge_id));
  // The inner value is passed on as recorded; false is still a successful answer.
  return NudgeShown{**outcome};
}

}  // namespace dadid::daemon::nudge_settings
