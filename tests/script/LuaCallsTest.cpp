// Calls with error handling: loadstring, pcall, call, cpcall and protected host actions.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/Context.h"
#include "script/LuaModded.h"
#include "support/LuaTestState.h"

namespace grumvale::scripting {
namespace {

using test::LuaStateTest;
using LuaCallsTest = LuaStateTest;

// Checks, on real Lua states, how calls report errors and what they leave on the stack. A test
// pushes a function on the state L with loadstring or push_result, calls it, and then compares the
// status and the stack height. The calls loadstring, pcall, call and cpcall report a failure as a
// status with one error value on the stack, whereas protected_host_action and failing API calls
// outside any protection throw. Values stay on L until a test removes them, so many expected
// heights include what earlier steps left.
TEST_F(LuaCallsTest, LoadstringPushesExactlyOneValueEitherWay) {
    EXPECT_EQ(loadstring(L, "return 1 + 2"), status_ok);
    EXPECT_EQ(gettop(L), 1);
    EXPECT_EQ(type_at(L, -1), LuaValueType::TFUNCTION);

    // The message lands on top of the function from the first load, hence height 2. Only the start
    // of the message is compared below, so the wording of the parser's complaint does not matter.
    EXPECT_EQ(loadstring(L, "return 1 +"), status_syntax_error);
    EXPECT_EQ(gettop(L), 2);
    // Lua names the chunk after the beginning of its own text.
    EXPECT_EQ(tostring(L, -1).rfind("[string \"return 1 +\"]:1:", 0), 0u) << tostring(L, -1);
}

TEST_F(LuaCallsTest, PcallReplacesFunctionAndArgumentsByTheResults) {
    // The chunk returns three values, 1, 2 and 1 + 2. With multret all three stay; a fixed count
    // cuts the list to one or none, or fills it up with nil to five.
    const struct {
        int results;
        int expected_top;
    } cases[] = {{multret, 3}, {1, 1}, {0, 0}, {5, 5}};
    for (const auto& c : cases) {
        // Results of the previous case would otherwise count towards the height checked below.
        settop(L, 0);
        ASSERT_EQ(loadstring(L, "local a, b = ... return a, b, a + b"), status_ok);
        pushinteger(L, 1);
        pushinteger(L, 2);
        EXPECT_EQ(pcall(L, 2, c.results, 0), status_ok);
        EXPECT_EQ(gettop(L), c.expected_top) << c.results;
        if (c.expected_top >= 3) {
            EXPECT_EQ(tointeger(L, 3), 3);
        }
        if (c.expected_top == 5) {
            EXPECT_TRUE(isnil(L, 5));
        }
    }
}

TEST_F(LuaCallsTest, PcallWithAHandlerKeepsItAndLeavesItsResult) {
    // The handler is pushed first and so sits at index 1, which is the index given to pcall. Level
    // 0 in error leaves out the source position, so the text can be compared exactly.
    push_result("return function(e) return 'handled: ' .. e end");
    push_result("return function() error('bad thing', 0) end");
    EXPECT_EQ(pcall(L, 0, multret, 1), status_runtime_error);
    // The handler keeps its place and its return value takes that of the failed function.
    EXPECT_EQ(gettop(L), 2);
    EXPECT_EQ(type_at(L, 1), LuaValueType::TFUNCTION);
    EXPECT_EQ(tostring(L, 2), "handled: bad thing");
}

TEST_F(LuaCallsTest, ErrorStatusesAndWhatStaysOnTheStack) {
    // A failing call leaves one error value in place of the function; values below stay.
    pushstring(L, "below");
    // An error value need not be text. Here it is a table, for which error_text gives a
    // description, while tostring would throw.
    push_result("return function() error({code = 7}) end");
    EXPECT_EQ(call(L, 0, 1), status_runtime_error);
    EXPECT_EQ(gettop(L), 2);
    EXPECT_EQ(error_text(L, -1), "(error object is a table value)");
    EXPECT_EQ(tostring(L, 1), "below");
    settop(L, 0);

    // An error inside the handler itself.
    push_result("return function(e) error('again') end");
    push_result("return function() error('first') end");
    // A handler that fails has a status of its own, so a caller can tell it from an ordinary
    // runtime error.
    EXPECT_EQ(pcall(L, 0, 0, 1), status_handler_error);
    // The handler at index 1 and one error value; the zero requested results make no difference on
    // failure.
    EXPECT_EQ(gettop(L), 2);
    settop(L, 0);

    push_result("return function() error(42, 0) end");
    EXPECT_EQ(call(L, 0, 0), status_runtime_error);
    EXPECT_EQ(error_text(L, -1), "42");
    // Checked after error_text on purpose: reading the number as text must not turn the value on
    // the stack into a string.
    EXPECT_EQ(type_at(L, -1), LuaValueType::TNUMBER);
}

TEST_F(LuaCallsTest, CpcallLeavesTheStackOrOneErrorValue) {
    pushstring(L, "kept");
    int seen = 0;
    // A C function cannot capture variables, so the address of seen travels as the single argument
    // at index 1. The value the function returns is discarded, which leaves the stack as it was.
    EXPECT_EQ(cpcall(
                  L,
                  [](lua_State* S) -> int {
                      *static_cast<int*>(touserdata(S, 1)) = 1;
                      pushstring(S, "dropped");
                      return 1;
                  },
                  &seen),
              status_ok);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(gettop(L), 1);

    // The error is raised directly in a C function, for which Lua has no source position, so the
    // message is the bare formatted text.
    EXPECT_EQ(cpcall(L, [](lua_State* S) -> int { return luaL_error(S, "raised %d", 5); }, nullptr),
              status_runtime_error);
    EXPECT_EQ(gettop(L), 2);
    EXPECT_EQ(tostring(L, -1), "raised 5");
}

TEST_F(LuaCallsTest, CoroutinesResumeAndYield) {
    // The thread has its own stack, and its value on L keeps it from being collected while the
    // test uses it.
    lua_State* thread = newthread(L);
    ASSERT_EQ(loadstring(thread, "local x = coroutine.yield(1) return x * 2"), status_ok);
    EXPECT_EQ(resume(thread, 0), status_yield);
    EXPECT_EQ(tointeger(thread, -1), 1);
    // Removes the yielded 1, so that the 21 pushed next is all the stack holds. It becomes the
    // result of coroutine.yield, and the chunk returns 21 * 2.
    settop(thread, 0);
    pushinteger(thread, 21);
    EXPECT_EQ(resume(thread, 1), status_ok);
    EXPECT_EQ(tointeger(thread, -1), 42);
}

// ---------------------------------------------------------------------------------------------
// Protected host actions

TEST_F(LuaCallsTest, ProtectedActionHandsArgumentsInAndResultsOut) {
    pushstring(L, "below");
    pushinteger(L, 1);
    pushnil(L);
    pushstring(L, "three");
    // The top three values move to the action, which sees them from index 1 and cannot reach
    // "below". The last two values it pushes take their place.
    protected_host_action(L, 3, 2, [](lua_State* S) {
        ASSERT_EQ(gettop(S), 3);
        EXPECT_EQ(tointeger(S, 1), 1);
        EXPECT_TRUE(isnil(S, 2));
        EXPECT_EQ(tostring(S, 3), "three");
        pushstring(S, "first");
        pushinteger(S, 2);
    });
    ASSERT_EQ(gettop(L), 3);
    EXPECT_EQ(tostring(L, 1), "below");
    EXPECT_EQ(tostring(L, 2), "first");
    EXPECT_EQ(tointeger(L, 3), 2);
}

TEST_F(LuaCallsTest, ProtectedActionTurnsLuaErrorsIntoLuaErrorAndPassesHostExceptions) {
    push_result("return setmetatable({}, {__index = function(t, k) error('no field ' .. k, 0) end})");
    pushstring(L, "below");
    // Moves "below" under the table, so that the table is on top and becomes the action's
    // argument.
    insert(L, 1);
    try {
        protected_host_action(L, 1, 1, [](lua_State* S) {
            getfield(S, 1, "colour");  // runs the failing metamethod
        });
        FAIL() << "no error";
    } catch (const GrumvaleException& e) {
        EXPECT_EQ(e.kind(), GrumvaleException::Kind::LuaError);
        // The raised text with a fixed prefix; level 0 in the script keeps a source position out
        // of it.
        EXPECT_STREQ(e.what(), "Lua error: no field colour");
    }
    EXPECT_EQ(gettop(L), 1);  // the argument was consumed, nothing pushed

    // An exception that is not from Lua passes through with its own type, so callers can still
    // catch it as such.
    EXPECT_THROW(protected_host_action(L, 0, 0, [](lua_State*) { throw std::out_of_range("host side"); }),
                 std::out_of_range);
    // Two results are promised but one is pushed. The next line asks for five arguments when the
    // stack holds one. Both are errors, and the height after them shows that neither touched
    // "below".
    EXPECT_THROW(protected_host_action(L, 0, 2, [](lua_State* S) { pushnil(S); }), GrumvaleException);
    EXPECT_THROW(protected_host_action(L, 5, 0, [](lua_State*) {}), GrumvaleException);
    EXPECT_EQ(gettop(L), 1);
}

TEST_F(LuaCallsTest, AFailingFinaliserUnderProtectionIsAnError) {
    // Run outside a protected call, this collection would reach the panic handler and end the process.
    ASSERT_EQ(run("local p = newproxy(true) getmetatable(p).__gc = function() error('finaliser', 0) end p = nil"),
              status_ok);
    try {
        protected_host_action(L, 0, 0, [](lua_State* S) { gc(S, GCCONTROL::GCCOLLECT, 0); });
        FAIL() << "no error";
    } catch (const GrumvaleException& e) {
        EXPECT_STREQ(e.what(), "Lua error: finaliser");
    }
    EXPECT_EQ(gettop(L), 0);
}

TEST_F(LuaCallsTest, AnUnprotectedErrorIsALuaErrorNotTheEndOfTheProcess) {
    // Each script arms a trap that an API call made by host code outside any protected call springs.
    const struct {
        const char* script;
        void (*api_call)(lua_State*);
        // The fixed text ends with the error value in parentheses. For a table that value's
        // description has parentheses of its own, hence the doubled ones.
        const char* message;
    } cases[] = {
        {"local p = newproxy(true) getmetatable(p).__gc = function() error('finaliser', 0) end p = nil",
         [](lua_State* S) { gc(S, GCCONTROL::GCCOLLECT, 0); },
         "Lua error: unprotected error in call to Lua API (finaliser)"},
        {"setmetatable(_G, {__index = function() error({}) end})", [](lua_State* S) { getglobal(S, "missing"); },
         "Lua error: unprotected error in call to Lua API ((error object is a table value))"},
        {"setmetatable(_G, {__newindex = function(t, k) error('read-only ' .. k, 0) end})",
         [](lua_State* S) {
             // Lua consults __newindex only for keys a table lacks; x is not yet a global, so the
             // assignment runs the failing function.
             pushinteger(S, 1);
             setglobal(S, "x");
         },
         "Lua error: unprotected error in call to Lua API (read-only x)"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(c.script), status_ok) << c.script;
        // Gives the stack something to lose: the height of 0 checked below then shows a reset, not
        // a stack that was empty anyway.
        pushstring(L, "below");
        try {
            c.api_call(L);
            // Records the failure without leaving the test, so the remaining checks and cases
            // still run.
            ADD_FAILURE() << "no error after " << c.script;
        } catch (const GrumvaleException& e) {
            EXPECT_EQ(e.kind(), GrumvaleException::Kind::LuaError);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(gettop(L), 0) << c.script;  // Lua reset the stack; nothing is left on it
        // The state goes on working.
        ASSERT_EQ(run("setmetatable(_G, nil) return 1 + 1"), status_ok) << c.script;
        EXPECT_EQ(tointeger(L, -1), 2);
        // Clears the result, as the next case starts on the same state. The script just run has
        // also taken the metatable off _G, so no trap stays armed for it.
        settop(L, 0);
    }
}

}  // namespace
}  // namespace grumvale::scripting
