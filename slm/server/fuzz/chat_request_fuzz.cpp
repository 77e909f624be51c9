// The chat and embedding request decoders under any body: a record or one
// error, never a crash, a hang or a sanitizer report; and nothing that is not
// well-formed JSON is ever accepted.

#include "slm/api/chat_request.hpp"
#include "slm/api/embeddings.hpp"

#include <dadid_json/reader.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool well_formed(std::string_view body) {
  dadid::json::Reader r(body, dadid::json::Reader::Mode::kText);
  return r.skip_value() && r.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto chat = qx_slm::api::decode_chat_request(body);
  if (chat && !well_formed(body)) std::abort();
  if (!chat && chat.error().message.empty()) std::abort();
  for (const auto& m : chat ? chat->messages : std::vector<qx_slm::api::ChatCompletionRequestMessage>{}) {
    (void)qx_slm::api::message_text(m);
  }
  const auto embed = qx_slm::api::decode_embedding_request(body);
  if (embed && !well_formed(body)) std::abort();
  return 0;
}
