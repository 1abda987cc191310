#pragma once
// The typed script functions for state: `get_state`, `set_state`, `reset_fight_state` on the
// session's loaded state sets, and `get_chat_state`, `set_chat_state` on the character's chat state
// file. Each registers one global bound to the context.
#include "base/Context.h"
#include "script/LuaModded.h"

namespace grumvale::lua {

void register_get_state(lua_State* L, const RefType& ref);
void register_set_state(lua_State* L, const RefType& ref);
void register_reset_fight_state(lua_State* L, const RefType& ref);
void register_get_chat_state(lua_State* L, const RefType& ref);
void register_set_chat_state(lua_State* L, const RefType& ref);

// The bodies, as the scripts reach them.
std::string script_get_state(const RefType& ref, const std::string& set, const std::string& name);
void script_set_state(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
std::string script_get_chat_state(const RefType& ref, const std::string& name);
void script_set_chat_state(const RefType& ref, const std::string& name, const std::string& value);

}  // namespace grumvale::lua
