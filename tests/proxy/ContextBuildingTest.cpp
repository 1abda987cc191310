#include "proxy/ContextBuilding.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/Json.h"
#include "base/Util.h"
#include "game/Api.h"
#include "support/PipelineFixture.h"

using namespace grumvale;
using namespace grumvale::test;

namespace {

class ContextBuilding : public PipelineTest {
protected:
    int api_requests() {
        int n = 0;
        for (const auto& request : game.requests())
            if (request.target.find("/api.php") != std::string::npos) ++n;
        return n;
    }
    // A context of the session with the page functions but without state, as the fetch road has it.
    RefType stateless() {
        RefType ref = incoming();
        ref.processingstuff = page_processing();
        return ref;
    }
};

TEST_F(ContextBuilding, LoadsStatusInThisThreadThenState) {
    RefType ref = make_ref(incoming());
    EXPECT_TRUE(ref.state_ok);
    EXPECT_TRUE(session()->apistatus_last.get().has_value());
    ASSERT_NE(session()->loaded_state(), nullptr);
    EXPECT_EQ(session()->loaded_state()->identity.character_name, "Tester");
    EXPECT_EQ(api_requests(), 1);
    EXPECT_EQ(read_session_state(ref), session()->loaded_state()->sets);
    // The second build waits for the slot that is current instead of loading again.
    EXPECT_TRUE(make_ref(incoming()).state_ok);
    EXPECT_EQ(api_requests(), 1);
}

TEST_F(ContextBuilding, TwoFirstBuildsShareOneStatusLoad) {
    auto build = [this] { return make_ref(incoming()).state_ok; };
    auto a = std::async(std::launch::async, build);
    auto b = std::async(std::launch::async, build);
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(api_requests(), 1);
}

TEST_F(ContextBuilding, NotLoggedInPrintsBothLinesAndInvalidatesState) {
    GameContext stranger(game.base_uri(), GameContext::Options{"PHPSESSID=unknown"});
    RefType ref = stranger.ref();
    ref.processingstuff.reset();
    RefType built = make_ref(ref);
    EXPECT_FALSE(built.state_ok);
    EXPECT_FALSE(read_session_state(built).has_value());
    auto lines = console();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "statusfunc exception: Not logged in");
    EXPECT_EQ(lines[1], "loadstate exception: Not logged in");
}

TEST_F(ContextBuilding, PageLoadRowHasStatusBeforeTakenAheadOfTheReload) {
    RefType ref = make_ref(incoming());
    game.update_character("tester", [](FakeCharacter& c) { c.turns = 101; });
    game.set_page("/main.php", "<html>main</html>");
    PageResult result = ref_processpage(ref)(ref, mkuri("/main.php?x=1"), std::nullopt)();
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(result.page.body, "<html>main</html>");
    EXPECT_EQ(result.page.uri.path, "/main.php");

    auto rows = rows_of(logdb,
                        "SELECT instr(statusbefore, '\"turnsplayed\":\"100\"') > 0, "
                        "instr(statusafter, '\"turnsplayed\":\"101\"') > 0, statebefore IS NOT NULL, "
                        "stateafter IS NOT NULL, sessionid, requestedurl, parameters, retrievedurl, pagetext "
                        "FROM pageloads",
                        1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "1|1|1|1|" + *session_id_of_cookie(cookie) +
                           "|/main.php?x=1|NULL|" + game.url("/main.php?x=1") + "|<html>main</html>");
    // The session's status is now the one reloaded behind the page.
    EXPECT_EQ(parse_api_info(session()->apistatus_mv.get()->read().get()).turns_played, 101);
}

TEST_F(ContextBuilding, PageIsGivenOnlyOnceItsRowIsWritten) {
    RefType ref = make_ref(incoming());
    session()->with_logdb = slow_disk(logdb.with_db());
    game.set_page("/main.php", "<html>main</html>");
    PageResult result = ref_processpage(ref)(ref, mkuri("/main.php"), std::nullopt)();
    EXPECT_EQ(result.page.body, "<html>main</html>");
    EXPECT_EQ(committed_rows(logdb.path(), "SELECT requestedurl FROM pageloads"),
              std::vector<std::string>{"/main.php"});
}

TEST_F(ContextBuilding, APageProcessedOnTheWaitersThreadIsGivenOnceWithItsRowWritten) {
    RefType ref = make_ref(incoming());
    game.set_page("/main.php", "<html>held</html>");
    // Run by the caller at once, as a script's page request does: the processing runs here.
    auto waiter = ref_processpage(ref)(ref, mkuri("/main.php"), std::nullopt);
    PageResult result = waiter();
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(result.page.body, "<html>held</html>");
    EXPECT_EQ(committed_rows(logdb.path(), "SELECT pagetext FROM pageloads"),
              std::vector<std::string>{"<html>held</html>"});
    EXPECT_EQ(waiter().page.body, "<html>held</html>");
}

TEST_F(ContextBuilding, FailingProcessPageScriptGivesTheRawPageWithItsBox) {
    write_script("process-page.lua", "return function(args) error('no <good>') end");
    RefType ref = make_ref(incoming());
    game.set_page("/main.php", "<html><body>main</body></html>");
    PageResult result = ref_processpage(ref)(ref, mkuri("/main.php"), std::nullopt)();
    EXPECT_TRUE(result.failure);
    EXPECT_NE(result.page.body.find("process-page.lua error: "), std::string::npos);
    EXPECT_NE(result.page.body.find("no &lt;good&gt;"), std::string::npos);
    EXPECT_NE(result.page.body.find("main</body>"), std::string::npos);
    EXPECT_EQ(result.page.uri.path, "/main.php");
    bool printed = false;
    for (const auto& line : console()) printed |= line.starts_with("Error processing page[/main.php]: ");
    EXPECT_TRUE(printed);
    // The load is logged all the same.
    EXPECT_EQ(rows_of(logdb, "SELECT requestedurl FROM pageloads", 1).size(), 1u);
}

TEST(ContextBuildingOffline, UnreachableServerGivesTheProcessingFailurePage) {
    TempDir dir;
    ScopedEnv env{"GRUMVALE_DIRECTORY", dir.path()};
    ScopedCwd cwd{dir.path()};
    GameContext context(mkuri("http://127.0.0.1:1/"), GameContext::Options{"PHPSESSID=abc"});
    RefType ref = context.ref();
    ref.processingstuff = page_processing();
    auto waiter = processpage(ref, mkuri("/main.php"), std::nullopt);
    PageResult first = waiter();
    EXPECT_TRUE(first.failure);
    EXPECT_NE(first.page.body.find("{ Grumvale page processing. }"), std::string::npos);
    EXPECT_NE(first.page.body.find("process-page.lua exception: "), std::string::npos);
    EXPECT_EQ(first.page.uri.text(), "/error");
    EXPECT_TRUE(first.page.headers.empty());
    PageResult again = waiter();
    EXPECT_EQ(again.page.body, first.page.body);

    // The raw page raises the request's failure instead.
    EXPECT_THROW(raw_page(ref, mkuri("/newchatmessages.php"), std::nullopt)(), std::exception);
}

TEST_F(ContextBuilding, RawPageNeitherReloadsStatusNorLogs) {
    RefType ref = make_ref(incoming());
    StatusSlot before = session()->apistatus_mv.get();
    RefType chat = incoming("w");
    chat.processingstuff = chat_processing();
    PageResult result = ref_processpage(chat)(chat, mkuri("/newchatmessages.php?lasttime=0"), std::nullopt)();
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(session()->apistatus_mv.get(), before);
    EXPECT_TRUE(joined(logdb.query("SELECT * FROM pageloads")).empty());
    EXPECT_EQ(api_requests(), 1);
}

TEST(JoinedParams, KeepsPartsInOrderAndSkipsAbsentOnes) {
    EXPECT_EQ(joined_params({uri_params(mkuri("/a?x=1&y=2")), std::nullopt, Params{{"x", "3"}}}),
              (Params{{"x", "1"}, {"y", "2"}, {"x", "3"}}));
    EXPECT_TRUE(joined_params({uri_params(mkuri("/a")), std::nullopt}).empty());
}

}  // namespace
