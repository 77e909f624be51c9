// The model server's frame pieces without sockets: error bodies and the
// sanitizer, token parsing and checking, the CORS policy, the metrics text,
// the log filter and line, revisions, Host checks and request ids.

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "slm/server/args.hpp"
#include "slm/server/auth.hpp"
#include "slm/server/chat_stream.hpp"
#include "slm/server/cors.hpp"
#include "slm/server/error.hpp"
#include "slm/server/log.hpp"
#include "slm/server/metrics.hpp"
#include "slm/server/router.hpp"
#include "slm/server/serve.hpp"

namespace qs = qx_slm::server;
namespace metrics = qx_slm::server::metrics;
namespace slog = qx_slm::server::log;

namespace {

// The metrics are process-wide counters that every test in this binary shares, so a test that
// checks exact values clears them before it starts and again when it ends. Each latency sum is
// cleared with its count, since a leftover in either would skew the next average.
void reset_metrics() {
  for (auto* c : {&metrics::HTTP_REQUESTS_TOTAL, &metrics::HTTP_ERRORS_TOTAL, &metrics::INFERENCE_REQUESTS_TOTAL,
                  &metrics::INFERENCE_ERRORS_TOTAL, &metrics::INFERENCE_IN_FLIGHT, &metrics::INFERENCE_QUEUED,
                  &metrics::MODEL_LOAD_DURATION_MS, &metrics::HTTP_LATENCY_SUM_MS, &metrics::HTTP_LATENCY_COUNT,
                  &metrics::INFERENCE_LATENCY_SUM_MS, &metrics::INFERENCE_LATENCY_COUNT}) {
    c->store(0);
  }
}

}  // namespace

// Each row is checked twice: on the error itself, then on the HTTP response built from it, which
// must carry the same status and a JSON content type.
TEST(ApiErrorTest, BodiesStatusesAndTheSanitizer) {
  struct Case {
    qs::ApiError error;
    int status;
    std::string body;
  };
  // Bodies are compared as exact text, so key order counts and "code" must be absent, not null, in
  // the 400 and plain 500 rows. The poisoned-lock row shows that the detail given to internal() is
  // replaced by a fixed message. In the raw strings the backslashes are JSON's own escapes.
  const Case cases[] = {
      {qs::ApiError::bad_request("expected JSON body"), 400,
       R"({"error":{"message":"expected JSON body","type":"invalid_request_error"}})"},
      {qs::ApiError::unauthorized(), 401,
       R"({"error":{"message":"invalid or missing API key","type":"authentication_error","code":"invalid_api_key"}})"},
      {qs::ApiError::model_not_found("a\"b\\c"), 404,
       R"({"error":{"message":"unknown model: a\"b\\c","type":"invalid_request_error","code":"model_not_found"}})"},
      {qs::ApiError::internal("poisoned lock: another task failed inside"), 500,
       R"({"error":{"message":"internal server error","type":"server_error"}})"},
      {qs::ApiError::service_unavailable("server is shutting down"), 503,
       R"({"error":{"message":"server is shutting down","type":"server_error","code":"service_unavailable"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status, c.status);
    EXPECT_EQ(c.error.body(), c.body);
    const auto r = qs::error_response(c.error);
    EXPECT_EQ(r.status, c.status);
    // An assertion that stops the test, because the next line dereferences the pointer.
    ASSERT_NE(r.header("content-type"), nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/json");
  }
  // The escaped model name reads back unchanged.
  const auto j = nlohmann::json::parse(qs::ApiError::model_not_found("a\"b\\c").body());
  EXPECT_EQ(j["error"]["message"], "unknown model: a\"b\\c");

  // Accepted messages come back unchanged. "an invalid shape" passes here while "Invalid shape" is
  // replaced below, so a change of case or wording can decide whether a client sees the text.
  for (const char* kept : {"qwen model is not loaded", "server is shutting down", "an invalid shape",
                           "unsupported dtype", "the input is empty"}) {
    EXPECT_EQ(qs::sanitize_internal_message(kept), kept);
  }
  // The empty message is replaced as well, so a client never gets a blank reason.
  for (const char* replaced : {"Invalid shape", "", "disk on fire"}) {
    EXPECT_EQ(qs::sanitize_internal_message(replaced), "internal server error") << replaced;
  }
}

TEST(ApiErrorTest, AnInternalFailureIsLoggedAndHidden) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector and copies each view into a string of its own,
  // so the text can be read after the log call is over.
  slog::set_output([&](std::string_view l) { lines.emplace_back(l); });
  auto err = qx_slm::Error("weights file truncated at 12 bytes");
  err.caused_by("underlying read");
  const auto api = qs::internal_error(err);
  // Put back before the first assertion: an ASSERT that returns early would otherwise leave the
  // logger holding a reference to a dead vector.
  slog::set_output(nullptr);
  EXPECT_EQ(api.status, 500);
  EXPECT_EQ(api.message, "internal server error");
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "ERROR");
  EXPECT_EQ(j["target"], "qx_slm_server::error");
  EXPECT_EQ(j["fields"]["message"], "internal error");
  // The full text goes to the log while the caller gets the fixed message. The exact match also
  // shows that the attached cause, "underlying read", is not joined to this field.
  EXPECT_EQ(j["fields"]["error"], "weights file truncated at 12 bytes");
}

TEST(TokenAuthTest, ParsingTheTokenSet) {
  // Splitting on commas gives "a", " b ", "a", "", "  " and "". Trimming makes the blank pieces
  // empty and they are dropped, and the second "a" merges into the set, which leaves two tokens.
  EXPECT_EQ(qs::auth::parse_api_tokens("a, b ,a,,  ,"), (qs::TokenSet{"a", "b"}));
  EXPECT_TRUE(qs::auth::parse_api_tokens("").empty());
  EXPECT_TRUE(qs::auth::parse_api_tokens(" \t\n").empty());
  // Text made of separators alone gives the empty set, which is_authorized reads as no token being
  // required.
  EXPECT_TRUE(qs::auth::parse_api_tokens(",,,").empty());
  // Unicode white space trims too (U+3000, U+00A0); inner blanks stay.
  EXPECT_EQ(qs::auth::parse_api_tokens("\xE3\x80\x80tok en\xC2\xA0"), (qs::TokenSet{"tok en"}));
}

TEST(TokenAuthTest, TheAuthorizationHeaderTable) {
  const qs::TokenSet tokens{"secret-a", "b", "Tok en"};
  struct Case {
    std::optional<std::string> header;
    bool ok;
  };
  // The scheme matches in any case and may be followed by several blanks or tabs, but the token
  // must match exactly, so "B" and the prefix "secret-" fail. The token ends at the next blank:
  // "Bearer b extra words" compares "b", while "Bearer Tok en" compares "Tok" and so cannot reach
  // the configured "Tok en".
  const Case cases[] = {
      {"Bearer secret-a", true},
      {"bearer b", true},
      {"BEARER b", true},
      {"bEaReR   \tb", true},
      {"  Bearer b  ", true},
      {"Bearer b extra words", true},
      {std::nullopt, false},
      {"Bearer", false},
      {"Bearerb", false},
      {"Basic b", false},
      {"Token b", false},
      {"b", false},
      {"Bearer B", false},
      {"Bearer Tok en", false},
      {"Bearer secret-", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Absent and empty headers stay separate cases: a missing one is passed as nullopt, not as an
    // empty view. The view points into the table row, which outlives the call.
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(qs::auth::is_authorized(tokens, h), c.ok) << c.header.value_or("<absent>");
  }
  // With no tokens configured, even a request without the header is accepted.
  EXPECT_TRUE(qs::auth::is_authorized({}, std::nullopt));
  // Tab, space and printable ASCII up to "~" count as header text; bytes above ASCII and control
  // characters do not.
  EXPECT_TRUE(qs::auth::is_header_text("Bearer\tb ~"));
  EXPECT_FALSE(qs::auth::is_header_text("Bearer b\xC3\xA9"));
  EXPECT_FALSE(qs::auth::is_header_text("Bearer b\x01"));
}

TEST(CorsPolicyTest, BuildingThePolicy) {
  EXPECT_FALSE(qs::build_cors_layer(""));
  EXPECT_FALSE(qs::build_cors_layer("  \t "));
  EXPECT_FALSE(qs::build_cors_layer("http://a, http://b\nc"));
  // Separators without any origin still build a policy, one that lists nothing. Callers must tell
  // this apart from the empty optional above.
  const auto empty = qs::build_cors_layer(" , ,");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->origins.empty());
  // Blanks around an entry are trimmed, and bytes above ASCII are kept as they are, unlike the
  // newline above.
  const auto two = qs::build_cors_layer(" http://a , http://b\xC3\xA9 ");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->origins, (std::vector<std::string>{"http://a", "http://b\xC3\xA9"}));
  const std::string a = "http://a";
  const std::string other = "http://c";
  // A listed origin is echoed back alone, not the whole list. A null pointer stands for a request
  // without an Origin header and gets no answer from a list.
  EXPECT_EQ(two->allow_origin(&a).value_or(""), "http://a");
  EXPECT_FALSE(two->allow_origin(&other));
  EXPECT_FALSE(two->allow_origin(nullptr));
  // The wildcard answers "*" even when the request names no origin.
  const auto one = qs::build_cors_layer("*");
  EXPECT_EQ(one->allow_origin(nullptr).value_or(""), "*");
}

TEST(MetricsTest, TheTextOfAFreshProcessAndTheAverages) {
  reset_metrics();
  // The whole text is compared, which pins the order of the metrics, their types and the final
  // newline. Both averages have a count of zero here and must print 0.
  const std::string fresh = metrics::render_prometheus();
  EXPECT_EQ(fresh,
            "# HELP qx_slm_http_requests_total Total HTTP requests handled.\n"
            "# TYPE qx_slm_http_requests_total counter\n"
            "qx_slm_http_requests_total 0\n"
            "# HELP qx_slm_http_errors_total Total HTTP error responses.\n"
            "# TYPE qx_slm_http_errors_total counter\n"
            "qx_slm_http_errors_total 0\n"
            "# HELP qx_slm_inference_requests_total Total inference requests.\n"
            "# TYPE qx_slm_inference_requests_total counter\n"
            "qx_slm_inference_requests_total 0\n"
            "# HELP qx_slm_inference_errors_total Total inference failures.\n"
            "# TYPE qx_slm_inference_errors_total counter\n"
            "qx_slm_inference_errors_total 0\n"
            "# HELP qx_slm_inference_in_flight Current in-flight inference requests.\n"
            "# TYPE qx_slm_inference_in_flight gauge\n"
            "qx_slm_inference_in_flight 0\n"
            "# HELP qx_slm_inference_queued Current queued inference requests.\n"
            "# TYPE qx_slm_inference_queued gauge\n"
            "qx_slm_inference_queued 0\n"
            "# HELP qx_slm_model_load_duration_ms Model load duration in milliseconds.\n"
            "# TYPE qx_slm_model_load_duration_ms gauge\n"
            "qx_slm_model_load_duration_ms 0\n"
            "# HELP qx_slm_http_latency_avg_ms Average HTTP request latency in milliseconds.\n"
            "# TYPE qx_slm_http_latency_avg_ms gauge\n"
            "qx_slm_http_latency_avg_ms 0\n"
            "# HELP qx_slm_inference_latency_avg_ms Average inference latency in milliseconds.\n"
            "# TYPE qx_slm_inference_latency_avg_ms gauge\n"
            "qx_slm_inference_latency_avg_ms 0\n");

  // Averages print as the shortest text that reads back to the same double: 25/2 gives "12.5" and
  // 6/2 gives "3" with no ".0". A zero count gives "0" instead of dividing, and 2^63 is written
  // out in full without an exponent.
  EXPECT_EQ(metrics::format_average(25, 2), "12.5");
  EXPECT_EQ(metrics::format_average(10, 3), "3.3333333333333335");
  EXPECT_EQ(metrics::format_average(6, 2), "3");
  EXPECT_EQ(metrics::format_average(5, 0), "0");
  EXPECT_EQ(metrics::format_average(std::uint64_t{1} << 63, 1), "9223372036854775808");

  // The HTTP sum becomes 1+2+2 = 5 over 3 samples, hence 1.6666666666666667. The inference sample
  // goes to its own pair, so its average stays 7/1.
  for (const std::uint64_t ms : {1u, 2u, 2u}) metrics::add_latency(metrics::LatencyKind::Http, ms);
  metrics::add_latency(metrics::LatencyKind::Inference, 7);
  const auto text = metrics::render_prometheus();
  // The newlines on both sides make the search match a complete sample line, not a HELP line or a
  // longer number.
  EXPECT_NE(text.find("\nqx_slm_http_latency_avg_ms 1.6666666666666667\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nqx_slm_inference_latency_avg_ms 7\n"), std::string::npos) << text;

  // Sub-millisecond and negative spans add 0; counters wrap at 2^64.
  EXPECT_EQ(metrics::whole_millis(std::chrono::microseconds(999)), 0u);
  // Whole milliseconds are cut off, not rounded: 1999 microseconds is 1, not 2.
  EXPECT_EQ(metrics::whole_millis(std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(metrics::whole_millis(-std::chrono::milliseconds(5)), 0u);
  metrics::HTTP_REQUESTS_TOTAL.store(~std::uint64_t{0});
  metrics::HTTP_REQUESTS_TOTAL.fetch_add(1);
  EXPECT_EQ(metrics::HTTP_REQUESTS_TOTAL.load(), 0u);
  reset_metrics();
}

TEST(MetricsTest, ATimerRecordsOnceWhenDropped) {
  reset_metrics();
  {
    metrics::LatencyTimer t(metrics::LatencyKind::Inference);
    // Recording by hand must disarm the destructor, or leaving this scope would count the same
    // span twice.
    t.record();
  }
  { metrics::LatencyTimer t(metrics::LatencyKind::Http); }
  EXPECT_EQ(metrics::INFERENCE_LATENCY_COUNT.load(), 1u);
  // This timer was never recorded by hand, so its single sample comes from the destructor.
  EXPECT_EQ(metrics::HTTP_LATENCY_COUNT.load(), 1u);
  reset_metrics();
}

TEST(LogTest, FilterParsingAndTheDefault) {
  // The fallback filter lets Info and above through for the server's target, its "::" children and
  // the trace target. A target that no rule names is off, even for errors.
  const auto def = slog::Filter::fallback();
  EXPECT_TRUE(def.enabled(slog::Level::Info, "qx_slm_server"));
  EXPECT_TRUE(def.enabled(slog::Level::Error, "qx_slm_server::error"));
  EXPECT_FALSE(def.enabled(slog::Level::Debug, "qx_slm_server"));
  EXPECT_TRUE(def.enabled(slog::Level::Error, slog::kTraceTarget));
  EXPECT_FALSE(def.enabled(slog::Level::Debug, slog::kTraceTarget));
  EXPECT_FALSE(def.enabled(slog::Level::Error, "somebody_else"));

  // One bad piece rejects the whole filter: no text, an unknown level, a missing target name, or
  // separators alone.
  for (const char* bad : {"", "loud", "qx_slm=loud", "=info", ",,"}) EXPECT_FALSE(slog::Filter::parse(bad)) << bad;
  // A bare level is the default for targets that have no rule of their own, and a named rule
  // overrides it. Here the server gets Debug while "other" stays at Warn. Level names are read in
  // any case and blanks after the comma are ignored.
  const auto f = slog::Filter::parse("warn, qx_slm_server=DEBUG");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(slog::Level::Debug, "qx_slm_server"));
  EXPECT_FALSE(f->enabled(slog::Level::Info, "other"));
  EXPECT_TRUE(f->enabled(slog::Level::Warn, "other"));
  // "off" parses as a valid filter that passes nothing, unlike the rejected texts above.
  EXPECT_FALSE(slog::Filter::parse("off")->enabled(slog::Level::Error, "qx_slm_server"));
}

TEST(LogTest, OneJsonObjectPerEvent) {
  const auto line = slog::render(slog::Level::Info, "qx_slm_server", "API token auth enabled",
                                 {slog::number("count", 2), slog::text("path", "a\"\n")});
  // The newline inside the path value must be escaped, and render adds none at the end, so one
  // event stays one line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "qx_slm_server");
  EXPECT_EQ(j["fields"]["message"], "API token auth enabled");
  EXPECT_EQ(j["fields"]["count"], 2);
  EXPECT_EQ(j["fields"]["path"], "a\"\n");
  EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));
  // Keys in the documented order.
  EXPECT_EQ(line.rfind("{\"timestamp\":", 0), 0u);
  // Order is checked on the raw text because the parsed object keeps its keys sorted and would
  // hide a change.
  EXPECT_LT(line.find("\"level\""), line.find("\"fields\""));
  EXPECT_LT(line.find("\"fields\""), line.find("\"target\""));
}

TEST(ServeOptionsTest, RevisionsAndElapsedTimes) {
  // The returned optional holds the error message, so an empty one means that the revision was
  // accepted.
  EXPECT_FALSE(qs::parse_revision(std::string(40, 'a')));
  EXPECT_FALSE(qs::parse_revision("0123456789abcdef0123456789abcdef01234567"));
  // Each row breaks one rule: upper case, one character short, one too long, a letter past "f", a
  // branch name, and a leading blank that brings the length to exactly 40, which shows that the
  // input is not trimmed.
  for (const std::string& bad : {std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a'),
                                std::string(39, 'a') + "g", std::string("main"), " " + std::string(39, 'a')}) {
    EXPECT_EQ(qs::parse_revision(bad).value_or(""), "revision must be exactly 40 lowercase hexadecimal characters")
        << bad;
  }
  // The largest unit that gives at least 1 is chosen, and trailing zeros of the fraction are
  // dropped: 12,250,000 ns becomes 12.25ms, while 2,000,000,001 ns keeps all nine digits. The
  // micro sign is sent as UTF-8.
  EXPECT_EQ(qs::format_elapsed(std::chrono::nanoseconds(1'500'000'000)), "1.5s");
  EXPECT_EQ(qs::format_elapsed(std::chrono::nanoseconds(12'250'000)), "12.25ms");
  EXPECT_EQ(qs::format_elapsed(std::chrono::nanoseconds(3'000)), "3\xC2\xB5s");
  EXPECT_EQ(qs::format_elapsed(std::chrono::nanoseconds(100)), "100ns");
  EXPECT_EQ(qs::format_elapsed(std::chrono::nanoseconds(2'000'000'001)), "2.000000001s");
}

TEST(RequestLayersTest, HostHeadersAndRequestIds) {
  // The second argument is the configured host, accepted besides the loopback names. All of
  // 127.x.x.x counts as loopback, "localhost" matches in any case, and the port is optional and
  // ignored.
  for (const char* ok : {"127.0.0.1", "127.0.0.1:8080", "127.9.9.9:1", "localhost", "LOCALHOST:80", "[::1]:8080",
                         "[::1]", "my.box:9"}) {
    EXPECT_TRUE(qs::is_local_host_header(ok, "my.box")) << ok;
  }
  for (const char* bad : {"evil.example", "evil.example:8080", "128.0.0.1", "[::2]:80", "localhost.evil.example", ""}) {
    EXPECT_FALSE(qs::is_local_host_header(bad, "127.0.0.1")) << bad;
  }
  EXPECT_TRUE(qs::is_local_host_header("[::1]:1", "[::1]"));

  const auto a = qs::uuid_v4();
  const auto b = qs::uuid_v4();
  // Generation can come back empty, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  // Counting the dashes, index 14 opens the third group and holds the version digit. Index 19
  // opens the fourth, where the top two bits are fixed at 10, leaving 8, 9, a or b.
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ((*a)[dash], '-');
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef-"), std::string::npos);
}

namespace {

// A job runs on the caller's thread only while the slot is free and nothing
// waits: a running job or a queued one sends it to the worker's line, in
// order, and a poisoned slot fails it wherever it would run.
TEST(SlotWorkerTest, RunsHereOnlyWhenFreeAndKeepsTheOrder) {
  qs::SlotWorker worker;
  std::vector<std::string> order;
  // Jobs add to the list from both the caller's thread and the worker's, so each access takes this
  // lock.
  std::mutex order_mu;
  const auto note = [&](std::string what) {
    std::lock_guard lock(order_mu);
    order.push_back(std::move(what));
  };
  // A job pairs its work with a failure callback. The name is noted after the body, so a body that
  // throws leaves just the "failed" entry. Copying the note lambda is harmless: its copies still
  // refer to the same list and lock.
  const auto job = [&](std::string name, std::function<void()> body = {}) {
    return qs::SlotWorker::Job{[=] {
                                 if (body) body();
                                 note(name);
                               },
                               [=](qs::ApiError) { note(name + " failed"); }};
  };

  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto here = job("free", [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_TRUE(worker.try_run_here(here));
  EXPECT_EQ(ran_on, caller);

  // A job holds the slot on the worker; another waits in its line.
  std::promise<void> release;
  // A shared future, because the job's callable must be copyable and a plain future is not.
  auto released = release.get_future().share();
  std::promise<void> started;
  worker.post(job("held", [&, released] {
    started.set_value();
    released.wait();
  }));
  // Waiting for the job to start makes the refusal below a test of a running job, not merely of
  // one in the queue.
  started.get_future().wait();
  auto busy = job("busy");
  // A refusal leaves the job intact, which lets the same object be offered again below.
  EXPECT_FALSE(worker.try_run_here(busy));
  worker.post(job("queued"));
  release.set_value();
  // The queued job goes first; only then is the slot free again.
  for (int i = 0; i < 500 && !worker.try_run_here(busy); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard lock(order_mu);
    EXPECT_EQ(order, (std::vector<std::string>{"free", "held", "queued", "busy"}));
  }

  // A throw on the caller's thread poisons the slot for the worker too.
  auto throws = job("throws", [] { throw std::runtime_error("boom"); });
  // The result is still true: the job was taken and run here, and its failure is reported through
  // the callback instead of the exception reaching the caller.
  EXPECT_TRUE(worker.try_run_here(throws));
  std::promise<void> done;
  // Both callbacks fulfil the promise, so the wait ends whichever one is called. The error is
  // noted before the promise is set, so the entry is in the list when this thread wakes.
  worker.post(qs::SlotWorker::Job{[&] { done.set_value(); }, [&](qs::ApiError e) {
                                    note(e.body());
                                    done.set_value();
                                  }});
  done.get_future().wait();
  std::lock_guard lock(order_mu);
  // The four earlier entries, then the throwing job's failure, then the body the poisoned slot
  // gave to the last job.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[4], "throws failed");
  EXPECT_NE(order[5].find("internal server error"), std::string::npos) << order[5];
}

// The worker's idle thread calls the watch of a job running on a caller's
// thread while it runs, and never once the run has returned.
TEST(SlotWorkerTest, WatchesAJobRunningHereOnlyWhileItRuns) {
  qs::SlotWorker worker;
  std::atomic<int> calls = 0;
  std::atomic<bool> running = false;
  std::atomic<bool> called_outside = false;
  // Called from the worker's thread while the job runs on this one, hence the atomics. A call that
  // finds no run in progress is remembered and checked at the end.
  const std::function<void()> watch = [&] {
    if (!running) called_outside = true;
    ++calls;
  };
  for (int run = 0; run < 3; ++run) {
    const int before = calls;
    qs::SlotWorker::Job job{[&] {
                              running = true;
                              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                              // The job lasts until the watch has been called twice more since
                              // this run began. The ten-second limit turns a watch that never
                              // comes into a failed check instead of a hang.
                              while (calls < before + 2 && std::chrono::steady_clock::now() < until) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              }
                              running = false;
                            },
                            [](qs::ApiError) {}};
    ASSERT_TRUE(worker.try_run_here(job, watch));
    EXPECT_GE(calls, before + 2) << "run " << run;
    // Idle between runs, long enough for the worker to fall asleep.
    if (run == 1) std::this_thread::sleep_for(qs::kClientPoll * 4);
  }
  const int after = calls;
  // Four poll periods with no new call show that the worker let go of the watch after the last
  // run.
  std::this_thread::sleep_for(qs::kClientPoll * 4);
  EXPECT_EQ(calls, after);
  EXPECT_FALSE(called_outside);
}

}  // namespace

// A receiver that looks only when woken, as the network thread does, gets
// every item once and in order and sees the end, whether the sender runs
// ahead (items pile up behind the one it was woken for, up to the capacity)
// or waits for it to look.
TEST(StreamChannelTest, AReceiverThatLooksOnlyWhenWokenMissesNothing) {
  using qx_slm::server::chat::ChatStreamItem;
  using qx_slm::server::chat::StreamChannel;
  for (const bool sender_waits : {false, true}) {
    constexpr int kItems = 5000;
    // Room for 8 items against 5000 sent, so a sender that runs ahead keeps filling the channel
    // and has to wait for space.
    auto channel = std::make_shared<StreamChannel>(8);
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    std::atomic<int> taken{0};
    // The flag is set under the lock, so a wake that comes before the receiver starts waiting is
    // still seen. Several wakes merge into one flag, which is why the receiver must drain
    // everything each time.
    channel->set_on_ready([&] {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_one();
    });
    std::thread sender([&] {
      for (int i = 0; i < kItems; ++i) {
        if (!channel->send(ChatStreamItem(std::to_string(i)))) return;
        // Every few items, let the receiver catch up so it finds the
        // channel empty again.
        if (sender_waits && i % 7 == 0) {
          while (taken.load() <= i && !channel->receiver_closed()) std::this_thread::yield();
        }
      }
      channel->close_sender();
    });
    std::vector<std::string> got;
    bool closed = false;
    while (!closed) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return woken; })) {
          ADD_FAILURE() << "a wake was lost after " << got.size() << " items";
          break;
        }
        // Cleared before draining: an item that arrives during the drain sets the flag again.
        // Clearing it afterwards could erase that wake and leave the item unread.
        woken = false;
      }
      for (;;) {
        std::vector<ChatStreamItem> items;
        // With a zero timeout the call never waits: TimedOut means the channel is empty for now,
        // so the receiver goes back to sleep, while Closed ends both loops.
        const auto next = channel->receive_ready(items, std::chrono::milliseconds(0));
        if (next == StreamChannel::Next::Closed) {
          closed = true;
          break;
        }
        if (next == StreamChannel::Next::TimedOut) break;
        for (auto& item : items) got.push_back(std::get<std::string>(item));
        taken.store(static_cast<int>(got.size()));
      }
    }
    channel->close_receiver();  // a sender stuck on a lost wake gives up
    // Joined before the assertions, because an ASSERT returns from the test and destroying a
    // thread that is still joinable ends the process.
    sender.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems)) << sender_waits;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
  }
}
