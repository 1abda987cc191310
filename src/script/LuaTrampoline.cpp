// The C entries through which Lua errors are raised on the binding's behalf. lua_error and
// luaL_argerror leave these frames by a throw, so nothing in them has a destructor.
#include "script/LuaModded.h"

extern "C" int host_method_call_wrapper(lua_State* L) {
    const int results = grumvale::scripting::host_method_call(L);
    if (results < 0) return lua_error(L);
    return results;
}

extern "C" int host_raise_argument_error(lua_State* L) {
    const auto* request = static_cast<const grumvale::scripting::detail::ArgumentErrorRequest*>(lua_touserdata(L, 1));
    return luaL_argerror(L, request->index, request->message);
}
