/*
 * Binds a retrieved memory reference to JSON through one field table, where only memoryId is
 * required and the other three fields are optional.
 */
#include "dadid_protocol/retrieved_ref.hpp"

namespace dadid::protocol {

namespace {

constexpr auto kRetrievedRef = json::record<RetrievedRef>(
    "RetrievedRef",
    json::required("memoryId", &RetrievedRef::memory_id),
    json::optional("versionId", &RetrievedRef::version_id),
    json::optional("observedAt", &RetrievedRef::observed_at),
    json::optional("score", &RetrievedRef::score));

}  // namespace

DADID_JSON_RECORD_IMPL(RetrievedRef, kRetrievedRef)

}  // namespace dadid::protocol
