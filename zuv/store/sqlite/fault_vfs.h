#pragma once

// Tests only (header-only): storage that refuses writes on demand. FaultVFS wraps SQLite's
// default VFS and becomes the process's default, so every database a test opens by path
// goes through it; while a fault is set, every write and truncation of a file fails with
// that result code, as the unix VFS reports a full disk (SQLITE_FULL) or a file system that
// turned read-only after an I/O error (SQLITE_IOERR_WRITE). Reads, locks and the shared
// memory of the log's index go on as before. In-memory databases use a VFS of their own and
// are not affected.
//
//   auto& vfs = FaultVFS::Install();
//   vfs.Fail(SQLITE_FULL);  // the disk is full
//   ...
//   vfs.Fail(0);            // space came back

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

namespace zuv::store::sqlite::testing {

class FaultVFS {
 public:
  // The one instance, registered as the default VFS at the first call.
  static FaultVFS& Install() {
    static FaultVFS* vfs = [] {
      auto* v = new FaultVFS();  // lives as long as the process, as SQLite's VFS list does
      v->registerDefault();
      return v;
    }();
    return *vfs;
  }

  // Makes writes fail with code from now on; 0 lets them through again.
  void Fail(int code) { code_.store(code); }
  // Writes and truncations refused so far.
  int Refused() const { return refused_.load(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  FaultVFS() = default;

  void registerDefault() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) throw std::runtime_error("no default SQLite VFS");
    vfs_ = *real_;  // the real VFS's methods take this one as theirs: pAppData is the same
    vfs_.pNext = nullptr;
    vfs_.zName = "zuv-test-faults";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &FaultVFS::open;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) {
      throw std::runtime_error("fault VFS not registered");
    }
  }

  static FaultVFS& self() { return Install(); }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  int refusal() {
    int code = code_.load();
    if (code != 0) refused_.fetch_add(1);
    return code;
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* ff = reinterpret_cast<File*>(f);
    ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
    int rc = self().real_->xOpen(self().real_, name, ff->real, flags, out);
    ff->base.pMethods = ff->real->pMethods != nullptr ? &methods : nullptr;
    return rc;
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xRead(real(f), p, n, off);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
    if (int code = self().refusal()) return code;
    return real(f)->pMethods->xWrite(real(f), p, n, off);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (int code = self().refusal()) return code;
    return real(f)->pMethods->xTruncate(real(f), size);
  }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
  }
  static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
  static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
  static int reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int characteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
  }
  static int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
  }
  static int shmLock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shmUnmap(sqlite3_file* f, int del) {
    return real(f)->pMethods->xShmUnmap(real(f), del);
  }
  static int fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p) {
    return real(f)->pMethods->xFetch(real(f), off, n, p);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), off, p);
  }

  // Version 3 like the unix VFS's files; every call goes on to the real file.
  static constexpr sqlite3_io_methods methods = {
      .iVersion = 3,
      .xClose = &close,
      .xRead = &read,
      .xWrite = &write,
      .xTruncate = &truncate,
      .xSync = &sync,
      .xFileSize = &fileSize,
      .xLock = &lock,
      .xUnlock = &unlock,
      .xCheckReservedLock = &reserved,
      .xFileControl = &control,
      .xSectorSize = &sectorSize,
      .xDeviceCharacteristics = &characteristics,
      .xShmMap = &shmMap,
      .xShmLock = &shmLock,
      .xShmBarrier = &shmBarrier,
      .xShmUnmap = &shmUnmap,
      .xFetch = &fetch,
      .xUnfetch = &unfetch,
  };

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<int> code_{0};
  std::atomic<int> refused_{0};
};

}  // namespace zuv::store::sqlite::testing
