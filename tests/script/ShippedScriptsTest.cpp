// The default scripts in scripts/: every page and chat script keeps what it is given, and the
// intercept script loads the requested page with every parameter of the request; the log-parse
// script reports the log's owner and sums up its pages.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "script/DataFiles.h"
#include "script/LogParse.h"
#include "script/Runners.h"
#include "store/Database.h"
#include "store/PageLoadLog.h"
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

TEST_F(ShippedScriptsTest, InterceptLoadsTheRequestedPageWithAllItsParameters) {
    const struct {
        const char* request;
        Params params;
        const char* type;
        PageCall call;
    } cases[] = {
        {"/main.php", {}, "GET", {"/main.php", std::nullopt}},
        {"/inventory.php?which=2&x=a+b", {{"which", "2"}, {"x", "a b"}}, "GET", {"/inventory.php?which=2&x=a+b", std::nullopt}},
        {"/inv_use.php", {{"whichitem", "12"}, {"pwd", "p"}}, "POST", {"/inv_use.php", Params{{"whichitem", "12"}, {"pwd", "p"}}}},
        // A POST's query parameters travel in its form, first, as the script is given them.
        {"/fight.php?action=attack", {{"action", "attack"}, {"ireallymeanit", "1"}}, "POST",
         {"/fight.php", Params{{"action", "attack"}, {"ireallymeanit", "1"}}}},
        {"/choice.php?pwd=p&option=1", {{"pwd", "p"}, {"option", "1"}, {"option", "2"}}, "POST",
         {"/choice.php", Params{{"pwd", "p"}, {"option", "1"}, {"option", "2"}}}},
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

TEST_F(ShippedScriptsTest, ParseScriptReportsTheOwnerAndListsEveryPageWithItsTurn) {
    SqliteDb db = open_db_path(dir.path() + "/log.sqlite3");
    create_pageloads_table(db);
    const char* insert =
        "INSERT INTO pageloads(time, statusbefore, statusafter, sessionid, requestedurl, retrievedurl) "
        "VALUES('t', ?, ?, ?, ?, ?);";
    auto status = [](int turns) {
        return R"({"status":{"name":"Ann","playerid":"1234","ascensions":"3","daysthisrun":"2","turnsplayed":")" +
               std::to_string(turns) + R"("},"inventory":{}})";
    };
    lua::ParsedLog parsed;
    printed([&] { parsed = lua::parse_log_with_script(db.get()); });
    // An empty log has no owner: it is neither kept nor uploaded.
    EXPECT_FALSE(parsed.info);

    db_exec(db, insert, {std::nullopt, "not json", "s1", "/main.php", std::nullopt});
    printed([&] { parsed = lua::parse_log_with_script(db.get()); });
    EXPECT_FALSE(parsed.info);

    db_exec(db, insert, {status(100), status(101), "s2", "/main.php", "http://game.example/main.php"});
    db_exec(db, insert, {std::nullopt, status(102), "s2", "/fight.php", "http://game.example/fight.php?x=1"});
    printed([&] { parsed = lua::parse_log_with_script(db.get()); });
    ASSERT_TRUE(parsed.info);
    // The key is the session of the log's first page.
    EXPECT_EQ(*parsed.info, (lua::LogInfo{1234, "Ann", 4, md5_hex("s1")}));
    EXPECT_EQ(nlohmann::json::parse(parsed.json), nlohmann::json::parse(R"({
        "character": {"playerid": 1234, "name": "Ann", "ascension": 4},
        "pages": [{"path": "/main.php"}, {"path": "/main.php", "turn": 100, "day": 2},
                  {"path": "/fight.php", "turn": 102, "day": 2}],
        "paths": {"/main.php": 2, "/fight.php": 1}})"));
}

}  // namespace
}  // namespace grumvale::test
