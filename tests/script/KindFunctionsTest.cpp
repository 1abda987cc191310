// The functions each script kind sees, the Lua-log line of every guarded call, and the guard's two
// message forms.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/Guard.h"
#include "support/ScriptHostFixture.h"

namespace grumvale::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Runs small Lua scripts through the script host and checks which host functions each script kind
// sees, what guarded calls write to the Lua log, and how their errors read. A test stores a script
// with write_script, runs it with run for a ScriptKind and reads its single result through one,
// while printed collects the lines that come out meanwhile. The two name lists here serve the
// visibility test: names of the first must exist for each kind in its table, names of the second
// only where a kind owns them.
const std::vector<std::string> kCommon = {
    "raw_make_href", "get_inventory_counts", "get_status_info", "json_to_table", "table_to_json",
    "simplexmldata_to_table", "get_fallback_choicespoilers", "get_pulverize_groups", "get_current_grumvale_version",
    "get_latest_grumvale_version", "get_shutdown_secret_key", "grumvale_log_time_interval", "can_read_state",
    "list_custom_autoload_script_files", "block_lua_scripting", "parse_request_param_string", "get_recipes",
    "grumvale_debug_print"};
// The visibility test walks this list twice, once to build the script's input and once to build
// the expected answer, so both follow this order.
const std::vector<std::string> kKindNames = {
    "get_character_name", "get_player_id",   "set_chat_state",  "get_chat_state",        "set_state",
    "get_state",          "reset_fight_state", "get_api_itemid_info", "raw_submit_page", "raw_async_submit_page"};

class KindFunctionsTest : public ScriptHostTest {};

TEST_F(KindFunctionsTest, EachKindSeesTheCommonSetAndItsOwn) {
    const struct {
        ScriptKind kind;
        // The names from kKindNames that this kind sees; the others must be nil. A name put here
        // but not in kKindNames would go unchecked.
        std::set<std::string> own;
    } cases[] = {
        {ScriptKind::WHENEVER, {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"}},
        {ScriptKind::PROCESS, {"set_state", "get_state", "reset_fight_state", "get_api_itemid_info"}},
        {ScriptKind::PRINTER, {"get_state", "reset_fight_state", "get_api_itemid_info"}},
        {ScriptKind::AUTOMATE, {"set_state", "get_state", "raw_submit_page", "raw_async_submit_page", "get_api_itemid_info"}},
        {ScriptKind::INTERCEPT, {"set_state", "get_state", "raw_submit_page", "raw_async_submit_page", "get_api_itemid_info"}},
    };
    // One script serves every kind: it splits its input text into words and answers with the Lua
    // type of the global of each name, joined by spaces. The space after the last name adds no
    // word.
    write_script("globals.lua",
                 "return function(t)\n"
                 "  local out = {}\n"
                 "  for name in string.gmatch(t.text, '[%w_]+') do out[#out + 1] = type(_G[name]) end\n"
                 "  return table.concat(out, ' ')\n"
                 "end\n");
    std::string names;
    for (const auto& name : kCommon) names += name + " ";
    for (const auto& name : kKindNames) names += name + " ";
    for (const auto& c : cases) {
        SCOPED_TRACE(script_kind_name(c.kind));
        std::string expected;
        // A host function shows up in Lua as userdata, not as a function, so that is the type to
        // expect for each visible name.
        for (std::size_t i = 0; i < kCommon.size(); ++i) expected += "userdata ";
        for (const auto& name : kKindNames) expected += c.own.contains(name) ? "userdata " : "nil ";
        // Each entry was added with a space after it, while table.concat puts spaces only between
        // entries, so the last one has to go.
        expected.pop_back();
        EXPECT_EQ(one(run("globals.lua", c.kind, names)), expected);
    }
}

TEST_F(KindFunctionsTest, APrinterScriptCallingSetStateGetsLuasNilCallError) {
    write_script("printer.lua", "return function() set_state('day', 'a', 'b') return 'x' end");
    lua::ScriptFailure failure;
    // The name is an undefined global for this kind, so the error comes from Lua itself when it
    // calls nil, and the message carries no guard prefix.
    printed([&] { failure = failure_of(run("printer.lua", ScriptKind::PRINTER)); });
    EXPECT_THAT(failure.message, HasSubstr("attempt to call global 'set_state' (a nil value)"));
}

TEST_F(KindFunctionsTest, EveryGuardedCallThatReturnsWritesOneLuaLogLineTypedCallsNone) {
    // Five host calls of different sorts: two without arguments, a typed one, one with a text to
    // log, and one that fails. The failing call sits in pcall so that the script still reaches its
    // return.
    write_script("log.lua",
                 "return function()\n"
                 "  can_read_state()\n"
                 "  get_current_grumvale_version()\n"
                 "  get_state('day', 'x')\n"
                 "  grumvale_debug_print('hello')\n"
                 "  pcall(json_to_table, 'not json')\n"
                 "  return 'done'\n"
                 "end\n");
    load_state();
    std::string result;
    printed([&] { result = one(run("log.lua")); });
    EXPECT_EQ(result, "done");
    // Three lines come from the five calls: get_state is the typed call and json_to_table did not
    // return. The debug print adds its text after its name.
    EXPECT_THAT(lua_log_messages(),
                ElementsAre("can_read_state", "get_current_grumvale_version", "grumvale_debug_print: hello"));
    // The time may be padded with blanks after the bracket and has exactly one decimal, as in "[
    // 0.1ms] can_read_state".
    for (const auto& line : lua_log()) EXPECT_THAT(line, testing::MatchesRegex("\\[ *[0-9]+\\.[0-9]ms\\] .*"));
}

TEST_F(KindFunctionsTest, TheGuardsTwoMessageForms) {
    // The first call lacks its argument, which gives the form with a colon. The second passes a
    // table where text is read, so the text reader itself fails and its description lands in
    // parentheses.
    write_script("guard.lua",
                 "return function(t)\n"
                 "  local ok1, e1 = pcall(get_player_id)\n"
                 "  local ok2, e2 = pcall(grumvale_log_time_interval, {}, function() end)\n"
                 "  return e1 .. '|' .. e2\n"
                 "end\n");
    std::vector<std::string> lines;
    std::string messages;
    lines = printed([&] { messages = one(run("guard.lua", ScriptKind::WHENEVER)); });
    EXPECT_EQ(messages,
              "Grumvale exception in get_player_id: Lua error: Wrong paramater 1|"
              "Grumvale exception in grumvale_log_time_interval (bad argument #1 to 'tostring' (string expected))");
    // The printed lines differ from the messages the script catches: they begin with ERROR and say
    // "Lua error" for the first form and "Lua IOerror" for the second.
    EXPECT_THAT(lines, ElementsAre("ERROR: Lua error in get_player_id: Lua error: Wrong paramater 1",
                                   "ERROR: Lua IOerror in grumvale_log_time_interval: bad argument #1 to 'tostring' "
                                   "(string expected)"));
    // Failed calls write no Lua-log line.
    EXPECT_TRUE(lua_log().empty());
}

TEST_F(KindFunctionsTest, PeekParamReadsNumbersAsTextAndNamesTheIndexOtherwise) {
    // The number 12 is read as the text "12", which is valid JSON and comes back as the number 12.
    // A table has no such text form, so that call fails and names parameter 1.
    write_script("peek.lua",
                 "return function()\n"
                 "  local ok, e = pcall(json_to_table, {})\n"
                 "  return json_to_table(12) .. '|' .. e\n"
                 "end\n");
    printed([&] { EXPECT_EQ(one(run("peek.lua")), "12|Grumvale exception in json_to_table: Lua error: Wrong paramater 1"); });
}

TEST_F(KindFunctionsTest, ACachedStateKeepsTheContextThatPreparedIt) {
    write_script("ctx.lua", "return function() return tostring(can_read_state()) end");
    ref = context(true);
    EXPECT_EQ(one(run("ctx.lua", ScriptKind::WHENEVER)), "true");
    // The second run asks for a context with the opposite answer but reuses the state made by the
    // first, so the script still sees true. Only after clear_lua_instances does a run prepare a
    // state with the new context.
    ref = context(false);
    EXPECT_EQ(one(run("ctx.lua", ScriptKind::WHENEVER)), "true");
    lua::clear_lua_instances(*game.session());
    EXPECT_EQ(one(run("ctx.lua", ScriptKind::WHENEVER)), "false");
}

TEST_F(KindFunctionsTest, HostFunctionsActOnTheCoroutineThatCallsThem) {
    // A coroutine has a stack of its own, so a host function must read its arguments from and push
    // its results to that stack, not the main one. The first resume decodes the text and yields 7;
    // the second builds the link after the yield, which shows that calls still work in a resumed
    // coroutine.
    write_script("co.lua",
                 "return function()\n"
                 "  local co = coroutine.create(function(a) local x = json_to_table(a) coroutine.yield(x.n) "
                 "return raw_make_href('/y.php', {{key = 'k', value = 'v'}}) end)\n"
                 "  local ok1, n = coroutine.resume(co, '{\"n\": 7}')\n"
                 "  local ok2, href = coroutine.resume(co)\n"
                 "  return tostring(n) .. '|' .. href\n"
                 "end\n");
    EXPECT_EQ(one(run("co.lua")), "7|/y.php?k=v");
}

}  // namespace
}  // namespace grumvale::test
