// jemalloc's settings in the shipped programs, read once at its start
// (linked in by dadid_allocator, top-level CMakeLists.txt).
//
// background_thread: pages a burst freed go back to the system once their
// decay time (below) is up, on a thread of jemalloc's own, also while the
// program is idle; without it only a later allocation in the same arena
// would give them back. The servers' quiet hook purges at once
// when a burst ends (dadid_net/free_memory.hpp); the decay covers memory
// freed while requests keep coming.
//
// dirty_decay_ms 1000: with the default 10 s, what a crowd of reads freed
// in its busy seconds stayed resident beside what it still held: 64 clients
// on every GET route of a year's ledger left 113-125 MB of freed pages in a
// peak of some 440 MB; at 1 s, 23-42 MB, with no loss of requests per
// second. With a prompt posted every second, so that kept answers are read
// afresh all along, the peak fell from 641 to 455 MB. (The first second of
// a crowd, when every kept answer is read at once, is live memory that no
// setting here lowers.)
// narenas 8: the default, four per core, gave the 64 handler threads and
// the rest some 25 arenas, each keeping slabs the others cannot reuse; with
// eight the daemon stood 4-8 MB smaller a minute after the crowd.
extern "C" {
// The name and type jemalloc looks for.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,narenas:8";
}
