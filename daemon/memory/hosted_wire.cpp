/*
 * Maps the service's JSON answers to records and turns those into the daemon's own types. The
 * tables tie keys to fields and say which may be missing, and the macros below attach them to the
 * record types. After decoding, a search answer goes through into_outcome, which needs a receipt,
 * and a stored row goes through try_dadid_atom, which decides whether it is one of the daemon's.
 * The tables settle what refuses a whole answer; the conversions settle what is refused or skipped
 * afterwards.
 */
#include "daemon/memory/hosted_wire.hpp"

namespace dadid::daemon::memory::wire {

namespace {

constexpr auto kRawHit = json::record<RawHit>("RawHit",
                                              json::required("id", &RawHit::id),
                                              json::required("content", &RawHit::content),
                                              json::required("score", &RawHit::score),
                                              json::optional("version_id", &RawHit::version_id),
                                              json::optional("observed_at", &RawHit::observed_at));

// The fields are all required: a retrieval object that lacks one refuses the whole search answer
// at decoding.
constexpr auto kRawRetrieval =
    json::record<RawRetrieval>("RawRetrieval",
                               json::required("embedding_provider", &RawRetrieval::embedding_provider),
                               json::required("embedding_model", &RawRetrieval::embedding_model),
                               json::required("embedding_model_version", &RawRetrieval::embedding_model_version),
                               json::required("embedding_dimensions", &RawRetrieval::embedding_dimensions),
                               json::required("query_text", &RawRetrieval::query_text),
                               json::required("candidate_ids", &RawRetrieval::candidate_ids),
                               json::required("trace_id", &RawRetrieval::trace_id));

// The receipt is optional at this stage so that its absence gets past the decoder and into_outcome
// can report it with its own text.
constexpr auto kSearchResponse =
    json::record<SearchResponse>("SearchResponse",
                                 json::required("memories", &SearchResponse::memories),
                                 json::optional("retrieval", &SearchResponse::retrieval));

constexpr auto kIngestResponse = json::record<IngestResponse>(
    "IngestResponse", json::required("stored_memory_ids", &IngestResponse::stored_memory_ids));

// The keys are optional so that a row stored by someone else still decodes; a required one would
// make a single foreign row refuse the whole list. try_dadid_atom checks them row by row instead.
constexpr auto kDadidMetadata =
    json::record<DadidMetadata>("DadidMetadata",
                                json::optional("externalId", &DadidMetadata::external_id),
                                json::optional("scope", &DadidMetadata::scope),
                                json::optional("source_repo", &DadidMetadata::source_repo),
                                json::optional("created_at", &DadidMetadata::created_at),
                                json::optional("tags", &DadidMetadata::tags));

// A row without a content key refuses the answer, while one with empty content is merely skipped
// later.
constexpr auto kCoreMemoryRow =
    json::record<CoreMemoryRow>("CoreMemoryRow",
                                json::required("id", &CoreMemoryRow::id),
                                json::required("content", &CoreMemoryRow::content),
                                json::optional("created_at", &CoreMemoryRow::created_at),
                                json::optional("metadata", &CoreMemoryRow::metadata));

constexpr auto kListResponse =
    json::record<ListResponse>("ListResponse", json::required("memories", &ListResponse::memories));

}  // namespace

DADID_JSON_RECORD_IMPL(RawHit, kRawHit)
DADID_JSON_RECORD_IMPL(RawRetrieval, kRawRetrieval)
DADID_JSON_RECORD_IMPL(SearchResponse, kSearchResponse)
DADID_JSON_RECORD_IMPL(IngestResponse, kIngestResponse)
DADID_JSON_RECORD_IMPL(DadidMetadata, kDadidMetadata)
DADID_JSON_RECORD_IMPL(CoreMemoryRow, kCoreMemoryRow)
DADID_JSON_RECORD_IMPL(ListResponse, kListResponse)

protocol::RetrievedRef RawHit::to_ref() const { return {id, version_id, observed_at, score}; }

// Moves the strings out of the hit, so to_ref has to be called before it.
protocol::MemoryHit RawHit::into_hit() && { return {std::move(id), std::move(content), score, std::nullopt}; }

Result<RetrievalOutcome> SearchResponse::into_outcome() && {
  // Checked before anything is moved, and it fails even when the answer has hits.
  if (!retrieval) return fail(DaemonError::database(std::string(kMissingReceiptText)));
  protocol::RetrievalReceipt receipt;
  receipt.embedding_provider = std::move(retrieval->embedding_provider);
  receipt.embedding_model = std::move(retrieval->embedding_model);
  receipt.embedding_model_version = std::move(retrieval->embedding_model_version);
  receipt.embedding_dimensions = retrieval->embedding_dimensions;
  receipt.query_text = std::move(retrieval->query_text);
  receipt.candidate_ids = std::move(retrieval->candidate_ids);
  receipt.trace_id = std::move(retrieval->trace_id);
  receipt.results.reserve(memories.size());
  // The references are copied first, because the loop below empties the ids they need. Both loops
  // keep the order, so results[i] describes hits[i].
  for (const RawHit& hit : memories) receipt.results.push_back(hit.to_ref());
  RetrievalOutcome outcome;
  outcome.hits.reserve(memories.size());
  for (RawHit& hit : memories) outcome.hits.push_back(std::move(hit).into_hit());
  outcome.receipt = std::move(receipt);
  return outcome;
}

// The checks run in a fixed order and the first failure is named: a row lacking both scope and
// content reports "scope". The names are literals, so the returned view stays valid.
std::expected<protocol::MemoryAtom, std::string_view> try_dadid_atom(const CoreMemoryRow& row) {
  // An empty string counts as missing.
  const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (!row.metadata || !present(row.metadata->external_id)) return std::unexpected("externalId");
  const DadidMetadata& meta = *row.metadata;
  // A scope text that is not a known wire name ends up like an absent one.
  const auto scope = meta.scope ? json::from_wire<protocol::MemoryScope>(*meta.scope) : std::nullopt;
  if (!scope) return std::unexpected("scope");
  // A present metadata time wins even when empty (the row is then skipped).
  const std::optional<std::string>& created_at = meta.created_at ? meta.created_at : row.created_at;
  // With no metadata time, the row's own is used; a metadata time of "" hides it and the row fails
  // here.
  if (!present(created_at)) return std::unexpected("created_at");
  if (row.content.empty()) return std::unexpected("content");
  protocol::MemoryAtom atom;
  // The atom takes the daemon's id from the metadata, not the service's row id.
  atom.id = *meta.external_id;
  atom.content = row.content;
  atom.scope = *scope;
  atom.source_repo = meta.source_repo;
  atom.created_at = *created_at;
  atom.tags = meta.tags.value_or(std::vector<std::string>{});
  return atom;
}

}  // namespace dadid::daemon::memory::wire
