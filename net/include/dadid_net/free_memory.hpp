#pragma once

namespace dadid::net {

// Hands the memory the allocator keeps free back to the system: jemalloc's
// arenas are purged at once (rather than over their decay time), glibc's
// heaps are trimmed. Costs a walk of the allocator's free pages under its
// locks, so callers run it only once a burst is over, never per request.
void give_back_free_memory();

// Hands back what the calling thread's own allocator cache holds (jemalloc
// keeps freed blocks per thread for its next allocations; a purge of the
// arenas does not reach them). For a thread about to sleep a long while.
void give_back_thread_cache();

}  // namespace dadid::net
