#pragma once
// Script loading and the run protocol. A script's top level runs once per prepared state and returns
// its entry function, kept in the global `grumvale_stored_wrapped_function`; every run calls that
// function with one argument table inside a protected call whose handler records a traceback in
// `grumvale_debug_traceback`. Every way a run ends leaves the stack at the handler alone, so a
// cached state stays usable after any failure.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/Context.h"
#include "script/LuaInstance.h"

namespace grumvale::lua {

// A script file that could not be read: names the file and the system's reason.
class ScriptReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Pushes exactly one value: the run's argument table.
using ArgumentPusher = std::function<void(lua_State*)>;

// The prepared state for (path, kind): standard libraries, the kind's functions, the handler at
// index 1 and the entry function stored; or the ScriptFailure of a compile error or a failing top
// level (after its console lines). ScriptReadError when the file cannot be read.
std::variant<ScriptFailure, std::unique_ptr<LuaInstance>> setup_lua(ScriptKind kind, const std::string& path,
                                                                   const RefType& ref);

// One run on a prepared state: the entry function called with the pusher's table; the stack is back
// to the handler alone afterwards, whatever way the run ends.
RunOutcome run_prepared(LuaInstance& instance, const std::string& path, const RefType& ref,
                        const ArgumentPusher& pusher);

// How the argument table's "text" is pushed: page bytes unchanged, or plain text.
enum class TextMember { Bytes, Text };

// Pushes the argument table: the pairs in order (a later key wins), then "text", then
// "raw_input_params" with the display form of the parameters.
void set_page_script_globals(TextMember member, const std::vector<std::pair<std::string, std::string>>& pairs,
                             const std::string& text, const Params& params, lua_State* L);

// "[Just \"abc\",Nothing]": the display form of a result list.
std::string show_results(const LuaResults& results);

}  // namespace grumvale::lua
