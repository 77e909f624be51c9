// jemalloc's settings in the shipped programs, read once at its start
// (linked in by dadid_allocator, top-level CMakeLists.txt).
//
// background_thread: pages a burst freed go back to the system once their
// decay time (jemalloc's default, 10 s) is up, on a thread of jemalloc's own,
// also while the program is idle; without it only a later allocation in the
// same arena would give them back. The servers' quiet hook purges at once
// when a burst ends (dadid_net/free_memory.hpp); the decay covers memory
// freed while requests keep coming. A shorter decay would hand pages back
// and fault them in again within one busy spell.
extern "C" {
// The name and type jemalloc looks for.
const char* malloc_conf = "background_thread:true";
}
