/*
 * Turns the daemon's errors into text and into HTTP answers. A DaemonError holds a kind and a bare
 * payload, and the prefix is added only when it is displayed. The from_daemon step carries it over
 * to an ApiError, whose kind then decides the status code and a prefix of its own.
 */
#include "daemon/base/error.hpp"

#include <fmt/format.h>

#include "daemon/base/text.hpp"

namespace dadid::daemon {

std::string_view kind_name(DaemonError::Kind kind) {
  using K = DaemonError::Kind;
  switch (kind) {
    case K::Config: return "Config";
    case K::Database: return "Database";
    case K::DuplicateConstraint: return "DuplicateConstraint";
    case K::InvalidInput: return "InvalidInput";
    case K::NotFound: return "NotFound";
    case K::Http: return "Http";
    case K::Sensor: return "Sensor";
    case K::Io: return "Io";
    case K::Unsupported: return "Unsupported";
    case K::PolicyRejected: return "PolicyRejected";
    case K::ArtifactTooLarge: return "ArtifactTooLarge";
    case K::Network: return "Network";
    case K::Serialization: return "Serialization";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Unknown";
}

std::string DaemonError::display() const {
  using K = Kind;
  std::string_view prefix;
  // A kind without a case here would show its payload with no prefix.
  switch (kind_) {
    case K::Config: prefix = "config error: "; break;
    case K::Database: prefix = "database error: "; break;
    case K::DuplicateConstraint: prefix = "duplicate constraint: "; break;
    case K::InvalidInput: prefix = "invalid input: "; break;
    case K::NotFound: prefix = "not found: "; break;
    case K::Http: prefix = "http error: "; break;
    case K::Sensor: prefix = "sensor error: "; break;
    case K::Io: prefix = "io error: "; break;
    case K::Unsupported: prefix = "unsupported memory operation: "; break;
    case K::PolicyRejected: prefix = "policy rejected: "; break;
    case K::ArtifactTooLarge: prefix = "artifact too large: "; break;
    case K::Network: prefix = "network error: "; break;
    case K::Serialization: prefix = "serialization error: "; break;
  }
  return std::string(prefix) + payload_;
}

std::string DaemonError::debug() const {
  return fmt::format("{}({})", kind_name(kind_), quote_literal(payload_));
}

// Conflict and bad request pass on the bare payload, because ApiError::display adds its own
// prefix: a duplicate with payload "x" shows as "conflict: x". Every other kind, NotFound
// included, becomes Internal and keeps its daemon prefix, so a config error "x" shows as
// "internal: config error: x".
ApiError ApiError::from_daemon(const DaemonError& e) {
  switch (e.kind()) {
    case DaemonError::Kind::DuplicateConstraint: return conflict(e.payload());
    case DaemonError::Kind::InvalidInput: return bad_request(e.payload());
    default: return internal(e.display());
  }
}

int ApiError::status() const {
  switch (kind_) {
    case Kind::Unauthorized: return 401;
    case Kind::NotFound: return 404;
    case Kind::BadRequest: return 400;
    case Kind::Conflict: return 409;
    case Kind::PayloadTooLarge: return 413;
    case Kind::Internal: return 500;
  }
  return 500;
}

// Unauthorized and NotFound give a fixed text and leave out any payload they were built with.
std::string ApiError::display() const {
  switch (kind_) {
    case Kind::Unauthorized: return "unauthorized";
    case Kind::NotFound: return "not found";
    case Kind::BadRequest: return "bad request: " + payload_;
    case Kind::Conflict: return "conflict: " + payload_;
    case Kind::PayloadTooLarge: return "payload too large: " + payload_;
    case Kind::Internal: return "internal: " + payload_;
  }
  return payload_;
}

}  // namespace dadid::daemon
