#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "dadid_json/try.hpp"

namespace dadid::daemon {

// The one error type of the daemon's own code. Kinds keep their declaration
// order; the display text of each is fixed because callers and tests match it.
class DaemonError {
 public:
  enum class Kind {
    Config,
    Database,
    DuplicateConstraint,
    InvalidInput,
    NotFound,
    Http,
    Sensor,
    Io,
    Unsupported,
    PolicyRejected,
    ArtifactTooLarge,
    Network,
    Serialization,
  };

  DaemonError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  static DaemonError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static DaemonError database(std::string m) { return {Kind::Database, std::move(m)}; }
  static DaemonError duplicate(std::string m) { return {Kind::DuplicateConstraint, std::move(m)}; }
  static DaemonError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static DaemonError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static DaemonError http(std::string m) { return {Kind::Http, std::move(m)}; }
  static DaemonError sensor(std::string m) { return {Kind::Sensor, std::move(m)}; }
  // An operating-system I/O error; the payload is the system's own text.
  static DaemonError io(std::error_code ec) { return {Kind::Io, ec.message()}; }
  static DaemonError io_errno(int err) { return io(std::error_code(err, std::generic_category())); }
  // An I/O failure described in words (no errno behind it).
  static DaemonError io_text(std::string m) { return {Kind::Io, std::move(m)}; }
  static DaemonError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static DaemonError policy_rejected(std::string m) { return {Kind::PolicyRejected, std::move(m)}; }
  static DaemonError artifact_too_large(std::string m) { return {Kind::ArtifactTooLarge, std::move(m)}; }
  static DaemonError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static DaemonError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

  // "config error: {payload}" and so on.
  std::string display() const;
  // Kind name with the payload quoted in parentheses: Config("...").
  std::string debug() const;

  friend bool operator==(const DaemonError&, const DaemonError&) = default;

 private:
  Kind kind_;
  std::string payload_;
};

std::string_view kind_name(DaemonError::Kind kind);

template <class T>
using Result = std::expected<T, DaemonError>;

// Shorthand for returning an error from a function yielding Result<T>.
inline std::unexpected<DaemonError> fail(DaemonError e) { return std::unexpected<DaemonError>(std::move(e)); }

// Moves the value of `from` into `to`, keeping only its error.
template <class To, class T, class E>
std::expected<void, E> assign_to(To& to, std::expected<T, E> from) {
  if (!from) return std::unexpected(std::move(from).error());
  to = *std::move(from);
  return {};
}

// Error type of the HTTP route handlers.
class ApiError {
 public:
  enum class Kind { Unauthorized, NotFound, BadRequest, Conflict, PayloadTooLarge, Internal };

  ApiError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}

  static ApiError unauthorized() { return {Kind::Unauthorized}; }
  static ApiError not_found() { return {Kind::NotFound}; }
  static ApiError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static ApiError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static ApiError payload_too_large(std::string m) { return {Kind::PayloadTooLarge, std::move(m)}; }
  static ApiError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  // How the intake routes answer a daemon error.
  static ApiError from_daemon(const DaemonError& e);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  int status() const;
  std::string display() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  Kind kind_;
  std::string payload_;
};

}  // namespace dadid::daemon
