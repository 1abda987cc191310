#pragma once
// The script functions about the character and the session, the JSON and XML conversions, the
// controls (blocking page loads, timing a piece of Lua, debug output) and the version texts. All but
// `grumvale_debug_print` are raw functions run under the guard; each reads its arguments with
// peek_param and works on the state that called it.
#include <cstddef>
#include <string>

#include "base/Context.h"
#include "script/LuaModded.h"

namespace grumvale::lua {

int get_character_name(const RefType& ref, lua_State* L);
int get_player_id(const RefType& ref, lua_State* L);
int get_api_itemid_info(const RefType& ref, lua_State* L);
int get_status_info(const RefType& ref, lua_State* L);
int get_inventory_counts(const RefType& ref, lua_State* L);
int can_read_state(const RefType& ref, lua_State* L);

int json_to_table(const RefType& ref, lua_State* L);
int table_to_json(const RefType& ref, lua_State* L);
int simplexmldata_to_table(const RefType& ref, lua_State* L);
int parse_request_param_string(const RefType& ref, lua_State* L);

int block_lua_scripting(const RefType& ref, lua_State* L);
int grumvale_log_time_interval(const RefType& ref, lua_State* L);
int list_custom_autoload_script_files(const RefType& ref, lua_State* L);

int get_current_grumvale_version(const RefType& ref, lua_State* L);
int get_latest_grumvale_version(const RefType& ref, lua_State* L);
int get_shutdown_secret_key(const RefType& ref, lua_State* L);

// The typed `grumvale_debug_print`: one Lua-log line per call.
void register_debug_print(lua_State* L, const RefType& ref);

// The setting that names the version-check URL, and its placeholder default.
inline constexpr const char* kVersionUrlVariable = "GRUMVALE_VERSION_URL";
inline constexpr const char* kDefaultVersionUrl = "http://grumvale.example/grumvale/latest-version";
// Longest latest-version reply taken as a version; anything longer reads as "?".
inline constexpr std::size_t kMaxVersionReply = 100;
// What is read of that reply at most: a longer one reads as "?" without being taken in whole.
inline constexpr std::size_t kVersionReplyReadBytes = 4096;

// The latest-version text as get_latest_grumvale_version gives it, from a reply body.
std::string version_from_reply(const std::string& body);

}  // namespace grumvale::lua
