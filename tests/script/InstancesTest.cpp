// The instance cache: which runs reuse a prepared state, clearing, failures that are never cached,
// runs that never overlap on one state, the life of every state, and the blocked page.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "script/Instances.h"
#include "script/LuaInstance.h"
#include "support/ScriptHostFixture.h"
#include "base/Session.h"

namespace grumvale::test {
namespace {

using lua::live_lua_states;
using testing::HasSubstr;

// Counts its runs: a state reused by the cache answers 1, 2, ...; a fresh one always 1.
constexpr const char* kCounting = "local runs = 0\nreturn function(t) runs = runs + 1 return tostring(runs) end\n";

class InstancesTest : public ScriptHostTest {};

TEST_F(InstancesTest, ValidStateOrChatScriptsAreCachedOtherwiseEveryRunGetsAFreshStateThatIsClosed) {
    const struct {
        ScriptKind kind;
        bool state_ok;
        bool cached;
    } cases[] = {
        {ScriptKind::PROCESS, true, true},     {ScriptKind::PRINTER, true, true},
        {ScriptKind::AUTOMATE, true, true},    {ScriptKind::INTERCEPT, true, true},
        {ScriptKind::WHENEVER, true, true},    {ScriptKind::WHENEVER, false, true},
        {ScriptKind::PROCESS, false, false},   {ScriptKind::PRINTER, false, false},
        {ScriptKind::AUTOMATE, false, false},  {ScriptKind::INTERCEPT, false, false},
    };
    write_script("count.lua", kCounting);
    const std::size_t before = live_lua_states();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(script_kind_name(c.kind)) + (c.state_ok ? " valid" : " invalid"));
        ref = context(c.state_ok);
        EXPECT_EQ(one(run("count.lua", c.kind)), "1");
        EXPECT_EQ(one(run("count.lua", c.kind)), c.cached ? "2" : "1");
        EXPECT_EQ(cached(), c.cached ? 1u : 0u);
        EXPECT_EQ(live_lua_states(), before + (c.cached ? 1 : 0));
        lua::clear_lua_instances(*game.session());
        EXPECT_EQ(live_lua_states(), before);
    }
    // A fresh state's closing is timed.
    EXPECT_THAT(timing_log(), testing::Contains(HasSubstr("<] close lua")));
}

TEST_F(InstancesTest, OneEntryPerPathAndKind) {
    write_script("count.lua", kCounting);
    run("count.lua", ScriptKind::PROCESS);
    run("count.lua", ScriptKind::PRINTER);
    run("count.lua", ScriptKind::PROCESS);
    const auto map = game.session()->lua_instances.get();
    ASSERT_EQ(map->size(), 2u);
    EXPECT_TRUE(map->contains({"scripts/count.lua", ScriptKind::PROCESS}));
    EXPECT_TRUE(map->contains({"scripts/count.lua", ScriptKind::PRINTER}));
}

TEST_F(InstancesTest, AClearMakesAnEditedScriptTakeEffect) {
    write_script("edit.lua", "return function() return 'old' end");
    EXPECT_EQ(one(run("edit.lua")), "old");
    write_script("edit.lua", "return function() return 'new' end");
    EXPECT_EQ(one(run("edit.lua")), "old");
    lua::clear_lua_instances(*game.session());
    EXPECT_EQ(one(run("edit.lua")), "new");
}

TEST_F(InstancesTest, FailedPreparationsAreNeverCached) {
    const char* broken[] = {"return function(", "error('top level fails')"};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        write_script("broken.lua", text);
        const std::size_t before = live_lua_states();
        for (int i = 0; i < 2; ++i) {
            const auto lines = printed([&] { failure_of(run("broken.lua")); });
            EXPECT_THAT(lines, testing::Contains(testing::EndsWith("error!")));
        }
        EXPECT_EQ(cached(), 0u);
        EXPECT_EQ(live_lua_states(), before);
    }
    write_script("broken.lua", "return function() return 'fixed' end");
    EXPECT_EQ(one(run("broken.lua")), "fixed");
}

TEST_F(InstancesTest, AnUnreadableScriptRaisesAndLeavesNoEntry) {
    const std::size_t before = live_lua_states();
    EXPECT_THROW(run("missing.lua"), lua::ScriptReadError);
    EXPECT_EQ(cached(), 0u);
    EXPECT_EQ(live_lua_states(), before);
    write_script("missing.lua", kCounting);
    EXPECT_EQ(one(run("missing.lua")), "1");
}

TEST_F(InstancesTest, NoStateLeaksOrIsClosedTwiceAcrossClearsFailuresAndFreshRuns) {
    write_script("count.lua", kCounting);
    write_script("fails.lua", "return function() error('run fails') end");
    write_script("syntax.lua", "return function(");
    const std::size_t before = live_lua_states();
    printed([&] {
        for (int round = 0; round < 3; ++round) {
            ref = context(true);
            run("count.lua");
            run("count.lua", ScriptKind::WHENEVER);
            run("fails.lua");
            run("syntax.lua");
            EXPECT_EQ(live_lua_states(), before + 3);
            ref = context(false);
            run("count.lua");
            run("fails.lua");
            run("syntax.lua");
            // A pusher that raises: the fresh state is closed all the same.
            EXPECT_THROW(lua::run_lua_code(ScriptKind::PROCESS, "scripts/count.lua", ref,
                                           [](lua_State*) { throw std::runtime_error("pusher fails"); }),
                         std::runtime_error);
            EXPECT_EQ(live_lua_states(), before + 3);
            lua::clear_lua_instances(*game.session());
            EXPECT_EQ(live_lua_states(), before);
        }
    });
}

TEST_F(InstancesTest, AHostFailureDuringACachedRunPutsTheStateBackUsable) {
    write_script("count.lua", kCounting);
    EXPECT_EQ(one(run("count.lua")), "1");
    EXPECT_THROW(lua::run_lua_code(ScriptKind::PROCESS, "scripts/count.lua", ref,
                                   [](lua_State* L) {
                                       scripting::pushstring(L, "left behind");
                                       throw std::runtime_error("pusher fails");
                                   }),
                 std::runtime_error);
    const auto lines = printed([&] { EXPECT_EQ(one(run("count.lua")), "2"); });
    EXPECT_THAT(lines, testing::Not(testing::Contains(HasSubstr("Lua top is"))));
}

TEST_F(InstancesTest, RunsOnOneKeyNeverOverlapAndConcurrentMissesPrepareOneState) {
    // An overlap would find `busy` set by the other run.
    write_script("busy.lua",
                 "busy = false\n"
                 "return function()\n"
                 "  if busy then return 'overlap' end\n"
                 "  busy = true\n"
                 "  local x = 0 for i = 1, 20000 do x = x + i end\n"
                 "  busy = false\n"
                 "  return 'ok'\n"
                 "end\n");
    const std::size_t before = live_lua_states();
    std::atomic<int> overlaps{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto outcome = run("busy.lua", ScriptKind::WHENEVER);
                auto* results = std::get_if<lua::LuaResults>(&outcome);
                if (results && results->size() == 1 && (*results)[0] == "ok") ++ok;
                else ++overlaps;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ok.load(), 100);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(live_lua_states(), before + 1);
    int preparations = 0;
    for (const auto& line : timing_log())
        if (line.find(">] setup lua: scripts/busy.lua") != std::string::npos) ++preparations;
    EXPECT_EQ(preparations, 1);
}

TEST_F(InstancesTest, AClearDuringARunLetsItFinishAndClosesTheStateAfterwards) {
    write_script("slow.lua", "return function() local page = raw_submit_page('GET', '/slow.php') return page end");
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    answer_pages([&](const Uri& uri, const MaybeParams&) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return PageResult{false, PageTriple{"slow page", uri, {}}};
    });
    const std::size_t before = live_lua_states();
    lua::RunOutcome outcome;
    std::thread runner([&] { outcome = run("slow.lua", ScriptKind::AUTOMATE); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
    }
    lua::clear_lua_instances(*game.session());
    EXPECT_EQ(live_lua_states(), before + 1);  // still held by the run
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    runner.join();
    EXPECT_EQ(one(outcome), "slow page");
    EXPECT_EQ(live_lua_states(), before);
}

TEST_F(InstancesTest, ABlockedPageRequestGetsTheBlockedPageWithTheCurrentPwd) {
    write_script("blocked.lua",
                 "return function()\n"
                 "  block_lua_scripting()\n"
                 "  local page, url = raw_submit_page()\n"
                 "  return page .. '|' .. url\n"
                 "end\n");
    for (const std::string pwd : {"first", "second"}) {
        game.set_status(fake_api_status("Tester", 100, 2, 5, pwd));
        EXPECT_EQ(one(run("blocked.lua", ScriptKind::AUTOMATE)),
                  "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br><a href=\""
                  "/custom-clear-lua-script-cache?pwd=" + pwd +
                      "\" style=\"color: green\">Reset</a></body></html>|/grumvale-page-loading-blocked");
    }
    EXPECT_TRUE(game.global()->lua_blocked.load());
    EXPECT_TRUE(page_calls().empty());
}

}  // namespace
}  // namespace grumvale::test

namespace grumvale::test {
namespace {

// Each run leaves about a megabyte of garbage and tells the heap's size (in KB) when it began.
constexpr const char* kLittering =
    "return function(t) local before = collectgarbage('count') local junk = {} "
    "for i = 1, 20000 do junk[i] = tostring(i) .. 'x' end return tostring(math.floor(before)) end\n";

// A cached state is collected between its runs, in the thread that ran it, once its garbage has
// reached the allowance: each run finds the heap back near its live size.
TEST_F(InstancesTest, ACachedStateIsCollectedBetweenItsRuns) {
    write_script("litter.lua", kLittering);
    auto litter = [&] { return std::stoi(one(run("litter.lua", ScriptKind::PROCESS))); };
    litter();
    const int collected = litter();
    for (int i = 0; i < 3; ++i) EXPECT_LT(litter(), collected + 300) << "run " << i;
}

// Each run leaves page-sized garbage behind (two strings of 20 KB), as a run that is given a page
// does, and tells the heap's size (in KB) when it began and the pause of the state's own collector.
constexpr const char* kPageSized =
    "return function(t) local before = collectgarbage('count') "
    "local pause = collectgarbage('setpause', 100) collectgarbage('setpause', pause) "
    "local page = string.rep('x', 20000) .. tostring(math.random()) "
    "return tostring(math.floor(before)) .. ' ' .. tostring(pause) end\n";

// A small state is collected between runs once its garbage has reached the allowance, not after
// every run; nor does its own collector step in before that.
TEST_F(InstancesTest, ASmallStateIsCollectedOnceItsGarbageReachesTheAllowance) {
    write_script("page.lua", kPageSized);
    int pause = 0;
    auto page_run = [&] {
        std::istringstream told(one(run("page.lua", ScriptKind::PROCESS)));
        int size = 0;
        told >> size >> pause;
        return size;
    };
    for (int i = 0; i < 3; ++i) page_run();
    std::vector<int> sizes;
    for (int i = 0; i < 40; ++i) sizes.push_back(page_run());
    // The state's own collector starts past the allowance, by as much again: from the live size,
    // that is more than its least pause.
    EXPECT_GT(pause, lua::kLuaCollectorPause);
    EXPECT_GE(pause * *std::min_element(sizes.begin(), sizes.end()) / 100, 2 * lua::kLuaGarbageAllowanceKb);
    const auto [low, high] = std::minmax_element(sizes.begin(), sizes.end());
    EXPECT_GT(*high - *low, lua::kLuaGarbageAllowanceKb / 2);
    EXPECT_LT(*high - *low, lua::kLuaGarbageAllowanceKb + 40);
    int collections = 0;
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        if (sizes[i] >= sizes[i - 1]) continue;
        ++collections;
        EXPECT_LT(sizes[i], *low + 40) << "a partial collection before run " << i;
    }
    EXPECT_GE(collections, 3);
    EXPECT_LT(collections, static_cast<int>(sizes.size()) / 2);
}

}  // namespace
}  // namespace grumvale::test
