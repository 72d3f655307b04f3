// The SQLite file layer over base/fs: the data of a database file, its rollback journal and its
// write-ahead log is opened, read, written, truncated, synced and removed through base/fs, so that
// the fault table and the power-cut recording reach them as they reach every other stored file.
// Locks and the shared-memory index stay with SQLite's own "unix" layer, which opens the main
// database file a second time for them: the index is not stored data (SQLite rebuilds it from the
// log after a crash), and its byte-range locks need the unix layer's per-process bookkeeping.
// Temporary files without a name (sort spills, statement journals) go to the unix layer whole.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/sqlite.hpp"

namespace base::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr const char* VFS_NAME = "vellox-fs";

// POSIX record locks belong to the process and go with the first close of any descriptor of the
// file. The unix layer therefore never closes a database descriptor while a lock on the file may
// be held; the data descriptors opened here keep the same rule: those of one main database file
// are all closed together, when its last open here closes.
struct SharedDescriptors {
  std::vector<UniqueFd> closed;
  std::size_t opens = 0;
};

std::mutex& shared_mutex() {
  static std::mutex mutex;
  return mutex;
}

using IdentityKey = std::pair<std::uint64_t, std::uint64_t>;

IdentityKey key_of(const FileIdentity& identity) { return {identity.device, identity.inode}; }

std::map<IdentityKey, SharedDescriptors>& shared_descriptors() {
  static auto* table = new std::map<IdentityKey, SharedDescriptors>;  // outlives every connection
  return *table;
}

struct SeamFile {
  sqlite3_file base;  // first: SQLite sees a SeamFile as its sqlite3_file
  // The unix layer's open: every call of a delegated file, the locks and shared memory of a main
  // database file.
  sqlite3_file* inner = nullptr;
  bool delegated = false;
  bool inner_open = false;
  int fd = -1;
  bool main_database = false;
  FileIdentity identity{};
  // The folder is synced at the first sync, so that a new name survives a power cut.
  bool sync_folder_pending = false;
  bool delete_on_close = false;
  char* name = nullptr;  // owned copy (std::malloc), for removal and the folder sync
};

sqlite3_vfs* unix_vfs() { return sqlite3_vfs_find("unix"); }

int error_of(const std::system_error& error) { return error.code().value(); }

// The SQLite code of a failed call: a full disk is SQLITE_FULL whatever the call.
int io_code(int error, int code) { return error == ENOSPC || error == EDQUOT ? SQLITE_FULL : code; }

template <class F>
int guarded(int failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::system_error& error) {
    return io_code(error_of(error), failure);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return failure;
  }
}

SeamFile* seam(sqlite3_file* file) { return reinterpret_cast<SeamFile*>(file); }

fs::path folder_of(const char* name) {
  const fs::path parent = fs::path(name).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void release_descriptor(SeamFile& file) {
  if (file.fd < 0) return;
  UniqueFd owned(file.fd);
  file.fd = -1;
  if (!file.main_database) return;
  const std::lock_guard lock(shared_mutex());
  auto& table = shared_descriptors();
  const auto it = table.find(key_of(file.identity));
  if (it == table.end()) return;
  it->second.closed.push_back(std::move(owned));
  if (--it->second.opens == 0) table.erase(it);  // closes them all
}

// ---- Delegated files: every call to the unix layer
// -----------------------------------------------

int forward_close(sqlite3_file* file) {
  SeamFile& f = *seam(file);
  const int rc = f.inner->pMethods->xClose(f.inner);
  f.inner_open = false;
  return rc;
}
int forward_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xRead(inner, out, amount, offset);
}
int forward_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xWrite(inner, data, amount, offset);
}
int forward_truncate(sqlite3_file* file, sqlite3_int64 size) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xTruncate(inner, size);
}
int forward_sync(sqlite3_file* file, int flags) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xSync(inner, flags);
}
int forward_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xFileSize(inner, size);
}
int forward_lock(sqlite3_file* file, int level) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xLock(inner, level);
}
int forward_unlock(sqlite3_file* file, int level) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xUnlock(inner, level);
}
int forward_check_reserved(sqlite3_file* file, int* out) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xCheckReservedLock(inner, out);
}
int forward_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xFileControl(inner, op, arg);
}
int forward_sector_size(sqlite3_file* file) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xSectorSize(inner);
}
int forward_device_characteristics(sqlite3_file* file) {
  sqlite3_file* inner = seam(file)->inner;
  return inner->pMethods->xDeviceCharacteristics(inner);
}
int forward_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* inner = seam(file)->inner;
  if (inner->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return inner->pMethods->xShmMap(inner, region, size, extend, out);
}
int forward_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* inner = seam(file)->inner;
  if (inner->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return inner->pMethods->xShmLock(inner, offset, n, flags);
}
void forward_shm_barrier(sqlite3_file* file) {
  sqlite3_file* inner = seam(file)->inner;
  if (inner->pMethods->iVersion >= 2) inner->pMethods->xShmBarrier(inner);
}
int forward_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* inner = seam(file)->inner;
  if (inner->pMethods->iVersion < 2) return SQLITE_OK;
  return inner->pMethods->xShmUnmap(inner, delete_flag);
}

const sqlite3_io_methods DELEGATED_METHODS = {
    2,
    forward_close,
    forward_read,
    forward_write,
    forward_truncate,
    forward_sync,
    forward_file_size,
    forward_lock,
    forward_unlock,
    forward_check_reserved,
    forward_file_control,
    forward_sector_size,
    forward_device_characteristics,
    forward_shm_map,
    forward_shm_lock,
    forward_shm_barrier,
    forward_shm_unmap,
    nullptr,
    nullptr,
};

// ---- Files on the seam
// ---------------------------------------------------------------------------

int seam_close(sqlite3_file* file) {
  SeamFile& f = *seam(file);
  int rc = SQLITE_OK;
  if (f.inner_open) {
    rc = f.inner->pMethods->xClose(f.inner);
    f.inner_open = false;
  }
  release_descriptor(f);
  if (f.delete_on_close && f.name != nullptr) {
    const int removed = guarded(SQLITE_IOERR_DELETE, [&] {
      remove_file(f.name);
      return SQLITE_OK;
    });
    if (rc == SQLITE_OK) rc = removed;
  }
  sqlite3_free(f.name);
  f.name = nullptr;
  return rc;
}

int seam_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (amount < 0 || offset < 0) return SQLITE_IOERR_READ;
  return guarded(SQLITE_IOERR_READ, [&] {
    auto* bytes = static_cast<std::uint8_t*>(out);
    const std::size_t wanted = static_cast<std::size_t>(amount);
    const std::size_t got = read_at(seam(file)->fd, std::span<std::uint8_t>(bytes, wanted),
                                    static_cast<std::uint64_t>(offset));
    if (got == wanted) return SQLITE_OK;
    // SQLite expects the missing tail zeroed on a short read.
    std::memset(bytes + got, 0, wanted - got);
    return SQLITE_IOERR_SHORT_READ;
  });
}

int seam_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (amount < 0 || offset < 0) return SQLITE_IOERR_WRITE;
  return guarded(SQLITE_IOERR_WRITE, [&] {
    write_all_at(seam(file)->fd,
                 ByteView(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(amount)),
                 static_cast<std::uint64_t>(offset));
    return SQLITE_OK;
  });
}

int seam_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (size < 0) return SQLITE_IOERR_TRUNCATE;
  return guarded(SQLITE_IOERR_TRUNCATE, [&] {
    truncate_fd(seam(file)->fd, static_cast<std::uint64_t>(size));
    return SQLITE_OK;
  });
}

int seam_sync(sqlite3_file* file, int) {
  SeamFile& f = *seam(file);
  const int rc = guarded(SQLITE_IOERR_FSYNC, [&] {
    sync_fd(f.fd);
    return SQLITE_OK;
  });
  if (rc != SQLITE_OK || !f.sync_folder_pending) return rc;
  return guarded(SQLITE_IOERR_DIR_FSYNC, [&] {
    sync_directory(folder_of(f.name));
    f.sync_folder_pending = false;
    return SQLITE_OK;
  });
}

int seam_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return guarded(SQLITE_IOERR_FSTAT, [&] {
    const std::uint64_t bytes = stat_fd(seam(file)->fd).size;
    *size = static_cast<sqlite3_int64>(bytes);
    return SQLITE_OK;
  });
}

// A journal or a log is never locked: SQLite locks the main database file only.
int seam_lock(sqlite3_file* file, int level) {
  SeamFile& f = *seam(file);
  return f.inner_open ? forward_lock(file, level) : SQLITE_OK;
}
int seam_unlock(sqlite3_file* file, int level) {
  SeamFile& f = *seam(file);
  return f.inner_open ? forward_unlock(file, level) : SQLITE_OK;
}
int seam_check_reserved(sqlite3_file* file, int* out) {
  SeamFile& f = *seam(file);
  if (f.inner_open) return forward_check_reserved(file, out);
  *out = 0;
  return SQLITE_OK;
}

int seam_file_control(sqlite3_file* file, int op, void* arg) {
  SeamFile& f = *seam(file);
  switch (op) {
    // Questions and flags of the lock layer; none of them writes the file.
    case SQLITE_FCNTL_LOCKSTATE:
    case SQLITE_FCNTL_HAS_MOVED:
    case SQLITE_FCNTL_PERSIST_WAL:
    case SQLITE_FCNTL_POWERSAFE_OVERWRITE:
      return f.inner_open ? forward_file_control(file, op, arg) : SQLITE_NOTFOUND;
    default:
      // Size hints and chunk sizes would grow the file behind the seam's back: SQLite then simply
      // writes what it needs.
      return SQLITE_NOTFOUND;
  }
}

int seam_sector_size(sqlite3_file*) { return 4096; }

int seam_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

int seam_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  if (!seam(file)->inner_open) return SQLITE_IOERR_SHMMAP;
  return forward_shm_map(file, region, size, extend, out);
}
int seam_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  if (!seam(file)->inner_open) return SQLITE_IOERR_SHMLOCK;
  return forward_shm_lock(file, offset, n, flags);
}
void seam_shm_barrier(sqlite3_file* file) {
  if (seam(file)->inner_open) forward_shm_barrier(file);
}
int seam_shm_unmap(sqlite3_file* file, int delete_flag) {
  if (!seam(file)->inner_open) return SQLITE_OK;
  return forward_shm_unmap(file, delete_flag);
}

const sqlite3_io_methods SEAM_METHODS = {
    2,
    seam_close,
    seam_read,
    seam_write,
    seam_truncate,
    seam_sync,
    seam_file_size,
    seam_lock,
    seam_unlock,
    seam_check_reserved,
    seam_file_control,
    seam_sector_size,
    seam_device_characteristics,
    seam_shm_map,
    seam_shm_lock,
    seam_shm_barrier,
    seam_shm_unmap,
    nullptr,
    nullptr,
};

// The permission bits of a journal or a log follow those of its database, as SQLite's own layer
// gives them; a main database is created 0644, reduced by the umask.
unsigned creation_mode(const char* name, int flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return 0644;
  const char* database = sqlite3_filename_database(name);
  if (database == nullptr) return 0644;
  struct stat st {};
  if (::stat(database, &st) != 0) return 0644;
  return st.st_mode & 0777;
}

int seam_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
  SeamFile& f = *seam(file);
  f = SeamFile{};
  f.base.pMethods = nullptr;
  f.inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(SeamFile));
  sqlite3_vfs* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  constexpr int TEMPORARY = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                            SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;
  if (name == nullptr || (flags & TEMPORARY) != 0) {
    const int rc = unix->xOpen(unix, name, f.inner, flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    f.delegated = true;
    f.inner_open = true;
    f.base.pMethods = &DELEGATED_METHODS;
    return SQLITE_OK;
  }
  f.main_database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f.delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
  f.name = sqlite3_mprintf("%s", name);
  if (f.name == nullptr) return SQLITE_NOMEM;
  const bool writable = (flags & SQLITE_OPEN_READWRITE) != 0;
  int open_flags = writable ? O_RDWR : O_RDONLY;
  if ((flags & SQLITE_OPEN_CREATE) != 0) open_flags |= O_CREAT;
  if ((flags & SQLITE_OPEN_EXCLUSIVE) != 0) open_flags |= O_EXCL;
  int result_flags = flags;
  const int rc = guarded(SQLITE_CANTOPEN, [&] {
    const bool existed = lstat_path(f.name).has_value();
    UniqueFd fd;
    try {
      fd = open_file(f.name, open_flags, creation_mode(name, flags));
    } catch (const std::system_error& error) {
      // SQLite's own rule: a database that cannot be written is opened read-only.
      if (!writable || (error_of(error) != EACCES && error_of(error) != EROFS)) throw;
      fd = open_file(f.name, O_RDONLY);
      result_flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    // As SQLite's own layer: every open that may create a journal or a log syncs the folder at
    // its first sync, since the open that created the name may never sync it.
    constexpr int LOGS = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;
    f.sync_folder_pending = !existed || ((flags & SQLITE_OPEN_CREATE) != 0 && (flags & LOGS) != 0);
    f.identity = stat_fd(fd.get()).identity();
    f.fd = fd.release();
    return SQLITE_OK;
  });
  if (rc != SQLITE_OK) {
    sqlite3_free(f.name);
    f.name = nullptr;
    return SQLITE_CANTOPEN;
  }
  if (f.main_database) {
    {
      const std::lock_guard lock(shared_mutex());
      ++shared_descriptors()[key_of(f.identity)].opens;
    }
    // The file exists now: the unix layer only opens it, for its locks and shared memory.
    const int inner_flags =
        result_flags & ~(SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE);
    const int inner_rc = unix->xOpen(unix, name, f.inner, inner_flags, nullptr);
    if (inner_rc != SQLITE_OK) {
      release_descriptor(f);
      sqlite3_free(f.name);
      f.name = nullptr;
      return inner_rc;
    }
    f.inner_open = true;
  }
  if (out_flags != nullptr) *out_flags = result_flags;
  f.base.pMethods = &SEAM_METHODS;
  return SQLITE_OK;
}

int seam_delete(sqlite3_vfs*, const char* name, int sync_folder) {
  return guarded(SQLITE_IOERR_DELETE, [&] {
    if (!remove_file(name)) return SQLITE_IOERR_DELETE_NOENT;
    if (sync_folder != 0) sync_directory(folder_of(name));
    return SQLITE_OK;
  });
}

// Questions about names and the system's services: the unix layer answers them; none changes a
// stored file.
int seam_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix->xAccess(unix, name, flags, out);
}
int seam_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix->xFullPathname(unix, name, size, out);
}
void* seam_dl_open(sqlite3_vfs* vfs, const char* name) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix->xDlOpen(unix, name);
}
void seam_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  unix->xDlError(unix, size, out);
}
void (*seam_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix->xDlSym(unix, handle, symbol);
}
void seam_dl_close(sqlite3_vfs* vfs, void* handle) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  unix->xDlClose(unix, handle);
}
int seam_randomness(sqlite3_vfs* vfs, int size, char* out) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix->xRandomness(unix, size, out);
}
int seam_sleep(sqlite3_vfs* vfs, int microseconds) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix->xSleep(unix, microseconds);
}
int seam_current_time(sqlite3_vfs* vfs, double* out) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix->xCurrentTime(unix, out);
}
int seam_last_error(sqlite3_vfs* vfs, int size, char* out) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  return unix->xGetLastError(unix, size, out);
}
int seam_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  auto* unix = static_cast<sqlite3_vfs*>(vfs->pAppData);
  if (unix->iVersion >= 2 && unix->xCurrentTimeInt64 != nullptr) {
    return unix->xCurrentTimeInt64(unix, out);
  }
  double days = 0;
  const int rc = unix->xCurrentTime(unix, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

sqlite3_vfs* make_vfs() {
  sqlite3_vfs* unix = unix_vfs();
  if (unix == nullptr) throw Error(SQLITE_ERROR, SQLITE_ERROR, "SQLite has no unix file layer");
  static sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(sizeof(SeamFile)) + unix->szOsFile;
  vfs.mxPathname = unix->mxPathname;
  vfs.zName = VFS_NAME;
  vfs.pAppData = unix;
  vfs.xOpen = seam_open;
  vfs.xDelete = seam_delete;
  vfs.xAccess = seam_access;
  vfs.xFullPathname = seam_full_pathname;
  vfs.xDlOpen = seam_dl_open;
  vfs.xDlError = seam_dl_error;
  vfs.xDlSym = seam_dl_sym;
  vfs.xDlClose = seam_dl_close;
  vfs.xRandomness = seam_randomness;
  vfs.xSleep = seam_sleep;
  vfs.xCurrentTime = seam_current_time;
  vfs.xGetLastError = seam_last_error;
  vfs.xCurrentTimeInt64 = seam_current_time_int64;
  const int rc = sqlite3_vfs_register(&vfs, /*makeDflt=*/0);
  if (rc != SQLITE_OK) throw Error(rc, rc, sqlite3_errstr(rc));
  return &vfs;
}

}  // namespace

const char* file_seam_vfs() {
  static const sqlite3_vfs* vfs = make_vfs();
  return vfs->zName;
}

}  // namespace base::sqlite
