#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "dadid_json/try.hpp"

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

  // Wraps this error under a new message; the old message becomes the first cause.
  Error context(std::string message) && {
    Error outer(std::move(message));
    outer.causes_.reserve(causes_.size() + 1);
    outer.causes_.push_back(std::move(message_));
    for (auto& c : causes_) outer.causes_.push_back(std::move(c));
    return outer;
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "Error: <message>" then, when there are causes, a blank line,
  // "Caused by:" and one line per cause: indented by four blanks, or, when
  // there are two or more, numbered from 0 right-aligned in five columns.
  std::string report() const {
    std::string out = "Error: " + message_;
    if (!causes_.empty()) {
      out += "\n\nCaused by:";
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        if (causes_.size() == 1) {
          out += "\n    " + causes_[i];
          continue;
        }
        const std::string n = std::to_string(i);
        out += "\n" + std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n + ": " + causes_[i];
      }
    }
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace qx_slm
