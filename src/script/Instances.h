#pragma once
// Prepared Lua states and their per-session cache. A state is prepared once per (script path, kind)
// and reused run after run while the session's state is trustworthy; with invalid state every run
// gets a state of its own, closed when the run ends. Also the flag that blocks page loading from
// scripts and the page a blocked request gets.
//
// Lock rules: the map lives in the session's `lua_instances` cell and is only changed through that
// cell's atomic modify; nothing is prepared, run or closed while the cell's lock is held. Closing a
// state runs script finalisers, so the last holder of an instance must let go outside every lock.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Context.h"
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

    lua_State* state() const { return L_; }

    // Keeps the handler (on top of the stack) in the registry, so that a stack emptied by an
    // unprotected error can be put back to the handler alone.
    void remember_handler();
    // Sets the stack back to the handler alone.
    void reset_stack();

private:
    lua_State* L_;
    int handler_ref_ = LUA_NOREF;
};

// Number of Lua states of script instances that are open in the process.
std::size_t live_lua_states();

// Runs the action on the prepared state for (path, kind) and gives its outcome; a preparation that
// fails gives its ScriptFailure and the action does not run. Cached per session when the context's
// state is valid or the kind is WHENEVER; runs on one cached state never overlap. A script file that
// cannot be read raises ScriptReadError (RunProtocol.h), and nothing is cached.
RunOutcome setup_lua_instance(ScriptKind kind, const std::string& path, const RefType& ref,
                              const std::function<RunOutcome(LuaInstance&)>& action);

// Empties the session's instance cache. States no run holds are closed on return, in this thread,
// so call it outside every lock.
void clear_lua_instances(SessionDataType& session);

// The answer to a script's page request while page loading is blocked: pushes the page text with a
// Reset link that carries the session's pwd, and the URL "/grumvale-page-loading-blocked"; gives 2.
int page_loading_blocked_response(const RefType& ref, lua_State* L);
inline constexpr const char* kBlockedPageUrl = "/grumvale-page-loading-blocked";

}  // namespace grumvale::lua
