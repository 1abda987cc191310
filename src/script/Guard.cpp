/*
 * Wraps host functions so that a UserError or std::exception thrown inside becomes a console line
 * and a message on the Lua stack, with -1 returned instead of a result count. Registration adds
 * timing and a global name on top of that wrapper.
 */
#include "script/Guard.h"

#include "base/Console.h"
#include "base/Log.h"

namespace grumvale::lua {

void guard_host_call(lua_State* L, scripting::RawHostFunction function, const std::string& name) {
    scripting::push_host_function(L, [function = std::move(function), name](lua_State* S) -> int {
        // Only host failures are caught: Lua's own error object is no std::exception and passes on.
        try {
            return function(S);
        } catch (const scripting::UserError& e) {
            console_line(std::string("ERROR: ") + kGuardModuleLabel + " IOerror in " + name + ": " + e.description());
            // The function may have failed with the stack nearly full, so room is requested before
            // the message is pushed.
            scripting::checkstack(S, 1);
            scripting::pushstring(S, std::string(kGuardHostLabel) + " exception in " + name + " (" + e.description() +
                                         ")");
            return -1;
        } catch (const std::exception& e) {
            console_line(std::string("ERROR: ") + kGuardModuleLabel + " error in " + name + ": " + e.what());
            scripting::checkstack(S, 1);
            scripting::pushstring(S, std::string(kGuardHostLabel) + " exception in " + name + ": " + e.what());
            return -1;
        }
    });
}

void register_raw_function(lua_State* L, const RefType& ref, const std::string& name, ScriptFunction function) {
    guard_host_call(
        L,
        [ref, name, function = std::move(function)](lua_State* S) {
            // Timing sits inside the guard, so an exception leaves the timed call before it is
            // turned into a message.
            return time_lua_action(ref, name, [&] { return function(ref, S); });
        },
        name);
    scripting::setglobal(L, name);
}

}  // namespace grumvale::lua
