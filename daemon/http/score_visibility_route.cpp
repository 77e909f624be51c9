/*
 * Serves one ledger setting, the score visibility, as JSON. Reading starts from Private, lets a
 * stored text replace it and reports the result with two flags derived for the client. Writing
 * accepts a text only if it survives a round trip through the same parser and formatter the reader
 * uses, so the ledger receives canonical spellings from here.
 */
#include "daemon/http/score_visibility_route.hpp"

#include <nlohmann/json.hpp>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/settings/score_visibility.hpp"
#include "daemon/store/app_settings.hpp"

namespace dadid::daemon::http::score_visibility_route {

namespace {

namespace pj = ::dadid::json;
namespace keys = store::app_settings;

constexpr auto kVisibilityBody =
    pj::record<VisibilityBody>("VisibilityBody", pj::required("visibility", &VisibilityBody::visibility));

}  // namespace

DADID_JSON_RECORD_IMPL(VisibilityBody, kVisibilityBody)

Answer get_visibility(const AppState& state, Request&) {
  // Stays in force when nothing is stored yet.
  auto visibility = ScoreVisibility::Private;
  DADID_ASSIGN_OR_RETURN(const auto stored,
                         or_json_internal(keys::read(state.ledger, keys::kScoreVisibility), "read score visibility: "));
  if (stored) visibility = score_visibility::parse_str(*stored);
  nlohmann::json out = nlohmann::json::object();
  out["sharesDirection"] = visibility == ScoreVisibility::Direction;
  out["sharesNumber"] = false;
  out["visibility"] = std::string(score_visibility::text(visibility));
  return Response::json(200, pj::write_value(out));
}

Answer put_visibility(const AppState& state, Request&, VisibilityBody& body) {
  const std::string_view trimmed = trim_unicode(body.visibility);
  // Tested before the general check so that "FULL" or " Full " gets its own explanation instead of
  // "unknown visibility".
  if (ascii_lower(trimmed) == "full") {
    return std::unexpected(ErrorAnswer::bad_request(
        "the Helm score itself is never shareable; use 'direction' to share which way it is going"));
  }
  // Parsing and formatting again yields the canonical spelling, which the trimmed input must equal
  // exactly, case included. Surrounding blanks are therefore forgiven, other spellings are not.
  const auto canonical = score_visibility::text(score_visibility::parse_str(trimmed));
  if (trimmed != canonical) {
    return std::unexpected(ErrorAnswer::bad_request("unknown visibility '" + body.visibility + "'"));
  }
  const std::string now = state.clock();
  DADID_TRY(or_json_internal(keys::write(state.ledger, keys::kScoreVisibility, canonical, now),
                             "persist score visibility: "));
  nlohmann::json out = nlohmann::json::object();
  out["visibility"] = std::string(canonical);
  return Response::json(200, pj::write_value(out));
}

}  // namespace dadid::daemon::http::score_visibility_route
