/*
 * Answers the four consent and analysis requests of the reveal. Consent is a stored record whose
 * presence alone means granted: granting writes it, the analysis needs it, and withdrawal removes
 * it together with the stored analysis. A client without consent gets the disclosure from both the
 * consent read and the refused analysis.
 */
#include "daemon/http/reveal_route.hpp"

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/reveal/consent.hpp"

namespace dadid::daemon::http::reveal_route {

namespace {

// No record becomes an explicit null, so the consent key stays in the answer.
nlohmann::json consent_value(const std::optional<store::ConsentRecord>& record) {
  return record ? json::to_value(*record) : nlohmann::json(nullptr);
}

}  // namespace

// Built in one place so that get_consent and the refusal in get_analysis show the same sources and
// version.
nlohmann::json disclosure() {
  nlohmann::json sources = nlohmann::json::array();
  for (const auto s : store::reveal::kSources) sources.push_back(std::string(s));
  nlohmann::json out = nlohmann::json::object();
  out["sources"] = std::move(sources);
  out["version"] = store::reveal::kDisclosureVersion;
  return out;
}

Answer get_consent(const AppState& state, Request&) {
  DADID_ASSIGN_OR_RETURN(const auto record,
                         or_json_internal(store::ConsentStore(state.ledger).read(), "read reveal consent: "));
  nlohmann::json body = nlohmann::json::object();
  body["consent"] = consent_value(record);
  body["disclosure"] = disclosure();
  body["granted"] = record.has_value();
  return Response::json(200, json::write_value(body));
}

Answer grant_consent(const AppState& state, Request&) {
  // The answer carries the record the store returns for this grant, timed by the state's clock.
  DADID_ASSIGN_OR_RETURN(const auto record, or_json_internal(store::ConsentStore(state.ledger).grant(state.clock()),
                                                             "record reveal consent: "));
  nlohmann::json body = nlohmann::json::object();
  body["consent"] = json::to_value(record);
  body["granted"] = true;
  return Response::json(200, json::write_value(body));
}

Answer get_analysis(const AppState& state, Request&) {
  const store::ConsentStore consent(state.ledger);
  const reveal::history::HistoryReader reader(state.ledger);
  // Checking consent and reading history happen in one call; a success holding no value means
  // consent is missing, while a failed read takes the error path.
  DADID_ASSIGN_OR_RETURN(const auto analysis,
                         or_json_internal(reveal::analyze_with_consent(consent, reader), "reveal analysis: "));
  if (!analysis) {
    nlohmann::json refusal = nlohmann::json::object();
    refusal["disclosure"] = disclosure();
    refusal["error"] = "reveal consent not recorded";
    // The refusal carries the disclosure, so the client can ask for consent without another
    // request.
    return std::unexpected(ErrorAnswer::text(403, json::write_value(refusal)));
  }
  nlohmann::json body = nlohmann::json::object();
  body["analysis"] = json::to_value(*analysis);
  return Response::json(200, json::write_value(body));
}

Answer delete_analysis(const AppState& state, Request&) {
  // Consent and analysis go in a single store call, and granted is reported false only once it has
  // succeeded.
  DADID_ASSIGN_OR_RETURN(const auto removed, or_json_internal(store::ConsentStore(state.ledger).revoke_and_delete(),
                                                              "delete reveal analysis: "));
  nlohmann::json body = nlohmann::json::object();
  body["granted"] = false;
  body["rowsRemoved"] = removed;
  return Response::json(200, json::write_value(body));
}

}  // namespace dadid::daemon::http::reveal_route
