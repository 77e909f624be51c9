#pragma once

#include <string_view>

#include "daemon/model/local_runtime.hpp"

namespace dadid::daemon::model::test_support {

// A local runtime address the test knows to be valid.
inline LocalRuntimeBaseUrl address(std::string_view text) { return LocalRuntimeBaseUrl::parse(text).value(); }

}  // namespace dadid::daemon::model::test_support
