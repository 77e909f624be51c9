#include "daemon/guidance/guidance.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "dadid_protocol/guidance.hpp"
#include "daemon/store/guidance_store.hpp"

namespace dadid::daemon::guidance {

std::expected<std::uint64_t, std::string> parse_limit(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  const auto refused = std::unexpected(std::string("limit must be a non-negative integer"));
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refused;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refused;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return refused;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<protocol::NudgeMode, std::string> parse_mode(const std::optional<std::string>& text) {
  if (!text || text->empty()) return protocol::NudgeMode::kVerbose;
  if (auto mode = protocol::nudge_mode_from_wire(*text)) return *mode;
  return std::unexpected(std::string("mode must be one of verbose|high, balanced|medium, quiet|low"));
}

Result<WrittenJson> recent(const Deps& deps, const net::server::Request&, const RecentQuery& query) {
  const auto limit = parse_limit(query.limit);
  if (!limit) return fail(DaemonError::invalid_input(limit.error()));
  const auto mode = parse_mode(query.mode);
  if (!mode) return fail(DaemonError::invalid_input(mode.error()));
  const std::uint64_t wanted = *limit == 0 ? kDefaultLimit : std::min(*limit, kWindow);
  // The filter runs over a fixed window of the newest cards, so a strict
  // mode never digs past the 100 newest cards of any confidence.
  // The cards are read newest first and the read stops once enough are
  // kept, so the default answer reads its ten rows and no more.
  std::vector<protocol::Guidance> kept;
  DADID_TRY(store::GuidanceStore(deps.ledger)
                .each_recent(static_cast<std::int64_t>(kWindow), [&](protocol::Guidance&& card) {
                  if (protocol::nudge_mode_keeps(*mode, card.candidate.confidence)) kept.push_back(std::move(card));
                  return kept.size() < wanted;
                }));
  return WrittenJson{protocol::write_guidance_list(kept)};
}

Result<WrittenJson> for_event(const Deps& deps, const net::server::Request& req) {
  const std::string* event_id = req.param("event_id");
  DADID_ASSIGN_OR_RETURN(auto cards,
                         store::GuidanceStore(deps.ledger).list_for_event(event_id ? *event_id : std::string()));
  return WrittenJson{protocol::write_guidance_list(cards)};
}

}  // namespace dadid::daemon::guidance
