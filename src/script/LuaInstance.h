#pragma once
// One prepared Lua state of a script and what every script run shares: the failure and result
// shapes of a run, the error handler's chunk and raw access to globals. The lowest module of the
// script host: the run protocol, the cache and the runners all build on it.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "script/LuaModded.h"

namespace grumvale::lua {

// A script run's failure: the message, and the Lua traceback (empty where no Lua call failed).
struct ScriptFailure {
    std::string message;
    std::string traceback;
    bool operator==(const ScriptFailure&) const = default;
};

// The entry function's results in order: the bytes of a string or number, nothing for other values.
using LuaResults = std::vector<std::optional<std::string>>;
using RunOutcome = std::variant<ScriptFailure, LuaResults>;

// One prepared Lua state for one script file and kind; it owns the state and closes it when it goes.
// Between runs the stack holds exactly the error handler at index 1.
class LuaInstance {
public:
    // Opens a new state with the standard libraries. InternalError when Lua cannot make one.
    LuaInstance();
    ~LuaInstance();
    LuaInstance(const LuaInstance&) = delete;
    LuaInstance& operator=(const LuaInstance&) = delete;

    lua_State* state() const { return L_.get(); }

    // Keeps the handler (on top of the stack) in the registry, so that a stack emptied by an
    // unprotected error can be put back to the handler alone.
    void remember_handler();
    // Sets the stack back to the handler alone.
    void reset_stack();

    // A full collection when the state's heap has grown since the last one by its live size then or by
    // kLuaGarbageAllowanceKb, whichever is more: for a cached state, run between its runs, so that its
    // runs' allocations seldom make collection steps of their own. A failing finaliser is passed over.
    void collect_if_due();

private:
    scripting::LuaState L_;
    int handler_ref_ = LUA_NOREF;
    int due_kb_ = 0;   // the heap size that makes the next collection due
    int live_kb_ = 0;  // the heap size after the last one
};

// The least growth of a state's heap that makes a collection between runs due: a small state (the
// shipped scripts' hold a few tens of kilobytes) would otherwise be collected after every run that
// sees a page, as each page it is given outweighs it.
inline constexpr int kLuaGarbageAllowanceKb = 128;
// The least pause of a state's own collector (percent of the heap after a collection): a backstop for
// runs that allocate much. It starts past the growth at which collect_if_due collects, by as much again.
inline constexpr int kLuaCollectorPause = 400;

// Number of Lua states of script instances that are open in the process.
std::size_t live_lua_states();

// The fixed chunk that returns the error handler.
inline constexpr const char* kHandlerChunk =
    "local dtb = debug.traceback; return function(e) grumvale_debug_traceback = dtb(\"\", 2) return e end";

// Raw access to globals, so a script's metatable on _G never runs from host code.
void raw_set_global_nil(lua_State* L, const char* name);
void raw_get_global(lua_State* L, const char* name);

}  // namespace grumvale::lua
