#include "zuv/store/sqlite/wal_writes.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/panic.h"

namespace zuv::store::sqlite {

namespace {

constexpr char kName[] = "zuv-wal-writes";
// SQLite writes a frame's header and its page in two calls; a header is the only 24-byte
// write to a log, and its second word is non-zero only on the frame that commits.
constexpr int kFrameHeader = 24;
// Room for a commit of this many bytes of frames; a larger one writes in several. The unix
// VFS writes at most 128 KiB less one byte in a call (a larger write comes out short, which
// it reports as a full disk).
constexpr size_t kGather = 64 * 1024;

uint32_t bigEndian32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// What is gathered for one log file.
struct Gathered {
  std::unique_ptr<uint8_t[]> bytes;
  size_t len = 0;
  sqlite3_int64 off = 0;    // where bytes[0] goes
  bool commitNext = false;  // the next write ends the commit's frame
};

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  Gathered* log;  // nullptr for every file but a write-ahead log
};

struct State {
  sqlite3_vfs vfs{};
  // Files open through each VFS below ours are placed after File, in room for this many
  // bytes: the default VFS may be replaced later (tests' fault injection), and its files
  // may be larger than those of the one seen first.
  int room = 0;
};

State& state();

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
Gathered* logOf(sqlite3_file* f) { return reinterpret_cast<File*>(f)->log; }

int flush(sqlite3_file* f) {
  Gathered* g = logOf(f);
  if (g == nullptr || g->len == 0) return SQLITE_OK;
  size_t len = g->len;
  g->len = 0;
  g->commitNext = false;
  return real(f)->pMethods->xWrite(real(f), g->bytes.get(), static_cast<int>(len), g->off);
}

int xClose(sqlite3_file* f) {
  int frc = flush(f);
  int rc = real(f)->pMethods->xClose(real(f));
  auto* ff = reinterpret_cast<File*>(f);
  delete ff->log;
  ff->log = nullptr;
  return frc != SQLITE_OK ? frc : rc;
}

int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xRead(real(f), p, n, off);
}

int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  Gathered* g = logOf(f);
  if (g == nullptr) return real(f)->pMethods->xWrite(real(f), p, n, off);
  auto size = static_cast<size_t>(n);
  if (g->len > 0 &&
      (off != g->off + static_cast<sqlite3_int64>(g->len) || g->len + size > kGather)) {
    bool commit = g->commitNext;
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    g->commitNext = commit;
  }
  if (size > kGather) {
    g->commitNext = false;
    return real(f)->pMethods->xWrite(real(f), p, n, off);
  }
  if (!g->bytes) g->bytes.reset(new (std::nothrow) uint8_t[kGather]);
  if (!g->bytes) return real(f)->pMethods->xWrite(real(f), p, n, off);  // no room: as it is
  if (g->len == 0) g->off = off;
  std::memcpy(g->bytes.get() + g->len, p, size);
  g->len += size;
  if (g->commitNext) return flush(f);
  g->commitNext = n == kFrameHeader && bigEndian32(static_cast<const uint8_t*>(p) + 4) != 0;
  return SQLITE_OK;
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int xUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
  return real(f)->pMethods->xFetch(real(f), off, n, p);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), off, p);
}

// Version 3, as the unix VFS's files (xOpen refuses files of an older version below).
constexpr sqlite3_io_methods kMethods = {
    .iVersion = 3,
    .xClose = &xClose,
    .xRead = &xRead,
    .xWrite = &xWrite,
    .xTruncate = &xTruncate,
    .xSync = &xSync,
    .xFileSize = &xFileSize,
    .xLock = &xLock,
    .xUnlock = &xUnlock,
    .xCheckReservedLock = &xCheckReservedLock,
    .xFileControl = &xFileControl,
    .xSectorSize = &xSectorSize,
    .xDeviceCharacteristics = &xDeviceCharacteristics,
    .xShmMap = &xShmMap,
    .xShmLock = &xShmLock,
    .xShmBarrier = &xShmBarrier,
    .xShmUnmap = &xShmUnmap,
    .xFetch = &xFetch,
    .xUnfetch = &xUnfetch,
};

sqlite3_vfs* below() {
  sqlite3_vfs* v = sqlite3_vfs_find(nullptr);
  // Called from SQLite, where nothing may throw: were this VFS made the default, the unix
  // one is below it.
  if (v == &state().vfs) v = sqlite3_vfs_find("unix");
  return v;
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  sqlite3_vfs* v = below();
  auto* ff = reinterpret_cast<File*>(f);
  ff->base.pMethods = nullptr;
  ff->log = nullptr;
  if (v->szOsFile > state().room) return SQLITE_CANTOPEN;
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  int rc = v->xOpen(v, name, ff->real, flags, out);
  const sqlite3_io_methods* m = ff->real->pMethods;
  if (m == nullptr) return rc;
  if (m->iVersion < 3) {
    // Not a file of the kind this VFS is built for: a file whose methods this layer
    // cannot offer in full is closed, and the open fails.
    m->xClose(ff->real);
    return SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0) ff->log = new (std::nothrow) Gathered;
  ff->base.pMethods = &kMethods;
  return rc;
}

// The rest of the VFS is the default one's, asked at each call.
int xDelete(sqlite3_vfs*, const char* name, int sync) {
  sqlite3_vfs* v = below();
  return v->xDelete(v, name, sync);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  sqlite3_vfs* v = below();
  return v->xAccess(v, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  sqlite3_vfs* v = below();
  return v->xFullPathname(v, name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) {
  sqlite3_vfs* v = below();
  return v->xDlOpen(v, name);
}
void xDlError(sqlite3_vfs*, int n, char* out) {
  sqlite3_vfs* v = below();
  v->xDlError(v, n, out);
}
void (*xDlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  sqlite3_vfs* v = below();
  return v->xDlSym(v, h, sym);
}
void xDlClose(sqlite3_vfs*, void* h) {
  sqlite3_vfs* v = below();
  v->xDlClose(v, h);
}
int xRandomness(sqlite3_vfs*, int n, char* out) {
  sqlite3_vfs* v = below();
  return v->xRandomness(v, n, out);
}
int xSleep(sqlite3_vfs*, int us) {
  sqlite3_vfs* v = below();
  return v->xSleep(v, us);
}
int xCurrentTime(sqlite3_vfs*, double* out) {
  sqlite3_vfs* v = below();
  return v->xCurrentTime(v, out);
}
int xGetLastError(sqlite3_vfs*, int n, char* out) {
  sqlite3_vfs* v = below();
  return v->xGetLastError(v, n, out);
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* v = below();
  if (v->iVersion >= 2 && v->xCurrentTimeInt64 != nullptr) return v->xCurrentTimeInt64(v, out);
  double d = 0;
  int rc = v->xCurrentTime(v, &d);
  *out = static_cast<sqlite3_int64>(d * 86400000.0);
  return rc;
}

State& state() {
  static State* s = [] {
    auto* st = new State;  // lives as long as the process, as SQLite's VFS list does
    sqlite3_vfs* v = sqlite3_vfs_find(nullptr);
    if (v == nullptr) base::Panic("sqlite: no default VFS");
    // Twice the default's files and then some: a wrapper over it (tests) fits.
    st->room = 2 * v->szOsFile + 256;
    st->vfs = sqlite3_vfs{
        .iVersion = 2,
        .szOsFile = static_cast<int>(sizeof(File)) + st->room,
        .mxPathname = v->mxPathname,
        .pNext = nullptr,
        .zName = kName,
        .pAppData = nullptr,
        .xOpen = &xOpen,
        .xDelete = &xDelete,
        .xAccess = &xAccess,
        .xFullPathname = &xFullPathname,
        .xDlOpen = &xDlOpen,
        .xDlError = &xDlError,
        .xDlSym = &xDlSym,
        .xDlClose = &xDlClose,
        .xRandomness = &xRandomness,
        .xSleep = &xSleep,
        .xCurrentTime = &xCurrentTime,
        .xGetLastError = &xGetLastError,
        .xCurrentTimeInt64 = &xCurrentTimeInt64,
        .xSetSystemCall = nullptr,
        .xGetSystemCall = nullptr,
        .xNextSystemCall = nullptr,
    };
    if (sqlite3_vfs_register(&st->vfs, 0) != SQLITE_OK) base::Panic("sqlite: VFS not registered");
    return st;
  }();
  return *s;
}

}  // namespace

const char* WalWritesVFS() { return state().vfs.zName; }

}  // namespace zuv::store::sqlite
