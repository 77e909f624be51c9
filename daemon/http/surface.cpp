#include "daemon/http/surface.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "dadid_json/codec.hpp"
#include "daemon/base/text.hpp"
#include "daemon/dogfood/next_action_cache.hpp"
#include "daemon/store/guidance_store.hpp"
#include "daemon/surface/builder.hpp"
#include "daemon/surface/envelope.hpp"

namespace dadid::daemon::http::surface {

namespace cards = ::dadid::daemon::surface;
namespace engine = ::dadid::daemon::dogfood;

namespace {

// One odd id from a client (a session id with a space, a rule id with a
// "/") would otherwise fail the whole answer and blank the app: that card
// alone is left out, with one warning for the request.
void leave_out_unfollowable_refs(std::vector<cards::DadidSurfaceEnvelope>& envelopes) {
  std::vector<std::string> ids;
  std::string first_error;
  std::erase_if(envelopes, [&](const cards::DadidSurfaceEnvelope& e) {
    auto refs = cards::validate_envelope_refs(e);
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

Answer surface_envelopes(const AppState& state, Request&) {
  // One instant for every card of the answer.
  const std::string generated_at = state.clock();

  DADID_ASSIGN_OR_RETURN(auto next,
                         or_text(engine::recent_next_actions(state.next_actions.get(), state.ledger), 500, ""));
  if (next.statuses.size() > kDogfoodEnvelopes) next.statuses.resize(kDogfoodEnvelopes);
  cards::SurfaceEnvelopeResponse response{cards::envelopes_from_dogfood(next.statuses, generated_at)};

  DADID_ASSIGN_OR_RETURN(const auto guidance,
                         or_text(store::GuidanceStore(state.ledger).list_recent(kGuidanceEnvelopes), 500, ""));
  for (const auto& g : guidance) response.envelopes.push_back(cards::envelope_from_guidance(g, generated_at));
  leave_out_unfollowable_refs(response.envelopes);

  if (auto valid = cards::SurfaceEnvelopeResponse::validate(response); !valid) {
    return std::unexpected(ErrorAnswer::text(500, "surface envelope failed egress validation: " + valid.error()));
  }
  return Response::json(200, json::write(response));
}

}  // namespace dadid::daemon::http::surface
