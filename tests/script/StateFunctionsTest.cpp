// The state functions of scripts: validity and set checks, the fight values, and the chat state file.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/FileNames.h"
#include "support/ScriptHostFixture.h"
#include "script/StateFunctions.h"
#include "store/State.h"

namespace grumvale::test {
namespace {

using testing::HasSubstr;

using StateFunctionsTest = ScriptHostTest;

// The cases share one loaded state and run in order. A fight value is also visible in the day set
// under "fight." and its name, so round 3 is read twice as "33". The character set can be read but
// not written, the request set neither, and set names are case-sensitive: "Day" is refused.
TEST_F(StateFunctionsTest, ReadsAndWritesOnlyTheSetsScriptsMayUse) {
    // Without a loaded state each of these reads and writes would fail with the messages tested in
    // BeforeTheStateIsAvailableReadsAndWritesFail.
    load_state();
    const struct {
        const char* code;
        const char* result;
    } cases[] = {
        {"set_state('session', 'a', '1') return get_state('session', 'a')", "1"},
        {"set_state('fight', 'round', '3') return get_state('fight', 'round') .. get_state('day', 'fight.round')", "33"},
        {"set_state('fight', 'round', '') return get_state('fight', 'round') .. '|' .. get_state('day', 'fight.round')", "|"},
        {"return get_state('ascension', 'never set') == ''", "true"},
        {"return get_state('character', 'x') == ''", "true"},
        {"return get_state('request', 'x')", "error: Lua error: cannot read stateset \"request\""},
        {"return get_state('Day', 'x')", "error: Lua error: cannot read stateset \"Day\""},
        {"return set_state('character', 'x', 'y')", "error: Lua error: cannot write to stateset \"character\""},
        {"return set_state('request', 'x', 'y')", "error: Lua error: cannot write to stateset \"request\""},
        {"return get_state('day')", "error: bad argument #2 to '?' (string expected, got no value)"},
        {"return set_state('day', 'n', 5) or get_state('day', 'n')", "5"},
        {"return select('#', reset_fight_state())", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // In the case with 5, set_state gives no true value, so "or" goes on to the read, which
        // returns the number as "5".
        EXPECT_EQ(body(c.code), c.result);
    }
}

TEST_F(StateFunctionsTest, WritesToTheCharacterSetChangeNothing) {
    load_state();
    body("set_state('character', 'x', 'y')");
    // The error text of the call is checked in the table above. This reads the state directly, not
    // through a script, to show that the refused write left nothing behind.
    EXPECT_EQ(getState(ref, "character", "x"), std::nullopt);
}

TEST_F(StateFunctionsTest, ResetFightStateDeletesEveryFightValue) {
    load_state();
    // The two fight values read as empty texts after the reset and only the day's own "3" is left,
    // so the reset must tell fight values from other values of the day.
    EXPECT_EQ(body("set_state('fight', 'a', '1') set_state('fight', 'b', '2') set_state('day', 'c', '3')\n"
                   "reset_fight_state()\n"
                   "return get_state('fight', 'a') .. get_state('fight', 'b') .. get_state('day', 'c')"),
              "3");
}

TEST_F(StateFunctionsTest, BeforeTheStateIsAvailableReadsAndWritesFail) {
    // The false asks for a context without loaded state. Reading and writing name the key in their
    // error, while the reset fails with a message of its own.
    ref = context(false);
    EXPECT_EQ(body("return get_state('day', 'turn')"),
              "error: Lua error: Error: Trying to get state \"turn\" before state is available.");
    EXPECT_EQ(body("return set_state('day', 'turn', '1')", ScriptKind::AUTOMATE),
              "error: Lua error: Error: Trying to set state \"turn\" before state is available.");
    EXPECT_EQ(body("return reset_fight_state()"), "error: Internal error: Invalid state while trying to read");
}

TEST_F(StateFunctionsTest, ChatStateLivesInTheCharactersFileAndKeepsEmptyValues) {
    ref = context(false);  // chat requests load no state
    std::vector<std::string> lines;
    std::string result;
    // The first read happens before the character has a chat state file. It prints a line about
    // the state file and still returns an empty text, so the output is captured here.
    lines = printed([&] { result = one(run_body("return get_chat_state('x')", ScriptKind::WHENEVER)); });
    EXPECT_EQ(result, "");
    EXPECT_THAT(lines, testing::Contains(HasSubstr("State file ")));
    // To a script an empty value and a missing one look alike: both give "", hence "hi||".
    EXPECT_EQ(body("set_chat_state('greeting', 'hi') set_chat_state('empty', '') "
                   "return get_chat_state('greeting') .. '|' .. get_chat_state('empty') .. '|' .. get_chat_state('none')",
                   ScriptKind::WHENEVER),
              "hi||");
    // Only the file can tell the two apart: it holds "empty" with an empty value and has no entry
    // for "none".
    const StateSet file = readStateFile(chat_state_file_name("Tester"));
    EXPECT_EQ(file, (StateSet{{"empty", ""}, {"greeting", "hi"}}));
}

}  // namespace
}  // namespace grumvale::test

namespace grumvale::test {
namespace {

// Closing a Lua state runs its finalisers, and this one calls set_state, which needs the session's
// locks. If the reload closed the state while holding them, it would wait for itself forever.
TEST_F(StateFunctionsTest, AStateReloadClosesDroppedStatesAfterItsLocksSoFinalisersMayWriteState) {
    load_state();
    // The state's finaliser writes state while the state is being closed.
    write_script("gc.lua",
                 "keeper = newproxy(true)\n"
                 "getmetatable(keeper).__gc = function() set_state('ascension', 'closed', 'yes') end\n"
                 "return function() return 'cached' end\n");
    // Running the script once puts its state into the cache. The global "keeper" holds the proxy,
    // so its finaliser runs no earlier than the closing of the state.
    EXPECT_EQ(one(run("gc.lua")), "cached");
    ASSERT_EQ(cached(), 1u);
    const std::size_t before = lua::live_lua_states();

    game.set_status(fake_api_status("Tester", 100, 2, 6));  // the next day: the state is reloaded
    // The reload runs on its own thread and reports through a promise, because waiting on a future
    // can time out and joining a thread cannot.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread loader([this, done] {
        printed([&] { loadState(ref); });
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // The loader holds the session's locks for good: nothing after this could finish either.
        // Standard output is still captured by the loader, so say it on standard error.
        std::fprintf(stderr, "FAILED: the state reload did not finish: a dropped state was closed under its locks\n");
        // Leaving the test instead would destroy a thread that is still joinable, which ends the
        // process too but without the message.
        std::abort();
    }
    loader.join();
    EXPECT_EQ(cached(), 0u);
    // An empty cache alone would not show that the state was closed; the count of live states has
    // to drop by one as well.
    EXPECT_EQ(lua::live_lua_states(), before - 1);
    // The finaliser's write took effect even though its own state was being closed at that moment.
    EXPECT_EQ(getState(ref, "ascension", "closed"), "yes");
}

}  // namespace
}  // namespace grumvale::test
