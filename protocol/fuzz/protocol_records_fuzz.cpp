// The protocol's record families under any input: a value or an error, never
// a crash, a hang or a sanitizer report; what reads writes and reads back the same.

#include "dadid_protocol/agent_session.hpp"
#include "dadid_protocol/audit.hpp"
#include "dadid_protocol/event.hpp"
#include "dadid_protocol/evidence.hpp"
#include "dadid_json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace json = dadid::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A record read from `text` is written, and the written text reads back to
// an equal record.
template <class T>
void round_trip(std::string_view text) {
  auto first = json::read_text<T>(text);
  if (first) {
    const std::string written = json::write(*first);
    auto second = json::read_text<T>(written);
    check(second.has_value());
    check(*second == *first);
    check(json::write(*second) == written);
  } else {
    check(!first.error().message.empty());
  }
  // Bodies take the same records; their errors may carry a path.
  (void)json::read_body<T>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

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
