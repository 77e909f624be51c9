#include "dadid_net/free_memory.hpp"

#include <malloc.h>

#include <cstddef>

// Defined when the program links jemalloc (the shipped programs do); the test
// programs run on glibc's allocator and leave it null.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace dadid::net {

void give_back_free_memory() {
  if (mallctl != nullptr) {
    // 4096: every arena (MALLCTL_ARENAS_ALL).
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

void give_back_thread_cache() {
  if (mallctl != nullptr) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace dadid::net
