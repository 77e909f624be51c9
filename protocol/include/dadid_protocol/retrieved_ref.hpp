/*
 * Describes one result of a memory retrieval, as listed in RetrievalReceipt::results; version,
 * time and score may each be absent independently.
 */
#pragma once

#include "dadid_json/record.hpp"

#include <optional>
#include <string>

namespace dadid::protocol {

// One memory a retrieval returned.
struct RetrievedRef {
  std::string memory_id;
  std::optional<std::string> version_id;
  std::optional<std::string> observed_at;
  std::optional<double> score;

  friend bool operator==(const RetrievedRef&, const RetrievedRef&) = default;
};
DADID_JSON_RECORD(RetrievedRef);

}  // namespace dadid::protocol
