// The log-parse runner on a small page-load table: its host functions, its result and LogInfo, and
// the ways a script can fail.
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Json.h"
#include "base/Util.h"
#include "script/LogParse.h"
#include "store/Database.h"
#include "store/PageLoadLog.h"
#include "support/Expect.h"
#include "support/TestEnv.h"

namespace grumvale::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Runs log-parse scripts against a temporary SQLite database with three page loads and checks the
// JSON text, the LogInfo and the printed lines that come back. The constructor fills the table
// with one complete row, one with NULL columns and one with text that does not parse, and the
// tests refer to them by the row numbers 1 to 3. Scripts that should succeed mostly go through
// json; tests that look at LogInfo, output or errors call run_parselog_script themselves.
class LogParseTest : public testing::Test {
protected:
    LogParseTest() : db(open_db_path(dir.path() + "/log.sqlite3")) {
        create_pageloads_table(db);
        const char* insert =
            "INSERT INTO pageloads(time, sessionid, requestedurl, parameters, retrievedurl, pagetext) "
            "VALUES(?, 's', ?, ?, ?, ?);";
        // The parameters overlap on purpose to show which source wins in get_line_allparams: a is
        // 1 in the requested URL but 2 in the parameters, b is 1 in the requested URL but 2 in the
        // retrieved one, and c and d each occur in one URL only. The merged result is a=2, b=2,
        // c=2, d=1.
        db_exec(db, insert, {"t1", "/a.php?a=1&b=1&d=1", R"([("a","2")])", "/a.php?b=2&c=2", "page one"});
        // NULL parameters and page text: the merge of parameters must give an empty table here,
        // and reading the text must give no value.
        db_exec(db, insert, {"t2", "/b.php", std::nullopt, "/b.php", std::nullopt});
        // Neither the requested URL nor the parameters can be parsed, so get_line_allparams raises
        // an error for this row, while its plain columns stay readable.
        db_exec(db, insert, {"t3", "http://[broken", "garbage", "/c.php", "page three"});
    }
    // Runs the script and returns its JSON text, failing the test when it reports a script error.
    std::string json(const std::string& script) {
        lua::ParsedLog result;
        std::vector<std::string> lines = printed([&] { result = lua::run_parselog_script(script, db.get()); });
        // A run that ends in a script error prints no length line, so this check is what catches a
        // failed script.
        EXPECT_THAT(lines, testing::Contains("json length: " + std::to_string(utf8_length(result.json))));
        return result.json;
    }

    // Declared before db because members are built in this order and destroyed in reverse: the
    // directory exists when the database is opened and outlives the connection.
    TempDir dir;
    SqliteDb db;
};

TEST_F(LogParseTest, ResultAndLogInfo) {
    lua::ParsedLog result;
    printed([&] {
        // The later call replaces all the values of the earlier one. The last argument is not kept
        // as given: LogInfo holds its MD5 in hex.
        result = lua::run_parselog_script("set_log_info(7, 'Zed', 1, 'old')\n"
                                          "set_log_info(1234567, 'Ann-Marie', 12, 'secret key')\n"
                                          "return {turns = #get_log_lines(), name = 'x'}",
                                          db.get());
    });
    EXPECT_EQ(nlohmann::json::parse(result.json), nlohmann::json::parse(R"({"turns":3,"name":"x"})"));
    ASSERT_TRUE(result.info);
    EXPECT_EQ(*result.info, (lua::LogInfo{1234567, "Ann-Marie", 12, md5_hex("secret key")}));

    // The length is counted in characters: the text holds 17, in 20 bytes.
    const auto lines = printed(
        [&] { result = lua::run_parselog_script("return {name = 'caf\\195\\169 \\226\\130\\172'}", db.get()); });
    EXPECT_EQ(result.json, "{\"name\":\"caf\xC3\xA9 \xE2\x82\xAC\"}");
    EXPECT_THAT(lines, ElementsAre("json length: 17"));

    printed([&] { result = lua::run_parselog_script("return 1", db.get()); });
    EXPECT_EQ(result.json, "1");
    // Without a call of set_log_info the info stays empty, which differs from a LogInfo with zero
    // values.
    EXPECT_FALSE(result.info);
    // A script that returns nothing counts as one that returns nil, and its JSON is null.
    EXPECT_EQ(json("local x = 1"), "null");
}

TEST_F(LogParseTest, HostFunctions) {
    // In these scripts select('#', ...) counts the returned values, which tells no value from a
    // nil, and the extra parentheses around pcall keep only its success flag. An empty Lua table
    // is written as [], so {"b":null} also comes back as [], because a nil member leaves no entry.
    const struct {
        const char* script;
        const char* json;
    } cases[] = {
        {"return get_log_lines()", "[1,2,3]"},
        {"return {get_line_text(1, 'pagetext'), get_line_text(1, 'time'), get_line_text(3, 'retrievedurl')}",
         R"(["page one","t1","/c.php"])"},
        // No row, a NULL and an integer column give no value at all.
        {"return {select('#', get_line_text(99, 'pagetext')), select('#', get_line_text(2, 'pagetext')),"
         " select('#', get_line_text(1, 'idx'))}",
         "[0,0,0]"},
        {"return {(pcall(get_line_text, 1, 'pagetext FROM pageloads; --'))}", "[false]"},
        {"return {(pcall(get_line_text, 'x', 'pagetext'))}", "[false]"},
        {"return get_line_allparams(1)", R"({"a":"2","b":"2","d":"1","c":"2"})"},
        {"return {next(get_line_allparams(2))}", "[]"},
        {"return {select('#', get_line_allparams(99))}", "[0]"},
        {"return {(pcall(get_line_allparams, 3))}", "[false]"},
        {"return {get_url_path('http://game.example/p/q.php?x=1'), get_url_path('/inv.php')}",
         R"(["/p/q.php","/inv.php"])"},
        {"return {select('#', get_url_path('http://[x'))}", "[0]"},
        {"return json_to_table('{\"a\":[1,{\"b\":null}]}')", R"({"a":[1,[]]})"},
        {"return {(pcall(json_to_table, 'not json'))}", "[false]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Compared as JSON values: the members of an object come in the order of the Lua table.
        EXPECT_EQ(nlohmann::json::parse(json(c.script)), nlohmann::json::parse(c.json));
    }
    // Errors name the function; a rejected column name never reaches SQL.
    EXPECT_THAT(json("local ok, e = pcall(get_line_text, 1, 'x; DROP TABLE pageloads') return e"),
                HasSubstr("get_line_text"));
    // All three rows are still there after the attempt above to drop the table.
    EXPECT_EQ(json("return #get_log_lines()"), "3");
}

TEST_F(LogParseTest, AFailingScriptKeepsTheLogInfoStoredBeforeTheError) {
    lua::ParsedLog result;
    std::vector<std::string> lines =
        printed([&] { result = lua::run_parselog_script("set_log_info(5, 'Bob', 2, 'k')\nerror('broken')", db.get()); });
    EXPECT_EQ(result.json, "");
    EXPECT_EQ(result.info, (lua::LogInfo{5, "Bob", 2, md5_hex("k")}));
    // An assertion that stops the test, because the checks below index the first five lines.
    ASSERT_GE(lines.size(), 5u);  // the traceback spans several lines
    EXPECT_EQ(lines[0], "lualog error!");
    EXPECT_EQ(lines[1], "lualog error, top = 2");
    EXPECT_THAT(lines[2], testing::AllOf(StartsWith("lualog error: "), HasSubstr("broken")));
    EXPECT_EQ(lines[3], "traceback: ");
    EXPECT_THAT(lines[4], StartsWith("stack traceback:"));

    // This script fails while it is compiled, so none of it runs: no info is stored and the
    // traceback line has nothing after its label.
    lines = printed([&] { result = lua::run_parselog_script("return {", db.get()); });
    EXPECT_EQ(result.json, "");
    EXPECT_FALSE(result.info);
    EXPECT_THAT(lines, ElementsAre("lualog error!", "lualog error, top = 2", StartsWith("lualog error: "), "traceback: "));
}

TEST_F(LogParseTest, AResultThatIsNoJsonFailsTheRun) {
    // A function, a table whose reading raises an error, and a table that contains itself, which
    // could never be written out to its end. Unlike an error in the script, these do not give an
    // empty text but throw.
    for (const char* script : {"return print",
                               "return setmetatable({}, {__index = function() error('no entry') end})",
                               "local t = {} t[1] = t return t"}) {
        SCOPED_TRACE(script);
        printed([&] { EXPECT_THROW(lua::run_parselog_script(script, db.get()), GrumvaleException); });
    }
}

TEST_F(LogParseTest, TheScriptFileIsReadAnewEachTime) {
    // The script is looked up by a path relative to the working directory, so the test moves into
    // its temporary directory first.
    ScopedCwd cwd(dir.path());
    std::filesystem::create_directories("scripts");
    lua::ParsedLog result;
    // The directory exists but the script does not yet, and a missing file is an exception rather
    // than an empty result.
    printed([&] { EXPECT_THROW(lua::parse_log_with_script(db.get()), std::system_error); });
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the next line reads it.
    std::ofstream("scripts/parselog.lua") << "return 'one'";
    printed([&] { result = lua::parse_log_with_script(db.get()); });
    EXPECT_EQ(result.json, "\"one\"");
    // The new script has the same path and the same length as the old one, so only reading the
    // content again can give the second result.
    std::ofstream("scripts/parselog.lua", std::ios::trunc) << "return 'two'";
    printed([&] { result = lua::parse_log_with_script(db.get()); });
    EXPECT_EQ(result.json, "\"two\"");
}

}  // namespace
}  // namespace grumvale::test
