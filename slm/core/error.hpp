#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qx_slm {

// An error of the model server: what failed, then why, outermost first.
// Only the command line prints it, through report().
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // Causes from the nearest to the root.
  const std::vector<std::string>& causes() const { return causes_; }

  // Wraps this error under a new message; the old message becomes the first cause.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // "Error: <message>", then a "Caused by:" section listing the causes.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace qx_slm
