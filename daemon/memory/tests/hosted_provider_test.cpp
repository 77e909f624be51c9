/*
 * Runs the hosted memory provider against local HTTP servers and checks both sides of the
 * exchange: what the caller gets back and what the server recorded. A test typically gives the
 * mock a callback that produces the answer, builds a provider on the mock's base URL with
 * shortened timeouts, makes its calls, then compares values, error texts and requests. Failure
 * tests swap in a closed port, a silent server, an oversized body or a refused URL. Log checks go
 * through a guard that changes the process-wide default logger, so it must be in place before the
 * call whose messages are wanted.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dadid_testing/ports.hpp"
#include "dadid_testing/mock_http.hpp"
#include "daemon/memory/hosted_provider.hpp"

namespace dadid::daemon::memory {
namespace {

using dadid::testing::MockHttpServer;
using dadid::testing::MockResponse;
using dadid::testing::RecordedRequest;

// These values reappear in the expected requests: the second as the bearer token, "u-1" as
// `user_id` and "laptop" as `source_site`. A change here has to be carried into those texts.
config::VivuzeDirivuConfig config_for(std::string base_url) {
  return {std::move(base_url), "sk-secret", "u-1", "laptop"};
}

// Starts from the provider's own options and shortens just the two timeouts, so the other settings
// stay as the daemon uses them. The silent-server test then ends after about 400 ms instead of ten
// seconds.
net::ClientOptions quick_options() {
  net::ClientOptions o = hosted_client_options();
  o.connect_timeout = std::chrono::milliseconds(500);
  o.timeout = std::chrono::milliseconds(400);
  return o;
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() { return dadid::testing::closed_loopback_port(); }

// Shaped to cover several mappings at once. "extra" and "took" are members the client has to
// tolerate. "m1" has a version and a time, while "m2" has a null version and no time. "m3" is a
// candidate with no memory row, so the candidate list and the results differ in length.
constexpr const char* kSearchAnswer = R"({
  "memories": [
    {"id": "m1", "content": "retry flaky suites once", "score": 0.92, "version_id": "v7",
     "observed_at": "2026-01-02T03:04:05Z", "extra": {"deep": [1, 2]}},
    {"id": "m2", "content": "quarantine the test", "score": 0.5, "version_id": null}
  ],
  "retrieval": {"embedding_provider": "openai", "embedding_model": "te3", "embedding_model_version": "2024",
                "embedding_dimensions": 1536, "query_text": "flaky test retry", "candidate_ids": ["m1", "m2", "m3"],
                "trace_id": "tr-1", "latency_ms": 12},
  "took": 3
})";

// Scope guard that collects what the default logger prints. The destructor removes whichever sink
// is last in the list, so guards must end in reverse order of creation, and a sink added during a
// guard's life must be gone before it ends.
class LogCapture {
 public:
  // The ring holds the latest 64 messages and drops older ones, so a test that logs more would
  // lose its first lines. The old level is read here, before the body lowers it.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), level_(spdlog::get_level()) {
    // Level and text only: with no timestamp in the line, tests can compare whole lines for
    // equality.
    sink_->set_pattern("%l %v");
    spdlog::default_logger()->sinks().push_back(sink_);
    // The messages under test are logged at debug level, which spdlog's default level of info
    // would discard.
    spdlog::set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    spdlog::default_logger()->sinks().pop_back();
    spdlog::set_level(level_);
  }
  std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    // The sink's formatter ends each message with a line break; it is stripped so that expected
    // lines can be written without one.
    for (auto& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

TEST(VivuzeDirivuProvider, SearchSendsTheExactRequestAndMapsTheAnswer) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{200, kSearchAnswer}; });
  const VivuzeDirivuProvider provider(config_for(mock.base_url()), quick_options());
  // The empty seed has to vanish without a trace: the body below carries "flaky test retry", with
  // no trailing space.
  const std::vector<std::string> seeds = {"retry", ""};
  auto outcome = provider.search_with_receipt("flaky test", seeds, 7);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();

  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/memories/search/fast");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer sk-secret");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");
  // Compared as raw text, so key order and the absence of whitespace are part of the expectation,
  // not just the JSON value.
  EXPECT_EQ(req.body, R"({"limit":7,"query":"flaky test retry","user_id":"u-1"})");

  ASSERT_EQ(outcome->hits.size(), 2u);
  // A hit carries no version or observation time from the answer; "v7" and its timestamp show up
  // only in the receipt's results.
  EXPECT_EQ(outcome->hits[0], (protocol::MemoryHit{"m1", "retry flaky suites once", 0.92, std::nullopt}));
  EXPECT_EQ(outcome->hits[1], (protocol::MemoryHit{"m2", "quarantine the test", 0.5, std::nullopt}));
  ASSERT_TRUE(outcome->receipt.has_value());
  const auto& receipt = *outcome->receipt;
  EXPECT_EQ(receipt.embedding_provider, "openai");
  EXPECT_EQ(receipt.embedding_model, "te3");
  EXPECT_EQ(receipt.embedding_model_version, "2024");
  EXPECT_EQ(receipt.embedding_dimensions, 1536u);
  EXPECT_EQ(receipt.query_text, "flaky test retry");
  EXPECT_EQ(receipt.candidate_ids, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(receipt.trace_id, "tr-1");
  // Results follow the returned memories, two rows, and not the three candidate ids. A null
  // version and a missing time both become absent.
  EXPECT_EQ(receipt.results,
            (std::vector<protocol::RetrievedRef>{{"m1", "v7", "2026-01-02T03:04:05Z", 0.92},
                                                 {"m2", std::nullopt, std::nullopt, 0.5}}));

  // The plain forms send the same request and drop the receipt; events use
  // the summary and the fixed limit of 5.
  auto hits = provider.search("flaky test", seeds, 7);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(*hits, outcome->hits);
  protocol::DadidEvent event;
  event.summary = "ci failed";
  auto event_outcome = provider.hits_for_event_with_receipt(event, seeds);
  ASSERT_TRUE(event_outcome.has_value());
  EXPECT_TRUE(event_outcome->receipt.has_value());
  ASSERT_TRUE(provider.hits_for_event(event, {}).has_value());
  const auto all = mock.requests();
  // The requests are, in order, the search with a receipt, the plain search, the event with a
  // receipt and the plain event; the indexes below rely on that.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].body, all[0].body);
  // The summary takes the query's place and the seed still follows it. The next request was made
  // without seeds, so its query is the summary alone.
  EXPECT_EQ(all[2].body, R"({"limit":5,"query":"ci failed retry","user_id":"u-1"})");
  EXPECT_EQ(all[3].body, R"({"limit":5,"query":"ci failed","user_id":"u-1"})");
}

TEST(VivuzeDirivuProvider, EmptyQuerySendsNothing) {
  MockHttpServer mock;
  const VivuzeDirivuProvider provider(config_for(mock.base_url()), quick_options());
  const std::vector<std::string> seeds = {"", ""};
  auto outcome = provider.search_with_receipt("", seeds, 5);
  ASSERT_TRUE(outcome.has_value());
  // Success with a default outcome: no hits and no receipt. The demand for a receipt applies to
  // answers from the service, and here there is none.
  EXPECT_EQ(*outcome, RetrievalOutcome{});
  auto hits = provider.search("", {}, 5);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
  // An empty request list shows that the result was produced locally, for empty seeds and for no
  // seeds alike.
  EXPECT_TRUE(mock.requests().empty());
}

TEST(VivuzeDirivuProvider, SearchAnswerCases) {
  // The JSON decodes but has no receipt; a missing "retrieval" and a null one count the same.
  const std::string receipt_text =
      "vivuzedirivu core returned a search response without a retrieval receipt; negotiation guarantees a "
      "C1-capable core";
  // The body does not decode into the expected shape. A row that has both faults, no score and a
  // null receipt, gets this text, so decoding is settled before the receipt is looked at.
  const std::string undecodable = "vivuzedirivu search: deserialize response: error decoding response body";
  // A repeated key or a score of the wrong type is as undecodable as plain text. For an error
  // status the body is quoted after the reason phrase: the stray byte FF becomes the replacement
  // character EF BF BD, and an empty 429 body leaves the text ending in a colon and a space.
  const std::pair<MockResponse, std::string> cases[] = {
      {{200, R"({"memories":[{"id":"m","content":"c","score":1.0}]})"}, receipt_text},
      {{200, R"({"memories":[{"id":"m","content":"c","score":1.0}],"retrieval":null})"}, receipt_text},
      {{200, R"({"memories":[{"id":"m","content":"c"}],"retrieval":null})"}, undecodable},
      {{200, R"({"memories":[],"memories":[]})"}, undecodable},
      {{200, R"({"memories":[{"id":"m","content":"c","score":"high"}]})"}, undecodable},
      {{200, "not json"}, undecodable},
      {{500, "index offline"}, "vivuzedirivu search: HTTP 500 Internal Server Error: index offline"},
      {{503, "bad \xff byte"}, "vivuzedirivu search: HTTP 503 Service Unavailable: bad \xEF\xBF\xBD byte"},
      {{429, ""}, "vivuzedirivu search: HTTP 429 Too Many Requests: "},
  };
  for (const auto& [answer, text] : cases) {
    // The callback refers to the current case's answer, so the server is created inside the loop
    // and goes away before the next case starts.
    MockHttpServer mock([&](const RecordedRequest&) { return answer; });
    const VivuzeDirivuProvider provider(config_for(mock.base_url()), quick_options());
    // The plain form discards the receipt, yet it still fails when the service sends none.
    auto r = provider.search("q", {}, 5);
    ASSERT_FALSE(r.has_value()) << answer.body;
    EXPECT_EQ(r.error(), DaemonError::database(text)) << answer.body;
  }
}

TEST(VivuzeDirivuProvider, IngestSendsTheMetadataBlock) {
  MockHttpServer mock([](const RecordedRequest&) { return MockResponse{200, R"({"stored_memory_ids":["s1"],"x":1})"}; });
  const VivuzeDirivuProvider provider(config_for(mock.base_url()), quick_options());
  protocol::MemoryAtom atom;
  atom.id = "mem_1";
  atom.content = "use \"retry\" once";
  atom.created_at = "2026-03-01T00:00:00Z";
  // Provenance is set on the atom but appears in neither expected body: it is not sent to the
  // service.
  atom.provenance = protocol::MemoryProvenance{{"sess_1"}, "draft"};
  // The first atom leaves scope, repository and tags at their defaults, which are sent explicitly
  // as "personal", null and an empty list. The second sets all three, so both forms are pinned.
  ASSERT_TRUE(provider.ingest(atom).has_value());
  atom.source_repo = "org/repo";
  atom.scope = protocol::MemoryScope::kWorkspace;
  atom.tags = {"ci", "flaky"};
  ASSERT_TRUE(provider.ingest(atom).has_value());

  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/memories/ingest/quick");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-secret");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // The atom's id travels as `externalId` inside the metadata, and the content becomes
  // `conversation` with its quotes escaped. The adjacent raw strings join into a single line of
  // JSON.
  EXPECT_EQ(requests[0].body,
            R"({"content_class":"summary","conversation":"use \"retry\" once","metadata":{"created_at":)"
            R"("2026-03-01T00:00:00Z","externalId":"mem_1","redaction_policy_version":"1","scope":"personal",)"
            R"("source_repo":null,"tags":[]},"skip_extraction":true,"source_site":"laptop","user_id":"u-1"})");
  EXPECT_EQ(requests[1].body,
            R"({"content_class":"summary","conversation":"use \"retry\" once","metadata":{"created_at":)"
            R"("2026-03-01T00:00:00Z","externalId":"mem_1","redaction_policy_version":"1","scope":"workspace",)"
            R"("source_repo":"org/repo","tags":["ci","flaky"]},"skip_extraction":true,"source_site":"laptop",)"
            R"("user_id":"u-1"})");

  // Status 200 alone is not success: without `stored_memory_ids` the ingest fails. The unknown "x"
  // in the earlier answer did no harm.
  MockHttpServer wrong([](const RecordedRequest&) { return MockResponse{200, R"({"stored":[]})"}; });
  const VivuzeDirivuProvider bad(config_for(wrong.base_url()), quick_options());
  EXPECT_EQ(bad.ingest(atom).error(),
            DaemonError::database("vivuzedirivu ingest: deserialize response: error decoding response body"));
}

TEST(VivuzeDirivuProvider, GetEncodesThePathAndQuery) {
  // The requested id appears in the target, so each id picks its own answer; ids matching none of
  // the words get the ordinary row.
  MockHttpServer mock([](const RecordedRequest& req) {
    if (req.target.find("missing") != std::string::npos) return MockResponse{404, "no such memory"};
    if (req.target.find("broken") != std::string::npos) return MockResponse{500, "kaput"};
    if (req.target.find("foreign") != std::string::npos) {
      return MockResponse{200, R"({"id":"row9","content":"c","metadata":null})"};
    }
    return MockResponse{200, R"({"id":"row1","content":"remember this","created_at":"2026-01-01",)"
                             R"("metadata":{"externalId":"mem_x","scope":"workspace","source_repo":"o/r",)"
                             R"("tags":["t"],"unknown":true}})"};
  });
  config::VivuzeDirivuConfig cfg = config_for(mock.base_url());
  // Space, slash, ampersand, equals sign and a non-ASCII letter would each corrupt the query
  // string if sent unescaped.
  cfg.user_id = "u 1/2&x=é";
  const VivuzeDirivuProvider provider(cfg, quick_options());

  auto got = provider.get("a/b c");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got->has_value());
  protocol::MemoryAtom expected;
  // The id comes from the metadata's `externalId`, not from the row's own "row1". The creation
  // time comes from the row, since this metadata has none, and the unknown metadata member is
  // ignored.
  expected.id = "mem_x";
  expected.content = "remember this";
  expected.scope = protocol::MemoryScope::kWorkspace;
  expected.source_repo = "o/r";
  expected.created_at = "2026-01-01";
  expected.tags = {"t"};
  EXPECT_EQ(**got, expected);
  // Only success matters here; these two calls exist for the targets they produce, checked at the
  // end.
  ASSERT_TRUE(provider.get("..").has_value());
  ASSERT_TRUE(provider.get("ü~-._!").has_value());

  auto missing = provider.get("missing");
  // The outer result says the call worked and the inner optional says nothing was found. A 404 is
  // therefore absence, while the 500 below is an error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto foreign = provider.get("foreign");
  ASSERT_TRUE(foreign.has_value());
  // A row without metadata was not written by the daemon, so it is reported as absent even though
  // the service returned it.
  EXPECT_FALSE(foreign->has_value());
  auto broken = provider.get("broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), DaemonError::database("vivuzedirivu get: HTTP 500 Internal Server Error: kaput"));

  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 6u);
  // The query uses form encoding, where a space becomes "+", and the accented letter becomes its
  // two UTF-8 bytes, C3 and A9. The path differs: there a space is "%20", and an escaped slash
  // keeps the id within one segment.
  const std::string query = "?user_id=u+1%2F2%26x%3D%C3%A9";
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/memories/by-external-id/a%2Fb%20c" + query);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-secret");
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
  EXPECT_TRUE(requests[0].body.empty());
  // Dot segments reach the service as written.
  EXPECT_EQ(requests[1].target, "/v1/memories/by-external-id/.." + query);
  // The tilde, hyphen, dot and underscore are unreserved in URLs and stay as they are; "!" is
  // escaped.
  EXPECT_EQ(requests[2].target, "/v1/memories/by-external-id/%C3%BC~-._%21" + query);
}

TEST(VivuzeDirivuProvider, ListKeepsOnlyTheDaemonsRowsAndLogsEachSkip) {
  MockHttpServer mock([](const RecordedRequest&) {
    // Each row isolates a rule. r1 has no metadata, and r2 has a scope the daemon does not accept.
    // r4 falls back to the row's time, and r5 has no time at all. r6 is skipped despite its row
    // time, because an empty metadata time is not treated as missing and replaced. r7 and r8 have
    // an empty content and an empty id.
    return MockResponse{200, R"({"memories":[
      {"id":"r1","content":"no metadata"},
      {"id":"r2","content":"team scope","metadata":{"externalId":"m2","scope":"team","created_at":"t"}},
      {"id":"r3","content":"kept","metadata":{"externalId":"m3","scope":"personal","created_at":"t3"}},
      {"id":"r4","content":"row time","created_at":"t4","metadata":{"externalId":"m4","scope":"workspace"}},
      {"id":"r5","content":"no time","metadata":{"externalId":"m5","scope":"personal"}},
      {"id":"r6","content":"empty time","created_at":"t6","metadata":{"externalId":"m6","scope":"personal","created_at":""}},
      {"id":"r7","content":"","metadata":{"externalId":"m7","scope":"personal","created_at":"t7"}},
      {"id":"r8","content":"empty id","metadata":{"externalId":"","scope":"personal","created_at":"t8"}}
    ]})"};
  });
  const VivuzeDirivuProvider provider(config_for(mock.base_url()), quick_options());
  // Has to exist before the call below, since the skips are logged while the answer is being
  // mapped.
  LogCapture logs;
  auto atoms = provider.list_recent(3);
  ASSERT_TRUE(atoms.has_value()) << atoms.error().display();
  ASSERT_EQ(atoms->size(), 2u);  // the service's order, not cut to the limit
  EXPECT_EQ((*atoms)[0].id, "m3");
  EXPECT_EQ((*atoms)[0].created_at, "t3");
  EXPECT_EQ((*atoms)[1].id, "m4");
  EXPECT_EQ((*atoms)[1].created_at, "t4");
  EXPECT_EQ((*atoms)[1].scope, protocol::MemoryScope::kWorkspace);
  EXPECT_TRUE((*atoms)[1].tags.empty());

  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/memories/list?user_id=u-1&limit=3");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-secret");

  std::vector<std::string> skips;
  for (const auto& line : logs.lines()) {
    // Debug level may let through other messages as well; this phrase picks out the skips.
    if (line.find("skipping core row") != std::string::npos) skips.push_back(line);
  }
  // One line per skipped row, in the service's order, naming a single field. r1 lacks scope and
  // time too but reports `externalId`, so the id is checked ahead of those. An unaccepted scope is
  // reported as missing.
  EXPECT_EQ(skips, (std::vector<std::string>{
                       "debug skipping core row lacking Dadid externalId metadata row_id=r1 missing=externalId",
                       "debug skipping core row lacking Dadid scope metadata row_id=r2 missing=scope",
                       "debug skipping core row lacking Dadid created_at metadata row_id=r5 missing=created_at",
                       "debug skipping core row lacking Dadid created_at metadata row_id=r6 missing=created_at",
                       "debug skipping core row lacking Dadid content metadata row_id=r7 missing=content",
                       "debug skipping core row lacking Dadid externalId metadata row_id=r8 missing=externalId",
                   }));
}

TEST(VivuzeDirivuProvider, DeleteIsUnsupportedAndSendsNothing) {
  MockHttpServer mock;
  const VivuzeDirivuProvider provider(config_for(mock.base_url()), quick_options());
  auto r = provider.delete_("mem_1");
  ASSERT_FALSE(r.has_value());
  // `Unsupported`, unlike the database errors used for failed requests, tells the caller that
  // nothing was changed.
  EXPECT_EQ(r.error(), DaemonError::unsupported("delete (vivuzedirivu adapter: hosted delete lands in a later slice)"));
  EXPECT_TRUE(mock.requests().empty());
  EXPECT_EQ(provider.capabilities().text(),
            "name=vivuzedirivu retrieval=Semantic deterministic=false supports_ingest=true supports_lifecycle=true");
}

TEST(VivuzeDirivuProvider, UnreachableServiceGivesTheNetworkText) {
  const VivuzeDirivuProvider provider(config_for("http://127.0.0.1:" + std::to_string(closed_port())),
                                      quick_options());
  // Generic because the four operations return different value types. Reducing each to an optional
  // error lets them share a table; an unexpected success becomes an empty entry, which the first
  // assertion in the loop catches.
  const auto error_of = [](const auto& result) -> std::optional<DaemonError> {
    if (result.has_value()) return std::nullopt;
    return result.error();
  };
  const std::pair<std::optional<DaemonError>, std::string> cases[] = {
      {error_of(provider.search("q", {}, 5)), "vivuzedirivu search: network error: "},
      {error_of(provider.ingest({})), "vivuzedirivu ingest: network error: "},
      {error_of(provider.get("x")), "vivuzedirivu get: network error: "},
      {error_of(provider.list_recent(1)), "vivuzedirivu list: network error: "},
  };
  for (const auto& [error, prefix] : cases) {
    ASSERT_TRUE(error.has_value()) << prefix;
    EXPECT_EQ(error->kind(), DaemonError::Kind::Database);
    // Just the prefix and one fragment are compared, because the rest of the text comes from the
    // networking layer and includes a port that differs between runs.
    EXPECT_TRUE(error->payload().starts_with(prefix)) << error->payload();
    EXPECT_NE(error->payload().find("Failed to connect to 127.0.0.1"), std::string::npos) << error->payload();
  }
}

TEST(VivuzeDirivuProvider, AServiceThatNeverAnswersTimesOut) {
  MockHttpServer mock([](const RecordedRequest&) {
    MockResponse r;
    // The connection succeeds and the request is read, so it is the overall timeout of 400 ms that
    // ends the call, not the connect timeout.
    r.no_answer = true;
    return r;
  });
  const VivuzeDirivuProvider provider(config_for(mock.base_url()), quick_options());
  auto r = provider.list_recent(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().payload().starts_with("vivuzedirivu list: network error: ")) << r.error().payload();
  EXPECT_NE(r.error().payload().find("timed out"), std::string::npos) << r.error().payload();
  // Exactly one request: the timed-out call did reach the server and was not tried again.
  EXPECT_EQ(mock.requests().size(), 1u);
}

TEST(VivuzeDirivuProvider, OversizedAnswersFailAsUnreadable) {
  const std::string big(4096, 'x');
  MockHttpServer mock([&](const RecordedRequest& req) {
    // The same 4096-byte body is served with status 200 for the list and 502 otherwise, so the
    // 1024-byte cap is met on both the success path and the error path.
    return MockResponse{req.target.find("list") != std::string::npos ? 200 : 502, big};
  });
  net::ClientOptions options = quick_options();
  options.max_response_bytes = 1024;
  const VivuzeDirivuProvider provider(config_for(mock.base_url()), options);
  // On success the body is needed, so exceeding the cap is itself the error and the text states
  // the limit.
  EXPECT_EQ(provider.list_recent(1).error(),
            DaemonError::database("vivuzedirivu list: deserialize response: response body exceeds 1024 bytes"));
  // On an error status the body is only detail: the status is still reported, with a placeholder
  // where the body would be quoted.
  EXPECT_EQ(provider.get("x").error(), DaemonError::database("vivuzedirivu get: HTTP 502 Bad Gateway: <unreadable body>"));
  // Checked on the unmodified options, because the tests' own copies shorten the timeouts and,
  // here, the cap. The cap is 8,388,608 bytes.
  EXPECT_EQ(hosted_client_options().max_response_bytes, 8u * 1024 * 1024);
  EXPECT_EQ(hosted_client_options().connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(hosted_client_options().timeout, std::chrono::seconds(10));
}

TEST(VivuzeDirivuProvider, PlainHttpToANonLoopbackHostIsRefusedBeforeConnecting) {
  const std::string rule =
      "plain http is allowed only for a loopback host (127.0.0.0/8, ::1 or localhost); use https";
  // The first host is plainly not loopback. The others only look it: text before "@" is user
  // information, and a loopback address or name can be the start of a longer host name. The
  // decision must rest on the parsed host, not on a prefix.
  for (const std::string base : {"http://10.255.255.1:9", "http://127.0.0.1@example.invalid",
                                 "http://127.0.0.1.example.invalid", "http://localhost.example.invalid"}) {
    // Construction does not report a refused URL; each operation does, as a database error. The
    // separate check gives the same rule as a configuration error.
    const VivuzeDirivuProvider provider(config_for(base), quick_options());
    auto r = provider.search("q", {}, 5);
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_EQ(r.error(), DaemonError::database("vivuzedirivu search: network error: " + rule)) << base;
    EXPECT_EQ(provider.get("x").error(), DaemonError::database("vivuzedirivu get: network error: " + rule));
    EXPECT_EQ(check_vivuzedirivu_base_url(base).error(),
              DaemonError::config("vivuzedirivu base_url refused: " + rule));
  }
  // With https a non-loopback host passes. Plain http passes for other addresses in the 127 block,
  // for a bracketed IPv6 loopback with a port, and for the name in mixed case.
  for (const std::string base : {"https://memory.example.com", "http://127.0.0.1:4321", "http://127.9.8.7",
                                 "http://[::1]:80", "http://LocalHost:1"}) {
    EXPECT_TRUE(check_vivuzedirivu_base_url(base).has_value()) << base;
  }
  // An unknown scheme and text that is not a URL have messages of their own, so the loopback rule
  // is quoted just for plain http.
  EXPECT_EQ(check_vivuzedirivu_base_url("ftp://files.example.com").error(),
            DaemonError::config("vivuzedirivu base_url refused: unsupported URL scheme `ftp`; use https"));
  EXPECT_EQ(check_vivuzedirivu_base_url("not a url").error(),
            DaemonError::config("vivuzedirivu base_url refused: invalid URL"));
}

}  // namespace
}  // namespace dadid::daemon::memory
