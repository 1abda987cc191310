// The run protocol: console lines and failure texts of every failing step, the argument table, the
// result list, and the stack that every run leaves at the handler alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/Instances.h"
#include "script/RunProtocol.h"
#include "support/ScriptHostFixture.h"

namespace grumvale::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Tests here mostly run a small script, compare the printed console lines with the returned
// ScriptFailure, and then use idle_top to check that the cached state was left balanced and can be
// run again.
class RunProtocolTest : public ScriptHostTest {
protected:
    // The stack height of the cached state of the script, between runs.
    int idle_top(const std::string& name) {
        // No stack has a height of -1, so this value shows up in a comparison if the callback was
        // not reached.
        int top = -1;
        // The kind must match the one run() uses by default, PROCESS, because the instance label
        // joins path and kind, as in "scripts/t.lua|PROCESS". The callback only reads the height
        // and returns an empty result list to satisfy the signature.
        lua::setup_lua_instance(ScriptKind::PROCESS, script_path(name), ref, [&](lua::LuaInstance& instance) {
            top = scripting::gettop(instance.state());
            return lua::RunOutcome(lua::LuaResults{});
        });
        return top;
    }
};

TEST_F(RunProtocolTest, ASyntaxErrorPrintsThreeLinesAndFailsWithTheLoadMessage) {
    write_script("syntax.lua", "return function(");
    lua::ScriptFailure failure;
    const auto lines = printed([&] { failure = failure_of(run("syntax.lua")); });
    // ASSERT ends the test here on a wrong count, so the indexing below stays within the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "luaload error!");
    // The handler takes one slot and the error message the second, which gives 2.
    EXPECT_EQ(lines[1], "luaload error, top = 2");
    EXPECT_THAT(lines[2], StartsWith("luaload error: [string \"return function(\"]:1:"));
    // "luaload error: " has 15 characters, so substr(15) leaves the bare message, which the
    // failure repeats after its own heading.
    EXPECT_EQ(failure.message, "error 3 loading code (scripts/syntax.lua):\n" + lines[2].substr(15));
    // Loading only compiles the chunk and runs none of it, so there is no call stack to trace.
    EXPECT_EQ(failure.traceback, "");
}

TEST_F(RunProtocolTest, AFailingTopLevelPrintsFourLinesWithItsTraceback) {
    // The function inner is called as a plain statement, not as a tail call, so Lua can still name
    // it in the traceback.
    write_script("top.lua", "local function inner() error('top level fails') end\ninner()\n");
    lua::ScriptFailure failure;
    const auto lines = printed([&] { failure = failure_of(run("top.lua")); });
    // The traceback is printed as one text, and each newline in it adds a console line: a
    // traceback with two newlines makes 4 + 2 = 6 lines.
    ASSERT_EQ(lines.size(), 4u + std::count(failure.traceback.begin(), failure.traceback.end(), '\n'));
    EXPECT_EQ(lines[0], "lualoadcall error!");
    EXPECT_EQ(lines[1], "lualoadcall error, top = 2");
    EXPECT_THAT(lines[2], StartsWith("lualoadcall error: [string "));
    EXPECT_THAT(lines[2], HasSubstr("top level fails"));
    // Only the first line of the traceback shares a line with the label. Without a newline, find
    // gives npos and substr takes the whole text.
    EXPECT_EQ(lines[3], "traceback: " + failure.traceback.substr(0, failure.traceback.find('\n')));
    EXPECT_THAT(failure.message, StartsWith("error running loading code (scripts/top.lua):\n[string "));
    EXPECT_THAT(failure.traceback, HasSubstr("stack traceback:"));
    EXPECT_THAT(failure.traceback, HasSubstr("inner"));
}

TEST_F(RunProtocolTest, AFailingRunPrintsFourLinesAndLeavesTheStateUsable) {
    // The counter n lives in the loaded chunk, outside the entry function, so it survives between
    // runs for as long as the state is kept.
    write_script("fails.lua",
                 "local n = 0\n"
                 "return function(t) n = n + 1 if n == 1 then error('run fails') end return 'run ' .. n end\n");
    lua::ScriptFailure failure;
    const auto lines = printed([&] { failure = failure_of(run("fails.lua")); });
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "lua-call error!");
    EXPECT_EQ(lines[1], "lua-call error, top = 2");
    EXPECT_THAT(lines[2], StartsWith("lua-call error: [string "));
    EXPECT_THAT(lines[2], HasSubstr("run fails"));
    EXPECT_THAT(lines[3], StartsWith("call-traceback: "));
    EXPECT_THAT(failure.message, StartsWith("error running code (scripts/fails.lua):\n[string "));
    EXPECT_THAT(failure.traceback, HasSubstr("stack traceback:"));
    EXPECT_EQ(idle_top("fails.lua"), 1);
    // The failed run left n at 1, so this one reaches 2 and succeeds. A newly loaded state would
    // start at 0 and fail again.
    const auto next = printed([&] { EXPECT_EQ(one(run("fails.lua")), "run 2"); });
    EXPECT_TRUE(next.empty());
}

TEST_F(RunProtocolTest, ErrorValuesOfAnyTypeBecomeFailuresNamingTheirKind) {
    // Values without a text form are named by their type, while the number 42 reads as text; its
    // level 0 asks error for no position in front. The last row fails at top level, so it gets the
    // heading for loading.
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"return function() error({}) end", "error running code (scripts/e.lua):\n(error object is a table value)"},
        {"return function() error(nil) end", "error running code (scripts/e.lua):\n(error object is a nil value)"},
        {"return function() error(42, 0) end", "error running code (scripts/e.lua):\n42"},
        {"return function() error(true) end", "error running code (scripts/e.lua):\n(error object is a boolean value)"},
        {"error({})", "error running loading code (scripts/e.lua):\n(error object is a table value)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // All rows use the name e.lua, so the cached states are dropped to make the next run start
        // from the new text.
        lua::clear_lua_instances(*game.session());
        write_script("e.lua", c.script);
        lua::ScriptFailure failure;
        printed([&] { failure = failure_of(run("e.lua")); });
        EXPECT_EQ(failure.message, c.message);
    }
}

TEST_F(RunProtocolTest, TheTracebackIsResetBeforeEachCallAndOneThatIsNoStringReadsAsEmpty) {
    // The second run's handler fails (its global assignment meets a __newindex that raises), so no
    // traceback is made for it: the first run's must not show up instead.
    write_script("tb.lua",
                 "local n = 0\n"
                 "return function()\n"
                 "  n = n + 1\n"
                 "  if n == 1 then error('first') end\n"
                 "  if n == 2 then setmetatable(_G, {__newindex = function() error('no globals') end}) error('second') end\n"
                 "  setmetatable(_G, nil) grumvale_debug_traceback = {} error('third')\n"
                 "end\n");
    lua::ScriptFailure first, second;
    // Lua calls __newindex only for keys the table lacks. The second run's handler can meet it
    // only because the traceback global was removed before the call; had it been set to an empty
    // string, the assignment would have gone through.
    printed([&] {
        first = failure_of(run("tb.lua"));
        second = failure_of(run("tb.lua"));
    });
    EXPECT_THAT(first.traceback, HasSubstr("stack traceback:"));
    EXPECT_EQ(second.traceback, "");
    // Even a handler that fails itself must leave nothing extra on the stack.
    EXPECT_EQ(idle_top("tb.lua"), 1);
}

TEST_F(RunProtocolTest, ExtraTopLevelResultsAreRemovedByTheFirstRunOnly) {
    // The last value is the entry function; the ones before it stay on the stack until the first run.
    write_script("extra.lua", "return 'extra', 'more', function() return 'x' end");
    std::vector<std::string> first, second;
    first = printed([&] { EXPECT_EQ(one(run("extra.lua")), "x"); });
    second = printed([&] { EXPECT_EQ(one(run("extra.lua")), "x"); });
    // The handler, 'extra' and 'more' make a height of 3 once the entry function is off the stack.
    EXPECT_THAT(first, ElementsAre("ERROR: Lua top is 3"));
    EXPECT_TRUE(second.empty());
}

TEST_F(RunProtocolTest, ResultsArePresentForStringsAndNumbersOnly) {
    // A value of another type keeps its place as Nothing, so positions do not shift, and returning
    // nil differs from returning no value. Strings are shown byte by byte: \195\169 is not joined
    // into one character. The zero byte is written as a Lua escape, since a real one would end the
    // C string early.
    const struct {
        const char* body;
        const char* shown;
    } cases[] = {
        {"return", "[]"},
        {"return nil", "[Nothing]"},
        {"return 'a', 42, 2.5", "[Just \"a\",Just \"42\",Just \"2.5\"]"},
        {"return {}, 'abc'", "[Nothing,Just \"abc\"]"},
        {"return true, print, nil, 'x'", "[Nothing,Nothing,Nothing,Just \"x\"]"},
        {"return 'caf\\195\\169\\0!'", "[Just \"caf\\195\\169\\NUL!\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        lua::clear_lua_instances(*game.session());
        write_script("r.lua", std::string("return function() ") + c.body + " end");
        EXPECT_EQ(lua::show_results(results_of(run("r.lua"))), c.shown);
        // The results have been taken off the stack as well, whatever their number and type.
        EXPECT_EQ(idle_top("r.lua"), 1);
    }
}

TEST_F(RunProtocolTest, ATopLevelThatReturnsNothingGivesRunsWithNoResults) {
    write_script("none.lua", "x = 1");
    // The second pass checks that a cached state without an entry function behaves like a fresh
    // one.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(lua::show_results(results_of(run("none.lua"))), "[]") << "run " << i;
    EXPECT_EQ(idle_top("none.lua"), 1);
}

TEST_F(RunProtocolTest, TheArgumentTableHasThePairsThenTextThenTheParameterList) {
    // pairs gives keys in no fixed order, so they are sorted to make the output comparable.
    write_script("args.lua",
                 "return function(t)\n"
                 "  local keys = {}\n"
                 "  for k in pairs(t) do keys[#keys + 1] = k end\n"
                 "  table.sort(keys)\n"
                 "  local out = {}\n"
                 "  for _, k in ipairs(keys) do out[#out + 1] = k .. '=' .. t[k] end\n"
                 "  return table.concat(out, ';')\n"
                 "end\n");
    auto outcome = lua::run_lua_code(ScriptKind::PROCESS, "scripts/args.lua", ref, [](lua_State* L) {
        // Pairs are set in order, so the later path "/b.php" wins, and the real text replaces the
        // pair of the same name because it is set afterwards. The length 3 keeps the zero byte
        // inside the string.
        lua::set_page_script_globals(lua::TextMember::Bytes,
                                     {{"path", "/a.php"}, {"text", "overwritten"}, {"path", "/b.php"}}, std::string("p\0q", 3),
                                     {{"n\"a", "v\n\xe9"}, {"x", "1"}}, L);
    });
    // In the list a quotation mark is escaped, a newline becomes \n and the byte 0xe9 appears in
    // decimal as \233.
    EXPECT_EQ(one(outcome), "path=/b.php;raw_input_params=[(\"n\\\"a\",\"v\\n\\233\"),(\"x\",\"1\")];text=" +
                               std::string("p\0q", 3));
    auto empty = lua::run_lua_code(ScriptKind::PROCESS, "scripts/args.lua", ref, [](lua_State* L) {
        lua::set_page_script_globals(lua::TextMember::Text, {}, "", {}, L);
    });
    // Both members are there even with nothing to put in them, so scripts need no nil check.
    EXPECT_EQ(one(empty), "raw_input_params=[];text=");
}

TEST_F(RunProtocolTest, PreparationAndRunsAreTimed) {
    write_script("t.lua", "return function() return 'x' end");
    run("t.lua");
    std::vector<std::string> labels;
    // The label starts after the three characters of ">] "; lines without that mark are skipped.
    for (const auto& line : timing_log())
        if (line.find(">] ") != std::string::npos) labels.push_back(line.substr(line.find(">] ") + 3));
    // The whole list is compared in order, so timing one more step, or moving one, makes this
    // fail.
    EXPECT_THAT(labels, ElementsAre("setup lua instance: scripts/t.lua|PROCESS", "setup lua: scripts/t.lua",
                                    "do lua loading code: scripts/t.lua", "prepare for lua code",
                                    "run lua code: scripts/t.lua", "retrieving results"));
}

}  // namespace
}  // namespace grumvale::test
