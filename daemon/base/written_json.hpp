#pragma once

// An answer written as compact JSON text by the feature that made it, for
// answers that are written as they are read (a whole session's turns) or
// whose bytes follow a layout no record gives. The route frame sends the
// text as it is.

#include <string>

namespace dadid::daemon {

struct WrittenJson {
  std::string text;
};

// A written answer whose status is part of the answer (a refusal the
// feature decides, not a failure): sent with `status` as it is.
struct StatusJson {
  int status = 200;
  std::string text;
};

}  // namespace dadid::daemon
