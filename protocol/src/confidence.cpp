/*
 * Reads a Confidence from JSON text, returning a DecodeError on failure, and writes it back.
 */
#include "dadid_protocol/confidence.hpp"

namespace dadid::protocol {

std::expected<Confidence, json::DecodeError> read_confidence(std::string_view text) {
  return json::read_text<Confidence>(text);
}

std::string write_confidence(Confidence c) { return json::write(c); }

}  // namespace dadid::protocol
