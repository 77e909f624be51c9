#pragma once

// What a route handler gives back, and the one place its errors become
// answers. A handler returns `Answer`: the response, or an `ErrorAnswer`
// that the route frame turns into one. A daemon error converts on its own
// (as the intake routes answer it), so DADID_TRY and DADID_ASSIGN_OR_RETURN
// work on store calls inside a handler; `or_internal` and `or_text` give a
// failure the context its route words it with.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dadid_net/http_server.hpp"
#include "daemon/base/error.hpp"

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
  // `status`: the error form of the helm, pause, self-insight, report and
  // decision-gate routes.
  static ErrorAnswer json_text(int status, std::string_view message);
  // json_text with 500.
  static ErrorAnswer internal(std::string_view message) { return json_text(500, message); }
  // 500 "internal: {full text}" whatever the error's kind: how the
  // merge-guard routes answer every store, pipeline and transaction failure.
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

namespace detail {
// The value of a successful result under the answer's error type; spelled
// out because a value type that can be built from a bool (an optional
// flag) would otherwise refuse the converting constructor.
template <class T>
std::expected<T, ErrorAnswer> answer_value(Result<T>&& r) {
  if constexpr (std::is_void_v<T>) return {};
  else return std::expected<T, ErrorAnswer>(std::in_place, *std::move(r));
}
}  // namespace detail

// The value of `r`, or its error as 500 "internal: {context}{full text}".
template <class T>
std::expected<T, ErrorAnswer> or_internal(Result<T> r, std::string_view context) {
  if (!r) return std::unexpected(ApiError::internal(std::string(context) + r.error().display()));
  return detail::answer_value(std::move(r));
}

// The value of `r`, or its error as ErrorAnswer::daemon_error.
template <class T>
std::expected<T, ErrorAnswer> or_daemon_error(Result<T> r) {
  if (!r) return std::unexpected(ErrorAnswer::daemon_error(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// The value of `r`, or its error as `status` with the text
// "{context}{full text}".
template <class T>
std::expected<T, ErrorAnswer> or_text(Result<T> r, int status, std::string_view context) {
  if (!r) return std::unexpected(ErrorAnswer::text(status, std::string(context) + r.error().display()));
  return detail::answer_value(std::move(r));
}

// The value of `r`, or its error as 500 with the JSON text
// {"error": "{context}{full text}"}.
template <class T>
std::expected<T, ErrorAnswer> or_json_internal(Result<T> r, std::string_view context) {
  if (!r) return std::unexpected(ErrorAnswer::internal(std::string(context) + r.error().display()));
  return detail::answer_value(std::move(r));
}

// The value of `r`, or its error text as `status` with the JSON text
// {"error": "{context}{error}"}.
template <class T>
std::expected<T, ErrorAnswer> or_json_text(std::expected<T, std::string> r, int status, std::string_view context) {
  if (!r) return std::unexpected(ErrorAnswer::json_text(status, std::string(context) + r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Logs "extract-on-close failed" and answers 500
// "internal: extract on close: {full text}".
ErrorAnswer extract_failed(const DaemonError& error);

}  // namespace dadid::daemon::http
