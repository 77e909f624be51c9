#include "daemon/decisions/standup.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "daemon/base/text.hpp"
#include "daemon/decisions/decision_list.hpp"

namespace dadid::daemon::decisions {

namespace {

// The cutoff of the recently shared: `now` minus seven days.
time::Millis standup_cutoff(std::string_view now) {
  // `now` is the daemon's own clock text; it always parses.
  return time::parse_rfc3339(now).value_or(time::Millis{}) - std::chrono::seconds(kRecentWindowSecs);
}

// Whether a merged decision resolved at `resolved_at` (none: never) is
// recently shared, or the fault of a resolution time that does not parse.
// The answer and the count its kept copy is keyed by both judge by this.
std::expected<bool, std::string> standup_resolved_since(const std::optional<std::string>& resolved_at,
                                                        time::Millis cutoff) {
  if (!resolved_at) return true;
  const auto resolved = time::parse_rfc3339(*resolved_at);
  if (!resolved) return std::unexpected(resolved.error());
  return *resolved >= cutoff;
}

// Whether a merged decision is recently shared; a resolution time that does
// not parse is an error.
Result<bool> standup_is_recent(const protocol::Decision& d, time::Millis cutoff) {
  auto recent = standup_resolved_since(d.resolved_at, cutoff);
  if (!recent) {
    return fail(DaemonError::database(fmt::format("decision {} has unparseable resolved_at {}: {}", d.id,
                                                  quote_literal(*d.resolved_at), recent.error())));
  }
  return *recent;
}

// The sizes of the last answer's three lists, so that each is written into
// one buffer of about its size rather than grown through copies of itself.
// Room reserved and never written costs no memory.
std::atomic<std::size_t> standup_last_sizes[3] = {0, 0, 0};

// One list of the answer written as its decisions arrive.
struct StandupList {
  explicit StandupList(std::atomic<std::size_t>& last) : last_size(last) {
    const std::size_t n = last.load(std::memory_order_relaxed);
    items.reserve(n + n / 8 + 64);
  }
  ~StandupList() { last_size.store(items.size(), std::memory_order_relaxed); }
  StandupList(const StandupList&) = delete;
  StandupList& operator=(const StandupList&) = delete;

  void add(const protocol::Decision& d) {
    if (count++ > 0) items += ',';
    append_decision(items, d);
  }

  std::atomic<std::size_t>& last_size;
  std::string items;
  std::size_t count = 0;
};

void standup_records(std::string& out, std::string_view key, const StandupList& list) {
  out += ",\"";
  out += key;
  out += "\":[";
  out += list.items;
  out += ']';
}

}  // namespace

Result<std::vector<protocol::Decision>> filter_recently_shared(const std::vector<protocol::Decision>& decisions,
                                                               std::string_view now) {
  const auto cutoff = standup_cutoff(now);
  std::vector<protocol::Decision> out;
  for (const auto& d : decisions) {
    DADID_ASSIGN_OR_RETURN(const bool recent, standup_is_recent(d, cutoff));
    if (recent) out.push_back(d);
  }
  return out;
}

std::optional<std::size_t> recently_shared_count(MergedResolutions& kept, const store::DecisionStore& store,
                                                 std::string_view now) {
  using Times = std::vector<std::optional<std::string>>;
  const auto times = kept.get("merged resolutions", [&]() -> Result<std::shared_ptr<const Times>> {
    auto out = std::make_shared<Times>();
    DADID_TRY(store.each_resolved_at(protocol::DecisionStatus::kMerged,
                                     [&](std::optional<std::string>&& at) { out->push_back(std::move(at)); }));
    return out;
  });
  if (!times) return std::nullopt;
  const auto cutoff = standup_cutoff(now);
  std::size_t count = 0;
  for (const auto& at : **times) {
    const auto recent = standup_resolved_since(at, cutoff);
    if (!recent) return std::nullopt;
    if (*recent) ++count;
  }
  return count;
}

Result<WrittenJson> standup(const StandupDeps& deps, const net::server::Request&) {
  // Each decision is written into its lists as it is read and dropped. A
  // resolution time that does not parse fails the answer once both reads
  // have succeeded, as a failed read is reported first.
  const auto cutoff = standup_cutoff(deps.clock());
  StandupList recently_shared(standup_last_sizes[0]);
  std::optional<DaemonError> unparseable;
  auto merged = deps.store.each_listed(protocol::DecisionStatus::kMerged, false, [&](protocol::Decision&& d) {
    if (unparseable) return;
    auto recent = standup_is_recent(d, cutoff);
    if (!recent) unparseable = std::move(recent.error());
    else if (*recent) recently_shared.add(d);
  });
  if (!merged) return fail(DaemonError::database("list merged decisions: " + merged.error().display()));
  StandupList open(standup_last_sizes[1]);
  StandupList unresolved(standup_last_sizes[2]);
  auto proposed = deps.store.each_listed(protocol::DecisionStatus::kProposed, false, [&](protocol::Decision&& d) {
    open.add(d);
    if (d.confidence == protocol::Confidence::kLow) unresolved.add(d);
  });
  if (!proposed) return fail(DaemonError::database("list proposed decisions: " + proposed.error().display()));
  if (unparseable) return fail(std::move(*unparseable));
  // Keys in byte order as the generic writer puts them.
  std::string out = fmt::format(R"({{"counts":{{"openProposals":{},"recentlyShared":{},"unresolved":{}}})",
                                open.count, recently_shared.count, unresolved.count);
  out.reserve(out.size() + open.items.size() + recently_shared.items.size() + unresolved.items.size() + 64);
  standup_records(out, "openProposals", open);
  standup_records(out, "recentlyShared", recently_shared);
  standup_records(out, "unresolved", unresolved);
  out += '}';
  return WrittenJson{std::move(out)};
}

}  // namespace dadid::daemon::decisions
