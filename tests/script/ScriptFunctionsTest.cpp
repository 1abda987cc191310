// The other script functions: the character and session, conversions, controls and versions.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Util.h"
#include "script/ScriptFunctions.h"
#include "support/ScriptHostFixture.h"
#include "support/FakeUpstream.h"

namespace grumvale::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using ScriptFunctionsTest = ScriptHostTest;

// The fixture's status reply is the only source for these values, so each expected text can be
// traced back to the arguments of fake_api_status or to the inventory added below.
TEST_F(ScriptFunctionsTest, CharacterSessionAndVersionTexts) {
    Json status = fake_api_status("Hero", 100, 2, 5, "secretpwd");
    // One count is a JSON number and the other a JSON text, and the script must be able to read
    // both.
    status["inventory"] = Json{{"12", 3}, {"7", "1"}};
    game.set_status(status);
    EXPECT_EQ(body("return get_character_name()", ScriptKind::WHENEVER), "Hero");
    // Name, pwd and ascensions are joined in that order, so "Hero", "secretpwd" and the 2 from the
    // third argument give "Herosecretpwd2".
    EXPECT_EQ(body("local s = get_status_info() return s.name .. s.pwd .. s.ascensions"), "Herosecretpwd2");
    // The item ids are texts in the JSON but numbers in the Lua table: c[12] finds 3, while
    // c['12'] is another key and finds nil.
    EXPECT_EQ(body("local c = get_inventory_counts() return c[12] .. ',' .. c[7] .. ',' .. tostring(c['12'])"),
              "3,1,nil");
    EXPECT_EQ(body("return tostring(can_read_state())"), "true");
    EXPECT_EQ(body("return get_shutdown_secret_key()"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(body("return get_current_grumvale_version()"), grumvale_version());
}

TEST_F(ScriptFunctionsTest, PlayerIdsAreTextAndMinusOneWhenTheLookupFindsNone) {
    // The answer depends only on whether the query contains "Pal". The id 4242 appears nowhere but
    // in the link of the page, so a script that returns it must have had it from there.
    game.set_handler([](const Uri& uri, const MaybeParams&) {
        const bool known = uri.query.find("Pal") != std::string::npos;
        return FakeSession::page_from(
            uri.path_and_query(),
            known ? "<a target=mainpane href=\"showplayer.php?who=4242\"><b>Pal</b></a>" : "Unknown player.");
    });
    // Joining would hide the difference between a number and a text, so the second call asks for
    // the type itself.
    EXPECT_EQ(body("return get_player_id('Pal') .. '|' .. type(get_player_id('Pal'))", ScriptKind::WHENEVER),
              "4242|string");
    EXPECT_EQ(body("return get_player_id('Nobody')", ScriptKind::WHENEVER), "-1");
}

// get_api_itemid_info returns a function, here called a waiter, and calling the waiter gives the
// item's table. The handler echoes whatever follows the last "=" of the query as the id, so the
// result shows which id was asked for.
TEST_F(ScriptFunctionsTest, ItemInfoIsRequestedAtOnceAndItsWaiterGivesTheSameValueEachTime) {
    game.set_handler([](const Uri& uri, const MaybeParams&) {
        return FakeSession::page_from(uri.path_and_query(), "{\"name\": \"seal tooth\", \"id\": \"" +
                                                                 uri.query.substr(uri.query.rfind('=') + 1) + "\"}");
    });
    // The number 3.5 is sent as 4. The three parts are therefore "2", "4" and "seal tooth", and
    // the last comes from a second call of the same waiter.
    EXPECT_EQ(body("local a = get_api_itemid_info(2) local b = get_api_itemid_info(3.5)\n"
                   "return a().id .. b().id .. a().name"),
              "24seal tooth");
    // Three waiter calls cost two requests, one for each get_api_itemid_info call: calling a()
    // again uses the reply it already has.
    EXPECT_EQ(game.requests().size(), 2u);
    EXPECT_THAT(lua_log_messages(), ElementsAre("get_api_itemid_info", "get_api_itemid_info"));
}

// Failures reach the script's caller as a text that names the function which raised them. With two
// arguments table_to_json encodes the last, so ({1}, {b = true}) gives {"b":true}, and with none
// it complains about parameter 1.
TEST_F(ScriptFunctionsTest, ConversionsAndTheirFailures) {
    const struct {
        const char* code;
        const char* result;
    } cases[] = {
        {"return json_to_table('{\"a\": [1, 2]}').a[2]", "2"},
        {"return table_to_json({a = {1, 2}})", "{\"a\":[1,2]}"},
        {"return table_to_json({1}, {b = true})", "{\"b\":true}"},
        {"return simplexmldata_to_table('<r><c>x</c></r>').children[1].name", "c"},
        {"return json_to_table('{')", "error: Grumvale exception in json_to_table: Lua error: JSON parse error"},
        {"return simplexmldata_to_table('<r>')", "error: Grumvale exception in simplexmldata_to_table: Lua error: XML parse error"},
        {"return table_to_json()", "error: Grumvale exception in table_to_json: Lua error: Wrong paramater 1"},
        {"return table_to_json({[{}] = 1})", "error: Grumvale exception in table_to_json: Lua error: JSON object keys must be strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Only the start is compared, because the JSON and XML errors may go on with details of
        // the parser's own.
        EXPECT_THAT(body(c.code), testing::StartsWith(c.result));
    }
}

TEST_F(ScriptFunctionsTest, ParseRequestParamStringReadsTheParameterListBack) {
    // The key "a" comes twice, once with an empty value, and both entries must survive in their
    // places. That is why the script gets a list of key and value pairs and not a table indexed by
    // key. The quote, the newline and the two-byte character test the escaping.
    const Params params{{"a", "1"}, {"q\"uote", "caf\xc3\xa9\n"}, {"a", ""}};
    // The extra parentheses around the call for 'abc' turn "no values" into a single nil, which
    // tostring needs as its argument. The select('#') after it counts the real results, and there
    // are none.
    write_script("params.lua",
                 "return function(t)\n"
                 "  local out = {}\n"
                 "  for i, p in ipairs(parse_request_param_string(t.raw_input_params)) do out[i] = p.key .. '=' .. p.value end\n"
                 "  return table.concat(out, '&') .. '|' .. #parse_request_param_string(' [ ] ') .. '|' ..\n"
                 "    tostring((parse_request_param_string('abc'))) .. '|' .. select('#', parse_request_param_string('abc'))\n"
                 "end\n");
    // The part before the first bar holds the three pairs in order. Then come 0 for the
    // blank-padded empty list, and nil and 0 for the text that is no list.
    EXPECT_EQ(one(run("params.lua", ScriptKind::PROCESS, "", params)), "a=1&q\"uote=caf\xc3\xa9\n&a=|0|nil|0");
}

TEST_F(ScriptFunctionsTest, LogTimeIntervalReturnsWhatTheFunctionReturnsAndTimesIt) {
    // Both results of the inner function must come through, not just the first.
    EXPECT_EQ(body("local a, b = grumvale_log_time_interval('x', function() return 'r1', 'r2' end) return a .. b"),
              "r1r2");
    // One line marks the start of the interval and another its end; the end line goes on with a
    // parenthesis after the name.
    EXPECT_THAT(timing_log(), testing::Contains(HasSubstr(">] lua:x")));
    EXPECT_THAT(timing_log(), testing::Contains(HasSubstr("<] lua:x (")));
    // Level 0 keeps Lua from putting a source position before the message, so the whole text can
    // be compared.
    EXPECT_THAT(body("return grumvale_log_time_interval('y', function() error('inner fails', 0) end)"),
                "error: Grumvale exception in grumvale_log_time_interval: Lua error: inner fails");
    // A function that returns nothing stays at zero results and does not become a single nil.
    EXPECT_EQ(body("return select('#', grumvale_log_time_interval('z', function() end))"), "0");
}

TEST_F(ScriptFunctionsTest, BlockingReturnsNothingAndSetsTheProcessWideFlag) {
    // The script that sets the block still runs to its end and returns its "0".
    EXPECT_EQ(body("return select('#', block_lua_scripting())"), "0");
    EXPECT_TRUE(game.global()->lua_blocked.load());
}

TEST_F(ScriptFunctionsTest, CustomAutoloadFilesAreReadAtEachCall) {
    std::filesystem::create_directories(dir.path() + "/scripts/custom-autoload");
    // The listing promises no order, so the script sorts it before joining.
    const std::string code = "local t = list_custom_autoload_script_files() table.sort(t) return table.concat(t, ',')";
    EXPECT_EQ(body(code), "");
    write_script("custom-autoload/b.lua", "");
    write_script("custom-autoload/a.lua", "");
    write_script("custom-autoload/notes.txt", "");
    // The same code now sees files written after its first call, so the list is not remembered
    // between calls. The .txt file is left out.
    EXPECT_EQ(body(code), "a.lua,b.lua");
}

// A reply that counts as a version is returned unchanged, with its line end and any lines around
// the version. The limit lies between the last two cases: 100 digits pass and 101 give "?".
TEST_F(ScriptFunctionsTest, LatestVersionIsTheReplyWhenItHasAVersionLineElseAQuestionMark) {
    const struct {
        std::string reply;
        std::string version;
    } cases[] = {
        {"3.10-beta", "3.10-beta"},
        {"3.10-beta\n", "3.10-beta\n"},
        {"<html>\n4.0\n</html>", "<html>\n4.0\n</html>"},
        {"no version here", "?"},
        {"", "?"},
        {std::string(101, '1'), "?"},
        {std::string(100, '1'), std::string(100, '1')},
    };
    for (const auto& c : cases) EXPECT_EQ(lua::version_from_reply(c.reply), c.version) << c.reply;

    // From here on the reply travels over HTTP, from the address that the environment variable
    // names.
    FakeUpstream server([](const ReceivedRequest&) { return Reply::with_length(200, "9.9-test\n"); });
    ScopedEnv url(lua::kVersionUrlVariable, server.url("/grumvale/latest-version"));
    EXPECT_EQ(body("return get_latest_grumvale_version()"), "9.9-test\n");
    ASSERT_EQ(server.requests().size(), 1u);
    RefusingPort port;
    ScopedEnv refused(lua::kVersionUrlVariable, "http://127.0.0.1:" + std::to_string(port.port()) + "/");
    // A server that cannot be reached is an error for the script, unlike a reply without a
    // version, which is "?".
    EXPECT_THAT(body("return get_latest_grumvale_version()"),
                testing::StartsWith("error: Grumvale exception in get_latest_grumvale_version: "));

    // A reply past the read bound is no version, and is not read on: one that only announces such a
    // length is "?" too, rather than a failed read of what never comes.
    for (const Reply& past_bound : {Reply::with_length(200, std::string(lua::kVersionReplyReadBytes + 1, '1')),
                                    Reply::truncated("1.0", lua::kVersionReplyReadBytes + 1)}) {
        FakeUpstream flood([past_bound](const ReceivedRequest&) { return past_bound; });
        ScopedEnv flooded(lua::kVersionUrlVariable, flood.url("/grumvale/latest-version"));
        EXPECT_EQ(body("return get_latest_grumvale_version()"), "?");
    }
}

}  // namespace
}  // namespace grumvale::test
