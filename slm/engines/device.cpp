/*
 * Picks an engine's device: the CPU on request, otherwise Metal device 0 while a process-wide
 * atomic flag, true at start and changed by the test hook, allows it.
 */
#include "slm/engines/device.hpp"

#include <atomic>

namespace qx_slm::engines {

namespace {
std::atomic<bool> g_metal_available{true};
}

std::string device_name(Device d) { return d == Device::Cpu ? "cpu" : "metal:0"; }

Result<Device> open_device(bool cpu) {
  if (cpu) return Device::Cpu;
  if (!g_metal_available.load()) return fail("cannot create Metal device 0: no Metal device is available");
  return Device::Metal0;
}

void set_metal_available_for_testing(bool available) { g_metal_available.store(available); }

}  // namespace qx_slm::engines
