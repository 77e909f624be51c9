/*
 * Checks that the hosted memory service offers what the daemon needs. negotiate_memory_backend
 * decides from the configuration whether a check is due and builds a client for it; that client
 * fetches the capabilities, decodes them and has assert_meets_dadid_minimum judge them. A bad URL,
 * a network failure or an unmet need comes back as a config error, while a bad status or an
 * undecodable answer is a database error.
 */
#include "daemon/memory/negotiation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/base/text.hpp"
#include "daemon/memory/hosted_provider.hpp"

namespace dadid::daemon::memory {

namespace {

// A missing flag takes the record's default and does not refuse the answer, which leaves the
// verdict to the minimum check.
constexpr auto kExtensions = json::record<CoreExtensions>("CoreExtensions",
                                                          json::defaulted("health", &CoreExtensions::health),
                                                          json::defaulted("versioning", &CoreExtensions::versioning));

// Leaving out ingest_modes, search or extensions fails the decoding and gives a database error;
// leaving out a defaulted key leads on to the minimum check.
constexpr auto kCapabilities =
    json::record<CoreCapabilities>("CoreCapabilities",
                                   json::defaulted("version", &CoreCapabilities::version),
                                   json::required("ingest_modes", &CoreCapabilities::ingest_modes),
                                   json::required("search", &CoreCapabilities::search),
                                   json::defaulted("retrieval", &CoreCapabilities::retrieval),
                                   json::defaulted("deterministic_fast_path", &CoreCapabilities::deterministic_fast_path),
                                   json::required("extensions", &CoreCapabilities::extensions));

}  // namespace

DADID_JSON_RECORD_IMPL(CoreExtensions, kExtensions)
DADID_JSON_RECORD_IMPL(CoreCapabilities, kCapabilities)

Result<void> CoreCapabilities::assert_meets_dadid_minimum() const {
  // Builds the refusal for the checks below. They stop at the first need not met, so one error
  // names one reason.
  const auto unmet = [](std::string reason) -> Result<void> {
    return fail(DaemonError::config(
        fmt::format("vivuzedirivu core capabilities do not meet Dadid minimum: {}", std::move(reason))));
  };
  // Both bounds are accepted. The version comes first, so an unsupported one is reported ahead of
  // features it may lack.
  if (version < kMinVersion || version > kMaxVersion) {
    return unmet(fmt::format("version {} unsupported (Dadid accepts {}..={})", version, kMinVersion, kMaxVersion));
  }
  // Both modes must be listed, in whatever order, and extra ones do no harm: a list with just
  // "text" fails with "verbatim" named as missing.
  for (const std::string_view mode : {"text", "verbatim"}) {
    if (std::find(ingest_modes.begin(), ingest_modes.end(), mode) == ingest_modes.end()) {
      return unmet(fmt::format("ingest_modes missing \"{}\"", mode));
    }
  }
  if (!search) return unmet("search is false");
  if (retrieval != "semantic") return unmet(fmt::format("retrieval is \"{}\", expected \"{}\"", retrieval, "semantic"));
  if (!deterministic_fast_path) return unmet("deterministic_fast_path is false");
  if (!extensions.health) return unmet("extensions.health is false");
  if (!extensions.versioning) return unmet("extensions.versioning is false");
  return {};
}

Result<void> VivuzeDirivuProvider::negotiate_capabilities() const {
  constexpr std::string_view kOp = "capabilities";
  if (auto ok = check_vivuzedirivu_base_url(base_url_); !ok) return ok;
  // The only request of this client without the API key.
  net::Request request{"GET", base_url_ + "/v1/capabilities", {}, {}};
  auto response = client_->send(request);
  // A failure before the status line is the network's; after it, the body's.
  if (!response && response.error().status == 0) {
    // The kind differs from that in call, which reports a network failure as a database error.
    return fail(DaemonError::config(fmt::format("vivuzedirivu {}: network error: {}", kOp, response.error().message)));
  }
  const long status = response ? response->status : response.error().status;
  // As in call, the status is judged before an unreadable body, so a bad status is what gets
  // reported.
  if (status < 200 || status > 299) {
    const std::string body = response ? lossy_utf8(response->body) : std::string("<unreadable body>");
    return fail(
        DaemonError::database(fmt::format("vivuzedirivu {}: HTTP {}: {}", kOp, net::status_text(status), body)));
  }
  if (!response) {
    return fail(DaemonError::database(
        fmt::format("vivuzedirivu {}: deserialize response: {}", kOp, response.error().message)));
  }
  auto caps = json::read_text<CoreCapabilities>(response->body);
  if (!caps) {
    spdlog::debug("vivuzedirivu capabilities did not decode: {}", caps.error().text());
    return fail(DaemonError::database(
        fmt::format("vivuzedirivu {}: deserialize response: error decoding response body", kOp)));
  }
  if (auto ok = caps->assert_meets_dadid_minimum(); !ok) return ok;
  spdlog::info("vivuzedirivu core capabilities satisfy Dadid minimum profile");
  return {};
}

Result<void> negotiate_memory_backend(const std::optional<std::string>& memory_backend,
                                      const std::optional<config::VivuzeDirivuConfig>& vivuzedirivu) {
  // The name must match exactly. With no backend set, or another one, this succeeds without
  // touching the network.
  if (!memory_backend || *memory_backend != "vivuzedirivu") return {};
  if (!vivuzedirivu) {
    return fail(DaemonError::config(
        "memory_backend = \"vivuzedirivu\" requires an [vivuzedirivu] config section"));
  }
  // The client lives for this one check and uses the default options, so the caller waits on the
  // service within their time-outs.
  const VivuzeDirivuProvider client(*vivuzedirivu);
  return client.negotiate_capabilities();
}

}  // namespace dadid::daemon::memory
