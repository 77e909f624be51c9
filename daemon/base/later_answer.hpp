#pragma once

// An answer given later, from another thread: a feature that hands its work
// to a queue returns a LaterAnswer, and the front end starts it with where
// the answer goes. The answer is the JSON text, the feature's error, or
// none when the work failed without words (logged where it failed).

#include <functional>
#include <optional>
#include <string>

#include "daemon/base/error.hpp"

namespace dadid::daemon {

using AnswerSink = std::function<void(std::optional<Result<std::string>>)>;

struct LaterAnswer {
  // Called once; `sink` is called once, from whichever thread finishes.
  std::function<void(AnswerSink sink)> start;
};

}  // namespace dadid::daemon
