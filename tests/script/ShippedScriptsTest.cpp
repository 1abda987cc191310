// The default scripts in scripts/: every page and chat script keeps what it is given, and the
// intercept script loads the requested page with the request's own parameters.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/DataFiles.h"
#include "script/Runners.h"
#include "support/ScriptHostFixture.h"

namespace grumvale::test {
namespace {

// Resolved at start, before any test changes the working directory.
const std::filesystem::path kShippedScripts =
    std::filesystem::absolute(std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "scripts");

class ShippedScriptsTest : public ScriptHostTest {
protected:
    // Only the shipped script files: a proxy started from the checkout adds its "custom-autoload"
    // folder there, and a player may keep scripts of their own in it.
    ShippedScriptsTest() {
        for (const auto& entry : std::filesystem::directory_iterator(kShippedScripts))
            if (entry.is_regular_file() && entry.path().extension() == ".lua")
                std::filesystem::copy_file(entry.path(), dir.path() + "/scripts/" + entry.path().filename().string());
    }
    static std::string text_of(const lua::ScriptText& result) {
        if (auto* failure = std::get_if<lua::ScriptFailure>(&result)) {
            ADD_FAILURE() << failure->message;
            return "";
        }
        return std::get<std::string>(result);
    }
};

TEST_F(ShippedScriptsTest, PageAndChatScriptsKeepWhatTheyAreGiven) {
    const Uri uri = *parse_uri_reference("/main.php");
    const std::string page("<html>caf\xe9 \xc3\xa9\0</html>", 21);
    EXPECT_EQ(text_of(lua::run_process_page_script(ref, uri, uri, page, {})), page);
    EXPECT_EQ(text_of(lua::run_printer_script(ref, uri, uri, page, {})), page);
    EXPECT_EQ(text_of(lua::run_automate_script(ref, uri, uri, page, {})), page);
    EXPECT_EQ(text_of(lua::run_chat_script(ref, uri, uri, page, {})), page);
    EXPECT_EQ(text_of(lua::run_sendchat_script(ref, uri, {{"graf", "hello"}})), "");
    EXPECT_TRUE(printed([&] { lua::run_sentchat_script(ref, page); }).empty());
}

TEST_F(ShippedScriptsTest, InterceptLoadsTheRequestedPageWithItsParameters) {
    const struct {
        const char* request;
        Params params;
        const char* type;
        PageCall call;
    } cases[] = {
        {"/main.php", {}, "GET", {"/main.php", std::nullopt}},
        {"/inventory.php?which=2&x=a+b", {{"which", "2"}, {"x", "a b"}}, "GET", {"/inventory.php?which=2&x=a+b", std::nullopt}},
        {"/inv_use.php", {{"whichitem", "12"}, {"pwd", "p"}}, "POST", {"/inv_use.php", Params{{"whichitem", "12"}, {"pwd", "p"}}}},
        {"/fight.php?action=x", {{"action", "x"}, {"ireallymeanit", "1"}}, "POST", {"/fight.php", Params{{"ireallymeanit", "1"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const std::size_t before = page_calls().size();
        auto result = lua::run_intercept_script(ref, *parse_uri_reference(c.request), c.params, c.type);
        ASSERT_EQ(result.index(), 1u) << std::get<0>(result).message;
        const auto calls = page_calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back(), c.call);
        const std::string path = c.call.uri;
        EXPECT_EQ(std::get<1>(result).first, "page of " + path);
        EXPECT_EQ(std::get<1>(result).second.text(), "http://game.example" + path);
    }
}

TEST_F(ShippedScriptsTest, DataFileScriptWritesDataTheFunctionsRead) {
    std::filesystem::create_directories(dir.path() + "/cache/data");
    lua::run_datafile_script();
    write_script("printer.lua",
                 "return function() local s, g = get_fallback_choicespoilers(), get_pulverize_groups()\n"
                 "  return get_recipes() .. '|' .. tostring(next(s)) .. '|' .. #g end");
    EXPECT_EQ(text_of(lua::run_printer_script(ref, *parse_uri_reference("/x"), *parse_uri_reference("/x"), "", {})),
              "|nil|0");
}

}  // namespace
}  // namespace grumvale::test
