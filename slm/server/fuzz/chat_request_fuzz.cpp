// The chat and embedding request decoders under any body: a record or one
// error, never a crash, a hang or a sanitizer report; and nothing that is not
// well-formed JSON is ever accepted.

#include "slm/api/chat_request.hpp"
#include "slm/api/embeddings.hpp"

#include <dadid_json/reader.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using dadid::fuzz::check;

bool well_formed(std::string_view body) {
  dadid::json::Reader r(body, dadid::json::Reader::Mode::kText);
  return r.skip_value() && r.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = dadid::fuzz::input_text(data, size);
  const auto chat = qx_slm::api::decode_chat_request(body);
  check(!chat || well_formed(body));
  check(chat || !chat.error().message.empty());
  for (const auto& m : chat ? chat->messages : std::vector<qx_slm::api::ChatCompletionRequestMessage>{}) {
    (void)qx_slm::api::message_text(m);
  }
  const auto embed = qx_slm::api::decode_embedding_request(body);
  check(!embed || well_formed(body));
  return 0;
}
