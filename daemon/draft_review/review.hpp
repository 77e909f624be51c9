#pragma once

// The review of one memory draft as a local client asks it: accepting it
// (stored as a memory atom when a memory back end is configured) and
// rejecting it, named by the request's `draft_id` parameter and recorded as
// made by "local" at the clock's time. Correcting and rejecting skip the
// accept checks; an agent's review goes through the same functions.

#include <memory>
#include <optional>
#include <string_view>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/base/written_json.hpp"
#include "daemon/memory/provider.hpp"
#include "daemon/store/sqlite/pool.hpp"
#include "daemon/time/time.hpp"

namespace dadid::daemon::draft_review {

struct ReviewDeps {
  store::LedgerPool ledger;
  time::Clock clock;
  // None: the review is all there is (no atom, no ingest).
  std::shared_ptr<const memory::MemoryProvider> memory;
};

// The draft marked rejected or corrected, with its audit row; a draft that
// is not unreviewed, or unknown, is the store's error.
Result<void> reject_draft(const store::LedgerPool& drafts, std::string_view draft_id, std::string_view reviewer,
                          std::string_view reviewed_at);
Result<void> correct_draft(const store::LedgerPool& drafts, std::string_view draft_id, std::string_view reviewer,
                           std::string_view reviewed_at);

// {"draft": the draft as stamped, "ingestedMemoryId": the atom's id or
// null}. A refused review (the checks, or the store's own refusal) is a
// policy rejection whose payload is the store's full error text; a failure
// after the checks keeps its kind (never a policy rejection) and its
// payload names the step first ("mint atom: …", "ingest atom {id}: …"),
// else the full error text.
Result<WrittenJson> accept(const ReviewDeps& deps, const net::server::Request& req);
// Nothing on success; any failure is a policy rejection whose payload is
// the store's full error text.
Result<std::optional<WrittenJson>> reject(const ReviewDeps& deps, const net::server::Request& req);

}  // namespace dadid::daemon::draft_review
