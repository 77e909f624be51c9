#pragma once

// A failed step of a feature's own work, its cause kept in the message:
// "{step}{cause's full text}". Whatever the cause's kind, the step's failure
// is ours (a Database error), so a route's error form answers it as one.

#include <string>
#include <string_view>
#include <utility>

#include "daemon/base/error.hpp"

namespace dadid::daemon {

inline DaemonError step_failed(std::string_view step, const DaemonError& cause) {
  return DaemonError::database(std::string(step) + cause.display());
}

// The value of `r`, or its error as the failure of `step`.
template <class T>
Result<T> in_step(Result<T> r, std::string_view step) {
  if (!r) return fail(step_failed(step, r.error()));
  return r;
}

}  // namespace dadid::daemon
