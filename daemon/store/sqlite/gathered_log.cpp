/*
 * Puts a second file system layer over SQLite's default one. Each opened file is a `GatherFile`
 * with the lower layer's own file object right behind it in the same allocation, and a call on the
 * first ends in the matching call on the second. Only the write-ahead log gathers: adjoining
 * writes pile up in `gathered`, and every method that depends on the file's bytes or length runs
 * `hand_over` before going down. A thread-local flag, held by `HandOverCommitSync`, decides
 * whether a log sync stops there or reaches the disk.
 */
#include "daemon/store/sqlite/gathered_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>

namespace dadid::daemon::store {

namespace {

constexpr const char* kVfsName = "dadid-gathered-log";
// A write that would grow the gathered bytes past this goes to the file
// first; a batch's frames stay well under it.
constexpr std::size_t kMaxGathered = 8u << 20;
// SQLite writes the log's header (32 bytes) at its start when the log
// begins again.
constexpr sqlite3_int64 kLogHeaderBytes = 32;
constexpr std::size_t kPiece = 64u << 10;

// Per thread, so a commit under the guard leaves syncs asked for by other threads unaffected.
thread_local bool t_hand_over = false;
std::atomic<std::uint64_t> g_log_syncs{0};

// Set once, before the layer is registered, so `x_open` and the forwarding calls below can read it
// without a lock.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs{};

// Lives in raw memory that SQLite allocates and frees, so `x_open` constructs it in place and
// `x_close` must destroy it by hand, or the string's buffer would leak.
struct GatherFile {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  bool log = false;
  // Set by a write of the log's header; the next sync then reaches the
  // disk even during a commit, as SQLite asks before the frames that
  // follow a new header.
  bool header_written = false;
  // File offset of the first gathered byte; it means nothing while `gathered` is empty.
  sqlite3_int64 gathered_at = 0;
  std::string gathered;
};

GatherFile* self(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }

// With nothing gathered the loop does not run and the result is SQLITE_OK, so callers need not
// check first, nor ask whether the file is the log. It stops at the first failing piece; pieces
// before it are already in the file.
int hand_over(GatherFile* g) {
  int rc = SQLITE_OK;
  // In pieces: the file below writes at most 128 KiB less one byte per call
  // and calls a longer write a full disk.
  for (std::size_t done = 0; done < g->gathered.size() && rc == SQLITE_OK; done += kPiece) {
    // 150 KiB gathered goes out as pieces of 64, 64 and 22 KiB.
    const std::size_t n = std::min(kPiece, g->gathered.size() - done);
    rc = g->real->pMethods->xWrite(g->real, g->gathered.data() + done, static_cast<int>(n),
                                   g->gathered_at + static_cast<sqlite3_int64>(done));
  }
  // Dropped on failure too: the commit fails and what was gathered is never
  // published.
  g->gathered.clear();
  return rc;
}

int x_close(sqlite3_file* f) {
  auto* g = self(f);
  // Opened files only: a failed open leaves SQLite nothing to close.
  int rc = hand_over(g);
  const int closed = g->real->pMethods->xClose(g->real);
  if (rc == SQLITE_OK) rc = closed;
  g->~GatherFile();
  return rc;
}

int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (const int rc = hand_over(self(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xRead(real(f), buf, amount, offset);
}

// A gathered write reports success before its bytes reach the file, so a full disk or I/O error
// shows up in whichever later call hands them over.
int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  auto* g = self(f);
  if (!g->log) return g->real->pMethods->xWrite(g->real, buf, amount, offset);
  if (offset == 0 && amount == kLogHeaderBytes) g->header_written = true;
  const auto n = static_cast<std::size_t>(amount);
  // With 4096-byte pages, a frame header of 24 bytes at offset 32 is followed by its page at 56,
  // and the next frame at 4152, so all join one run. A gap, a rewrite of an earlier frame or a
  // full buffer starts a new run, as does an empty buffer, whose `gathered_at` is stale.
  const bool follows = !g->gathered.empty() &&
                       offset == g->gathered_at + static_cast<sqlite3_int64>(g->gathered.size()) &&
                       g->gathered.size() + n <= kMaxGathered;
  if (!follows) {
    if (const int rc = hand_over(g); rc != SQLITE_OK) return rc;
    g->gathered_at = offset;
  }
  g->gathered.append(static_cast<const char*>(buf), n);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  // Handed over later, the gathered bytes would lengthen the file again after the cut.
  if (const int rc = hand_over(self(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
  auto* g = self(f);
  if (const int rc = hand_over(g); rc != SQLITE_OK) return rc;
  if (!g->log) return g->real->pMethods->xSync(g->real, flags);
  // The bytes are in the file by now, so other connections can read them; only the disk flush is
  // left out. After a new header, the first sync under the guard passes this line and clears the
  // mark, and the next one returns here.
  if (t_hand_over && !g->header_written) return SQLITE_OK;
  g->header_written = false;
  g_log_syncs.fetch_add(1, std::memory_order_relaxed);
  return g->real->pMethods->xSync(g->real, flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  // Without this the size would leave out the gathered tail.
  if (const int rc = hand_over(self(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}

// Locks neither read nor change the file's bytes, so they pass down with nothing handed over.
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }

int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = hand_over(self(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

int x_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, page_size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  // The caller gets a pointer into the mapped file, where gathered bytes would not appear.
  if (const int rc = hand_over(self(f)); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), offset, p);
}

// One table per version the file below offers, so SQLite never calls what
// it lacks.
sqlite3_io_methods methods_for(int version) {
  // Zeroed first, so methods beyond `version` stay null.
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[3] = {methods_for(1), methods_for(2), methods_for(3)};

// The size of `GatherFile` rounded up to the strictest alignment, since the object behind it may
// need it: 72 bytes with an alignment of 16 gives 80.
constexpr std::size_t kRealOffset = (sizeof(GatherFile) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* g = new (f) GatherFile{};
  g->base.pMethods = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  // SQLite states the file's role in the flags, so the name need not be examined.
  g->log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = g_base->xOpen(g_base, name, g->real, flags, out_flags);
  if (rc != SQLITE_OK || g->real->pMethods == nullptr) {
    // SQLite calls no method of a file whose open failed.
    if (g->real->pMethods != nullptr) g->real->pMethods->xClose(g->real);
    g->~GatherFile();
    f->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  const int version = g->real->pMethods->iVersion;
  // Clamped to the three tables: version 0 takes the first, version 4 the third.
  g->base.pMethods = &kMethods[(version < 1 ? 1 : version > 3 ? 3 : version) - 1];
  return SQLITE_OK;
}

// The rest goes straight to the file system below.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) { return g_base->xDlSym(g_base, lib, sym); }
void x_dl_close(sqlite3_vfs*, void* lib) { g_base->xDlClose(g_base, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_base->xSleep(g_base, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

}  // namespace

const char* gathered_log_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_base = sqlite3_vfs_find(nullptr);
    // Version 2 adds `xCurrentTimeInt64`; the system call overrides of version 3 are not offered.
    g_vfs.iVersion = 2;
    // SQLite allocates this many bytes per file, which must hold both objects.
    g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.xDlOpen = x_dl_open;
    g_vfs.xDlError = x_dl_error;
    g_vfs.xDlSym = x_dl_sym;
    g_vfs.xDlClose = x_dl_close;
    g_vfs.xRandomness = x_randomness;
    g_vfs.xSleep = x_sleep;
    g_vfs.xCurrentTime = x_current_time;
    g_vfs.xGetLastError = x_get_last_error;
    g_vfs.xCurrentTimeInt64 = x_current_time_int64;
    // Zero leaves the default file system in place, so only connections that name this layer use
    // it.
    sqlite3_vfs_register(&g_vfs, 0);
  });
  return kVfsName;
}

std::uint64_t gathered_log_syncs() { return g_log_syncs.load(std::memory_order_relaxed); }

// The old value is kept so that guards nest: when an inner one ends, the flag stays set for the
// outer one.
HandOverCommitSync::HandOverCommitSync() : was_(t_hand_over) { t_hand_over = true; }
HandOverCommitSync::~HandOverCommitSync() { t_hand_over = was_; }

}  // namespace dadid::daemon::store
