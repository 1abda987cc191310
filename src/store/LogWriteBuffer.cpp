#include "store/LogWriteBuffer.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace grumvale {

namespace {

// SQLite's size of a log frame's header; the page follows it. Bytes 4 to 7 of the header hold the
// database's size in pages after a commit, and zero in every frame but a transaction's last.
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* base_vfs = nullptr;

// One open file of the layer. SQLite gives the layer room for this and for the base layer's file,
// which follows it.
struct File {
    sqlite3_file file;  // first: SQLite sees this
    sqlite3_file* base;
    File* log;  // of a database file: its write-ahead log, while that is open
    File* db;   // of a write-ahead log: its database file; null for any other file
    char* buffer;       // of a log: made at its first write (a handle that only reads the log has none);
                        // without room the log is written as it comes
    int held;           // bytes gathered, to go at offset `at`
    sqlite3_int64 at;
    bool commit_frame;  // the frame header just gathered is a commit's: its page ends the transaction
};

constexpr std::size_t kBaseOffset = (sizeof(File) + 15) & ~std::size_t{15};

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* base_of(sqlite3_file* f) { return as_file(f)->base; }

// Writes out what the log holds; on a failure the bytes are dropped, as an unbuffered write would
// have left them unwritten, and the error is returned.
int write_out(File* f) {
    if (f->held == 0) return SQLITE_OK;
    const int held = f->held;
    f->held = 0;
    return f->base->pMethods->xWrite(f->base, f->buffer, held, f->at);
}

// Before SQLite publishes or reads the log through the database file's shared index, everything
// written to the log is in the file: other handles read the log's pages from the file.
void write_out_log_of(sqlite3_file* db) {
    if (File* log = as_file(db)->log) write_out(log);
}

uint32_t big_endian_at(const void* data, int offset) {
    const auto* p = static_cast<const unsigned char*>(data) + offset;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int log_write(File* f, const void* data, int amount, sqlite3_int64 offset) {
    if (f->held > 0 && f->at + f->held != offset) {
        if (int rc = write_out(f); rc != SQLITE_OK) return rc;
    }
    const bool ends_commit = f->commit_frame && amount != kFrameHeaderBytes;
    f->commit_frame = amount == kFrameHeaderBytes && big_endian_at(data, 4) != 0;
    if (static_cast<std::size_t>(f->held) + static_cast<std::size_t>(amount) > kLogWriteBufferBytes) {
        if (int rc = write_out(f); rc != SQLITE_OK) return rc;
    }
    if (f->buffer == nullptr) f->buffer = static_cast<char*>(std::malloc(kLogWriteBufferBytes));
    if (static_cast<std::size_t>(amount) > kLogWriteBufferBytes || f->buffer == nullptr) {
        return f->base->pMethods->xWrite(f->base, data, amount, offset);
    }
    if (f->held == 0) f->at = offset;
    std::memcpy(f->buffer + f->held, data, static_cast<std::size_t>(amount));
    f->held += amount;
    return ends_commit ? write_out(f) : SQLITE_OK;
}

int x_close(sqlite3_file* file) {
    File* f = as_file(file);
    int written = SQLITE_OK;
    if (f->db != nullptr) {
        written = write_out(f);
        if (f->db->log == f) f->db->log = nullptr;
    }
    if (File* log = f->log) {
        // SQLite closes a log before its database; should it not, the log goes on unbuffered.
        write_out(log);
        log->db = nullptr;
    }
    std::free(f->buffer);
    f->buffer = nullptr;
    int rc = f->base->pMethods->xClose(f->base);
    return rc != SQLITE_OK ? rc : written;
}

// The calls on a log that must find its whole content in the file.
int written_first(sqlite3_file* file) { return as_file(file)->db != nullptr ? write_out(as_file(file)) : SQLITE_OK; }

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    if (int rc = written_first(file); rc != SQLITE_OK) return rc;
    return base_of(file)->pMethods->xRead(base_of(file), data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (as_file(file)->db != nullptr) return log_write(as_file(file), data, amount, offset);
    return base_of(file)->pMethods->xWrite(base_of(file), data, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (int rc = written_first(file); rc != SQLITE_OK) return rc;
    return base_of(file)->pMethods->xTruncate(base_of(file), size);
}

int x_sync(sqlite3_file* file, int flags) {
    if (int rc = written_first(file); rc != SQLITE_OK) return rc;
    return base_of(file)->pMethods->xSync(base_of(file), flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    if (int rc = written_first(file); rc != SQLITE_OK) return rc;
    return base_of(file)->pMethods->xFileSize(base_of(file), size);
}

int x_lock(sqlite3_file* file, int level) { return base_of(file)->pMethods->xLock(base_of(file), level); }

int x_unlock(sqlite3_file* file, int level) { return base_of(file)->pMethods->xUnlock(base_of(file), level); }

int x_check_reserved_lock(sqlite3_file* file, int* out) {
    return base_of(file)->pMethods->xCheckReservedLock(base_of(file), out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    if (int rc = written_first(file); rc != SQLITE_OK) return rc;
    return base_of(file)->pMethods->xFileControl(base_of(file), op, arg);
}

int x_sector_size(sqlite3_file* file) { return base_of(file)->pMethods->xSectorSize(base_of(file)); }

int x_device_characteristics(sqlite3_file* file) {
    return base_of(file)->pMethods->xDeviceCharacteristics(base_of(file));
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    write_out_log_of(file);
    return base_of(file)->pMethods->xShmMap(base_of(file), region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    write_out_log_of(file);
    return base_of(file)->pMethods->xShmLock(base_of(file), offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
    write_out_log_of(file);
    base_of(file)->pMethods->xShmBarrier(base_of(file));
}

int x_shm_unmap(sqlite3_file* file, int remove) {
    write_out_log_of(file);
    return base_of(file)->pMethods->xShmUnmap(base_of(file), remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    if (base_of(file)->pMethods->iVersion < 3) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return base_of(file)->pMethods->xFetch(base_of(file), offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    if (base_of(file)->pMethods->iVersion < 3) return SQLITE_OK;
    return base_of(file)->pMethods->xUnfetch(base_of(file), offset, page);
}

const sqlite3_io_methods kMethods = {3,
                                     x_close,
                                     x_read,
                                     x_write,
                                     x_truncate,
                                     x_sync,
                                     x_file_size,
                                     x_lock,
                                     x_unlock,
                                     x_check_reserved_lock,
                                     x_file_control,
                                     x_sector_size,
                                     x_device_characteristics,
                                     x_shm_map,
                                     x_shm_lock,
                                     x_shm_barrier,
                                     x_shm_unmap,
                                     x_fetch,
                                     x_unfetch};

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = as_file(file);
    std::memset(f, 0, sizeof(File));
    f->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kBaseOffset);
    std::memset(f->base, 0, static_cast<std::size_t>(base_vfs->szOsFile));
    int rc = base_vfs->xOpen(base_vfs, name, f->base, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f->base->pMethods != nullptr) f->base->pMethods->xClose(f->base);
        f->file.pMethods = nullptr;
        return rc;
    }
    if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
        // The database file of the log is this layer's too: the same handle opened both.
        f->db = as_file(sqlite3_database_file_object(name));
        f->db->log = f;
    }
    f->file.pMethods = &kMethods;
    return SQLITE_OK;
}

// The rest of the layer is the base layer's, called with the base layer.
int x_delete(sqlite3_vfs*, const char* name, int sync) { return base_vfs->xDelete(base_vfs, name, sync); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return base_vfs->xAccess(base_vfs, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base_vfs->xFullPathname(base_vfs, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void x_dl_error(sqlite3_vfs*, int size, char* out) { base_vfs->xDlError(base_vfs, size, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return base_vfs->xDlSym(base_vfs, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) { base_vfs->xDlClose(base_vfs, handle); }
int x_randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }
int x_sleep(sqlite3_vfs*, int micros) { return base_vfs->xSleep(base_vfs, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int x_get_last_error(sqlite3_vfs*, int size, char* out) { return base_vfs->xGetLastError(base_vfs, size, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }

constexpr const char* kVfsName = "grumvale-logbuffer";

sqlite3_vfs make_vfs() {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr || base_vfs->iVersion < 2) throw std::runtime_error("SQLite has no usable file layer");
    sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kBaseOffset) + base_vfs->szOsFile;
    vfs.mxPathname = base_vfs->mxPathname;
    vfs.zName = kVfsName;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_get_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    return vfs;
}

}  // namespace

const char* log_write_buffer_vfs() {
    static sqlite3_vfs vfs = make_vfs();
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register " + std::string(kVfsName));
    });
    return kVfsName;
}

}  // namespace grumvale
