/*
 * Speaks to the hosted memory service over HTTP. The methods build a request from the stored
 * settings, pass it to call, which sorts network, status and body failures, then decode the answer
 * into a wire record and convert that to the daemon's types. The search and event methods end in
 * search_with_receipt, while get and list_recent share read_row to drop rows that are not the
 * daemon's. Failures of a request come back as database errors that name the operation. The
 * settings are fixed at construction and the methods are const.
 */
#include "daemon/memory/hosted_provider.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "dadid_json/writer.hpp"
#include "daemon/base/text.hpp"
#include "daemon/memory/hosted_wire.hpp"

namespace dadid::daemon::memory {

namespace {

// What the client says of an answer that is not the expected record; the
// reader's detail goes to the debug log only.
constexpr std::string_view kDecodeText = "error decoding response body";

// For op "search" and the fixed decode text this reads "vivuzedirivu search: deserialize response:
// error decoding response body".
DaemonError deserialize_error(std::string_view op, std::string_view why) {
  return DaemonError::database(fmt::format("vivuzedirivu {}: deserialize response: {}", op, why));
}

template <class T>
Result<T> decode(std::string_view op, const std::string& body) {
  auto record = json::read_text<T>(body);
  if (!record) {
    spdlog::debug("vivuzedirivu {} answer did not decode: {}", op, record.error().text());
    return fail(deserialize_error(op, kDecodeText));
  }
  return std::move(*record);
}

net::Header json_content_type() { return {"Content-Type", "application/json", false}; }

}  // namespace

net::ClientOptions hosted_client_options() {
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.timeout = std::chrono::seconds(10);
  options.max_response_bytes = 8 * 1024 * 1024;
  options.https_unless_loopback = true;
  return options;
}

// Needs no request, so negotiation can refuse a bad base_url as a config error before it sends
// anything.
Result<void> check_vivuzedirivu_base_url(std::string_view base_url) {
  if (auto ok = net::check_https_unless_loopback(base_url); !ok) {
    return fail(DaemonError::config(fmt::format("vivuzedirivu base_url refused: {}", ok.error())));
  }
  return {};
}

// The base URL is kept as given, and the request paths, which start with a slash, are appended to
// it directly. The limit serves the event lookups; search takes its own from the caller.
VivuzeDirivuProvider::VivuzeDirivuProvider(const config::VivuzeDirivuConfig& config, net::ClientOptions options,
                                           std::uint64_t limit)
    : base_url_(config.base_url),
      api_key_(config.api_key),
      user_id_(config.user_id),
      source_site_(config.source_site),
      client_(std::make_shared<const net::HttpClient>(options)),
      limit_(limit) {}

// These are constants, given without asking the service; negotiate_capabilities is what checks the
// running one.
ProviderCapabilities VivuzeDirivuProvider::capabilities() const {
  return {.name = "vivuzedirivu",
          .retrieval = RetrievalKind::Semantic,
          .deterministic = false,
          .supports_ingest = true,
          .supports_lifecycle = true};
}

net::Header VivuzeDirivuProvider::authorization() const { return {"Authorization", "Bearer " + api_key_, true}; }

Result<VivuzeDirivuProvider::Answer> VivuzeDirivuProvider::call(std::string_view op, net::Request request,
                                                                bool pass_not_found) const {
  auto response = client_->send(request);
  // A failure before the status line is the network's; after it, the body's.
  if (!response && response.error().status == 0) {
    return fail(DaemonError::database(fmt::format("vivuzedirivu {}: network error: {}", op, response.error().message)));
  }
  // From here a status is known even if reading the body failed, in which case the error carries
  // it.
  const long status = response ? response->status : response.error().status;
  // Must come before the range check, which would turn the 404 into an error. The body is left
  // empty, so the caller has to look at the status before decoding.
  if (pass_not_found && status == 404) return Answer{404, {}};
  // The status is judged before the body failure below, so a 500 with an unreadable body is
  // reported as HTTP 500 and not as a decoding problem.
  if (status < 200 || status > 299) {
    const std::string body = response ? lossy_utf8(response->body) : std::string("<unreadable body>");
    return fail(DaemonError::database(fmt::format("vivuzedirivu {}: HTTP {}: {}", op, net::status_text(status), body)));
  }
  // A good status whose body could not be read in full ends here.
  if (!response) return fail(deserialize_error(op, response.error().message));
  return Answer{status, std::move(response->body)};
}

Result<RetrievalOutcome> VivuzeDirivuProvider::search_with_receipt(std::string_view query, Seeds seeds,
                                                                   std::uint64_t limit) const {
  const std::string text = assemble_query_text(query, seeds);
  // With neither query nor seed text to look for, no request is sent and the outcome is empty,
  // without an error.
  if (text.empty()) return RetrievalOutcome{};
  nlohmann::json body = {{"limit", limit}, {"query", text}, {"user_id", user_id_}};
  net::Request request{"POST", base_url_ + "/v1/memories/search/fast",
                           {authorization(), json_content_type()}, json::write_value(body)};
  auto answer = call("search", std::move(request));
  if (!answer) return fail(answer.error());
  auto decoded = decode<wire::SearchResponse>("search", answer->body);
  if (!decoded) return fail(decoded.error());
  // This can still fail: an answer that decodes but carries no receipt is refused by into_outcome.
  return std::move(*decoded).into_outcome();
}

// The receipt is dropped here but still required, since the call goes through search_with_receipt
// and an answer without one fails there.
Result<std::vector<protocol::MemoryHit>> VivuzeDirivuProvider::search(std::string_view query, Seeds seeds,
                                                                      std::uint64_t limit) const {
  auto outcome = search_with_receipt(query, seeds, limit);
  if (!outcome) return fail(outcome.error());
  return std::move(outcome->hits);
}

// The event's summary stands in for the query, with the limit given at construction.
Result<RetrievalOutcome> VivuzeDirivuProvider::hits_for_event_with_receipt(const protocol::DadidEvent& event,
                                                                           Seeds seeds) const {
  return search_with_receipt(event.summary, seeds, limit_);
}

Result<std::vector<protocol::MemoryHit>> VivuzeDirivuProvider::hits_for_event(const protocol::DadidEvent& event,
                                                                              Seeds seeds) const {
  return search(event.summary, seeds, limit_);
}

Result<void> VivuzeDirivuProvider::ingest(const protocol::MemoryAtom& atom) const {
  // These keys must match the ones DadidMetadata reads. try_dadid_atom needs externalId, scope and
  // a creation time to recognise the row later, and get looks memories up by externalId.
  nlohmann::json metadata = {
      {"created_at", atom.created_at},
      {"externalId", atom.id},
      {"redaction_policy_version", "1"},
      {"scope", std::string(json::to_wire(atom.scope))},
      {"source_repo", atom.source_repo ? nlohmann::json(*atom.source_repo) : nlohmann::json(nullptr)},
      {"tags", atom.tags},
  };
  nlohmann::json body = {
      {"content_class", "summary"}, {"conversation", atom.content}, {"metadata", std::move(metadata)},
      {"skip_extraction", true},    {"source_site", source_site_},  {"user_id", user_id_},
  };
  net::Request request{"POST", base_url_ + "/v1/memories/ingest/quick",
                           {authorization(), json_content_type()}, json::write_value(body)};
  auto answer = call("ingest", std::move(request));
  if (!answer) return fail(answer.error());
  // The decoding just confirms that the answer has the expected shape. The stored ids are not
  // used, and an empty list of them passes too.
  auto decoded = decode<wire::IngestResponse>("ingest", answer->body);
  if (!decoded) return fail(decoded.error());
  return {};
}

namespace {

// A row without usable metadata is no failure: it is logged at debug level and yields nothing, so
// one foreign row does not spoil a whole list.
std::optional<protocol::MemoryAtom> read_row(const wire::CoreMemoryRow& row) {
  auto atom = wire::try_dadid_atom(row);
  if (!atom) {
    spdlog::debug("skipping core row lacking Dadid {} metadata row_id={} missing={}", atom.error(), row.id,
                  atom.error());
    return std::nullopt;
  }
  return std::move(*atom);
}

}  // namespace

// An empty result has two causes the caller can't tell apart: the service answered 404, or it
// returned a row that read_row skipped. The id is encoded as a path segment, since a slash in it
// would otherwise split the path, and the user id as a form value for the query string.
Result<std::optional<protocol::MemoryAtom>> VivuzeDirivuProvider::get(std::string_view id) const {
  net::Request request{
      "GET",
      fmt::format("{}/v1/memories/by-external-id/{}?user_id={}", base_url_, net::encode_path_segment(id),
                  net::form_encode(user_id_)),
      {authorization()},
      {}};
  auto answer = call("get", std::move(request), /*pass_not_found=*/true);
  if (!answer) return fail(answer.error());
  // Has to precede the decoding, because the 404 answer carries an empty body.
  if (answer->status == 404) return std::optional<protocol::MemoryAtom>{};
  auto row = decode<wire::CoreMemoryRow>("get", answer->body);
  if (!row) return fail(row.error());
  return read_row(*row);
}

Result<std::vector<protocol::MemoryAtom>> VivuzeDirivuProvider::list_recent(std::uint64_t limit) const {
  net::Request request{"GET",
                           fmt::format("{}/v1/memories/list?user_id={}&limit={}", base_url_,
                                       net::form_encode(user_id_), limit),
                           {authorization()},
                           {}};
  auto answer = call("list", std::move(request));
  if (!answer) return fail(answer.error());
  auto list = decode<wire::ListResponse>("list", answer->body);
  if (!list) return fail(list.error());
  std::vector<protocol::MemoryAtom> atoms;
  // The limit was applied by the service before this filter, so the list can be shorter than
  // asked: with a limit of 10 and 3 foreign rows among 10, it holds 7. The service's order is
  // kept.
  for (const auto& row : list->memories) {
    if (auto atom = read_row(row)) atoms.push_back(std::move(*atom));
  }
  return atoms;
}

Result<void> VivuzeDirivuProvider::delete_(std::string_view) const {
  // Fails at once, without contacting the service.
  return fail(DaemonError::unsupported("delete (vivuzedirivu adapter: hosted delete lands in a later slice)"));
}

}  // namespace dadid::daemon::memory
