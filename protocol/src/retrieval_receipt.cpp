/*
 * Binds a retrieval receipt to JSON through one field table and can place it as a named member
 * inside a larger pretty-printed object.
 */
#include "dadid_protocol/retrieval_receipt.hpp"

namespace dadid::protocol {

namespace {

// All eight fields are required, so a new one added the same way would be demanded of older
// receipts too.
constexpr auto kReceipt = json::record<RetrievalReceipt>(
    "RetrievalReceipt",
    json::required("embeddingProvider", &RetrievalReceipt::embedding_provider),
    json::required("embeddingModel", &RetrievalReceipt::embedding_model),
    json::required("embeddingModelVersion", &RetrievalReceipt::embedding_model_version),
    json::required("embeddingDimensions", &RetrievalReceipt::embedding_dimensions),
    json::required("queryText", &RetrievalReceipt::query_text),
    json::required("candidateIds", &RetrievalReceipt::candidate_ids),
    json::required("traceId", &RetrievalReceipt::trace_id),
    json::required("results", &RetrievalReceipt::results));

}  // namespace

DADID_JSON_RECORD_IMPL(RetrievalReceipt, kReceipt)

void RetrievalReceipt::serialize(json::PrettyObject& object, std::string_view name) const {
  // The receipt is written to JSON text first and then handed over under the given name.
  object.member(name, json::write(*this));
}

}  // namespace dadid::protocol
