/*
 * Compiles a script in a fresh Lua state, keeps the value its top level returns, and later calls
 * that value for each run. The error handler stays at stack index 1 throughout, which is why both
 * protected calls name 1 as their handler and why results are counted from index 2. run_prepared
 * relies on the global that a successful setup_lua stored. Lua errors come back as ScriptFailure
 * values, whereas an unreadable file leaves setup_lua as an exception.
 */
#include "script/RunProtocol.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/Console.h"
#include "base/Log.h"
#include "base/Show.h"
#include "script/KindFunctions.h"

namespace grumvale::lua {

using namespace scripting;

namespace {

std::string read_script_file(const std::string& path) {
    // Binary mode keeps line endings and other bytes as they are in the file. An empty file gives
    // empty text, which Lua accepts as a chunk that does nothing.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScriptReadError("Cannot read script file " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad() || (!in.eof() && in.fail()))
        throw ScriptReadError("Cannot read script file " + path + ": " + std::strerror(errno));
    return text.str();
}

// The traceback the handler left, or the empty text when it left none (or something else).
std::string read_traceback(lua_State* L) {
    raw_get_global(L, "grumvale_debug_traceback");
    // The type is tested first because the global is nil when the handler did not run, and a
    // script could have put some other value there.
    std::string traceback = type_at(L, -1) == LuaValueType::TSTRING ? tobytestring(L, -1) : std::string();
    pop(L, 1);
    return traceback;
}

// Sets the stack back to the handler alone when the scope is left, however it is left.
class StackReset {
public:
    explicit StackReset(LuaInstance& instance) : instance_(instance) {}
    ~StackReset() { instance_.reset_stack(); }
    StackReset(const StackReset&) = delete;
    StackReset& operator=(const StackReset&) = delete;

private:
    LuaInstance& instance_;
};

}  // namespace

std::variant<ScriptFailure, std::unique_ptr<LuaInstance>> setup_lua(ScriptKind kind, const std::string& path,
                                                                   const RefType& ref) {
    std::unique_ptr<LuaInstance> instance;
    int status = 0;
    trace_call(ref, "setup lua: " + path, [&] {
        // The file is read before the state is made, so a read error costs no Lua state and leaves
        // through trace_call.
        const std::string text = read_script_file(path);
        instance = std::make_unique<LuaInstance>();
        lua_State* L = instance->state();
        register_script_functions(L, kind, ref);
        // Running the handler chunk leaves its one result at index 1, where remember_handler
        // expects it. The script is compiled after that, so its function, or the compile error,
        // lies above the handler. Nothing of the script has run yet.
        loadstring(L, kHandlerChunk);
        call(L, 0, 1);
        instance->remember_handler();
        status = loadstring(L, text);
    });
    lua_State* L = instance->state();

    if (status != status_ok) {
        const std::string message = error_text(L, -1);
        console_line("luaload error!");
        console_line("luaload error, top = " + std::to_string(gettop(L)));
        console_line("luaload error: " + message);
        // The traceback is empty because a compile error happens before any script code runs.
        return ScriptFailure{"error " + std::to_string(status) + " loading code (" + path + "):\n" + message, ""};
    }

    raw_set_global_nil(L, "grumvale_debug_traceback");
    status = trace_call(ref, "do lua loading code: " + path, [&] { return pcall(L, 0, multret, 1); });
    if (status == status_ok) {
        // A top level that returned nothing gets an entry function that returns nothing (the empty
        // chunk), so each of its runs gives no results.
        if (gettop(L) == 1) loadstring(L, "");
        // With the handler at 1 and the entry function at 2, the globals table lands at 3 and the
        // name at 4, so -3 is the function; after its copy is pushed, -3 is the table. If the top
        // level returned several values, the last one is stored. Its type is not tested here, so a
        // value that cannot be called shows up as a failed run.
        pushvalue(L, globalsindex);
        pushstring(L, "grumvale_stored_wrapped_function");
        pushvalue(L, -3);
        rawset(L, -3);
        pop(L, 2);
        return instance;
    }

    const std::string message = error_text(L, -1);
    console_line("lualoadcall error!");
    console_line("lualoadcall error, top = " + std::to_string(gettop(L)));
    console_line("lualoadcall error: " + message);
    const std::string traceback = read_traceback(L);
    console_line("traceback: " + traceback);
    return ScriptFailure{"error running loading code (" + path + "):\n" + message, traceback};
}

RunOutcome run_prepared(LuaInstance& instance, const std::string& path, const RefType& ref,
                        const ArgumentPusher& pusher) {
    {
        lua_State* L = instance.state();
        // Declared before the calls below, so it is destroyed after the results have been copied
        // off the stack, and also when a pusher throws.
        StackReset reset(instance);
        trace_call(ref, "prepare for lua code", [&] {
            // Values left over from earlier are reported and cleared, not treated as an error.
            // Setup can leave some itself when a top level returns more than one value.
            const int top = gettop(L);
            if (top > 1) console_line("ERROR: Lua top is " + std::to_string(top));
            instance.reset_stack();
            // The protected call expects the function below its argument, so this must come before
            // the pusher, which has to add exactly one value.
            raw_get_global(L, "grumvale_stored_wrapped_function");
            pusher(L);
        });
        // Without this, a traceback from an earlier run on the same state could be reported with
        // this run's failure.
        raw_set_global_nil(L, "grumvale_debug_traceback");
        const int status = trace_call(ref, "run lua code: " + path, [&] { return pcall(L, 1, multret, 1); });
        return trace_call(ref, "retrieving results", [&]() -> RunOutcome {
            const int top = gettop(L);
            if (status == status_ok) {
                LuaResults results;
                results.reserve(static_cast<std::size_t>(top > 1 ? top - 1 : 0));
                for (int i = 2; i <= top; ++i) {
                    // Lua's string test also accepts numbers. A script that returns "abc", 5, nil
                    // leaves top at 4 and gives three results: "abc", "5" and an empty optional.
                    // Nil, tables and booleans all become empty optionals, so the count of values
                    // is kept.
                    if (isstring(L, i))
                        results.emplace_back(tobytestring(L, i));
                    else
                        results.emplace_back(std::nullopt);
                }
                return results;
            }
            const std::string message = error_text(L, -1);
            console_line("lua-call error!");
            console_line("lua-call error, top = " + std::to_string(top));
            console_line("lua-call error: " + message);
            const std::string traceback = read_traceback(L);
            console_line("call-traceback: " + traceback);
            return ScriptFailure{"error running code (" + path + "):\n" + message, traceback};
        });
    }
}

void set_page_script_globals(TextMember member, const std::vector<std::pair<std::string, std::string>>& pairs,
                             const std::string& text, const Params& params, lua_State* L) {
    // The size hint counts the two fixed members: 2 pairs make room for 4 entries. Each rawset
    // takes the key and value off again, so the table is back on top for the next one.
    createtable(L, 0, static_cast<int>(pairs.size()) + 2);
    for (const auto& [key, value] : pairs) {
        pushstring(L, key);
        pushstring(L, value);
        rawset(L, -3);
    }
    pushstring(L, "text");
    if (member == TextMember::Bytes)
        pushbytestring(L, text);
    else
        pushstring(L, text);
    rawset(L, -3);
    pushstring(L, "raw_input_params");
    pushstring(L, show_pairs(params));
    rawset(L, -3);
}

// A result that had no text form shows as Nothing, so a message built from this tells how many
// values came back but not the Lua types of the empty ones.
std::string show_results(const LuaResults& results) {
    return show_list(results, [](const std::optional<std::string>& value) {
        return show_maybe(value, [](const std::string& bytes) { return show_string(bytes); });
    });
}

}  // namespace grumvale::lua
