#pragma once
// Prepared Lua states and their per-session cache. A state is prepared once per (script path, kind)
// and reused run after run while the session's state is trustworthy; with invalid state every run
// gets a state of its own, closed when the run ends.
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
#include "script/LuaInstance.h"

namespace grumvale::lua {

// Runs the action on the prepared state for (path, kind) and gives its outcome; a preparation that
// fails gives its ScriptFailure and the action does not run. Cached per session when the context's
// state is valid or the kind is WHENEVER; runs on one cached state never overlap. A script file that
// cannot be read raises ScriptReadError (RunProtocol.h), and nothing is cached.
RunOutcome setup_lua_instance(ScriptKind kind, const std::string& path, const RefType& ref,
                              const std::function<RunOutcome(LuaInstance&)>& action);

// Empties the session's instance cache. States no run holds are closed on return, in this thread,
// so call it outside every lock.
void clear_lua_instances(SessionDataType& session);

// One run through the instance cache: the entry function called with the pusher's table.
RunOutcome run_lua_code(ScriptKind kind, const std::string& path, const RefType& ref,
                        const std::function<void(lua_State*)>& pusher);

}  // namespace grumvale::lua
