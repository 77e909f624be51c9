#include "daemon/surface/envelopes.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "daemon/base/step_error.hpp"
#include "daemon/base/text.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/surface/builder.hpp"

namespace dadid::daemon::surface {

namespace {

// One odd id from a client (a session id with a space, a rule id with a
// "/") would otherwise fail the whole answer and blank the app: that card
// alone is left out, with one warning for the request.
void leave_out_unfollowable_refs(std::vector<DadidSurfaceEnvelope>& envelopes) {
  std::vector<std::string> ids;
  std::string first_error;
  std::erase_if(envelopes, [&](const DadidSurfaceEnvelope& e) {
    auto refs = validate_envelope_refs(e);
    if (refs) return false;
    if (ids.empty()) first_error = refs.error();
    ids.push_back(quote_literal(e.id));
    return true;
  });
  if (ids.empty()) return;
  spdlog::warn("surface envelopes: left out {} card(s) whose refs break the ref grammar; ids=[{}] first error={}",
               ids.size(), fmt::join(ids, ", "), first_error);
}

}  // namespace

Result<SurfaceEnvelopeResponse> envelopes(const EnvelopeDeps& deps, const net::server::Request&) {
  // One instant for every card of the answer.
  const std::string generated_at = deps.clock();

  // A read's failure is answered in its own full text, whatever its kind.
  DADID_ASSIGN_OR_RETURN(auto next, in_step(deps.next_actions->recent(), ""));
  if (next.statuses.size() > kDogfoodEnvelopes) next.statuses.resize(kDogfoodEnvelopes);
  SurfaceEnvelopeResponse response{envelopes_from_dogfood(next.statuses, generated_at)};

  DADID_ASSIGN_OR_RETURN(const auto guidance,
                         in_step(store::GuidanceStore(deps.ledger).list_recent(kGuidanceEnvelopes), ""));
  for (const auto& g : guidance) response.envelopes.push_back(envelope_from_guidance(g, generated_at));
  leave_out_unfollowable_refs(response.envelopes);

  if (auto valid = SurfaceEnvelopeResponse::validate(response); !valid) {
    return fail(DaemonError::database("surface envelope failed egress validation: " + valid.error()));
  }
  return response;
}

}  // namespace dadid::daemon::surface
