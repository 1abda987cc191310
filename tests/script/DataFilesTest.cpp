// The data-file functions of scripts, the readers of the parsed files' written forms, and the runner
// of the data-file script.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/DataFiles.h"
#include "support/ScriptHostFixture.h"

namespace grumvale::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Shows the choice spoilers as "n:a,b;" in key order.
constexpr const char* kShowSpoilers =
    "local s = get_fallback_choicespoilers() local keys = {}\n"
    "for k in pairs(s) do keys[#keys + 1] = k end table.sort(keys)\n"
    "local out = '' for _, k in ipairs(keys) do out = out .. k .. ':' .. table.concat(s[k], ',') .. ';' end\n"
    "return out";
// Shows the pulverize groups as "label:items in order;".
constexpr const char* kShowGroups =
    "local g = get_pulverize_groups() local out = ''\n"
    "for i, group in ipairs(g) do local items = {} for item, v in pairs(group.items) do\n"
    "  assert(v == true) items[#items + 1] = item end table.sort(items)\n"
    "  out = out .. i .. '=' .. group.label .. ':' .. table.concat(items, ',') .. ';' end\n"
    "return out .. #g";

class DataFilesTest : public ScriptHostTest {
protected:
    // The directory must exist before write_data is called, because opening an ofstream doesn't
    // create missing directories.
    DataFilesTest() { std::filesystem::create_directories(dir.path() + "/cache/data"); }
    void write_data(const std::string& name, const std::string& text) {
        // Binary mode keeps bytes and line ends as given, and truncation lets a loop replace the
        // previous case's file. The temporary stream closes at the end of the statement, so the
        // text is on disk before a script reads it.
        std::ofstream(dir.path() + "/cache/data/" + name, std::ios::binary | std::ios::trunc) << text;
    }
    // The data-file functions as a printer script has them.
    std::string body(const std::string& code) { return ScriptHostTest::body(code, ScriptKind::PRINTER); }
};

TEST_F(DataFilesTest, RecipesComeBackUnchanged) {
    // A lone \xe9 isn't valid UTF-8. It has to come back as the same byte, neither repaired nor
    // converted, and the final newline is kept too.
    write_data("recipes", "a\tb\n\xe9\n");
    EXPECT_EQ(body("return get_recipes()"), "a\tb\n\xe9\n");
    // With the file gone the script gets an error that names the function it called. The system's
    // part of the message isn't compared.
    std::filesystem::remove(dir.path() + "/cache/data/recipes");
    EXPECT_THAT(body("return get_recipes()"), testing::StartsWith("error: Grumvale exception in get_recipes: "));
}

TEST_F(DataFilesTest, ChoiceSpoilers) {
    // An entry is a list of pairs of strings, and the spoilers string is itself a written list, so
    // it is unescaped twice: b\\\"q in the file becomes b\"q in the inner list and then b"q. Pairs
    // may come in either order, unknown ones are ignored and spaces are allowed. Of two entries
    // with the same choice number the later one wins.
    const struct {
        const char* file;
        const char* shown;
    } cases[] = {
        {"[]", ""},
        {"[[(\"choice number\",\"12\"),(\"spoilers\",\"[\\\"a\\\",\\\"b\\\\\\\"q\\\"]\")]]\n", "12:a,b\"q;"},
        {" [ [ (\"spoilers\", \"[]\") , (\"other\",\"x\"), (\"choice number\", \"-3\") ] ]", "-3:;"},
        {"[[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"old\\\"]\")],[(\"choice number\",\"5\"),(\"spoilers\",\"[\\\"new\\\"]\")]]",
         "5:new;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The file is rewritten for each case and must be read anew by each call; a result kept
        // from an earlier case would show the wrong spoilers.
        write_data("choice-spoilers", c.file);
        EXPECT_EQ(body(kShowSpoilers), c.shown);
    }
}

TEST_F(DataFilesTest, ABadChoiceSpoilerEntryNamesTheEntry) {
    // These files parse, but their entry is unusable: a choice number that isn't a number, no
    // spoilers pair, and spoilers that aren't a written list.
    const char* entries[] = {
        "[[(\"choice number\",\"x\"),(\"spoilers\",\"[]\")]]",
        "[[(\"choice number\",\"1\")]]",
        "[[(\"choice number\",\"1\"),(\"spoilers\",\"not a list\")]]",
    };
    for (const char* file : entries) {
        SCOPED_TRACE(file);
        write_data("choice-spoilers", file);
        // Dropping the first and last character removes the outer list's brackets and leaves the
        // entry as the message shows it. This works only because the files hold one entry and have
        // no newline at the end.
        const std::string entry = std::string(file).substr(1, std::strlen(file) - 2);
        EXPECT_EQ(body(kShowSpoilers), "error: Grumvale exception in get_fallback_choicespoilers: Internal error: "
                                       "Invalid choice spoiler, id: " + entry);
    }
}

TEST_F(DataFilesTest, PulverizeGroups) {
    // The items of a group are the keys of a table with the value true, so their order in the file
    // is lost and the script sorts them: [3,1,2] shows as 1,2,3. The groups keep their order, and
    // one without items still counts. The number at the end is the count of groups.
    const struct {
        const char* file;
        const char* shown;
    } cases[] = {
        {"[]", "0"},
        {"[(\"gems\",[3,1,2]),(\"none\",[])]\n", "1=gems:1,2,3;2=none:;2"},
        {"[ ( \"neg\" , [ -4 ] ) ]", "1=neg:-4;1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_data("pulverize-groups", c.file);
        EXPECT_EQ(body(kShowGroups), c.shown);
    }
}

TEST_F(DataFilesTest, AnUnreadableParsedFilePrintsItAndFailsNamingThePath) {
    // In order: a second newline at the end, where a single one is accepted, text after the list,
    // a fraction, a comma before the closing bracket, and an integer too large to hold.
    const char* files[] = {"[]\n\n", "[(\"a\",[1])] x", "[(\"a\",[1.5])]", "[(\"a\",[1]),]", "[(\"a\",[99999999999999999999])]"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        write_data("pulverize-groups", file);
        std::string result;
        // The script's result is stored from inside the lambda because printed returns the lines
        // that were printed meanwhile.
        const auto lines = printed([&] { result = one(run_body(kShowGroups, ScriptKind::PRINTER)); });
        EXPECT_EQ(result, "error: Grumvale exception in get_pulverize_groups: Internal error: Failed to read data file: "
                          "cache/data/pulverize-groups");
        std::vector<std::string> expected{"=== ERROR ===", "Error reading data file: cache/data/pulverize-groups"};
        std::istringstream text(file);
        for (std::string line; std::getline(text, line);) expected.push_back(line);
        // getline splits "[]\n\n" into "[]" and one empty line, but the printed text is followed
        // by a line end of its own, which makes a second empty line.
        if (std::string(file).ends_with("\n\n")) expected.push_back("");
        expected.push_back("=== ERROR ===");
        // Only the beginning of the output is compared, so lines after the closing marker are
        // allowed. Taking the smaller size keeps the range inside lines when too little was
        // printed, and the comparison then fails.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), expected.size())),
                  expected);
    }
}

TEST_F(DataFilesTest, TheDataFileScriptHasOnlyTheConversionFunctions) {
    // The script reports through a file, since the runner is called here without a result. type()
    // gives userdata for the host functions that are present and nil for absent ones. The last two
    // entries also call the conversions, to show that they work in this state.
    write_script("update-datafiles.lua",
                 "local names = {'json_to_table', 'table_to_json', 'simplexmldata_to_table', 'get_recipes',\n"
                 "  'get_state', 'raw_submit_page', 'grumvale_debug_print', 'get_character_name'}\n"
                 "local out = {}\n"
                 "for _, n in ipairs(names) do out[#out + 1] = n .. '=' .. type(_G[n]) end\n"
                 "out[#out + 1] = table_to_json(json_to_table('[1,2]'))\n"
                 "out[#out + 1] = simplexmldata_to_table('<a/>').name\n"
                 "local f = io.open('cache/data/recipes', 'w') f:write(table.concat(out, ' ')) f:close()\n");
    // The runner has to close the Lua state it opens. Comparing with the count from before, not
    // with zero, leaves out states that others hold.
    const std::size_t before = lua::live_lua_states();
    lua::run_datafile_script();
    EXPECT_EQ(read_file(dir.path() + "/cache/data/recipes"),
              "json_to_table=userdata table_to_json=userdata simplexmldata_to_table=userdata get_recipes=nil "
              "get_state=nil raw_submit_page=nil grumvale_debug_print=nil get_character_name=nil [1,2] a");
    EXPECT_EQ(lua::live_lua_states(), before);
}

TEST_F(DataFilesTest, DataFileScriptFailures) {
    const std::size_t before = lua::live_lua_states();
    // The chunk ends in the middle of a statement, so it fails while loading and none of it runs.
    write_script("update-datafiles.lua", "local x = ");
    std::string error;
    auto lines = printed([&] { error = raised_any([] { lua::run_datafile_script(); }); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "luadatafileload error!");
    EXPECT_EQ(lines[1], "luadatafileload error, top = 2");
    EXPECT_THAT(lines[2], HasSubstr("luadatafileload error: [string \"local x = \"]:1:"));
    // The exception carries the same message as the third printed line, without that line's label.
    EXPECT_EQ(error, "Internal error: " + lines[2].substr(std::strlen("luadatafileload error: ")));

    // This script loads and then fails while running, which uses different labels and adds a
    // traceback. Level 0 keeps the position out of the message.
    write_script("update-datafiles.lua", "local function f() error('update fails', 0) end\nf()\n");
    lines = printed([&] { error = raised_any([] { lua::run_datafile_script(); }); });
    // At least four lines must exist before the first three are copied and the fourth is read. The
    // traceback may run over more lines, so the exact count is left open.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 3),
                ElementsAre("luadatafile error!", "luadatafile error, top = 2", "luadatafile error: update fails"));
    EXPECT_THAT(lines[3], testing::StartsWith("traceback: "));
    EXPECT_EQ(error, "Internal error: update fails");

    std::filesystem::remove(dir.path() + "/scripts/update-datafiles.lua");
    EXPECT_EQ(raised_any([] { lua::run_datafile_script(); }),
              "Internal error: Cannot read script file scripts/update-datafiles.lua: No such file or directory");
    // One check covers the three failures, in loading, in running and in reading the file: a state
    // left open by one of them would raise the count.
    EXPECT_EQ(lua::live_lua_states(), before);
}

}  // namespace
}  // namespace grumvale::test
