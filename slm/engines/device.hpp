#pragma once

// The compute device of an engine. This machine has no Metal GPU: "Metal
// device 0" is a stand-in that runs on the CPU kernels with the number
// formats a Metal device would use (bfloat16 weights and key/value cache).

#include <string>

#include "slm/core/error.hpp"

namespace qx_slm::engines {

enum class Device { Cpu, Metal0 };

std::string device_name(Device d);

// The device an engine asks for: the CPU when `cpu` is set, else Metal
// device 0, which fails when it cannot be created (never a fallback).
Result<Device> open_device(bool cpu);

// Test hook: makes Metal device 0 unavailable (or available again), so the
// failure of a machine without one can be shown.
void set_metal_available_for_testing(bool available);

}  // namespace qx_slm::engines
