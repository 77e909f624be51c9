#pragma once

#include "dadid_json/pretty.hpp"
#include "dadid_json/record.hpp"
#include "dadid_protocol/retrieved_ref.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dadid::protocol {

// How one memory retrieval was made and what it returned; written into
// replay fixtures, never read back.
struct RetrievalReceipt {
  std::string embedding_provider;
  std::string embedding_model;
  std::string embedding_model_version;
  std::uint32_t embedding_dimensions = 0;
  std::string query_text;
  std::vector<std::string> candidate_ids;
  std::string trace_id;
  std::vector<RetrievedRef> results;

  // The receipt as the member `name` of a pretty-printed fixture object.
  void serialize(json::PrettyObject& object, std::string_view name) const;

  friend bool operator==(const RetrievalReceipt&, const RetrievalReceipt&) = default;
};
DADID_JSON_RECORD(RetrievalReceipt);

}  // namespace dadid::protocol
