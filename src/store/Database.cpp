#include "store/Database.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>

#include <filesystem>

#include "base/Console.h"
#include "base/Error.h"
#include "base/Fd.h"
#include "base/Platform.h"
#include "base/Show.h"
#include "base/Util.h"

namespace grumvale {

std::string data_directory() {
    std::string dir = lookup_env("GRUMVALE_DIRECTORY").value_or("");
    // An empty setting is no setting: taken as a path it would put the databases at "/".
    if (dir.empty()) dir = lookup_env("HOME").value_or("") + "/" + kDefaultDataFolder;
    if (dir.back() != '/') dir += '/';
    return dir;
}

std::string dir_for_kind(const std::string& kind) {
    std::string folder;
    if (kind == "sqlite3 log") {
        folder = kPageLoadDbFolder;
    } else if (kind == "sqlite3 chatlog") {
        folder = kChatLogDbFolder;
    } else if (kind == "state") {
        folder = kStateFolder;
    } else {
        throw InternalError("Invalid directory path type: " + kind);
    }
    std::string path = data_directory() + folder;
    create_private_directories(path);
    return path;
}

std::string path_for_kind(const std::string& kind, const std::string& file_name) {
    // The last gate before a path in the data directory: no name ever reaches outside its folder.
    require_stays_in_folder(file_name, "Invalid " + kind + " file name");
    return dir_for_kind(kind) + file_name;
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statements_(std::exchange(other.statements_, {})),
      uses_(other.uses_) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        reset();
        db_ = std::exchange(other.db_, nullptr);
        statements_ = std::exchange(other.statements_, {});
        uses_ = other.uses_;
    }
    return *this;
}

void SqliteDb::reset() noexcept {
    for (auto& [sql, kept] : statements_) sqlite3_finalize(kept.stmt);
    statements_.clear();
    if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

sqlite3_stmt* SqliteDb::take_statement(std::string_view sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second.stmt;
    statements_.erase(it);
    return stmt;
}

sqlite3_stmt* SqliteDb::keep_statement(std::string_view sql, sqlite3_stmt* stmt) {
    if (statements_.count(sql)) return stmt;
    sqlite3_stmt* evicted = nullptr;
    if (statements_.size() >= kMaxCachedStatements) {
        auto oldest = statements_.begin();
        for (auto it = statements_.begin(); it != statements_.end(); ++it)
            if (it->second.last_use < oldest->second.last_use) oldest = it;
        evicted = oldest->second.stmt;
        statements_.erase(oldest);
    }
    statements_.emplace(std::string(sql), Kept{stmt, ++uses_});
    return evicted;
}

namespace {

// A handle on the file with the settings every handle of the program has.
SqliteDb open_handle(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    // Owned from here: no handle (and no open file) is left behind by a failure below, such as a file
    // that is not a database.
    SqliteDb owner(db);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        throw SqliteError(rc, "SQLite3 returned error " + std::to_string(rc) + " while attempting to open " +
                                  show_string(path) + ": " + message);
    }
    sqlite3_extended_result_codes(db, 1);
    // A waiting reader of the same file (an ascension-log page) must not fail a worker's write.
    sqlite3_busy_timeout(db, 10000);
    return owner;
}

}  // namespace

SqliteDb open_db_path(const std::string& path) {
    // A new database is readable by its owner only; SQLite gives its -wal and -shm files the mode of
    // the database. Made here because SQLite itself creates files for everyone to read. A file that
    // cannot be made here is left to SQLite to report.
    int created = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (created >= 0) ::close(created);
    SqliteDb owner = open_handle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Write-ahead log with normal syncing: a crash of the process never corrupts the file and keeps
    // every committed statement; only a power loss may drop the last commits. SQLite copies the log
    // back into the file itself, in the commit that takes the log past its bound.
    db_query(owner, "PRAGMA journal_mode=WAL;");
    db_exec(owner, "PRAGMA synchronous=NORMAL;");
    return owner;
}

void fold_write_ahead_log(const std::string& path) {
    // None of our settings: the journal mode stays the file's own.
    SqliteDb db = open_handle(path, SQLITE_OPEN_READWRITE);
    // A log that another handle is reading is not waited for: it stays, and the caller sees it.
    sqlite3_busy_timeout(db.get(), 0);
    // The first statement reads the file and takes up its log; the checkpoint moves every frame in.
    db_query(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    // Closing the last handle on the file folds in anything left and removes the log.
    db.reset();
}

SqliteDb open_db(const std::string& kind, const std::string& file_name) {
    return open_db_path(path_for_kind(kind, file_name));
}

// A prepared statement for one run: taken from the handle's cache or prepared, and afterwards reset
// and given back to the cache, or finalized when the run failed.
struct StatementRun {
    SqliteDb& db;
    std::string_view sql;
    sqlite3_stmt* stmt = nullptr;
    bool failed = true;

    StatementRun(SqliteDb& owner, std::string_view text) : db(owner), sql(text), stmt(owner.take_statement(text)) {}
    StatementRun(const StatementRun&) = delete;
    StatementRun& operator=(const StatementRun&) = delete;
    ~StatementRun() {
        if (stmt == nullptr) return;
        if (failed) {
            sqlite3_finalize(stmt);
            return;
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (sqlite3_stmt* surplus = db.keep_statement(sql, stmt)) sqlite3_finalize(surplus);
    }
};

namespace {

[[noreturn]] void raise_sqlite(sqlite3* db, int rc, const char* step) {
    throw SqliteError(rc, std::string("SQLite3 returned error ") + std::to_string(rc) + " while attempting to perform " +
                              step + ": " + sqlite3_errmsg(db));
}

}  // namespace

std::vector<DbRow> db_query(SqliteDb& owner, std::string_view sql, const std::vector<DbParam>& params) {
    std::vector<DbRow> rows;
    bool unexpected = false;
    sqlite3* db = owner.get();
    try {
        StatementRun st(owner, sql);
        int rc = SQLITE_OK;
        if (st.stmt == nullptr) {
            rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.stmt, nullptr);
            if (rc != SQLITE_OK) raise_sqlite(db, rc, "prepare");
            if (st.stmt == nullptr) raise_sqlite(db, SQLITE_MISUSE, "prepare (empty statement)");
        }
        for (std::size_t i = 0; i < params.size(); ++i) {
            int index = static_cast<int>(i) + 1;
            // The parameters outlive the run (the statement is reset before they go): no copy.
            rc = params[i] ? sqlite3_bind_text(st.stmt, index, params[i]->data(),
                                               static_cast<int>(params[i]->size()), SQLITE_STATIC)
                           : sqlite3_bind_null(st.stmt, index);
            if (rc != SQLITE_OK) raise_sqlite(db, rc, "bind");
        }
        while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
            int columns = sqlite3_column_count(st.stmt);
            DbRow row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(st.stmt, c)) {
                case SQLITE_NULL: row.emplace_back(); break;
                case SQLITE_INTEGER: row.emplace_back(std::to_string(sqlite3_column_int64(st.stmt, c))); break;
                case SQLITE_TEXT: {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, c));
                    row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, c))));
                    break;
                }
                default:
                    unexpected = true;
                    row.emplace_back();
                }
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) raise_sqlite(db, rc, "step");
        st.failed = false;
    } catch (const std::exception& e) {
        console_line(std::string("db exception: ") + e.what());
        console_line("  for query: " + std::string(sql));
        throw;
    }
    if (unexpected) throw InternalError("Unexpected database contents");
    return rows;
}

void db_exec(SqliteDb& db, std::string_view sql, const std::vector<DbParam>& params) { db_query(db, sql, params); }

namespace {

void decompress_bzip2_file(const std::string& source, const std::string& target) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(source.c_str(), "rb"), &std::fclose);
    if (!in) raise_errno("opening " + source);
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(target.c_str(), "wb"), &std::fclose);
    if (!out) raise_errno("creating " + target);
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw std::runtime_error("bzip2: cannot start decompression");
    std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(&stream, [](bz_stream* s) { BZ2_bzDecompressEnd(s); });
    std::vector<char> input(1 << 16), output(1 << 16);
    int rc = BZ_OK;
    bool eof = false;
    while (rc != BZ_STREAM_END) {
        if (stream.avail_in == 0 && !eof) {
            std::size_t n = std::fread(input.data(), 1, input.size(), in.get());
            if (std::ferror(in.get())) raise_errno("reading " + source);
            eof = n == 0;
            stream.next_in = input.data();
            stream.avail_in = static_cast<unsigned>(n);
        }
        if (eof && stream.avail_in == 0) throw std::runtime_error("bzip2: data ends before the end of the stream");
        stream.next_out = output.data();
        stream.avail_out = static_cast<unsigned>(output.size());
        rc = BZ2_bzDecompress(&stream);
        if (rc != BZ_OK && rc != BZ_STREAM_END) throw std::runtime_error("bzip2: damaged data (" + std::to_string(rc) + ")");
        std::size_t produced = output.size() - stream.avail_out;
        if (produced > 0 && std::fwrite(output.data(), 1, produced, out.get()) != produced) raise_errno("writing " + target);
    }
    if (std::fflush(out.get()) != 0) raise_errno("writing " + target);
}

}  // namespace

namespace {

// What an earlier copy may have left beside the target: SQLite would apply a stale write-ahead log
// or hot journal to the new copy.
void remove_database_leftovers(const std::string& target) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        std::error_code ec;
        std::filesystem::remove(target + suffix, ec);
        if (ec) throw std::system_error(ec, "removing " + target + suffix);
    }
}

// Copies a page-load database that its worker may still be writing. The databases keep a
// write-ahead log, so the file alone lacks the latest pages: SQLite's backup reads the database
// as a whole, log included, in one consistent snapshot.
void copy_database(const std::string& source, const std::string& target) {
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) raise_errno("opening " + source);
    auto fail = [](sqlite3* db, int rc, const std::string& what) {
        throw SqliteError(rc, "SQLite3 returned error " + std::to_string(rc) + " while " + what + ": " +
                                         (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    };
    auto open = [&fail](const std::string& path, int flags, const std::string& what) {
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
        SqliteDb db(handle);
        if (rc != SQLITE_OK) fail(handle, rc, what);
        return db;
    };
    SqliteDb src = open(source, SQLITE_OPEN_READONLY, "opening " + source);
    sqlite3_busy_timeout(src.get(), 10000);
    SqliteDb dst = open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "creating " + target);
    sqlite3_backup* backup = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
    if (backup == nullptr) fail(dst.get(), sqlite3_errcode(dst.get()), "copying " + source);
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) fail(dst.get(), rc, "copying " + source);
}

}  // namespace

std::string temp_logparse_db(const std::string& path, bool compressed) {
    const std::string target = kTempLogparseDb;
    remove_database_leftovers(target);
    if (compressed) {
        decompress_bzip2_file(path, target);
    } else {
        std::filesystem::remove(target);
        copy_database(path, target);
    }
    return target;
}

}  // namespace grumvale
