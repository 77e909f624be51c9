/*
 * Writes a memory-sharing request as JSON from two key tables, which DADID_JSON_RECORD_IMPL ties
 * to their types so that json::write can use them, the nested approval included.
 */
#include "dadid_protocol/share_request.hpp"

namespace dadid::protocol {

namespace {

constexpr auto kApproval = json::record<ShareApprovalRef>(
    "ShareApprovalRef",
    json::required("approver", &ShareApprovalRef::approver),
    json::required("approvedAtomHash", &ShareApprovalRef::approved_atom_hash));

// Table order is output order, and a request without an approval is written without that key.
constexpr auto kRequest = json::record<ShareMemoryRequest>(
    "ShareMemoryRequest",
    json::required("atom", &ShareMemoryRequest::atom),
    json::required("atomHash", &ShareMemoryRequest::atom_hash),
    json::required("redactionPolicyVersion", &ShareMemoryRequest::redaction_policy_version),
    json::optional("approval", &ShareMemoryRequest::approval));

}  // namespace

DADID_JSON_RECORD_IMPL(ShareApprovalRef, kApproval)
DADID_JSON_RECORD_IMPL(ShareMemoryRequest, kRequest)

std::string write_share_memory_request(const ShareMemoryRequest& request) { return json::write(request); }

}  // namespace dadid::protocol
