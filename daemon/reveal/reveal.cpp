/*
 * Answers the four reveal operations: reading, granting and withdrawing the consent, and producing
 * the analysis. Each handler builds its store objects from the ledger in Deps for that call and
 * ignores the request. Store failures pass through reveal_step, which names the failed step, and
 * successful values are packed into answer structs with JSON writers defined here. The state that
 * can last between calls outside the ledger is the optional kept history.
 */
#include "daemon/reveal/reveal.hpp"

#include "dadid_json/codec.hpp"
#include "daemon/reveal/consent.hpp"
#include "daemon/store/reveal_store.hpp"

namespace dadid::daemon::reveal {

namespace {

// In this and the following records the members are listed in alphabetical order of their JSON
// names; keep a new member in its place.
constexpr auto kRevealDisclosure = json::record<Disclosure>("Disclosure", json::required("sources", &Disclosure::sources),
                                                      json::required("version", &Disclosure::version));
constexpr auto kRevealConsentAnswer = json::record<ConsentAnswer>(
    "ConsentAnswer", json::required("consent", &ConsentAnswer::consent),
    json::required("disclosure", &ConsentAnswer::disclosure), json::required("granted", &ConsentAnswer::granted));
constexpr auto kRevealGrantAnswer = json::record<GrantAnswer>(
    "GrantAnswer", json::required("consent", &GrantAnswer::consent), json::required("granted", &GrantAnswer::granted));
constexpr auto kRevealAnalysisAnswer =
    json::record<AnalysisAnswer>("AnalysisAnswer", json::required("analysis", &AnalysisAnswer::analysis));
constexpr auto kRevealWithdrawAnswer =
    json::record<WithdrawAnswer>("WithdrawAnswer", json::required("granted", &WithdrawAnswer::granted),
                                 json::required("rowsRemoved", &WithdrawAnswer::rows_removed));

// The step's value, or its failure worded "{what}: {full text}".
template <class T>
Result<T> reveal_step(Result<T> r, std::string_view what) {
  // Whatever error the step gave, the caller sees a Database error, with the original surviving
  // only as text, for example "read reveal consent: " followed by its display form.
  if (!r) return fail(DaemonError::database(std::string(what) + ": " + r.error().display()));
  return r;
}

}  // namespace

DADID_JSON_WRITE_RECORD_IMPL(Disclosure, kRevealDisclosure)
DADID_JSON_WRITE_RECORD_IMPL(ConsentAnswer, kRevealConsentAnswer)
DADID_JSON_WRITE_RECORD_IMPL(GrantAnswer, kRevealGrantAnswer)
DADID_JSON_WRITE_RECORD_IMPL(AnalysisAnswer, kRevealAnalysisAnswer)
DADID_JSON_WRITE_RECORD_IMPL(WithdrawAnswer, kRevealWithdrawAnswer)

Disclosure disclosure() {
  Disclosure out;
  for (const auto s : store::reveal::kSources) out.sources.emplace_back(s);
  out.version = store::reveal::kDisclosureVersion;
  return out;
}

Result<ConsentAnswer> get_consent(const Deps& deps, const Request&) {
  // An absent record is a normal answer, not an error: the consent is null and granted is false,
  // with the disclosure still given so that it can be shown before granting.
  DADID_ASSIGN_OR_RETURN(const auto record, reveal_step(store::ConsentStore(deps.ledger).read(), "read reveal consent"));
  return ConsentAnswer{record ? json::to_value(*record) : nlohmann::json(nullptr), disclosure(), record.has_value()};
}

Result<GrantAnswer> grant_consent(const Deps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(const auto record,
                         reveal_step(store::ConsentStore(deps.ledger).grant(deps.clock()), "record reveal consent"));
  // The grant is known to have succeeded here, since a failure has already returned above.
  return GrantAnswer{json::to_value(record), true};
}

Result<AnalysisAnswer> get_analysis(const Deps& deps, const Request&) {
  const store::ConsentStore consent(deps.ledger);
  const history::HistoryReader reader(deps.ledger);
  // Both overloads return the same type, so the choice only decides whether prompts and actions
  // may come from the kept history. The shared object is changed through a const Deps, and
  // KeptHistory guards itself with its own mutex.
  DADID_ASSIGN_OR_RETURN(const auto analysis,
                         reveal_step(deps.kept ? analyze_with_consent(consent, reader, *deps.kept, deps.ledger)
                                               : analyze_with_consent(consent, reader),
                                     "reveal analysis"));
  if (!analysis) {
    // Failed reads have already returned as Database errors, so this branch means only that
    // consent is absent. The text is joined by hand around the written disclosure, giving
    // {"disclosure":{...},"error":"reveal consent not recorded"}.
    std::string text = R"({"disclosure":)" + json::write(disclosure()) + R"(,"error":"reveal consent not recorded"})";
    return fail(DaemonError::policy_rejected(std::move(text)));
  }
  return AnalysisAnswer{json::to_value(*analysis)};
}

Result<WithdrawAnswer> delete_analysis(const Deps& deps, const Request&) {
  DADID_ASSIGN_OR_RETURN(const auto removed,
                         reveal_step(store::ConsentStore(deps.ledger).revoke_and_delete(), "delete reveal analysis"));
  // The false is fixed because a failed deletion has returned above; the count is the one the
  // store reports.
  return WithdrawAnswer{false, removed};
}

}  // namespace dadid::daemon::reveal
