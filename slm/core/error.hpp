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

// The same two forms the daemon uses (the model server links nothing of the
// daemon, so they are spelled out here too).
#ifndef DADID_TRY
// Evaluates `expr` (any std::expected) and returns its error from the
// enclosing function when it failed.
#define DADID_TRY(expr)                                             \
  do {                                                              \
    if (auto dadid_try_result_ = (expr); !dadid_try_result_)        \
      return std::unexpected(std::move(dadid_try_result_).error()); \
  } while (false)
#endif

#ifndef DADID_ASSIGN_OR_RETURN
#define DADID_CONCAT_INNER_(a, b) a##b
#define DADID_CONCAT_(a, b) DADID_CONCAT_INNER_(a, b)
// Evaluates `expr` (any std::expected), returns its error from the enclosing
// function when it failed, and otherwise moves its value into `lhs`, which
// may declare a variable.
#define DADID_ASSIGN_OR_RETURN(lhs, ...) \
  DADID_ASSIGN_OR_RETURN_IMPL_(DADID_CONCAT_(dadid_assign_result_, __COUNTER__), lhs, __VA_ARGS__)
#define DADID_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)         \
  auto tmp = (__VA_ARGS__);                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = *std::move(tmp)
#endif
