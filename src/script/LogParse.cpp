/*
 * Runs a Lua script against a page-load database and hands back its result as JSON, with the owner
 * details it reported. Host functions bound to the borrowed database handle each prepare a
 * short-lived query, check the column types and push the values onto the script's stack. The
 * runner keeps the error handler at stack index 1, converts the result while the state is open,
 * and reads the reported details after it has closed.
 */
#include "script/LogParse.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/Console.h"
#include "base/Error.h"
#include "base/FileNames.h"
#include "base/Json.h"
#include "base/Show.h"
#include "base/Uri.h"
#include "base/Util.h"
#include "script/Conversions.h"
#include "script/DataFiles.h"
#include "script/Guard.h"
#include "script/LuaInstance.h"
#include "script/ScriptFunctions.h"
#include "store/Database.h"

namespace grumvale::lua {

using namespace scripting;

namespace {

// The columns of the page-load table: the only names get_line_text puts into its statement, so no
// script text ever becomes SQL text.
constexpr std::array<std::string_view, 11> kPageloadsColumns = {
    "idx", "time", "statusbefore", "statusafter", "statebefore", "stateafter",
    "sessionid", "requestedurl", "parameters", "retrievedurl", "pagetext"};

// One prepared statement, finalized on every path.
class Statement {
public:
    // When preparing fails SQLite leaves stmt_ null, so the throw leaks nothing even though the
    // destructor does not run for a half-built object.
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) throw SqliteError(rc, "prepare " + sql + ": " + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True with a row to read, false at the end.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw SqliteError(rc, std::string("step: ") + sqlite3_errmsg(db_));
    }
    int columns() const { return sqlite3_column_count(stmt_); }
    // Ask for the type before calling text(): reading an integer as text may convert the value in
    // place, and its type is then undefined.
    bool is_text(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_TEXT; }
    bool is_integer(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_INTEGER; }
    std::string text(int i) const {
        // The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL
        // becomes an empty string, and zero bytes inside the text are kept.
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
    std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The leading space lets this follow a column list: 7 gives " FROM pageloads WHERE idx == 7;".
std::string where_idx(std::int32_t idx) { return " FROM pageloads WHERE idx == " + std::to_string(idx) + ";"; }

// Builds a Lua array from key 1: rows with idx 12 and 15 give {12, 15}, and an empty table gives
// {}.
int get_log_lines(sqlite3* db, lua_State* L) {
    Statement query(db, "SELECT idx FROM pageloads;");
    newtable(L);
    int key = 0;
    while (query.step()) {
        if (query.columns() != 1 || !query.is_integer(0)) throw InternalError("get_log_lines: idx is not an integer");
        pushnumber(L, static_cast<double>(query.integer(0)));
        rawseti(L, -2, ++key);
    }
    return 1;
}

int get_line_text(sqlite3* db, lua_State* L) {
    const std::int32_t idx = peek_param<std::int32_t>(L, 1);
    const std::string column = peek_param<std::string>(L, 2);
    // SQLite cannot bind a column name as a parameter, so the name must pass this check before it
    // is joined into the statement.
    if (std::find(kPageloadsColumns.begin(), kPageloadsColumns.end(), column) == kPageloadsColumns.end())
        throw InternalError("get_line_text: no such pageloads column: " + show_string(column));
    Statement query(db, "SELECT " + column + where_idx(idx));
    // The order matters, as column values may be read only after step() found a row. A missing row
    // or a value that is not text gives the script no result rather than an error.
    if (!query.step() || query.columns() != 1 || !query.is_text(0)) return 0;
    pushbytestring(L, query.text(0));
    return 1;
}

int get_line_allparams(sqlite3* db, lua_State* L) {
    const std::int32_t idx = peek_param<std::int32_t>(L, 1);
    Statement query(db, "SELECT requestedurl, retrievedurl, parameters" + where_idx(idx));
    if (!query.step()) return 0;
    std::optional<Uri> requested = query.is_text(0) ? parse_uri_reference(query.text(0)) : std::nullopt;
    std::optional<Uri> retrieved = query.is_text(1) ? parse_uri_reference(query.text(1)) : std::nullopt;
    // Both URLs are required, so a NULL one fails like an unparsable one; the form parameters may
    // be absent.
    if (!requested || !retrieved) throw InternalError("get_line_allparams: invalid URL in row " + std::to_string(idx));
    std::optional<Params> form = query.is_text(2) ? read_pairs(query.text(2)) : std::nullopt;
    newtable(L);
    // Later pairs win: form parameters over the retrieved URL's, over the requested URL's.
    for (const std::optional<Params>& pairs : {uri_params(*requested), uri_params(*retrieved), form})
        if (pairs) push_list_as_table(L, *pairs);
    return 1;
}

int get_url_path(lua_State* L) {
    std::optional<Uri> uri = parse_uri_reference(peek_param<std::string>(L, 1));
    if (!uri) return 0;
    pushbytestring(L, uri->path);
    return 1;
}

void register_function(lua_State* L, const char* name, RawHostFunction function) {
    guard_host_call(L, std::move(function), name);
    setglobal(L, name);
}

}  // namespace

ParsedLog run_parselog_script(const std::string& script, sqlite3* db) {
    // Shared with the set_log_info closure, so the value outlives the Lua state.
    auto info = std::make_shared<std::optional<LogInfo>>();
    std::string json;
    {
        LuaInstance instance;  // closes the state on every way out of this block
        lua_State* L = instance.state();
        const RefType none;
        register_function(L, "json_to_table", [none](lua_State* S) { return json_to_table(none, S); });
        register_function(L, "get_log_lines", [db](lua_State* S) { return get_log_lines(db, S); });
        register_function(L, "get_line_text", [db](lua_State* S) { return get_line_text(db, S); });
        register_function(L, "get_line_allparams", [db](lua_State* S) { return get_line_allparams(db, S); });
        register_function(L, "set_log_info", [info](lua_State* S) {
            // All four arguments are read before the assignment, so a call that fails on one
            // leaves the earlier report untouched. A later successful call replaces it.
            LogInfo value{peek_param<std::int32_t>(S, 1), peek_param<std::string>(S, 2),
                          peek_param<std::int32_t>(S, 3), md5_hex(peek_param<std::string>(S, 4))};
            *info = std::move(value);
            return 0;
        });
        register_function(L, "get_url_path", get_url_path);
        // The chunk's one result, the handler, stays at index 1, where the pcall below expects it.
        loadstring(L, kHandlerChunk);
        call(L, 0, 1);
        raw_set_global_nil(L, "grumvale_debug_traceback");

        int status = loadstring(L, script);
        // With multret the result count is open: after "return 1, t" the stack holds the handler,
        // 1 and t, and t on top is the summary.
        if (status == status_ok) status = pcall(L, 0, multret, 1);
        if (status == status_ok) {
            // A chunk that returns nothing leaves only the handler: its result is nil.
            if (gettop(L) < 2) pushnil(L);
            json = json_to_text(lua_to_jsvalue(L));
            console_line("json length: " + std::to_string(utf8_length(json)));
        } else {
            console_line("lualog error!");
            console_line("lualog error, top = " + std::to_string(gettop(L)));
            console_line("lualog error: " + error_text(L, -1));
            raw_get_global(L, "grumvale_debug_traceback");
            // The handler is at 1, the error at 2 and the traceback just pushed at 3. A syntax
            // error never runs the handler, so the global is still nil and the traceback prints
            // empty.
            console_line("traceback: " + (type_at(L, 3) == LuaValueType::TSTRING ? tobytestring(L, 3) : std::string()));
        }
    }
    return ParsedLog{std::move(json), *info};
}

ParsedLog parse_log_with_script(sqlite3* db) {
    return run_parselog_script(read_whole_file(kParseLogScript), db);
}

}  // namespace grumvale::lua
