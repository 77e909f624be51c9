/*
 * Carries a failure as a kind to branch on and a message to show, returned through std::expected
 * instead of thrown.
 */
#pragma once

#include <expected>
#include <string>

namespace dadid::capture {

// The one error of the capture library.
class CaptureError {
 public:
  enum class Kind { Validation, Store, Io };

  // Must stay non-explicit: the factories below return braced lists, which an explicit constructor
  // would reject.
  CaptureError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static CaptureError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static CaptureError store(std::string m) { return {Kind::Store, std::move(m)}; }
  static CaptureError io(std::string m) { return {Kind::Io, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "validation error: {}", "store error: {}" or "io error: {}".
  std::string display() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

// For a step with no result, T is void and success is an empty value.
template <class T>
using CaptureResult = std::expected<T, CaptureError>;

}  // namespace dadid::capture
