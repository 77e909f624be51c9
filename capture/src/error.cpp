/*
 * Turns an error into display text: a prefix for its kind, then the message it carries.
 */
#include "dadid_capture/error.hpp"

namespace dadid::capture {

std::string CaptureError::display() const {
  switch (kind_) {
    case Kind::Validation: return "validation error: " + message_;
    case Kind::Store: return "store error: " + message_;
    case Kind::Io: return "io error: " + message_;
  }
  return message_;
}

}  // namespace dadid::capture
