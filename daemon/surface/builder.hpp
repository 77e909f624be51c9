#pragma once

// Envelope builders: one card per next-action status and per stored
// guidance card, every shown text through the sanitizer. They never
// validate; the route checks the whole answer before it is sent.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dadid_protocol/guidance.hpp"
#include "daemon/dogfood/status.hpp"
#include "daemon/surface/envelope.hpp"

namespace dadid::daemon::surface {

// Refs per card: the newest sessions first, events fill the rest.
inline constexpr std::size_t kStatusSessionRefs = 4;
inline constexpr std::size_t kStatusRefs = 8;

// "session:{id}" for up to 4 session refs, then "event:{id}" up to 8 refs in
// all. Ids are taken as they are: a ref that breaks the grammar fails the
// egress check.
std::vector<std::string> status_refs(const dogfood::PersonalDogfoodStatus& status);

// Card "surface-dogfood-{index}" for the status at that position.
DadidSurfaceEnvelope build_dogfood_envelope(std::size_t index, const dogfood::PersonalDogfoodStatus& status,
                                            std::string_view generated_at);
// One card per status, in status order.
std::vector<DadidSurfaceEnvelope> envelopes_from_dogfood(const std::vector<dogfood::PersonalDogfoodStatus>& statuses,
                                                         std::string_view generated_at);

// Card "surface-guidance-{id}" for a stored guidance card.
DadidSurfaceEnvelope envelope_from_guidance(const protocol::Guidance& guidance, std::string_view generated_at);

}  // namespace dadid::daemon::surface
