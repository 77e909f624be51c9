// The token rules below the HTTP parser (which already strips the spaces
// around a header value), and the shapes of the error answers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/http/auth.hpp"
#include "daemon/http/error_answers.hpp"
#include "unused_ledger.hpp"

namespace dadid::daemon::http {
namespace {

// Adds one Authorization header per value, in the given order, so a test can send repeated
// headers; an empty list gives a request with none.
net::server::Request with_auth(std::vector<std::string> values) {
  net::server::Request r;
  r.method = "GET";
  for (auto& v : values) r.headers.push_back({"Authorization", std::move(v)});
  return r;
}

TEST(Auth, PresentedTokenAndMatch) {
  EXPECT_EQ(auth::presented_token(with_auth({"Bearer abc"})), "abc");
  // An empty token after the prefix is still a presented token, distinct from the missing result
  // the refused values below give.
  EXPECT_EQ(auth::presented_token(with_auth({"Bearer "})), "");
  EXPECT_EQ(auth::presented_token(with_auth({"Bearer abc "})), "abc ");  // not trimmed
  EXPECT_EQ(auth::presented_token(with_auth({"Bearer a\tb"})), "a\tb");
  // With repeated headers the first one decides.
  EXPECT_EQ(auth::presented_token(with_auth({"Bearer x", "Bearer y"})), "x");
  // The scheme is case-sensitive and needs its space. DEL, a newline and non-ASCII bytes in the
  // token refuse the whole header, although the tab above is accepted.
  for (const char* bad : {"bearer abc", "Bearer", "Bearerabc", "abc", "Bearer ab\x7f", "Bearer ab\xc3\xa9", "Bearer a\nb"}) {
    EXPECT_FALSE(auth::presented_token(with_auth({bad}))) << bad;
  }
  EXPECT_FALSE(auth::presented_token(with_auth({})));

  const std::optional<std::string> stored = "secret";
  // The match is exact in length and case, so a trailing space or one changed letter fails, and
  // with no stored token even a plausible one fails.
  EXPECT_TRUE(auth::token_matches("secret", stored));
  EXPECT_FALSE(auth::token_matches("secret ", stored));
  EXPECT_FALSE(auth::token_matches("secreT", stored));
  EXPECT_FALSE(auth::token_matches("Secret", stored));
  EXPECT_FALSE(auth::token_matches("", stored));
  EXPECT_FALSE(auth::token_matches("secret", std::nullopt));
}

TEST(Auth, LayersOverTheState) {
  AppState s = testfix::state_with_unused_ledger("b");
  s.capture_token = "c";
  // A layer returns a response only when it refuses. Zero therefore stands for "let through" in
  // the checks below.
  auto status = [](const std::optional<net::server::Response>& r) { return r ? r->status : 0; };
  EXPECT_EQ(status(auth::require_bearer(s, with_auth({"Bearer b"}))), 0);
  EXPECT_EQ(status(auth::require_bearer(s, with_auth({"Bearer c"}))), 401);
  // The ingest layer accepts either the capture token or the main bearer token, while the bearer
  // layer above refuses the capture token.
  EXPECT_EQ(status(auth::require_ingest(s, with_auth({"Bearer c"}))), 0);
  EXPECT_EQ(status(auth::require_ingest(s, with_auth({"Bearer b"}))), 0);
  EXPECT_EQ(status(auth::require_ingest(s, with_auth({"Bearer x"}))), 401);
  // With no control token configured the answer is 503, not 401, even though the main bearer token
  // is valid.
  EXPECT_EQ(status(auth::require_control_token(s, with_auth({"Bearer b"}))), 503);
  s.control_token = "k";
  // Once a control token is set, the main bearer token does not stand in for it.
  EXPECT_EQ(status(auth::require_control_token(s, with_auth({"Bearer b"}))), 401);
  EXPECT_EQ(status(auth::require_control_token(s, with_auth({"Bearer k"}))), 0);
  // An empty stored token matches nothing, not even an empty presented one.
  s.capture_token = "";
  EXPECT_EQ(status(auth::require_ingest(s, with_auth({"Bearer "}))), 401);
}

TEST(ErrorAnswers, JsonAndTextForms) {
  // One error has two expected bodies: the JSON form carries the bare message, while the text form
  // puts the kind's words in front, as in "bad id" against "bad request: bad id".
  struct Case {
    ApiError error;
    int status;
    std::string json_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ApiError::unauthorized(), 401, "unauthorized", "unauthorized"},
      {ApiError::not_found(), 404, "not found", "not found"},
      {ApiError::bad_request("bad id"), 400, "bad id", "bad request: bad id"},
      {ApiError::conflict("exists"), 409, "exists", "conflict: exists"},
      {ApiError::payload_too_large("big"), 413, "big", "payload too large: big"},
      {ApiError::internal("boom"), 500, "boom", "internal: boom"},
  };
  for (const auto& c : cases) {
    // The JSON form has to be asked for by name; constructing the answer straight from the error,
    // as further down, gives plain text.
    const auto j = ErrorAnswer::json(c.error).to_response();
    EXPECT_EQ(j.status, c.status);
    EXPECT_EQ(*j.header("content-type"), "application/json");
    EXPECT_EQ(j.body, nlohmann::json({{"error", c.json_error}}).dump());
    const auto t = ErrorAnswer(c.error).to_response();
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.body, c.text);
    EXPECT_EQ(*t.header("content-type"), "text/plain; charset=utf-8");
  }

  // A daemon error is first mapped to an API kind: duplicate becomes 409, invalid input 400 and
  // database 500. The database case also keeps its own "database error: " prefix behind "internal:
  // ".
  auto r = ErrorAnswer(DaemonError::duplicate("UNIQUE constraint failed: events.id")).to_response();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "conflict: UNIQUE constraint failed: events.id");
  r = ErrorAnswer(DaemonError::invalid_input("bad kind")).to_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad request: bad kind");
  r = ErrorAnswer(DaemonError::database("insert event: disk I/O error")).to_response();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal: database error: insert event: disk I/O error");
  // This form inserts its context between the two prefixes, so the text reads kind, context, then
  // the daemon error's display text.
  r = error_response(ErrorForm::kExtractText, DaemonError::database("read draft: locked"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal: extract on close: database error: read draft: locked");
  // The event intake's duplicate is the refusal its feature wrote; its other
  // failures convert as a daemon error does.
  r = error_response(ErrorForm::kEventIntakeText, DaemonError::duplicate(R"({"error":"duplicate event id: x"})"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"duplicate event id: x"})");
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  r = error_response(ErrorForm::kEventIntakeText, DaemonError::database("insert event: locked"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal: database error: insert event: locked");
  // The payload carries its own context; no kind prefix is added to it.
  r = error_response(ErrorForm::kInternalPayload, DaemonError::database("list drafts: database error: locked"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal: list drafts: database error: locked");
  // The capture intake's form: refusals keep their kind's words, anything
  // else is the payload the feature wrote whole.
  const struct {
    DaemonError error;
    int status;
    std::string body;
  } intake_cases[] = {
      {DaemonError::duplicate("id taken"), 409, "conflict: id taken"},
      {DaemonError::invalid_input("unknown nudge id: n"), 400, "bad request: unknown nudge id: n"},
      {DaemonError::not_found("no such session"), 404, "not found"},
      {DaemonError::database("nudge shown: database error: locked"), 500,
       "internal: nudge shown: database error: locked"},
      {DaemonError::config("prompt session unread"), 500, "internal: prompt session unread"},
  };
  // A not-found refusal drops its payload: "no such session" goes out as just "not found".
  // Database and config errors both become 500 with the payload after "internal: ", without a
  // further kind prefix.
  for (const auto& c : intake_cases) {
    r = error_response(ErrorForm::kApiPayload, c.error);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  }
  r = ErrorAnswer::text(503, "status reporting not configured").to_response();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "status reporting not configured");
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  // The JSON-text form: JSON in the body, yet sent as plain text.
  r = ErrorAnswer::json_text(409, "no gate for \"s\\1\"").to_response();
  EXPECT_EQ(r.status, 409);
  // The message holds quotes and a backslash, so this checks that they are escaped in the body:
  // s\1 is sent as s\\1.
  EXPECT_EQ(r.body, R"({"error":"no gate for \"s\\1\""})");
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  // Unlike the text form of an internal error, this body is JSON and has no "internal: " in front
  // of the message.
  r = ErrorAnswer::internal("read mode: database error: locked").to_response();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"read mode: database error: locked"})");
}

}  // namespace
}  // namespace dadid::daemon::http
