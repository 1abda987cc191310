#pragma once
// Where the databases live and how they are opened and queried: the data directory and its folders,
// the one way to open a database file, statements with positional parameters, and the working copy
// that log parses read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/FileNames.h"

struct sqlite3;
struct sqlite3_stmt;

namespace grumvale {

// GRUMVALE_DIRECTORY unless unset or empty, else $HOME + "/.grumvale", always ending in "/".
std::string data_directory();
// The folder of a database kind ("sqlite3 log", "sqlite3 chatlog", "state"), created with its
// parents each time; InternalError "Invalid directory path type: <kind>" for any other kind.
std::string dir_for_kind(const std::string& kind);
// The path of a file in the folder of the kind; InternalError, and no folder made, for a file name
// that would leave the folder (see stays_in_folder).
std::string path_for_kind(const std::string& kind, const std::string& file_name);

using DbParam = std::optional<std::string>;  // absent: NULL
using DbCell = std::optional<std::string>;   // integers in decimal, NULL absent
using DbRow = std::vector<DbCell>;

// Statements kept prepared per open handle; a handle that meets more distinct texts prepares the rest
// per call (state tables are named per day, so the texts of a long-lived handle keep coming).
inline constexpr std::size_t kMaxCachedStatements = 64;

// An open SQLite handle and the statements db_query keeps prepared for it, closed together when their
// owner goes. Move-only: the handle has one owner, and the databases the server opens are owned by
// their queues (store/DbWorkers.h). Used by one thread at a time.
class SqliteDb {
public:
    SqliteDb() = default;
    // Takes the handle over (SQLite gives one even for a failed open, and it must be closed too).
    explicit SqliteDb(sqlite3* db) noexcept : db_(db) {}
    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb() { reset(); }

    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    // Finalizes the kept statements and closes the handle now (statements still open elsewhere keep
    // it alive until they are finalized).
    void reset() noexcept;

private:
    friend struct StatementRun;  // db_query's use of the cache

    // A kept statement is idle (reset, no bindings). A run takes it out and gives it back, so a text met
    // again while its statement runs is prepared anew.
    struct Kept {
        sqlite3_stmt* stmt;
        std::uint64_t last_use;
    };
    // The statement kept for the text, taken out of the cache; null when none is kept.
    sqlite3_stmt* take_statement(std::string_view sql);
    // Keeps the idle statement; when the cache is full, the statement used longest ago goes. Gives
    // back what the caller must finalize (null when nothing).
    sqlite3_stmt* keep_statement(std::string_view sql, sqlite3_stmt* stmt);

    sqlite3* db_ = nullptr;
    std::map<std::string, Kept, std::less<>> statements_;
    std::uint64_t uses_ = 0;
};

// Opens (creating) a database of the kind.
SqliteDb open_db(const std::string& kind, const std::string& file_name);
// Opens a database file by path with the program's settings (journal and synchronous mode); a file
// it creates is readable by its owner only. Only for a file this process does not have open: the
// descriptor it opens and closes to make the file would drop the locks SQLite holds on it.
SqliteDb open_db_path(const std::string& path);

// Moves what the write-ahead log beside a database file holds into the file, through a plain handle
// that sets no journal mode or other setting of ours; when it is the last handle on the file, SQLite
// also removes the log as it closes. A log that another handle keeps in use may stay, in part.
void fold_write_ahead_log(const std::string& path);

// An error reported by SQLite; its text names the step and SQLite's message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Runs one statement with positional parameters and returns all rows. A failure prints
// "db exception: <text>" and "  for query: <sql>" and is raised again. The statement is prepared once
// per handle and kept (up to kMaxCachedStatements texts) until the handle closes.
std::vector<DbRow> db_query(SqliteDb& db, std::string_view sql, const std::vector<DbParam>& params = {});
void db_exec(SqliteDb& db, std::string_view sql, const std::vector<DbParam>& params = {});

// Copies (or bzip2-decompresses) an ascension-log database to kTempLogparseDb and returns that path.
std::string temp_logparse_db(const std::string& path, bool compressed);

}  // namespace grumvale
