#include "daemon/http/recent_prompts.hpp"

#include <algorithm>
#include <limits>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/http/query_form.hpp"

namespace dadid::daemon::http::recent_prompts {

namespace pj = ::dadid::json;
using protocol::Authorship;

namespace {

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::uint32_t row_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultLimit;
  return std::clamp(*limit, std::uint32_t{1}, kMaxLimit);
}

std::vector<store::CapturedPrompt> collapse_repeats(std::vector<store::CapturedPrompt> prompts) {
  std::vector<store::CapturedPrompt> out;
  std::optional<std::string> previous;
  for (auto& p : prompts) {
    std::string text = p.summary.value_or("");
    const bool repeat = previous && *previous == text;
    previous = std::move(text);
    if (!repeat) out.push_back(std::move(p));
  }
  return out;
}

nlohmann::json class_counts(const std::vector<OriginPrompt>& prompts) {
  std::uint64_t human = 0, loop = 0, agent = 0, tmpl = 0, unknown = 0;
  for (const auto& [prompt, origin] : prompts) {
    switch (origin.authorship) {
      case Authorship::kHuman: ++human; break;
      case Authorship::kLoop: ++loop; break;
      case Authorship::kAgent: ++agent; break;
      case Authorship::kTemplate: ++tmpl; break;
      case Authorship::kUnknown: ++unknown; break;
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["agent"] = agent;
  out["human"] = human;
  out["loop"] = loop;
  out["template"] = tmpl;
  out["unknown"] = unknown;
  const std::uint64_t total = prompts.size();
  if (total == 0) {
    out["unknownRatePct"] = nullptr;
  } else {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t product = unknown > kMax / 100 ? kMax : unknown * 100;
    out["unknownRatePct"] = product / total + (product % total != 0 ? 1 : 0);
  }
  return out;
}

std::expected<Query, std::string> read_query(std::string_view query) {
  DADID_ASSIGN_OR_RETURN(const auto raw, query_form::find_value(query, "limit"));
  if (!raw) return Query{};
  DADID_ASSIGN_OR_RETURN(const auto limit, query_form::parse_u32(*raw));
  return Query{limit};
}

Answer recent_prompts(const AppState& state, Request&, const Query& query) {
  DADID_ASSIGN_OR_RETURN(auto rows, or_text(store::AgentSessionStore(state.ledger).recent_prompts(row_limit(query.limit)),
                                            500, "recent prompts: "));
  std::vector<OriginPrompt> kept;
  for (auto& p : collapse_repeats(std::move(rows))) {
    const PromptOrigin origin{p.authorship, p.authorship_basis};
    kept.emplace_back(std::move(p), origin);
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [p, origin] : kept) {
    nlohmann::json item = nlohmann::json::object();
    item["agent"] = pj::to_wire(p.agent);
    item["authorship"] = pj::to_wire(origin.authorship);
    item["authorshipBasis"] = pj::to_wire(origin.basis);
    item["branch"] = optional_text(p.branch);
    item["eventId"] = p.event_id;
    item["observedAt"] = p.observed_at;
    item["repo"] = optional_text(p.repo);
    item["sessionId"] = p.session_id;
    item["text"] = p.summary.value_or("");
    list.push_back(std::move(item));
  }
  nlohmann::json answer = nlohmann::json::object();
  answer["counts"] = class_counts(kept);
  answer["prompts"] = std::move(list);
  return Response::json(200, pj::write_value(answer));
}

}  // namespace dadid::daemon::http::recent_prompts
