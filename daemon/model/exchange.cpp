/*
 * Carries out one JSON POST and sorts the outcome into answer text or a failure tagged with the
 * step that stopped it. The status is checked before the body's size, so an oversized error page
 * is reported by its status. The wrapper at the end runs the same exchange with a cap and drops
 * the step, keeping just the error.
 */
#include "daemon/model/exchange.hpp"

#include <fmt/format.h>

#include "dadid_json/utf8.hpp"
#include "dadid_json/writer.hpp"

namespace dadid::daemon::model {

namespace {

using Stage = ExchangeFailure::Stage;

std::unexpected<ExchangeFailure> stop(Stage stage, std::string message) {
  return std::unexpected(ExchangeFailure{stage, DaemonError::http(std::move(message))});
}

// A failure after the answer's head arrived is a body that could not be read.
std::unexpected<ExchangeFailure> transfer_failure(const net::NetError& e, std::string_view prefix) {
  // Status 0 stands for no head received. A body that is too large counts as a head even when the
  // error carries no status, because a body can only overrun once the head has come.
  const bool head_came = e.status != 0 || e.kind == net::NetError::Kind::kBodyTooLarge;
  if (head_came) return stop(Stage::kReadBody, fmt::format("{} read body: {}", prefix, e.message));
  return stop(Stage::kTransport, fmt::format("{} transport: {}", prefix, e.message));
}

std::unexpected<ExchangeFailure> over_cap(std::string_view prefix, std::size_t cap, std::uint64_t length) {
  return stop(Stage::kBodyCap, fmt::format("{} body exceeds {}-byte cap: {} bytes", prefix, cap, length));
}

}  // namespace

std::expected<std::string, ExchangeFailure> exchange_json(const ModelHttpClient& client, std::string url,
                                                          std::vector<net::Header> headers,
                                                          const nlohmann::json& body,
                                                          std::chrono::milliseconds timeout, std::string_view prefix,
                                                          std::optional<std::size_t> cap) {
  // This branch has no cap of its own to compare with: an answer beyond the ceiling comes back as
  // a client error and is reported as a read failure, not as a cap failure.
  if (!cap) {
    auto answer = client.post_json(std::move(url), std::move(headers), json::write_value(body), timeout,
                                   ModelHttpClient::kResponseCeiling);
    if (!answer) return transfer_failure(answer.error(), prefix);
    if (answer->status != 200) return stop(Stage::kStatus, fmt::format("{} returned status {}", prefix, answer->status));
    return json::lossy_utf8(answer->body);
  }
  auto answer = client.post_json_capped(std::move(url), std::move(headers), json::write_value(body), *cap, timeout);
  if (!answer) return transfer_failure(answer.error(), prefix);
  if (answer->status != 200) return stop(Stage::kStatus, fmt::format("{} returned status {}", prefix, answer->status));
  // Replacing bad bytes never shortens a text, so a raw body over the cap is
  // over it once decoded too; only the raw length is known then.
  if (answer->over_cap(*cap)) return over_cap(prefix, *cap, answer->length);
  std::string text = json::lossy_utf8(answer->body);
  // The second check is needed because decoding can lengthen the text: a lone bad byte becomes the
  // three bytes of U+FFFD. With a cap of 262144, a raw body of exactly that size with one such
  // byte decodes to 262146 bytes and is refused.
  if (text.size() > *cap) return over_cap(prefix, *cap, text.size());
  return text;
}

Result<std::string> post_json_exchange(const ModelHttpClient& client, std::string url,
                                       std::vector<net::Header> headers, const nlohmann::json& body,
                                       std::chrono::milliseconds timeout, std::string_view prefix, std::size_t cap) {
  auto text = exchange_json(client, std::move(url), std::move(headers), body, timeout, prefix, cap);
  if (!text) return fail(std::move(text.error().error));
  return *std::move(text);
}

}  // namespace dadid::daemon::model
