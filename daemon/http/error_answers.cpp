/*
 * Turns failures into HTTP responses. An ErrorAnswer holds one of three forms until `to_response`
 * renders it: the error's display text, a text as written, or a JSON body. `error_response` works
 * one level up: it picks status, wording and body from the route's form and the error's kind, then
 * either renders an ErrorAnswer at once or writes the text response directly where no prefix may
 * be added.
 */
#include "daemon/http/error_answers.hpp"


#include <nlohmann/json.hpp>

#include "dadid_json/writer.hpp"
#include "daemon/http/state.hpp"

namespace dadid::daemon::http {

// The status argument is 0 because this form takes its status from the error when rendered.
ErrorAnswer ErrorAnswer::json(ApiError error) { return ErrorAnswer(Form::kJson, std::move(error), 0, {}); }

ErrorAnswer ErrorAnswer::text(int status, std::string text) {
  // The ApiError only fills the member; in the verbatim form `to_response` reads just `status_`
  // and `text_`.
  return ErrorAnswer(Form::kVerbatim, ApiError::internal({}), status, std::move(text));
}

ErrorAnswer ErrorAnswer::json_text(int status, std::string_view message) {
  // The JSON library builds the body so that the message gets escaped: `a"b` becomes
  // {"error":"a\"b"}.
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  return text(status, json::write_value(body));
}

Response ErrorAnswer::to_response() const {
  switch (form_) {
    case Form::kText: return Response::text(error_.status(), error_.display());
    case Form::kVerbatim: return Response::text(status_, text_);
    case Form::kJson: break;
  }
  nlohmann::json body = nlohmann::json::object();
  // Unauthorized and not found have fixed wording here, so a payload they carry is not shown.
  // Other kinds send their payload without the prefix of the display text.
  switch (error_.kind()) {
    case ApiError::Kind::Unauthorized: body["error"] = "unauthorized"; break;
    case ApiError::Kind::NotFound: body["error"] = "not found"; break;
    default: body["error"] = error_.payload(); break;
  }
  return Response::json(error_.status(), json::write_value(body));
}

// Each case returns except `kJsonText`, which breaks out to the mapping at the end. Forms that
// look alike differ in using `payload()`, the bare message, or `display()`, the full text, and in
// whether ApiError adds its prefix. Invalid input `x` is 400 "bad request: x" under `kApiText` but
// 400 "x" under `kBareRefusal`.
Response error_response(ErrorForm form, const DaemonError& error) {
  const bool refused = error.kind() == DaemonError::Kind::InvalidInput;
  switch (form) {
    case ErrorForm::kApiText:
      return ErrorAnswer(refused ? ApiError::bad_request(error.payload()) : ApiError::internal(error.display()))
          .to_response();
    case ErrorForm::kBareRefusal:
      if (refused) return Response::text(400, error.payload());
      return ErrorAnswer(ApiError::internal(error.display())).to_response();
    case ErrorForm::kConvertedText: return ErrorAnswer(error).to_response();
    case ErrorForm::kEventIntakeText:
      // Taken out before the general conversion, which would also answer 409 but put "conflict: "
      // in front of the payload.
      if (error.kind() == DaemonError::Kind::DuplicateConstraint) return Response::text(409, error.payload());
      return ErrorAnswer(error).to_response();
    case ErrorForm::kSessionListText:
      return ErrorAnswer(ApiError::internal("list sessions: " + error.display())).to_response();
    case ErrorForm::kInternalText: return ErrorAnswer::daemon_error(error).to_response();
    case ErrorForm::kInternalPayload: return ErrorAnswer(ApiError::internal(error.payload())).to_response();
    case ErrorForm::kBarePayload:
      if (refused) return Response::text(400, error.payload());
      return ErrorAnswer(ApiError::internal(error.payload())).to_response();
    case ErrorForm::kArtifactJson:
      switch (error.kind()) {
        case DaemonError::Kind::InvalidInput: return ErrorAnswer::json(ApiError::bad_request(error.payload())).to_response();
        case DaemonError::Kind::NotFound: return ErrorAnswer::json(ApiError::not_found()).to_response();
        case DaemonError::Kind::PolicyRejected: return ErrorAnswer::json(ApiError::conflict(error.payload())).to_response();
        case DaemonError::Kind::ArtifactTooLarge:
          return ErrorAnswer::json(ApiError::payload_too_large(error.payload())).to_response();
        default: return ErrorAnswer::json(ApiError::internal(error.display())).to_response();
      }
    case ErrorForm::kReviewText:
      if (error.kind() == DaemonError::Kind::PolicyRejected) return Response::text(409, error.payload());
      return ErrorAnswer(ApiError::internal(error.payload())).to_response();
    case ErrorForm::kBodyFieldText:
      // Only this kind is special; the conversion below would answer it with 500, as it does other
      // kinds it doesn't know.
      if (error.kind() == DaemonError::Kind::Serialization) {
        return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.payload());
      }
      return ErrorAnswer(error).to_response();
    case ErrorForm::kApiPayload:
      // Only duplicates and invalid input may use the general conversion: it would turn not found
      // into 500 and show the display text of other failures where this form wants the payload.
      switch (error.kind()) {
        case DaemonError::Kind::DuplicateConstraint:
        case DaemonError::Kind::InvalidInput: return ErrorAnswer(error).to_response();
        case DaemonError::Kind::NotFound: return ErrorAnswer(ApiError::not_found()).to_response();
        default: return ErrorAnswer(ApiError::internal(error.payload())).to_response();
      }
    case ErrorForm::kPauseText: return Response::text(500, "pause: " + error.display());
    case ErrorForm::kPauseExperimentText: return Response::text(500, "pause experiment: " + error.display());
    case ErrorForm::kPlainText: {
      // Kinds without a case keep this 500, not found among them, unlike in `kDecisionText`.
      int status = 500;
      switch (error.kind()) {
        case DaemonError::Kind::InvalidInput: status = 400; break;
        case DaemonError::Kind::Config: status = 503; break;
        case DaemonError::Kind::DuplicateConstraint: status = 409; break;
        default: break;
      }
      return Response::text(status, error.payload());
    }
    case ErrorForm::kNotFoundText:
      return Response::text(error.kind() == DaemonError::Kind::NotFound ? 404 : 500, error.payload());
    case ErrorForm::kRefusalText:
      if (refused) return Response::text(400, error.payload());
      if (error.kind() == DaemonError::Kind::NotFound) return Response::text(404, error.payload());
      return Response::text(500, error.display());
    case ErrorForm::kModelText:
      // Split off first because `map_error` singles out only http errors and would answer invalid
      // input with 500.
      if (refused) return ErrorAnswer::json_text(400, error.payload()).to_response();
      return map_error(error).to_response();
    case ErrorForm::kExtractText:
      return ErrorAnswer(ApiError::internal("extract on close: " + error.display())).to_response();
    case ErrorForm::kRevealText:
      // The two branches differ in body as well as status: the refusal is plain text, the rest
      // JSON text, so a client has to look at the status before parsing.
      if (error.kind() == DaemonError::Kind::PolicyRejected) return Response::text(403, error.payload());
      return ErrorAnswer::json_text(500, error.payload()).to_response();
    case ErrorForm::kScoringText: {
      int status = 500;
      switch (error.kind()) {
        case DaemonError::Kind::NotFound: status = 404; break;
        case DaemonError::Kind::PolicyRejected: status = 409; break;
        case DaemonError::Kind::Http: status = 502; break;
        default: break;
      }
      return ErrorAnswer::json_text(status, error.payload()).to_response();
    }
    case ErrorForm::kDecisionText: {
      int status = 500;
      switch (error.kind()) {
        case DaemonError::Kind::InvalidInput: status = 400; break;
        case DaemonError::Kind::NotFound: status = 404; break;
        case DaemonError::Kind::PolicyRejected: status = 409; break;
        default: break;
      }
      return Response::text(status, error.payload());
    }
    case ErrorForm::kJsonText: break;
  }
  // Reached from the break of `kJsonText`. Here not found is 409 and a policy refusal 422, while
  // `kDecisionText` has 404 and 409 for them, so the two switches can't be shared.
  int status = 500;
  switch (error.kind()) {
    case DaemonError::Kind::InvalidInput: status = 400; break;
    case DaemonError::Kind::PolicyRejected: status = 422; break;
    case DaemonError::Kind::NotFound: status = 409; break;
    default: break;
  }
  return ErrorAnswer::json_text(status, error.payload()).to_response();
}

ErrorAnswer map_error(const DaemonError& error) {
  // Other kinds, invalid input and not found included, fall through to 500; a route that wants
  // them told apart must do so before calling.
  if (error.kind() == DaemonError::Kind::Http) return ErrorAnswer::json_text(502, error.payload());
  return ErrorAnswer::internal(error.display());
}

ErrorAnswer bare_error(const DaemonError& error) {
  // Both branches send their text verbatim, so the 500 body lacks the "internal: " prefix an
  // ApiError would add.
  if (error.kind() == DaemonError::Kind::InvalidInput) return ErrorAnswer::text(400, error.payload());
  return ErrorAnswer::text(500, error.display());
}

}  // namespace dadid::daemon::http
