#pragma once

// What a route handler gives back, and the one place its errors become
// answers. A handler returns `Answer`: the response, or an `ErrorAnswer`
// that the route frame turns into one. A feature function's DaemonError
// becomes the answer of its route's error form (ErrorForm, below).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"
#include "daemon/model/credential.hpp"
#include "daemon/model/key_store.hpp"
#include "daemon/model/model_api.hpp"

namespace dadid::daemon::http {

using net::server::Response;

class ErrorAnswer {
 public:
  // text/plain "{kind}: {message}" with the kind's status.
  ErrorAnswer(ApiError error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  // Duplicate constraint → 409 "conflict: {message}", invalid input → 400
  // "bad request: {message}", anything else → 500 "internal: {full text}".
  ErrorAnswer(const DaemonError& error) : error_(ApiError::from_daemon(error)) {}  // NOLINT: implicit by design

  // The kind's status with the JSON body {"error": message}, the message
  // without the kind's prefix.
  static ErrorAnswer json(ApiError error);
  // `text` exactly, as text/plain, with `status`.
  static ErrorAnswer text(int status, std::string text);
  // The compact JSON text {"error": message}, sent as text/plain with
  // `status`: the error form of the helm, pause, self-insight and report
  // routes (and the decision gate's, ErrorForm::kJsonText).
  static ErrorAnswer json_text(int status, std::string_view message);
  // json_text with 500.
  static ErrorAnswer internal(std::string_view message) { return json_text(500, message); }
  // 500 "internal: {full text}" whatever the error's kind: how the memory
  // deletion and share routes answer a failure.
  static ErrorAnswer daemon_error(const DaemonError& error) { return ApiError::internal(error.display()); }

  Response to_response() const;

 private:
  enum class Form { kText, kJson, kVerbatim };
  ErrorAnswer(Form form, ApiError error, int status, std::string text)
      : form_(form), error_(std::move(error)), status_(status), text_(std::move(text)) {}

  Form form_ = Form::kText;
  ApiError error_;
  int status_ = 0;
  std::string text_;
};

using Answer = std::expected<Response, ErrorAnswer>;

// The response of an answer: its own, or its error's.
inline Response to_response(Answer answer) {
  return answer ? std::move(*answer) : answer.error().to_response();
}

// The model routes' answer to a failed key store or provider call, as JSON
// text: an http error is the provider's fault, 502 with its bare message;
// any other kind is ours, 500 with the full display text.
ErrorAnswer map_error(const DaemonError& error);

// The prompt calibration and learning routes' answer to a failure, as bare
// text: invalid input is the caller's fault, 400 with the bare message; any
// other kind is ours, 500 with the full display text.
ErrorAnswer bare_error(const DaemonError& error);

// How a route bound to a feature function answers the function's
// DaemonError: the error-form column of its row (route_binding.hpp).
enum class ErrorForm {
  // text/plain: invalid input 400 "bad request: {message}", anything else
  // 500 "internal: {full text}" (the merge guard's routes).
  kApiText,
  // text/plain: invalid input 400 "{message}", anything else 500
  // "internal: {full text}" (the merge guard's activity view).
  kBareRefusal,
  // The JSON text {"error": message} as text/plain: invalid input 400,
  // policy rejected 422, not found 409, anything else 500 (the decision
  // gate's routes).
  kJsonText,
  // text/plain 500 "pause: {full text}" whatever the kind (the pause
  // evaluation and the consent setting).
  kPauseText,
  // text/plain 500 "pause experiment: {full text}" whatever the kind.
  kPauseExperimentText,
  // text/plain, the message alone: invalid input 400, config 503 (a part
  // not configured), duplicate 409 (a run already going), anything else 500
  // (the capture backfill).
  kPlainText,
  // text/plain, the payload alone: not found 404, anything else 500 (the
  // session transcript).
  kNotFoundText,
  // text/plain: invalid input 400 and not found 404, each its message
  // alone; anything else 500 with the full display text (the decision-draft
  // review).
  kRefusalText,
  // The JSON text {"error": message} as text/plain: invalid input 400 and
  // an http error (the provider's fault) 502, each with its message alone;
  // anything else 500 with the full display text (the model credential).
  kModelText,
  // text/plain 500 "internal: extract on close: {full text}" whatever the
  // kind (the session import, whose every step ends in the draft).
  kExtractText,
  // text/plain: policy rejected 403 with its payload as written (a refusal
  // the feature wrote whole); anything else 500 with the JSON text
  // {"error": message} (the reveal).
  kRevealText,
  // The JSON text {"error": message} as text/plain: not found 404, policy
  // rejected 409 (nothing to score with or to score), an http error (the
  // provider's fault) 502, anything else 500 (the on-demand scoring).
  kScoringText,
  // text/plain as a handler's DaemonError converts on its own: duplicate
  // 409 "conflict: {message}", invalid input 400 "bad request: {message}",
  // anything else 500 "internal: {full text}" (the session deletion).
  kConvertedText,
  // As kConvertedText, but duplicate 409 with its payload as written: the
  // feature words that refusal whole (the event intake's duplicate id).
  kEventIntakeText,
  // text/plain 500 "internal: list sessions: {full text}" whatever the kind.
  kSessionListText,
  // text/plain 500 "internal: {full text}" whatever the kind (the memory
  // share).
  kInternalText,
  // text/plain 500 "internal: {payload}" whatever the kind: the feature
  // words the failure whole, its step first (the whisper observation).
  kInternalPayload,
  // text/plain: invalid input 400 "{message}"; anything else 500
  // "internal: {payload}", the feature's step first (the recap).
  kBarePayload,
  // JSON {"error": message}: invalid input 400, not found 404 (the message
  // "not found"), policy rejected 409, artifact too large 413, each with
  // its message alone; anything else 500 with the full display text (the
  // artifact intake).
  kArtifactJson,
  // text/plain: policy rejected 409 with its payload as written (a refused
  // review, the store's text whole); anything else 500 "internal:
  // {payload}", the feature's step first (the memory-draft review).
  kReviewText,
  // text/plain: serialization 422 "Failed to deserialize the JSON body into
  // the target type: {payload}" (a field the feature checks as the body
  // decoder would); anything else as kConvertedText (the feedback).
  kBodyFieldText,
  // text/plain, the payload alone: invalid input 400, not found 404, policy
  // rejected 409 (a move the decision's status refuses), anything else 500
  // (the decision ledger).
  kDecisionText,
  // text/plain: duplicate 409 "conflict: {message}", invalid input 400
  // "bad request: {message}", not found 404 "not found", anything else 500
  // "internal: {payload}": the feature words such a failure whole, its
  // step first (the capture intake, the nudge confirmation).
  kApiPayload,
};

Response error_response(ErrorForm form, const DaemonError& error);

}  // namespace dadid::daemon::http
