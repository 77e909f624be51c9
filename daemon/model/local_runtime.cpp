/*
 * Text becomes an address through parse alone, since the constructor is private, and the stored
 * form is rebuilt from the port number. The JSON reader gets there through try_from, so both ways
 * in obey one rule, and written text reads back as an equal value.
 */
#include "daemon/model/local_runtime.hpp"

#include <algorithm>
#include <charconv>

#include "dadid_json/writer.hpp"

namespace dadid::daemon::model {

namespace {
constexpr std::string_view kPrefix = "http://127.0.0.1:";
constexpr std::string_view kBadAddress = "local runtime baseUrl must be http://127.0.0.1:<1..65535>";
}  // namespace

Result<LocalRuntimeBaseUrl> LocalRuntimeBaseUrl::parse(std::string_view text) {
  if (!text.starts_with(kPrefix)) return fail(DaemonError::config(std::string(kBadAddress)));
  const std::string_view digits = text.substr(kPrefix.size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(DaemonError::config(std::string(kBadAddress)));
  }
  // Leading zeros are allowed and dropped; the value must still fit.
  const std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  // "00080" is cut to "80" and gives port 80. For "000" nothing is left, so from_chars reports an
  // error. Five digits reach at most 99999, which leaves the range test to refuse 65536 and above.
  unsigned port = 0;
  if (significant.size() > 5 ||
      std::from_chars(significant.data(), significant.data() + significant.size(), port).ec != std::errc() ||
      port == 0 || port > 65535) {
    return fail(DaemonError::config(std::string(kBadAddress)));
  }
  return LocalRuntimeBaseUrl(std::string(kPrefix) + std::to_string(port));
}

std::expected<LocalRuntimeBaseUrl, std::string> LocalRuntimeBaseUrl::try_from(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error().display());
  return *std::move(parsed);
}

bool LocalRuntimeBaseUrlCodec::read(json::Reader& r, LocalRuntimeBaseUrl& v) {
  std::string text;
  if (!r.read_string(text)) return false;
  auto parsed = LocalRuntimeBaseUrl::try_from(text);
  if (!parsed) return r.fail(std::move(parsed.error()));
  // Assigned on success only; a refused address leaves v as it was.
  v = *std::move(parsed);
  return true;
}

void LocalRuntimeBaseUrlCodec::write(std::string& out, const LocalRuntimeBaseUrl& v) {
  json::append_string(out, v.text());
}

nlohmann::json LocalRuntimeBaseUrlCodec::to_value(const LocalRuntimeBaseUrl& v) { return v.text(); }

}  // namespace dadid::daemon::model
