// Host functions callable from Lua: typed adapters, argument errors, exceptions, the metatable, the
// life of handles, and scripts that misuse "__call" and "__gc".
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/Context.h"
#include "script/LuaModded.h"
#include "support/LuaTestState.h"

namespace grumvale::test {

// An argument type whose reads are counted, to see which arguments a failed call examined.
struct Probe {
    int value;
};
// Counts calls of peek_value across the whole process and is not reset by it, so a test sets it to
// zero before measuring.
inline int probe_peeks = 0;

}  // namespace grumvale::test

// This specialisation has to come before the first host function that takes a Probe: specialising
// a template after it was implicitly instantiated for the same type is ill-formed.
template <>
struct grumvale::scripting::StackValue<grumvale::test::Probe> {
    static void push_value(lua_State* L, const grumvale::test::Probe& p) { pushinteger(L, p.value); }
    static std::optional<grumvale::test::Probe> peek_value(lua_State* L, int index) {
        // Counted before the type check, so a rejected argument counts as examined too.
        ++grumvale::test::probe_peeks;
        if (!isnumber(L, index)) return std::nullopt;
        return grumvale::test::Probe{tointeger(L, index)};
    }
    static constexpr LuaValueType value_type() { return LuaValueType::TNUMBER; }
};

namespace grumvale::scripting {
namespace {

using test::LuaStateTest;

// Registers one global per argument type under test, so each chunk can call them by name in the
// state L.
class HostFunctionTest : public LuaStateTest {
protected:
    void SetUp() override {
        LuaStateTest::SetUp();
        register_host_function(L, "two_texts", [](std::string a, std::string b) { return a + b; });
        register_host_function(L, "an_int", [](std::int32_t n) { return n; });
        register_host_function(L, "a_bool", [](bool b) { return !b; });
        register_host_function(L, "a_pointer", [](void* p) { return p != nullptr; });
        // Captures the fixture itself, so the function may be called only while the fixture
        // exists.
        register_host_function(L, "nothing", [this]() { ++nothing_calls; });
        register_host_function(L, "probed", [](std::int32_t a, test::Probe b) { return a + b.value; });
    }

    int nothing_calls = 0;
};

// Each chunk has one bad argument reported by its 1-based position, and the first one wins:
// two_texts() lacks both but names #1. A missing argument reads "no value", while an explicit nil
// reads "nil".
TEST_F(HostFunctionTest, ArgumentErrorsCarryLuasExactMessage) {
    const struct {
        const char* chunk;
        const char* message;
    } cases[] = {
        {"two_texts('a')", "bad argument #2 to '?' (string expected, got no value)"},
        {"two_texts()", "bad argument #1 to '?' (string expected, got no value)"},
        {"two_texts({}, 'b')", "bad argument #1 to '?' (string expected, got table)"},
        {"two_texts('a', nil)", "bad argument #2 to '?' (string expected, got nil)"},
        {"an_int('abc')", "bad argument #1 to '?' (number expected, got string)"},
        {"an_int(print)", "bad argument #1 to '?' (number expected, got function)"},
        {"a_bool(nil)", "bad argument #1 to '?' (boolean expected, got nil)"},
        {"a_bool(1)", "bad argument #1 to '?' (boolean expected, got number)"},
        {"a_pointer(1)", "bad argument #1 to '?' (userdata expected, got number)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.chunk), c.message) << c.chunk;
    // Lua's own pcall sees the same message.
    push_result("local ok, e = pcall(two_texts, 'a') return e");
    EXPECT_EQ(tostring(L, -1), "bad argument #2 to '?' (string expected, got no value)");
}

// The string 'x' fails the conversion to an integer, so the adapter stops before the Probe and the
// count stays 0. The good call gives 1 + 2 = 3 with a single peek, which shows that checking and
// converting an argument share one read.
TEST_F(HostFunctionTest, ArgumentsAfterTheFirstBadOneAreNotExamined) {
    test::probe_peeks = 0;
    EXPECT_EQ(error_of("probed('x', 1)"), "bad argument #1 to '?' (number expected, got string)");
    EXPECT_EQ(test::probe_peeks, 0);
    push_result("return probed(1, 2)");
    EXPECT_EQ(tointeger(L, -1), 3);
    EXPECT_EQ(test::probe_peeks, 1);
}

TEST_F(HostFunctionTest, CallsConvertArgumentsAndReturnOneResult) {
    const struct {
        const char* chunk;
        const char* result;
    } cases[] = {
        {"return two_texts(10, 'b')", "10b"},  // a number is read as its string form
        {"return two_texts('a', 'b', 'extra', {})", "ab"},
        {"return an_int('42')", "42"},
        {"return an_int(2.5)", "2"},
        {"return a_bool(false)", "true"},
        {"return a_pointer(io.stdout)", "true"},
        {"return type(two_texts)", "userdata"},
        {"return select('#', two_texts('a', 'b'))", "1"},
    };
    for (const auto& c : cases) {
        // The chunk brings its own return, so it becomes the body of an inner function that is
        // called at once. The outer tostring lets results of every type be compared as text, for
        // example 42 as "42" and true as "true".
        push_result(std::string("return tostring((function() ") + c.chunk + " end)())");
        EXPECT_EQ(tostring(L, -1), c.result) << c.chunk;
        // Drops this case's result so the stack doesn't grow from case to case.
        pop(L, 1);
    }
}

// Lua expands a call in last place to all its results, so select('#', nothing()) would give 0 if
// the adapter returned nothing; it gives 1 because a nil is pushed. The chunk calls the function
// twice, hence the count of 2.
TEST_F(HostFunctionTest, AnEmptyResultIsOneNil) {
    push_result("return select('#', nothing()), nothing()", 2);
    EXPECT_EQ(tointeger(L, 1), 1);
    EXPECT_TRUE(isnil(L, 2));
    EXPECT_EQ(nothing_calls, 2);
}

TEST_F(HostFunctionTest, ExceptionsBecomeLuaErrorsWithTheirDisplayText) {
    // Captured by reference below, so fails_lua may be called only while this test body runs.
    int effects = 0;
    register_host_function(L, "fails_lua", [&]() -> std::string {
        ++effects;
        throw LuaError("JSON object keys must be strings, got type: TNUMBER");
    });
    register_host_function(L, "fails_user", []() -> std::string { throw UserError("disk on fire"); });
    // The return type is spelled out because a lambda that only throws would deduce void and so
    // take the adapter for functions without a result.
    register_host_function(L, "fails_plain", []() -> bool { throw std::runtime_error("plain failure"); });
    const struct {
        const char* chunk;
        const char* message;
    } cases[] = {
        {"fails_lua()", "Lua error: JSON object keys must be strings, got type: TNUMBER"},
        {"fails_user()", "user error (disk on fire)"},
        {"fails_plain()", "plain failure"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.chunk), c.message) << c.chunk;
    EXPECT_EQ(effects, 1);  // partial effects stay
    // Scripts can catch them like any Lua error.
    push_result("local ok, e = pcall(fails_plain) return tostring(ok) .. ': ' .. e");
    EXPECT_EQ(tostring(L, -1), "false: plain failure");
}

// Raw functions report their own result count, as Lua's C functions do, so these three check what
// the wrapper makes of an escaping exception, a count that is too high and a negative count.
TEST_F(HostFunctionTest, RawFunctionsThatBreakTheProtocolFailCleanly) {
    push_host_function(L, [](lua_State*) -> int { throw std::logic_error("escaped"); });
    setglobal(L, "escapes");
    // Called without arguments, this leaves one value on the stack while claiming five.
    push_host_function(L, [](lua_State* S) -> int {
        pushinteger(S, 1);
        return 5;
    });
    setglobal(L, "overcounts");
    // A negative return signals failure. Emptying the stack first makes sure that no leftover
    // value can be taken for the error.
    push_host_function(L, [](lua_State* S) -> int {
        settop(S, 0);
        return -1;
    });
    setglobal(L, "silent_failure");
    EXPECT_EQ(error_of("escapes()"), "escaped");
    EXPECT_EQ(error_of("overcounts()"), "host function returned more results than it pushed");
    EXPECT_EQ(error_of("silent_failure()"), "host function failed without an error value");
}

TEST_F(HostFunctionTest, TheMetatableIsMadeOnceWithExactlyTwoFields) {
    // All 30 functions stay on the stack, at indices 1 to 30, so that the first and the last can
    // be compared. Their metatables then land on top of them.
    for (int i = 0; i < 30; ++i) push_host_function(L, [](lua_State*) { return 0; });
    EXPECT_TRUE(getmetatable(L, 1));
    EXPECT_TRUE(getmetatable(L, 30));
    EXPECT_TRUE(rawequal(L, -1, -2));
    getfield(L, registryindex, "HostImportedFunction");
    EXPECT_TRUE(rawequal(L, -1, -2));
    std::set<std::string> fields;
    // A nil key starts the traversal. Each step replaces the key with the next key and its value,
    // which leaves the table at -2 again once the value is popped.
    pushnil(L);
    while (next(L, -2)) {
        fields.insert(tostring(L, -2));
        EXPECT_TRUE(iscfunction(L, -1));
        pop(L, 1);
    }
    EXPECT_EQ(fields, (std::set<std::string>{"__call", "__gc"}));
}

// An error raised by Lua inside a host function must leave it as a C++ unwind. A plain jump past
// the frame would skip Guard's destructor and leave destroyed false.
TEST_F(HostFunctionTest, LuaErrorsUnwindThroughHostFramesRunningDestructors) {
    bool destroyed = false;
    struct Guard {
        bool* flag;
        ~Guard() { *flag = true; }
    };
    push_host_function(L, [&destroyed](lua_State* S) -> int {
        Guard guard{&destroyed};
        // Index 1 is the script's first argument, not the called userdata. The read runs the
        // table's __index, whose error leaves from here, so the return isn't reached.
        getfield(S, 1, "anything");  // the argument's __index raises
        return 1;
    });
    setglobal(L, "reads_field");
    // Level 0 keeps error from putting a source position before the text, so the message can be
    // compared exactly.
    push_result(
        "local t = setmetatable({}, {__index = function() error('index failed', 0) end}) "
        "local ok, e = pcall(reads_field, t) return e");
    EXPECT_EQ(tostring(L, -1), "index failed");
    EXPECT_TRUE(destroyed);
}

// ---------------------------------------------------------------------------------------------
// Handles and hostile scripts

TEST(HostFunctionHandleTest, EveryHandleIsReleasedByCollectionOrClose) {
    // The count spans all states in the process, so the checks are relative to this starting
    // value.
    const std::size_t before = live_host_functions();
    // Each host function captures a copy, so the use count is the number of living function
    // objects plus one for this local.
    auto token = std::make_shared<int>(0);
    LuaState state(newstate());
    lua_State* L = state.get();
    openlibs(L);
    for (int i = 0; i < 25; ++i) {
        push_host_function(L, [token](lua_State*) { return 0; });
        setglobal(L, "f" + std::to_string(i));
    }
    register_host_function(L, "typed", [token](std::string s) { return s; });
    // 25 raw functions and the typed one make 26 handles; with the local token that gives 27
    // owners.
    EXPECT_EQ(live_host_functions(), before + 26);
    EXPECT_EQ(token.use_count(), 27);

    // Dropped functions are released by the collector, before close.
    ASSERT_EQ(loadstring(L, "f0 = nil f1 = nil collectgarbage('collect')"), status_ok);
    ASSERT_EQ(call(L, 0, 0), status_ok);
    // Two of the 26 functions lost their only reference, which leaves 24 handles and 24 + 1 = 25
    // owners of the token.
    EXPECT_EQ(live_host_functions(), before + 24);
    EXPECT_EQ(token.use_count(), 25);

    // Closes the state, so L dangles from here on.
    state.reset();
    EXPECT_EQ(live_host_functions(), before);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(HostFunctionHandleTest, CloseReleasesHandlesWhoseFinaliserAScriptTookAway) {
    // The functions share one metatable, so editing it through f disarms g as well. The scripts
    // remove the finaliser, detach the metatable, replace the finaliser, or remove it and then
    // collect, so that the userdata can be gone before close. Release at close therefore can't
    // rely on __gc being run.
    for (const char* script : {
             "getmetatable(f).__gc = nil",
             "debug.setmetatable(f, nil) debug.setmetatable(g, nil)",
             "getmetatable(f).__gc = function() end",
             "getmetatable(f).__gc = nil f = nil g = nil collectgarbage('collect')",
         }) {
        const std::size_t before = live_host_functions();
        auto token = std::make_shared<int>(0);
        LuaState state(newstate());
        lua_State* L = state.get();
        openlibs(L);
        push_host_function(L, [token](lua_State*) { return 0; });
        setglobal(L, "f");
        register_host_function(L, "g", [token]() {});
        ASSERT_EQ(loadstring(L, script), status_ok);
        ASSERT_EQ(call(L, 0, 0), status_ok) << error_text(L, -1);
        state.reset();
        EXPECT_EQ(live_host_functions(), before) << script;
        // The handle count alone could drop while a function object leaked; a use count of 1 shows
        // that both captures were destroyed.
        EXPECT_EQ(token.use_count(), 1) << script;
    }
}

TEST(HostFunctionHandleTest, StatesOnSeveralThreadsShareTheHandleTable) {
    const std::size_t before = live_host_functions();
    std::vector<std::thread> threads;
    std::atomic<int> sums_right{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&sums_right] {
            // Each round builds and closes a state of its own, so no lua_State is shared. What the
            // threads contend for is the process-wide record of handles, which gains and loses
            // five entries per round.
            for (int round = 0; round < 20; ++round) {
                LuaState state(newstate());
                lua_State* L = state.get();
                openlibs(L);
                for (int i = 0; i < 5; ++i)
                    register_host_function(L, "add" + std::to_string(i), [](std::int32_t a, std::int32_t b) { return a + b; });
                // The loop adds 1 twice in each of 200 steps, through the first and the last
                // registered function, so a correct round returns 400.
                if (loadstring(L, "local s = 0 for i = 1, 200 do s = add0(s, 1) s = add4(s, 1) end return s") == status_ok &&
                    call(L, 0, 1) == status_ok && tointeger(L, -1) == 400)
                    ++sums_right;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads with 20 rounds each.
    EXPECT_EQ(sums_right.load(), 80);
    EXPECT_EQ(live_host_functions(), before);
}

// Holds one live host function, f. The baseline is taken before f is pushed, so an intact f shows
// as before_ + 1 handles and two owners of token_.
class HostileScriptTest : public LuaStateTest {
protected:
    void SetUp() override {
        LuaStateTest::SetUp();
        before_ = live_host_functions();
        push_host_function(L, [token = token_](lua_State* S) -> int {
            pushstring(S, "called");
            return 1;
        });
        setglobal(L, "f");
    }

    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    std::size_t before_ = 0;
};

// The metamethod has to check its first argument itself: it may be missing, a plain number or
// another library's userdata. In the last two chunks a foreign userdata carries the real
// metatable, so having that metatable proves nothing.
TEST_F(HostileScriptTest, CallingTheMetamethodsByHandEndsInALuaError) {
    const std::string invalid = "attempt to call a host function that is not valid (released or foreign)";
    const struct {
        const char* chunk;
    } cases[] = {
        {"getmetatable(f).__call(5)"},
        {"getmetatable(f).__call()"},
        {"getmetatable(f).__call(io.stdout)"},
        {"local p = newproxy(true) debug.setmetatable(p, getmetatable(f)) return p()"},
        {"local p = io.tmpfile() debug.setmetatable(p, getmetatable(f)) return p()"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.chunk), invalid) << c.chunk;
    // None of that touched the real function.
    push_result("return f()");
    EXPECT_EQ(tostring(L, -1), "called");
}

TEST_F(HostileScriptTest, GcByHandReleasesOnceAndTheFunctionThenFails) {
    const std::string invalid = "attempt to call a host function that is not valid (released or foreign)";
    // __gc on anything else is ignored.
    ASSERT_EQ(run("local gc = getmetatable(f).__gc gc() gc(5) gc({}) gc(io.stdout) io.stdout:write('')"), status_ok);
    // f is untouched by the calls above, so its handle still counts.
    EXPECT_EQ(live_host_functions(), before_ + 1);

    // The first call releases the function object at once, as the use count of 1 below shows; the
    // second finds it released and does nothing.
    ASSERT_EQ(run("getmetatable(f).__gc(f) getmetatable(f).__gc(f)"), status_ok);
    EXPECT_EQ(live_host_functions(), before_);
    EXPECT_EQ(token_.use_count(), 1);
    EXPECT_EQ(error_of("return f()"), invalid);
    EXPECT_EQ(error_of("return getmetatable(f).__call(f)"), invalid);
    // The collector's own __gc later finds nothing left to release.
    ASSERT_EQ(run("f = nil collectgarbage('collect')"), status_ok);
    EXPECT_EQ(live_host_functions(), before_);
}

TEST_F(HostileScriptTest, AReplacedMetatableEntryFailsThePushInsteadOfCrashing) {
    for (const char* value : {"5", "'text'", "true", "print", "io.stdout"}) {
        ASSERT_EQ(run(std::string("debug.getregistry().HostImportedFunction = ") + value), status_ok) << value;
        // A marker under the failing push: a height of 1 afterwards shows that the push removed
        // whatever it had added and nothing more.
        pushstring(L, "below");
        try {
            push_host_function(L, [token = token_](lua_State*) { return 0; });
            ADD_FAILURE() << "pushed with the entry " << value;
        } catch (const GrumvaleException& e) {
            EXPECT_STREQ(e.what(), "Lua error: the registry's HostImportedFunction metatable is not a table");
        }
        EXPECT_EQ(gettop(L), 1) << value;
        settop(L, 0);
        // Only f is counted, so the function object of the failed push was destroyed along with
        // its handle.
        EXPECT_EQ(live_host_functions(), before_ + 1) << value;
        EXPECT_EQ(token_.use_count(), 2) << value;  // f's copy and ours
    }
    push_result("return f()");
    // f carries its metatable itself, so overwriting the registry entry doesn't affect it.
    EXPECT_EQ(tostring(L, -1), "called");
}

TEST_F(HostileScriptTest, AFunctionCollectedDuringItsOwnCallStaysAliveUntilItReturns) {
    // Shared with the host function's capture, so the final use count tells whether the function
    // object was destroyed.
    auto calls_after = std::make_shared<int>(0);
    push_host_function(L, [calls_after](lua_State* S) -> int {
        // The call consumes what it calls, so it gets a copy of the callback.
        pushvalue(S, 1);
        const int status = call(S, 0, 0);  // the callback drops this function and collects it
        ++*calls_after;                    // the function object must still exist here
        pushboolean(S, status == status_ok);
        return 1;
    });
    setglobal(L, "runner");
    // Clearing the global drops the script's reference to the function while it runs. Lua frees a
    // userdata only in a cycle after the one that ran its finaliser, hence two collections.
    push_result("return runner(function() runner = nil collectgarbage('collect') collectgarbage('collect') end)");
    EXPECT_TRUE(toboolean(L, -1));
    EXPECT_EQ(*calls_after, 1);
    ASSERT_EQ(run("collectgarbage('collect')"), status_ok);
    // Staying alive during the call must not become a leak: once it has returned and a collection
    // has run, the capture is gone.
    EXPECT_EQ(calls_after.use_count(), 1);
    EXPECT_EQ(live_host_functions(), before_ + 1);  // only f is left
}

}  // namespace
}  // namespace grumvale::scripting
