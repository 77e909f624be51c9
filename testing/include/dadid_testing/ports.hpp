#pragma once

#include <cstdint>

namespace dadid::testing {

// A port on 127.0.0.1 that nothing listens on: bound once by the kernel's
// choice, then closed, so a connection there is refused.
std::uint16_t closed_loopback_port();

}  // namespace dadid::testing
