/*
 * Answers reads and writes of the one stored visibility word. A read goes from the ledger through
 * parse_str, which turns an unknown stored word into private, while a write takes no such guess
 * and refuses what is not exact. Both answers are built as JSON objects from the canonical word,
 * and storage failures pass through one helper that names the step.
 */
#include "daemon/settings/score_visibility_setting.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/settings/score_visibility.hpp"
#include "daemon/store/app_settings.hpp"

namespace dadid::daemon::score_visibility {

namespace {

constexpr auto kVisibilityBody =
    json::record<VisibilityBody>("VisibilityBody", json::required("visibility", &VisibilityBody::visibility));

// The failure as it came, its step named first in the payload.
DaemonError visibility_step_error(std::string_view step, const DaemonError& error) {
  return DaemonError(error.kind(), std::string(step) + error.display());
}

}  // namespace

DADID_JSON_RECORD_IMPL(VisibilityBody, kVisibilityBody)

Result<WrittenJson> get_setting(const SettingDeps& deps, const net::server::Request&) {
  auto visibility = ScoreVisibility::Private;
  const auto stored = store::app_settings::read(deps.ledger, store::app_settings::kScoreVisibility);
  if (!stored) return fail(visibility_step_error("read score visibility: ", stored.error()));
  if (*stored) visibility = parse_str(**stored);
  nlohmann::json out = nlohmann::json::object();
  out["sharesDirection"] = visibility == ScoreVisibility::Direction;
  out["sharesNumber"] = false;
  out["visibility"] = std::string(text(visibility));
  return WrittenJson{json::write_value(out)};
}

Result<WrittenJson> put_setting(const SettingDeps& deps, const net::server::Request&, VisibilityBody& body) {
  const std::string_view trimmed = trim_unicode(body.visibility);
  // Tested before parse_str, which would take "full" as direction; the request then gets this
  // message instead of the unknown-word one below.
  if (ascii_lower(trimmed) == "full") {
    return fail(DaemonError::invalid_input(
        "the Helm score itself is never shareable; use 'direction' to share which way it is going"));
  }
  const auto canonical = text(parse_str(trimmed));
  // An unknown word parses to "private" and so differs from it: "foo" fails, and so does
  // "Direction" for its capital, while " direction " passes once trimmed.
  if (trimmed != canonical) return fail(DaemonError::invalid_input("unknown visibility '" + body.visibility + "'"));
  const auto written =
      store::app_settings::write(deps.ledger, store::app_settings::kScoreVisibility, canonical, deps.clock());
  if (!written) return fail(visibility_step_error("persist score visibility: ", written.error()));
  nlohmann::json out = nlohmann::json::object();
  out["visibility"] = std::string(canonical);
  return WrittenJson{json::write_value(out)};
}

}  // namespace dadid::daemon::score_visibility
