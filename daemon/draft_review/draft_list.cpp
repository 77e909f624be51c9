#include "daemon/draft_review/draft_list.hpp"

#include <atomic>

#include "dadid_json/codec.hpp"
#include "dadid_json/writer.hpp"
#include "daemon/base/answer_codecs.hpp"
#include "daemon/store/draft_store.hpp"

namespace dadid::daemon::draft_review {

namespace {

// The size of the last list written, so that the next is written into one
// buffer of about its size rather than grown through copies of itself. Room
// reserved and never written costs no memory.
std::atomic<std::size_t> draft_list_last_size{0};

void draft_list_array(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, values[i]);
  }
  out += ']';
}

// A list is left out when empty, as the record writes it.
void draft_list_texts(std::string& out, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  append_next_key(out, key);
  draft_list_array(out, values);
}

}  // namespace

void append_draft(std::string& out, const protocol::SessionMemoryDraft& d) {
  // "conventions" sorts before "createdAt", the first key always present.
  out += '{';
  if (!d.conventions.empty()) {
    out += "\"conventions\":";
    draft_list_array(out, d.conventions);
    out += ',';
  }
  out += "\"createdAt\":";
  json::append_string(out, d.created_at);
  if (d.do_not_share) out += ",\"doNotShare\":true";
  draft_list_texts(out, "evidenceRefs", d.evidence_refs);
  append_next_key(out, "extractor");
  json::append_string(out, json::to_wire(d.extractor));
  draft_list_texts(out, "failedApproaches", d.failed_approaches);
  append_next_key(out, "id");
  json::append_string(out, d.id);
  append_optional_member(out, "outcome", d.outcome);
  append_optional_member(out, "problem", d.problem);
  append_optional_member(out, "rationale", d.rationale);
  append_next_key(out, "redactionPolicyVersion");
  json::append_string(out, d.redaction_policy_version);
  append_next_key(out, "sessionId");
  json::append_string(out, d.session_id);
  append_next_key(out, "status");
  json::append_string(out, json::to_wire(d.status));
  append_optional_member(out, "workingApproach", d.working_approach);
  out += '}';
}

Result<WrittenJson> list_unreviewed(const ListDeps& deps, const net::server::Request&) {
  // Written straight out as each draft is read, keys in byte order as the
  // generic writer puts them: the list holds every draft waiting, so neither
  // a tree nor the drafts themselves are kept for it.
  std::string out;
  const std::size_t last = draft_list_last_size.load(std::memory_order_relaxed);
  out.reserve(last + last / 8 + 64);
  out += "{\"drafts\":[";
  bool first = true;
  auto read = store::DraftStore(deps.ledger).each_listed(protocol::DraftStatus::kUnreviewed,
                                                        [&](protocol::SessionMemoryDraft&& d) {
                                                          if (!first) out += ',';
                                                          first = false;
                                                          append_draft(out, d);
                                                        });
  if (!read) return fail(DaemonError::database("list drafts: " + read.error().display()));
  out += "]}";
  draft_list_last_size.store(out.size(), std::memory_order_relaxed);
  return WrittenJson{std::move(out)};
}

}  // namespace dadid::daemon::draft_review
