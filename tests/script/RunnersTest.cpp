// The runners: the file, kind and argument table of each, the result shapes they accept, and what
// they give for failures and unreadable files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/Runners.h"
#include "support/ScriptHostFixture.h"

namespace grumvale::test {
namespace {

using testing::HasSubstr;

// Shows every key the runners fill, and the kind through a function only some kinds get.
constexpr const char* kShowArgs =
    "return function(t)\n"
    "  return table.concat({tostring(t.path), tostring(t.query), tostring(t.requestpath), tostring(t.requestquery),\n"
    "    tostring(t.request_type), t.text, t.raw_input_params, type(set_state), type(raw_submit_page),\n"
    "    type(get_chat_state)}, '|')\n"
    "end\n";

// The request and the page have the same path but different queries, so a runner that mixed up the
// two URIs would show it in the output of kShowArgs.
class RunnersTest : public ScriptHostTest {
protected:
    Uri request = *parse_uri_reference("/fight.php?action=attack");
    // Scripts see only the path and the query of this absolute URI; scheme and host do not appear
    // in the expected text.
    Uri page = *parse_uri_reference("http://game.example/fight.php?ireallymeanit=1");
    // The list is handed over apart from the request's query, and raw_input_params is made from
    // it.
    Params params{{"action", "attack"}};

    // ADD_FAILURE records the failure and goes on, which a function with a return value needs,
    // because the ASSERT macros can only return void. The empty string merely lets the caller
    // continue.
    static std::string text_of(const lua::ScriptText& result) {
        if (auto* failure = std::get_if<lua::ScriptFailure>(&result)) {
            ADD_FAILURE() << failure->message;
            return "";
        }
        return std::get<std::string>(result);
    }
    // The mirror image of text_of: here a script that succeeds is what makes the test fail.
    static std::string failure_message(const lua::ScriptText& result) {
        if (auto* failure = std::get_if<lua::ScriptFailure>(&result)) return failure->message;
        ADD_FAILURE() << "no failure";
        return "";
    }
};

TEST_F(RunnersTest, PageAndChatRunnersFillTheSameKeysFromTheirFiles) {
    using Runner = lua::ScriptText (*)(const RefType&, const Uri&, const Uri&, const std::string&, const Params&);
    // The four runners share one signature, so they fit in a table of function pointers. The kinds
    // column gives the Lua types of set_state, raw_submit_page and get_chat_state in that order;
    // functions supplied by the host show as "userdata", absent ones as "nil".
    const struct {
        const char* file;
        Runner runner;
        const char* kinds;
    } cases[] = {
        {"process-page.lua", lua::run_process_page_script, "userdata|nil|nil"},
        {"printer.lua", lua::run_printer_script, "nil|nil|nil"},
        {"automate.lua", lua::run_automate_script, "userdata|userdata|nil"},
        {"chat.lua", lua::run_chat_script, "nil|nil|userdata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_script(c.file, kShowArgs);
        // The length 4 carries the zero byte through to the script's text. request_type is nil
        // here, as these runners pass no method.
        EXPECT_EQ(text_of(c.runner(ref, request, page, std::string("b\0dy", 4), params)),
                  "/fight.php|?ireallymeanit=1|/fight.php|?action=attack|nil|" + std::string("b\0dy", 4) +
                      "|[(\"action\",\"attack\")]|" + c.kinds);
    }
}

TEST_F(RunnersTest, SendchatInterceptSentchatAndBotTables) {
    // This runner has no page and no body, so path and query are nil and the text is empty.
    write_script("sendchat.lua", kShowArgs);
    EXPECT_EQ(text_of(lua::run_sendchat_script(ref, request, params)),
              "nil|nil|/fight.php|?action=attack|nil||[(\"action\",\"attack\")]|nil|nil|userdata");

    // substr(7) cuts the leading "return " off kShowArgs, so that its function can be stored in a
    // local and called by a second one, which adds the URI that an intercept result needs.
    write_script("intercept.lua", "local show = " + std::string(kShowArgs).substr(7) +
                                      "return function(t) return show(t), '/shown.php' end\n");
    auto intercepted = lua::run_intercept_script(ref, request, params, "POST");
    // Index 1 is the accepted pair. Stopping here on a failure keeps the std::get calls below from
    // throwing.
    ASSERT_EQ(intercepted.index(), 1u);
    EXPECT_EQ(std::get<1>(intercepted).first,
              "nil|nil|/fight.php|?action=attack|POST||[(\"action\",\"attack\")]|userdata|userdata|nil");
    EXPECT_EQ(std::get<1>(intercepted).second.text(), "/shown.php");

    // sentchat and the bot script see no pairs and the empty parameter list; they write a file to tell.
    write_script("sentchat.lua", "return function(t) local f = io.open('sent.txt', 'w') f:write(t.text .. '|' .. "
                                 "t.raw_input_params .. '|' .. tostring(t.requestpath)) f:close() end");
    lua::run_sentchat_script(ref, "reply");
    // The script opens the file by a relative name, so this works only while the working directory
    // is the one that dir stands for.
    EXPECT_EQ(read_file(dir.path() + "/sent.txt"), "reply|[]|nil");
    write_script("bot.lua", "return function(t) local f = io.open('bot.txt', 'w') f:write(t.text .. '|' .. "
                            "t.raw_input_params .. '|' .. type(raw_submit_page)) f:close() end");
    // The caller names the script here, directory included, unlike the runners above, which choose
    // their own file.
    lua::run_bot_script(ref, "scripts/bot.lua");
    EXPECT_EQ(read_file(dir.path() + "/bot.txt"), "|[]|userdata");
}

TEST_F(RunnersTest, OneStringRunnersRejectEveryOtherShapeWithTheirPrefix) {
    // Exactly one result is wanted and it has to be present. {} and 'abc' are refused although one
    // of them is a string, because the count is already wrong.
    const struct {
        const char* script;
        const char* shown;
    } shapes[] = {
        {"return function() return end", "[]"},
        {"x = 1", "[]"},  // a top level that returns no entry function
        {"return function() return nil end", "[Nothing]"},
        {"return function() return 'a', 'b' end", "[Just \"a\",Just \"b\"]"},
        {"return function() return {}, 'abc' end", "[Nothing,Just \"abc\"]"},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.script);
        lua::clear_lua_instances(*game.session());
        // The same script goes into all five files, so one shape can be tried on every runner.
        for (const char* file : {"process-page.lua", "printer.lua", "automate.lua", "chat.lua", "sendchat.lua"})
            write_script(file, shape.script);
        EXPECT_EQ(failure_message(lua::run_process_page_script(ref, request, page, "", params)),
                  std::string("Lua process call error, return values = ") + shape.shown);
        EXPECT_EQ(failure_message(lua::run_printer_script(ref, request, page, "", params)),
                  std::string("Lua printer call error, return values = ") + shape.shown);
        EXPECT_EQ(failure_message(lua::run_automate_script(ref, request, page, "", params)),
                  std::string("Lua automate call error, return values = ") + shape.shown);
        EXPECT_EQ(failure_message(lua::run_chat_script(ref, request, page, "", params)),
                  std::string("Lua chat call error, return values = ") + shape.shown);
        // This runner shares the "chat" heading with run_chat_script, so the text alone does not
        // tell them apart.
        EXPECT_EQ(failure_message(lua::run_sendchat_script(ref, request, params)),
                  std::string("Lua chat call error, return values = ") + shape.shown);
    }
    // A number counts as a present result and arrives as its text, so 42 is accepted.
    write_script("process-page.lua", "return function() return 42 end");
    lua::clear_lua_instances(*game.session());
    EXPECT_EQ(text_of(lua::run_process_page_script(ref, request, page, "", params)), "42");
}

TEST_F(RunnersTest, InterceptWantsTwoStringsTheSecondAUriReference) {
    // A second string that is no URI reference, such as one with a space in its host, is refused
    // with the same message as a wrong number of results; the list then shows two values that look
    // fine.
    const struct {
        const char* body;
        const char* failure;  // empty: accepted
    } cases[] = {
        {"return 'page', '/main.php?x=1'", ""},
        {"return 'page', 'http://game.example/main.php'", ""},
        {"return 'page'", "Lua intercept call error, return values = [Just \"page\"]"},
        {"return 'page', nil", "Lua intercept call error, return values = [Just \"page\",Nothing]"},
        {"return 'page', '/a', 'b'", "Lua intercept call error, return values = [Just \"page\",Just \"/a\",Just \"b\"]"},
        {"return 'page', 'http://bad host/'", "Lua intercept call error, return values = [Just \"page\",Just \"http://bad host/\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        lua::clear_lua_instances(*game.session());
        write_script("intercept.lua", std::string("return function() ") + c.body + " end");
        auto result = lua::run_intercept_script(ref, request, params, "GET");
        // Tests for an empty C string through its first character; comparing the pointers would
        // not do that.
        if (*c.failure == '\0') {
            ASSERT_EQ(result.index(), 1u);
            EXPECT_EQ(std::get<1>(result).first, "page");
        } else {
            ASSERT_TRUE(std::holds_alternative<lua::ScriptFailure>(result));
            // The script ran without error and only its result was refused, so there is no
            // traceback to pass on.
            EXPECT_EQ(std::get<0>(result), (lua::ScriptFailure{c.failure, ""}));
        }
    }
}

TEST_F(RunnersTest, ScriptFailuresPassUnchangedAndSentchatFailuresOnlyPrint) {
    // Level 0 keeps the position out of the message, so it can be compared in full.
    write_script("process-page.lua", "return function() error('broken', 0) end");
    lua::ScriptText result;
    printed([&] { result = lua::run_process_page_script(ref, request, page, "", params); });
    // The text is that of the run protocol, without "Lua process call error": the check of the
    // result shape applies only to runs that succeeded.
    EXPECT_EQ(failure_message(result), "error running code (scripts/process-page.lua):\nbroken");

    write_script("sentchat.lua", "return function() error('sent fails', 0) end");
    // This runner gives its caller no failure to look at, so the console lines are the only sign
    // of one.
    const auto lines = printed([&] { lua::run_sentchat_script(ref, "reply"); });
    EXPECT_THAT(lines, testing::Contains("lua-call error: sent fails"));
}

TEST_F(RunnersTest, AnUnreadableScriptIsAFailureNamingItExceptForTheBotScript) {
    // No script has been written in this test, so every runner called here meets a missing file.
    auto result = lua::run_process_page_script(ref, request, page, "", params);
    EXPECT_EQ(failure_message(result), "Cannot read script file scripts/process-page.lua: No such file or directory");
    EXPECT_THAT(failure_message(lua::run_chat_script(ref, request, page, "", params)), HasSubstr("scripts/chat.lua"));
    auto intercepted = lua::run_intercept_script(ref, request, params, "GET");
    EXPECT_THAT(std::get<0>(intercepted).message, HasSubstr("scripts/intercept.lua"));
    // A missing file is no error for this runner, since a reply can be sent without such a script.
    EXPECT_NO_THROW(lua::run_sentchat_script(ref, "reply"));
    // The bot script is named by the caller, who gets the read error as an exception and has to
    // handle it.
    EXPECT_THROW(lua::run_bot_script(ref, "scripts/nobot.lua"), lua::ScriptReadError);
}

}  // namespace
}  // namespace grumvale::test
