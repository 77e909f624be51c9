/*
 * Turns grouped projects and their event tallies into statuses, newest project first. Events are
 * folded into a tally one by one, or tallies of single sessions are merged, before `statuses_of`
 * reads them; both ways keep only a bounded set of event ids. Times are compared as strings
 * throughout, so they order correctly only while all share one sortable format, and ids break ties
 * between equal times.
 */
#include "daemon/dogfood/status.hpp"

#include <algorithm>
#include <functional>
#include <tuple>

namespace dadid::daemon::dogfood {

namespace {

constexpr auto kStatus = json::record<PersonalDogfoodStatus>(
    "PersonalDogfoodStatus", json::required("label", &PersonalDogfoodStatus::label),
    json::optional("repositoryId", &PersonalDogfoodStatus::repository_id).write_null(),
    json::optional("repositoryLabel", &PersonalDogfoodStatus::repository_label).write_null(),
    json::required("scopeKind", &PersonalDogfoodStatus::scope_kind),
    json::required("confidence", &PersonalDogfoodStatus::confidence),
    json::required("nextAction", &PersonalDogfoodStatus::next_action),
    json::required("nextActionLabel", &PersonalDogfoodStatus::next_action_label),
    json::required("reason", &PersonalDogfoodStatus::reason),
    json::required("sessionRefs", &PersonalDogfoodStatus::session_refs),
    json::required("eventRefs", &PersonalDogfoodStatus::event_refs));

// The ids of the last `kMaxRefs` (time, id) pairs in ascending order, newest first.
std::vector<std::string> newest_ids(std::vector<std::pair<std::string, std::string>> keyed) {
  // Pairs sort by time, then id, and are read from the back: of 60 pairs, those at index 59 down
  // to 10 are returned.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto it = keyed.rbegin(); it != keyed.rend() && out.size() < kMaxRefs; ++it) out.push_back(it->second);
  return out;
}

// A project without sessions yields an empty string, which sorts after every real start in
// `statuses_of`.
std::string latest_start(const WorktreeProject& project) {
  std::string latest;
  for (const auto& b : project.bundles) latest = std::max(latest, b.session.started_at);
  return latest;
}

}  // namespace

DADID_JSON_RECORD_IMPL(PersonalDogfoodStatus, kStatus)

std::optional<store::SessionRepositoryRef> repository_of_project(const WorktreeProject& project,
                                                                 const RepositoryMap& repositories) {
  // Both pointers refer into the arguments, so nothing is copied until the winner is returned.
  const protocol::AgentSession* newest = nullptr;
  const store::SessionRepositoryRef* ref = nullptr;
  for (const auto& b : project.bundles) {
    const auto found = repositories.find(b.session.id);
    // Sessions without a link are passed over, so an older linked session can decide the
    // repository even when the newest has none.
    if (found == repositories.end()) continue;
    if (newest == nullptr ||
        std::tie(b.session.started_at, b.session.id) > std::tie(newest->started_at, newest->id)) {
      newest = &b.session;
      ref = &found->second;
    }
  }
  if (ref == nullptr) return std::nullopt;
  return *ref;
}

// With `greater` as the comparison, the heap's front is the oldest pair kept, the one to give up
// next. The views are copied into strings only once the pair is known to stay.
void NewestRefs::add(std::string_view time, std::string_view id) {
  constexpr auto kNewerOnTop = std::greater<>();
  if (heap_.size() == kMaxRefs) {
    const auto& oldest = heap_.front();
    // At 50 pairs a newcomer must be strictly newer than the oldest; an equal one is dropped.
    if (std::tie(time, id) <= std::tie(oldest.first, oldest.second)) return;
    // `pop_heap` moves the oldest pair to the back, where it is overwritten; the `push_heap` below
    // then restores the order for both branches.
    std::pop_heap(heap_.begin(), heap_.end(), kNewerOnTop);
    heap_.back() = {std::string(time), std::string(id)};
  } else {
    heap_.emplace_back(time, id);
  }
  std::push_heap(heap_.begin(), heap_.end(), kNewerOnTop);
}

// `other` must not be this object, since `add` changes the heap being walked.
void NewestRefs::merge(const NewestRefs& other) {
  for (const auto& [time, id] : other.heap_) add(time, id);
}

std::vector<std::string> NewestRefs::ids() const {
  return newest_ids(heap_);
}

void ProjectTally::fold(const protocol::AgentSessionEvent& e, const std::string& session_id,
                        protocol::AgentKind agent) {
  facts.fold(e, session_id, agent);
  events.add(e.observed_at, e.id);
}

void ProjectTally::merge(const ProjectTally& other) {
  facts.merge(other.facts);
  events.merge(other.events);
}

std::vector<PersonalDogfoodStatus> statuses_of(const RepositoryMap& repositories,
                                               const std::vector<WorktreeProject>& projects,
                                               const std::vector<ProjectTally>& tallies) {
  std::vector<std::pair<std::string, std::size_t>> ordered;
  ordered.reserve(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) ordered.emplace_back(latest_start(projects[i]), i);
  // Indices are sorted rather than projects, because `tallies` is matched to `projects` by
  // position. Projects with equal starts keep their given order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<PersonalDogfoodStatus> out;
  out.reserve(ordered.size());
  for (const auto& [start, index] : ordered) {
    const WorktreeProject& project = projects[index];
    PersonalDogfoodStatus s;
    auto choice = choose_next_action(tallies[index].facts);
    s.next_action = choice.next;
    s.next_action_label = std::move(choice.label);
    s.reason = std::move(choice.reason);
    std::vector<std::pair<std::string, std::string>> sessions;
    for (const auto& b : project.bundles) sessions.emplace_back(b.session.started_at, b.session.id);
    s.session_refs = newest_ids(std::move(sessions));
    s.event_refs = tallies[index].events.ids();
    // `repo` is a copy of the map's entry, so moving its strings out leaves `repositories` intact.
    if (auto repo = repository_of_project(project, repositories)) {
      s.repository_id = std::move(repo->repository_id);
      s.repository_label = std::move(repo->display_label);
    }
    s.label = project.key.label;
    s.scope_kind = project.scope_kind;
    s.confidence = project.confidence;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<PersonalDogfoodStatus> personal_dogfood_status(
    const RepositoryMap& repositories,
    std::vector<std::pair<protocol::AgentSession, std::vector<protocol::AgentSessionEvent>>> pairs) {
  std::vector<AgentSessionBundle> bundles;
  bundles.reserve(pairs.size());
  for (auto& [session, events] : pairs) bundles.push_back({std::move(session), std::move(events)});
  const auto projects = group_by_worktree_project(std::move(bundles));
  std::vector<ProjectTally> tallies(projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    for (const auto& b : projects[i].bundles) {
      // Each event is folded under its own session's id and agent, as one project may hold
      // sessions of several agents.
      for (const auto& e : b.events) tallies[i].fold(e, b.session.id, b.session.agent);
    }
  }
  return statuses_of(repositories, projects, tallies);
}

}  // namespace dadid::daemon::dogfood
