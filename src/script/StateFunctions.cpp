/*
 * Gives Lua scripts access to two stores of named string values. The session's state sets go
 * through getState and setOrUnsetState after two checks, that state is available and that the set
 * is on the matching allow list; chat state skips both and goes to a file named after the
 * character. Each registration function binds a global whose lambda forwards to a body here, or
 * for the fight reset straight to resetFightState.
 */
#include "script/StateFunctions.h"

#include <set>
#include <variant>

#include "base/FileNames.h"
#include "base/Show.h"
#include "game/Api.h"
#include "store/State.h"

namespace grumvale::lua {

namespace {

const std::set<std::string> kReadableSets = {"character", "ascension", "day", "fight", "session"};
// A subset of the readable sets: scripts can read character, but a write to it raises LuaError.
const std::set<std::string> kWritableSets = {"ascension", "day", "fight", "session"};

// The character name is looked up at each call, so the file follows the name that ref reports at
// that moment.
std::string chat_state_file(const RefType& ref) { return chat_state_file_name(get_api_info(ref).character_name); }

}  // namespace

std::string script_get_state(const RefType& ref, const std::string& set, const std::string& name) {
    if (!state_valid(ref))
        throw LuaError("Error: Trying to get state \"" + name + "\" before state is available.");
    if (!kReadableSets.contains(set)) throw LuaError("cannot read stateset " + show_string(set));
    // An absent value reads as the empty string, so a script cannot tell unset from empty.
    return getState(ref, set, name).value_or("");
}

void script_set_state(const RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
    if (!state_valid(ref))
        throw LuaError("Error: Trying to set state \"" + name + "\" before state is available.");
    if (!kWritableSets.contains(set)) throw LuaError("cannot write to stateset " + show_string(set));
    setOrUnsetState(ref, set, name, value);
}

std::string script_get_chat_state(const RefType& ref, const std::string& name) {
    StateSet values = readStateFile(chat_state_file(ref));
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

void script_set_chat_state(const RefType& ref, const std::string& name, const std::string& value) {
    // Read, change and write under the file's own lock: two chat scripts may write at once.
    changeStateFile(chat_state_file(ref), [&](StateSet& values) { values[name] = value; });
}

void register_get_state(lua_State* L, const RefType& ref) {
    // The lambda holds its own copy of ref, because scripts call it after this function has
    // returned.
    scripting::register_host_function(
        L, "get_state", [ref](std::string set, std::string name) { return script_get_state(ref, set, name); });
}

void register_set_state(lua_State* L, const RefType& ref) {
    scripting::register_host_function(L, "set_state", [ref](std::string set, std::string name, std::string value) {
        script_set_state(ref, set, name, value);
    });
}

void register_reset_fight_state(lua_State* L, const RefType& ref) {
    scripting::register_host_function(L, "reset_fight_state", [ref]() { resetFightState(ref); });
}

void register_get_chat_state(lua_State* L, const RefType& ref) {
    scripting::register_host_function(L, "get_chat_state",
                                      [ref](std::string name) { return script_get_chat_state(ref, name); });
}

void register_set_chat_state(lua_State* L, const RefType& ref) {
    scripting::register_host_function(L, "set_chat_state", [ref](std::string name, std::string value) {
        script_set_chat_state(ref, name, value);
    });
}

}  // namespace grumvale::lua
