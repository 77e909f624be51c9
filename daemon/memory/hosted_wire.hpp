#pragma once

// Records the hosted memory service answers with. Keys a record does not
// name are ignored; a repeated key, a missing required key or a value of the
// wrong JSON type refuses the answer; optional keys may be absent or null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dadid_json/record.hpp"
#include "dadid_protocol/retrieval_receipt.hpp"
#include "daemon/memory/provider.hpp"

namespace dadid::daemon::memory::wire {

struct RawHit {
  std::string id;
  std::string content;
  double score = 0;
  std::optional<std::string> version_id;
  std::optional<std::string> observed_at;

  protocol::RetrievedRef to_ref() const;
  protocol::MemoryHit into_hit() &&;
};
DADID_JSON_RECORD(RawHit);

struct RawRetrieval {
  std::string embedding_provider;
  std::string embedding_model;
  std::string embedding_model_version;
  std::uint32_t embedding_dimensions = 0;
  std::string query_text;
  std::vector<std::string> candidate_ids;
  std::string trace_id;
};
DADID_JSON_RECORD(RawRetrieval);

struct SearchResponse {
  std::vector<RawHit> memories;
  std::optional<RawRetrieval> retrieval;

  // Fails (with the receipt text) when the answer has no retrieval receipt.
  Result<RetrievalOutcome> into_outcome() &&;
};
DADID_JSON_RECORD(SearchResponse);

struct IngestResponse {
  std::vector<std::string> stored_memory_ids;
};
DADID_JSON_RECORD(IngestResponse);

struct DadidMetadata {
  std::optional<std::string> external_id;
  std::optional<std::string> scope;
  std::optional<std::string> source_repo;
  std::optional<std::string> created_at;
  std::optional<std::vector<std::string>> tags;
};
DADID_JSON_RECORD(DadidMetadata);

struct CoreMemoryRow {
  std::string id;
  std::string content;
  std::optional<std::string> created_at;
  std::optional<DadidMetadata> metadata;
};
DADID_JSON_RECORD(CoreMemoryRow);

struct ListResponse {
  std::vector<CoreMemoryRow> memories;
};
DADID_JSON_RECORD(ListResponse);

// The daemon's atom in a service row, or the name of the first field that
// makes the row not one of ours ("externalId", "scope", "created_at",
// "content").
std::expected<protocol::MemoryAtom, std::string_view> try_dadid_atom(const CoreMemoryRow& row);

inline constexpr std::string_view kMissingReceiptText =
    "vivuzedirivu core returned a search response without a retrieval receipt; negotiation guarantees a "
    "C1-capable core";

}  // namespace dadid::daemon::memory::wire
