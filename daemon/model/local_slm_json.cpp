/*
 * Turns a model's free text into a score set: the text is bounded, cut down to its outermost
 * braces and handed to the scoring reader. A failure at any step becomes an Http error that leads
 * with the caller's label.
 */
#include "daemon/model/local_slm_json.hpp"

#include <fmt/format.h>

namespace dadid::daemon::model::local_slm_json {

std::optional<std::string_view> extract_json_object(std::string_view text) {
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  // In "} {" open is 2 and close is 0; without the order test the unsigned length below would
  // wrap.
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return std::nullopt;
  // The + 1 keeps the closing brace: "ok {a} x" has open 3 and close 5, so 3 bytes, "{a}". The
  // view points into the caller's text and must not outlive it.
  return text.substr(open, close - open + 1);
}

Result<scoring::ScoreToolInput> scores_from_content(std::string_view label, std::string_view content) {
  if (content.size() > CONTENT_CAP) {
    return fail(DaemonError::http(
        fmt::format("{} content exceeds {}-byte cap: {} bytes", label, CONTENT_CAP, content.size())));
  }
  const auto object = extract_json_object(content);
  if (!object) {
    return fail(DaemonError::http(fmt::format("{} returned no JSON object in content (and no tool call)", label)));
  }
  auto input = scoring::read_score_tool_input(*object);
  if (!input) {
    return fail(DaemonError::http(fmt::format("{} content is not a valid score set: {}", label, input.error().text())));
  }
  return *std::move(input);
}

}  // namespace dadid::daemon::model::local_slm_json
