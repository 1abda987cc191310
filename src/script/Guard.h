#pragma once
// The guard around every raw script function and the argument reader they share. A guarded function
// never lets a host failure unwind into Lua: the failure is printed and becomes the Lua error of the
// call, naming the function. Lua's own errors pass through untouched.
#include <optional>
#include <string>
#include <utility>

#include "base/Context.h"
#include "base/Error.h"
#include "script/LuaModded.h"

namespace grumvale::lua {

// Pushes the raw function, guarded under the name, as a callable value on top of the stack.
void guard_host_call(lua_State* L, scripting::RawHostFunction function, const std::string& name);

// A raw script function bound to the context of the state it was registered in.
using ScriptFunction = std::function<int(const RefType&, lua_State*)>;

// Pushes the function guarded under its name, each call that returns timed on the Lua log with the
// name, and pops it into the global of that name.
void register_raw_function(lua_State* L, const RefType& ref, const std::string& name, ScriptFunction function);

// The argument at the index as the member reads it; LuaError "Wrong paramater <n>" when it is absent
// or of another type.
template <typename T>
T peek_param(lua_State* L, int index) {
    std::optional<T> value = scripting::StackValue<T>::peek_value(L, index);
    if (!value) throw LuaError("Wrong paramater " + std::to_string(index));
    return std::move(*value);
}

// The labels of the guard's console line and Lua error.
inline constexpr const char* kGuardModuleLabel = "Lua";
inline constexpr const char* kGuardHostLabel = "Grumvale";

}  // namespace grumvale::lua
