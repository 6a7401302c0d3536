// The data directory and the master key: the folder and its lock, the private database file,
// atomic private writes, the key from the environment or a file, and the open-file limit.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/fmt.h"
#include "base/oserror.h"
#include "base/random.h"
#include "base/strings.h"
#include "zuv/server/internal.h"

// tcmalloc's settings, found at run time: there only when it is linked into the program.
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value)
    __attribute__((weak));

namespace zuv::server {

namespace {

// An empty dir gives the bare name, and a dir that ends in a slash, such as "/", gets no second
// one.
std::string joinPath(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// "zuv.db" gives ".", "/zuv.db" gives "/" and "/srv/zuv/zuv.db" gives "/srv/zuv".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A failed close is reported but not repeated: on Linux the descriptor is released even then, and
// its number may already belong to another file.
base::Error closeFd(int fd, std::string_view path) {
  if (::close(fd) != 0) return base::NewPathError("close", path, errno);
  return {};
}

// Creates dir and its missing parents with mode 0700 (the umask applies, as for any mkdir).
base::Error mkdirAll(const std::string& dir) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted as the directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::NewPathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirOf(dir);
  // The recursion stops at "." and "/". A trailing slash costs one extra step: for "data/x/" the
  // parent is "data/x", which is created first, and the mkdir for the full text then meets EEXIST.
  if (parent != dir && parent != "." && parent != "/") {
    if (base::Error err = mkdirAll(parent)) return err;
  }
  // EEXIST is no failure, because another process may have created the directory since the stat
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::NewPathError("mkdir", dir, errno);
  }
  return {};
}

}  // namespace

// ---- master key

base::Result<secrets::MasterKey> loadMasterKey(const Getenv& getenv, const base::log::Logger& log) {
  // An empty function object is treated as an environment with neither variable set.
  std::string key = getenv ? getenv("ZUV_MASTER_KEY") : "";
  std::string file = getenv ? getenv("ZUV_MASTER_KEY_FILE") : "";
  // Two sources are refused outright, so that neither quietly wins over the other.
  if (!key.empty() && !file.empty()) {
    return base::Unexpected(base::Error::New(
        "server: ZUV_MASTER_KEY and ZUV_MASTER_KEY_FILE are both set; set only one"));
  }
  if (!key.empty()) {
    auto mk = secrets::ParseMasterKey(key);
    if (!mk) return base::Unexpected(base::Errorf("server: %w", mk.error()));
    return mk;
  }
  if (!file.empty()) return readMasterKeyFile(file, log);
  return base::Unexpected(base::Error::New("server: set ZUV_MASTER_KEY or ZUV_MASTER_KEY_FILE"));
}

base::Result<secrets::MasterKey> readMasterKeyFile(const std::string& path,
                                                   const base::log::Logger& log) {
  auto fail = [](base::Error cause) {
    return base::Unexpected(base::Errorf("server: read master key file: %w", cause));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::NewPathError("open", path, errno));
  secrets::SecretBuffer buf(4096);
  // Declared after buf and therefore destroyed before it, so the key bytes are cleared while the
  // buffer still exists. It runs on every return below, failures included.
  struct Closer {
    int fd;
    secrets::SecretBuffer& buf;
    ~Closer() {
      buf.Clear();
      ::close(fd);
    }
  } closer{fd, buf};

  struct stat st;
  // Asking the open descriptor, not the path, gives the mode of the very file being read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(base::NewPathError("stat", path, errno));
  // A secret mount is often 0640 or 0644; refusing it would stop gateways that start today,
  // so a wide mode is only reported.
  if (base::Error wide = secrets::CheckKeyFileMode(path, st.st_mode & 0777)) {
    log.Warn("master key file readable beyond its owner", {base::log::Err(wide)});
  }
  size_t n = 0;
  // A read may deliver less than asked for, so the loop goes on until end of file or 4096 bytes;
  // an interrupted read is repeated.
  while (n < 4096) {
    ssize_t r = ::read(fd, buf.data() + n, 4096 - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(base::NewPathError("read", path, errno));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  // The text is a view into buf, which avoids a second copy of the key in an ordinary string.
  // Trimming lets the file end in a newline.
  std::string_view text(reinterpret_cast<const char*>(buf.data()), n);
  text = base::TrimSpace(text);
  auto mk = secrets::ParseMasterKey(text);
  if (!mk) return base::Unexpected(base::Errorf("server: %w", mk.error()));
  return mk;
}

// ---- data directory

base::Error lockFile(int fd) {
  // LOCK_NB makes a held lock fail at once instead of waiting for its owner; that case gets its
  // own error so that callers can tell it from a real failure.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return errLocked;
  return base::ErrnoError(errno);
}

base::Error unlockFile(int fd) {
  if (::flock(fd, LOCK_UN) == 0) return {};
  return base::ErrnoError(errno);
}

// The lock lasts as long as the descriptor, which the returned function owns. Call that function
// once: a second call would act on a number that may by then belong to another file. The lock file
// itself stays in the folder.
base::Result<CloseFunc> lockDataDir(const std::string& folder) {
  std::string path = joinPath(folder, "zuv.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Unexpected(
        base::Errorf("server: lock %s: %w", folder, base::NewPathError("open", path, errno)));
  }
  if (base::Error err = lockFile(fd)) {
    ::close(fd);
    if (base::Is(err, errLocked)) {
      return base::Unexpected(base::Errorf("server: %s: %w", folder, errDataDirInUse));
    }
    return base::Unexpected(base::Errorf("server: lock %s: %w", folder, err));
  }
  // The elements of a braced list are evaluated from left to right, so the unlock comes before the
  // close, and the errors of both are kept.
  return CloseFunc([fd, path]() { return base::Join({unlockFile(fd), closeFd(fd, path)}); });
}

// Must run before the database is opened: closing any descriptor of a file drops the process's
// POSIX locks on it, and SQLite relies on those. Existing content is kept, as the file is not
// truncated.
base::Error makePrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Errorf("server: database file: %w", base::NewPathError("open", path, errno));
  }
  base::Error modeErr;
  // The mode given to open counts only for a new file; this narrows one that was already there.
  if (::fchmod(fd, 0600) != 0) modeErr = base::NewPathError("chmod", path, errno);
  base::Error err = base::Join({modeErr, closeFd(fd, path)});
  if (err) return base::Errorf("server: database file: %w", err);
  return {};
}

// Makes a rename in the folder last through a crash. It is a best effort: failures are not
// reported.
void syncDir(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The bytes go to a temporary file in the same directory, which then takes the place of path in
// one rename, so a reader sees either the old content or the new, never a part.
base::Error writePrivate(const std::string& path, std::string_view bytes) {
  std::string dir = dirOf(path);
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that is taken, and only that failure leads to another random name; any
  // other ends the search at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = joinPath(dir, baseOf(path) + ".tmp" + std::to_string(base::RandomUint64() % 1000000000));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return base::Errorf("server: write %s: %w", path, base::NewPathError("open", tmp, errno));
  }
  base::Error writeErr;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      writeErr = base::NewPathError("write", tmp, errno);
      break;
    }
    off += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!writeErr && ::fsync(fd) != 0) writeErr = base::NewPathError("sync", tmp, errno);
  base::Error err = base::Join({writeErr, closeFd(fd, tmp)});
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = base::Error::New(
        base::Sprintf("rename %s %s: %s", tmp, path, base::ErrnoError(errno).Text()));
  }
  // The rename is the last step that can fail, so path still has its old content here and only the
  // temporary file needs removing.
  if (err) {
    base::Error rmErr;
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      rmErr = base::NewPathError("remove", tmp, errno);
    }
    return base::Join({base::Errorf("server: write %s: %w", path, err), rmErr});
  }
  syncDir(dir);
  return {};
}

base::Result<OpenedStore> openStore(const std::string& folder, std::shared_ptr<clock::Clock> clk) {
  if (base::Error err = mkdirAll(folder)) {
    return base::Unexpected(base::Errorf("server: data dir: %w", err));
  }
  // The lock is taken before the database file is touched, so a second process on the same folder
  // stops here. Each later failure releases it again.
  auto unlock = lockDataDir(folder);
  if (!unlock) return base::Unexpected(unlock.error());
  std::string dbPath = joinPath(folder, "zuv.db");
  if (base::Error err = makePrivate(dbPath)) {
    return base::Unexpected(base::Join({err, (*unlock)()}));
  }
  auto db = store::sqlite::DB::Open(dbPath, std::move(clk));
  if (!db) {
    return base::Unexpected(base::Join({base::Errorf("server: %w", db.error()), (*unlock)()}));
  }
  std::shared_ptr<store::sqlite::DB> d = *db;
  CloseFunc unlockFn = *unlock;
  // The database closes before the lock is released; the other way round, another process could
  // enter the folder while it is still open. The closure also holds a share of the database,
  // keeping it alive until then.
  return OpenedStore{d, [d, unlockFn]() { return base::Join({d->Close(), unlockFn()}); }};
}

// ---- open files

std::pair<uint64_t, bool> openFileLimit() {
  // A failed query and an unlimited setting both give false, which checkFileLimit takes as no
  // reason to cap.
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return {0, false};
  return {static_cast<uint64_t>(rl.rlim_cur), true};
}

// Lifts the soft limit to the hard one, which needs no privilege. If that fails, the old limit
// simply stays.
void raiseFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

// Returns the number of app connections to allow. The limit comes in as a function, so the caller
// can supply any source for it.
int64_t checkFileLimit(const std::function<std::pair<uint64_t, bool>()>& limit,
                       int64_t appMaxConnections, const base::log::Logger& log) {
  auto [n, known] = limit();
  if (!known) return appMaxConnections;
  if (n >= static_cast<uint64_t>(appMaxConnections) + kFileLimitHeadroom) {
    return appMaxConnections;
  }
  // App connections could otherwise take every descriptor, and with them the PBX side and the
  // admin API: they get what the reserve leaves (half the limit when the limit is small).
  uint64_t cap = std::max(n > kFileLimitHeadroom ? n - kFileLimitHeadroom : 0, n / 2);
  // The two candidates are equal when the limit is twice the headroom; below that, half the limit
  // is the larger. A limit of 1 gives 0, which is lifted to 1. The inner max keeps the upper bound
  // at 1 or more, as std::clamp needs its bounds in order.
  cap =
      std::clamp<uint64_t>(cap, 1, static_cast<uint64_t>(std::max<int64_t>(appMaxConnections, 1)));
  log.Warn(
      "open-file limit below app_max_connections; raise LimitNOFILE or lower "
      "app_max_connections",
      {base::log::Uint("limit", n), base::log::Int("app_max_connections", appMaxConnections),
       base::log::Int("headroom", static_cast<int64_t>(kFileLimitHeadroom)),
       base::log::Uint("app_connections_cap", cap)});
  return static_cast<int64_t>(cap);
}

// ---- allocator

bool capThreadCaches(const Getenv& getenv) {
  // The weak symbol is null when tcmalloc is not linked, so it must be tested before the call. A
  // value set in the environment wins over the built-in cap.
  if (!MallocExtension_SetNumericProperty || !getenv(kThreadCacheEnv).empty()) return false;
  return MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes",
                                            kThreadCacheBytes) != 0;
}

}  // namespace zuv::server
