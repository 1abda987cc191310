#pragma once
// The runner of "scripts/parselog.lua", which turns one ascension's page-load database into the JSON
// summary that is stored and uploaded. The script runs once in a Lua state of its own, reads the
// `pageloads` table through six host functions, reports the log's owner with set_log_info and
// returns its summary as its last value. Used by the ascension-log upload.
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

namespace grumvale::lua {

// Who a parsed log belongs to, as the script reported it. The key text itself is never kept.
struct LogInfo {
    std::int64_t player_id = 0;
    std::string character_name;
    std::int64_t ascension_number = 0;
    std::string key_hash;  // md5_hex of the key text
    bool operator==(const LogInfo&) const = default;
};

// The JSON text of the script's result (empty when the script failed) and the LogInfo of its last
// set_log_info call (absent when it made none; kept when the script failed after it).
struct ParsedLog {
    std::string json;
    std::optional<LogInfo> info;
};

// Runs the script text on the open database. A result that cannot be converted to JSON fails the
// run (LuaError); a failing script is printed and gives an empty JSON text.
ParsedLog run_parselog_script(const std::string& script, sqlite3* db);
// Reads "scripts/parselog.lua" anew and runs it; a missing file fails with the file system's error.
ParsedLog parse_log_with_script(sqlite3* db);

}  // namespace grumvale::lua
