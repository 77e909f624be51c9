#pragma once

#include "dadid_protocol/memory.hpp"

#include <optional>
#include <string>

namespace dadid::protocol {

// The reviewer's approval that travels with a shared memory.
struct ShareApprovalRef {
  std::string approver;
  std::string approved_atom_hash;

  friend bool operator==(const ShareApprovalRef&, const ShareApprovalRef&) = default;
};
DADID_JSON_RECORD(ShareApprovalRef);

// The body that publishes a memory to the hosted memory service; only written.
struct ShareMemoryRequest {
  MemoryAtom atom;
  std::string atom_hash;
  std::string redaction_policy_version;
  std::optional<ShareApprovalRef> approval;

  friend bool operator==(const ShareMemoryRequest&, const ShareMemoryRequest&) = default;
};
DADID_JSON_RECORD(ShareMemoryRequest);

std::string write_share_memory_request(const ShareMemoryRequest& request);

}  // namespace dadid::protocol
