// The protocol's record families under any input: a value or an error, never
// a crash, a hang or a sanitizer report; what reads writes and reads back the same.

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_protocol/evidence.hpp"
#include "dadid_json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "round_trip.hpp"

namespace json = dadid::json;

using dadid::fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = dadid::fuzz::input_text(data, size);

  round_trip<dadid::protocol::AgentSession>(text);
  round_trip<dadid::protocol::AgentSessionEvent>(text);
  round_trip<std::vector<dadid::protocol::AgentSessionEvent>>(text);
  round_trip<dadid::protocol::EvidenceRef>(text);
  round_trip<dadid::protocol::AuditRecord>(text);
  round_trip<dadid::protocol::DadidEvent>(text);

  if (auto a = json::read_text<dadid::protocol::AuditRecord>(text)) {
    (void)json::write_value(dadid::protocol::canonical_payload(*a));
  }
  return 0;
}
