/*
 * Builds an error's chain of causes and turns it into text. Wrapping puts the old message ahead of
 * the older causes, so the list stays outermost first.
 */
#include "slm/core/error.hpp"

namespace qx_slm {

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  outer.causes_.reserve(causes_.size() + 1);
  outer.causes_.push_back(std::move(message_));
  for (auto& c : causes_) outer.causes_.push_back(std::move(c));
  return outer;
}

// Works on a copy, so the original keeps its message and causes.
Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  // Several causes are numbered so the chain reads in order.
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    out += "    ";
    if (causes_.size() > 1) out += std::to_string(i) + ": ";
    out += causes_[i] + "\n";
  }
  return out;
}

}  // namespace qx_slm
