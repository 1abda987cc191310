#pragma once
// Small helpers every subsystem uses: URIs, value readers, version texts, MD5, regular-expression
// groups, the session id, environment lookup, query parameters, the custom autoload list, the data
// directory and every SQL statement of the program.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Concurrency.h"
#include "base/Uri.h"
#include "base/Context.h"

struct sqlite3;

namespace grumvale {

// Parses a URI reference the program built itself or got from the game; InternalError otherwise.
Uri mkuri(std::string_view text);

// Reads one whole integer: leading blanks allowed, then an optional "-" and digits, then nothing or
// exactly one line feed. Anything else (or a value beyond 64 bits) gives nothing.
std::optional<std::int64_t> read_maybe_integer(std::string_view text);
// The same for a floating-point number in its ordinary text form.
std::optional<double> read_maybe_double(std::string_view text);
// As read_maybe_integer, or InternalError
// "read_e error: for type Maybe Integer: (<quoted text>,Nothing)".
std::int64_t read_e_integer(std::string_view text);

const std::string& grumvale_version();  // "3.9-prebeta-duzavozu"
std::string version_id();               // "grumvale/" + the version

// 32 lower-case hexadecimal digits of the MD5 of the bytes.
std::string md5_hex(std::string_view bytes);

// Every non-overlapping match of the POSIX extended pattern, leftmost-longest, single-line ("." also
// matches a line feed, "^" and "$" only at the ends); each match as its groups (1 onwards), a group
// that took no part giving the empty text. InternalError for a pattern that does not compile.
std::vector<std::vector<std::string>> regex_groups(std::string_view pattern, std::string_view subject);
// Whether the POSIX extended pattern matches anywhere, multi-line ("^" and "$" also at line breaks).
bool regex_matches(std::string_view pattern, std::string_view subject);

// md5_hex of the only PHPSESSID value of the Cookie header; nothing without one or with two.
std::optional<std::string> session_id_of_cookie(const std::optional<std::string>& cookie);

// The environment variable's value now; nothing when unset. Guarded: safe beside set_env.
std::optional<std::string> lookup_env(const std::string& name);
// Sets (or with nothing, unsets) an environment variable under the same guard.
void set_env(const std::string& name, const std::optional<std::string>& value);

// The form-decoded pairs of the URI's query; nothing when the URI has no query.
std::optional<Params> uri_params(const Uri& uri);

// The ".lua" files of "scripts/custom-autoload" in directory order, bare names. Throws on I/O errors.
std::vector<std::string> custom_autoload_scripts();

// ---------------------------------------------------------------------------------------------
// Data directory and databases

// GRUMVALE_DIRECTORY, else $HOME + "/.grumvale", always ending in "/".
std::string data_directory();
// The folder of a database kind ("sqlite3 log", "sqlite3 chatlog", "state"), created with its
// parents each time; InternalError "Invalid directory path type: <kind>" for any other kind.
std::string dir_for_kind(const std::string& kind);
std::string path_for_kind(const std::string& kind, const std::string& file_name);
// Opens (creating) a database of the kind; the handle is never closed by us.
sqlite3* open_db(const std::string& kind, const std::string& file_name);
// Opens a database file by path with the program's settings (journal and synchronous mode).
sqlite3* open_db_path(const std::string& path);

// An error reported by SQLite; its text names the step and SQLite's message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

using DbParam = std::optional<std::string>;  // absent: NULL
using DbCell = std::optional<std::string>;   // integers in decimal, NULL absent
using DbRow = std::vector<DbCell>;

// Runs one statement with positional parameters and returns all rows. A failure prints
// "db exception: <text>" and "  for query: <sql>" and is raised again.
std::vector<DbRow> db_query(sqlite3* db, std::string_view sql, const std::vector<DbParam>& params = {});
void db_exec(sqlite3* db, std::string_view sql, const std::vector<DbParam>& params = {});

}  // namespace grumvale
