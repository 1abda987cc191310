#pragma once
// Which host functions each script kind sees, and in which order they are registered: the common
// set, then the kind's own, then `grumvale_debug_print`. Every function is bound to the context of
// the run that prepared the state, so a cached state keeps that first context.
#include "base/Context.h"
#include "script/LuaModded.h"

namespace grumvale::lua {

void register_script_functions(lua_State* L, ScriptKind kind, const RefType& ref);

}  // namespace grumvale::lua
