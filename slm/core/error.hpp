#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qx_slm {

// An error value: what failed, plus the chain of causes underneath it,
// outermost first. Only the command line's entry point prints it.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Appends the next cause down the chain.
  Error& caused_by(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "Error: <message>" then, when there are causes, a blank line,
  // "Caused by:" and one indented line per cause.
  std::string report() const {
    std::string out = "Error: " + message_;
    if (!causes_.empty()) {
      out += "\n\nCaused by:";
      for (const auto& c : causes_) out += "\n    " + c;
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace qx_slm
