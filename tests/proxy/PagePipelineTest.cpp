#include "proxy/PagePipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <thread>
#include <stdexcept>

#include "base/Util.h"
#include "base/Session.h"
#include "proxy/ContextBuilding.h"
#include "proxy/Server.h"
#include "base/Channel.h"
#include "support/PipelineFixture.h"

using namespace grumvale;
using namespace grumvale::test;

namespace {

// Each page script leaves its mark on the page.
class PagePipeline : public PipelineTest {
protected:
    PagePipeline() {
        write_script("process-page.lua", "return function(args) return args.text .. '[p]' end");
        write_script("automate.lua", "return function(args) return args.text .. '[a]' end");
        write_script("printer.lua", "return function(args) return args.text .. '[r]' end");
        game.set_page("/main.php", "main");
    }

    // The request of a browser that is not logged in: the state cannot be loaded.
    Response as_stranger(const std::string& uri, const MaybeParams& form = std::nullopt) {
        GameContext stranger(game.base_uri(), GameContext::Options{"PHPSESSID=stranger"});
        RefType ref = stranger.ref();
        ref.processingstuff.reset();
        Response response = handle_browser_request(mkuri(uri), form, ref);
        lua::clear_lua_instances(*stranger.session());
        return response;
    }

    std::vector<std::string> game_targets() {
        std::vector<std::string> targets;
        for (const auto& request : game.requests()) targets.push_back(request.method + " " + request.target);
        return targets;
    }

    bool printed(const std::string& start) {
        for (const auto& line : console())
            if (line.starts_with(start)) return true;
        return false;
    }

    static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }
};

const HeaderList kHtmlHeaders = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

TEST_F(PagePipeline, ValidStateRunsInterceptAutomateAndPrinter) {
    Response response = handle_browser_request(mkuri("/main.php"), std::nullopt, incoming());
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(response.reason, "");
    EXPECT_EQ(response.headers, kHtmlHeaders);
    // The intercept script's page request went through the process-page script.
    EXPECT_EQ(response.body, "main[p][a][r]");
}

TEST_F(PagePipeline, AnswerComesOnlyOnceTheScriptsStateWritesAreWritten) {
    write_script("intercept.lua", "return function(args) set_state('session', 'seen', 'yes') "
                                  "return raw_submit_page('GET', args.requestpath) end");
    session()->with_statedb = slow_disk(session()->with_statedb);
    Response response = handle_browser_request(mkuri("/main.php"), std::nullopt, incoming());
    EXPECT_EQ(response.body, "main[p][a][r]");
    std::string table = stateTableName(make_ref(incoming()), "session");
    EXPECT_EQ(committed_rows(context.fake_session().statedb_path(), "SELECT value FROM " + table + " WHERE name = 'seen'"),
              std::vector<std::string>{"yes"});
}

// A script keeps the context of the page that first ran it; its loads on a later page end by that
// later page's deadline, which the session holds while the page has its turn.
TEST_F(PagePipeline, AScriptsLoadsEndByTheDeadlineOfThePageInItsTurn) {
    write_script("intercept.lua", "return function(args) return raw_submit_page('GET', args.requestpath) end");
    auto page_with = [this](std::chrono::milliseconds left) {
        session()->page_deadline.set(PageDeadline::after(left));
        Response response = handle_browser_request(mkuri("/main.php"), std::nullopt, incoming());
        session()->page_deadline.set(std::nullopt);
        return response.body;
    };
    EXPECT_EQ(page_with(std::chrono::seconds(60)), "main[p][a][r]");
    EXPECT_NE(page_with(std::chrono::milliseconds(-1)), "main[p][a][r]");
}

// A page-load row that cannot be written, whatever the failure's type, loses that row only: the page
// the intercept script loaded is answered as it is, with no error box.
TEST_F(PagePipeline, ARowThatCannotBeWrittenLeavesThePageAsItIs) {
    session()->with_logdb = [](const Json&, DbAction) { throw std::runtime_error("disk gone"); };
    Response response = handle_browser_request(mkuri("/main.php"), std::nullopt, incoming());
    EXPECT_EQ(response.body, "main[p][a][r]");
    EXPECT_TRUE(settle_labelled_threads(threads_before));
    EXPECT_TRUE(printed("processpage logging error: disk gone"));
}

// A script's background load that gets no thread is finished in the script's own thread: the status
// slot it installed is filled, and the next page, which builds its context on that status, is answered.
TEST_F(PagePipeline, ABackgroundLoadWithoutAThreadHangsNothing) {
    write_script("intercept.lua", "return function(args) local later = raw_async_submit_page('GET', '/a.php') "
                                  "return 'background', '/main.php' end");
    {
        RefusedThreadStarts no_threads({"proxy:process"});
        EXPECT_EQ(handle_browser_request(mkuri("/main.php"), std::nullopt, incoming()).body, "background[a][r]");
    }
    auto next = std::async(std::launch::async,
                           [this] { return handle_browser_request(mkuri("/main.php"), std::nullopt, incoming()).code; });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(next.get(), 200);
}

TEST_F(PagePipeline, EveryRequestStartsTheDataFileCheckWithoutWaitingForIt) {
    // Without stamps the check is due; its sources refuse, so the update ends by stamping "failed".
    std::filesystem::remove(kLastAttemptStamp);
    std::filesystem::remove(kLastUpdateStamp);
    EXPECT_EQ(handle_browser_request(mkuri("/main.php"), std::nullopt, incoming()).code, 200);
    auto last_update = [] {
        std::ifstream in(kLastUpdateStamp);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (last_update() != "failed" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(last_update(), "failed");
    EXPECT_TRUE(std::filesystem::exists(kLastAttemptStamp));
}

TEST_F(PagePipeline, InvalidStateFetchesAndSkipsAutomate) {
    Response response = as_stranger("/main.php");
    EXPECT_EQ(response.headers, kHtmlHeaders);
    EXPECT_TRUE(has(response.body, "[p][r]"));
    EXPECT_FALSE(has(response.body, "[a]"));
    EXPECT_TRUE(printed("loadstate exception: "));
}

TEST_F(PagePipeline, ScriptFailuresBecomeBoxesInThePage) {
    struct Case {
        const char* script;
        const char* box;
        const char* present;  // what of the page is still there
        const char* absent;   // the steps that did not run
    };
    const Case cases[] = {
        {"intercept.lua", "intercept.lua error: ", "{ No page loaded. }", "[p]"},
        {"automate.lua", "automate.lua error: ", "main[p]", "[r]"},
        {"printer.lua", "printer.lua error: ", "main[p][a]", "[r]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        std::string saved = read_file(std::string("scripts/") + c.script);
        write_script(c.script, "return function(args) error('broken <b>') end");
        lua::clear_lua_instances(*session());
        Response response = handle_browser_request(mkuri("/main.php"), std::nullopt, incoming());
        EXPECT_EQ(response.code, 200);
        EXPECT_EQ(response.headers, kHtmlHeaders);
        EXPECT_TRUE(has(response.body, c.box)) << response.body;
        EXPECT_TRUE(has(response.body, "broken &lt;b&gt;")) << response.body;
        EXPECT_TRUE(has(response.body, c.present)) << response.body;
        EXPECT_FALSE(has(response.body, c.absent)) << response.body;
        write_script(c.script, saved);
        lua::clear_lua_instances(*session());
    }
}

TEST_F(PagePipeline, ParametersQueryFirstThenPageQueryThenForm) {
    // Each script shows the parameters it was given.
    write_script("automate.lua", "return function(args) return args.text .. ' A' .. args.raw_input_params end");
    write_script("printer.lua", "return function(args) return args.text .. ' R' .. args.raw_input_params end");
    write_script("intercept.lua",
                 "return function(args) return 'page', '/shown.php?n=page' end");
    Response response =
        handle_browser_request(mkuri("/main.php?n=query"), Params{{"n", "form"}}, incoming());
    EXPECT_EQ(response.body,
              "page A[(\"n\",\"query\"),(\"n\",\"form\")]"
              " R[(\"n\",\"query\"),(\"n\",\"page\"),(\"n\",\"form\")]");
}

TEST_F(PagePipeline, LogoutStoresTheStateCopyBeforeTheIntercept) {
    Response response = handle_browser_request(mkuri("/logout.php"), std::nullopt, incoming());
    EXPECT_EQ(response.code, 200);
    auto targets = game_targets();
    auto position = [&](const std::string& method, const std::string& path) {
        for (std::size_t i = 0; i < targets.size(); ++i)
            if (targets[i].starts_with(method) && has(targets[i], path)) return static_cast<int>(i);
        return -1;
    };
    int store = position("POST ", "/actionbar.php");
    int logout = position("GET ", "/logout.php");
    ASSERT_GE(store, 0) << testing::PrintToString(targets);
    ASSERT_GE(logout, 0);
    EXPECT_LT(store, logout);
}

TEST_F(PagePipeline, LocalPagesWithValidStateRunBehindThePwdAndTheLoginAlways) {
    for (const char* path : {"/custom-clear-lua-script-cache", "/custom-logs", "/custom-settings",
                             "/grumvale-automation-script"})
        EXPECT_EQ(handle_browser_request(mkuri(path), std::nullopt, incoming()).body, "Invalid pwd field") << path;
    for (const std::string& target : game_targets())
        EXPECT_TRUE(has(target, "/api.php?")) << target;  // the status alone: no local page reached the game

    // The login form is sent to the game by the proxy itself, also with unreadable state.
    Response login = as_stranger("/login.php", Params{{"loginname", "nobody"}, {"password", ""}});
    EXPECT_TRUE(has(login.body, "Login failed. Bad password.")) << login.body;
    EXPECT_TRUE(has(login.body, "[r]"));
    EXPECT_TRUE(game_targets().back().starts_with("POST ") && game_targets().back().ends_with("/login.php"))
        << game_targets().back();
}

TEST_F(PagePipeline, LocalPageGateFetchesThePageWhenStateIsUnreadable) {
    game.on("/custom-settings", [](const GameRequest&) { return Reply::with_length(200, "settings?", {{"X-Game", "1"}}); });
    Response plain = as_stranger("/custom-settings");
    EXPECT_EQ(plain.body, "settings?[p][r]");
    // The game's own headers come first, without the framing of the game's body.
    EXPECT_EQ(plain.headers, (HeaderList{{"X-Game", "1"}, kHtmlHeaders[0], kHtmlHeaders[1]}));
    EXPECT_TRUE(printed("Error: Can't read state! Don't log in for the first time in a day while in a fight"));

    game.on("/custom-logs", [](const GameRequest&) { return Reply::redirect(302, "/fight.php"); });
    game.on("/fight.php", [](const GameRequest&) { return Reply::with_length(200, "<html><body>fight</body></html>"); });
    Response fight = as_stranger("/custom-logs");
    EXPECT_TRUE(has(fight.body, "Error: grumvale can&#39;t read state!") ||
                has(fight.body, "Error: grumvale can&#x27;t read state!") ||
                has(fight.body, "Error: grumvale can't read state!"))
        << fight.body;
    EXPECT_FALSE(has(fight.body, "[r]"));
    EXPECT_EQ(fight.headers, kHtmlHeaders);

    // Without form parameters the login page is an ordinary page.
    EXPECT_TRUE(has(as_stranger("/login.php").body, "[p][r]"));
}


// A server whose pages go through the page pipeline to the fake game, with a short page deadline. It
// has no state database, so its pages run with the state unread, as before a first login.
class PageDeadlineServer : public PagePipeline {
protected:
    PageDeadlineServer() {
        shared.channels.logchan = std::make_shared<Channel<LogAction>>();
        shared.channels.droplogchan = std::make_shared<Channel<LogAction>>();
        shared.channels.global = context.fake_session().global();
        shared.with_logdb_file = [](const std::string&, DbAction) {};
        shared.with_statedb_file = [](const std::string&, DbAction) { throw InternalError("no state database"); };
        shared.page_deadline = kDeadline;
        set_request_handlers(shared, handle_browser_request, handle_browser_request);
    }

    ~PageDeadlineServer() override {
        for (auto& [key, session] : shared.server_sessions) lua::clear_lua_instances(*session->sessdata);
    }

    static constexpr std::chrono::milliseconds kDeadline{500};

    // The browser's request for the path with the cookie, served in a thread of its own.
    std::future<Response> browse(const std::string& path, const std::string& with_cookie) {
        Request request;
        request.uri = mkuri(path);
        request.headers = {{"Host", "localhost"}, {"Cookie", with_cookie}};
        return std::async(std::launch::async, [this, request] { return handle_request(request, shared); });
    }

    // Answers once the test lets the stall end (or after a minute): long past the deadline. The
    // game's threads hold their own copy of the stall, as they may still wait on it while the fixture
    // is taken down.
    static Reply stall_then(const std::shared_future<void>& over, Reply reply) {
        over.wait_for(std::chrono::seconds(60));
        return reply;
    }

    // Whether the page is answered while the game still stalls; a page held until the exchange gives
    // up would take minutes.
    static bool answered(std::future<Response>& page) {
        return page.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    // Two pages, the second asked for once the first has the page turn.
    std::pair<std::future<Response>, std::future<Response>> two_pages(const std::string& first,
                                                                      const std::string& second_cookie) {
        std::future<Response> one = browse(first, cookie);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (shared.page_turns.held() < 1 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {std::move(one), browse("/main.php", second_cookie)};
    }

    ScopedEnv server{"GRUMVALE_SERVER", game.base_uri().text()};
    ScopedEnv no_proxy{"GRUMVALE_USE_PROXY_SERVER", std::nullopt};
    ServerShared shared;
    std::promise<void> end_stall;
    std::shared_future<void> stall_over = end_stall.get_future().share();
};

TEST_F(PageDeadlineServer, AStalledPageFailsAtItsDeadlineAndThePageTurnMovesOn) {
    game.on("/stall.php", [over = stall_over](const GameRequest&) {
        return stall_then(over, Reply::with_length(200, "late"));
    });
    auto [stalled, other_session] = two_pages("/stall.php", game.open_session("tester"));
    const bool stalled_answered = answered(stalled);
    const bool other_answered = answered(other_session);
    end_stall.set_value();
    EXPECT_TRUE(stalled_answered);
    EXPECT_TRUE(other_answered);

    const std::string failure = "Network connection error while loading /stall.php (exception: page not complete "
                                "within 500 ms)";
    Response page = stalled.get();
    EXPECT_EQ(page.code, 200);
    EXPECT_TRUE(has(page.body, "process-page.lua exception: " + failure)) << page.body;
    EXPECT_TRUE(printed("Exception while processing page[/stall.php]: " + failure));
    EXPECT_TRUE(has(other_session.get().body, "main[p][r]"));
}

TEST_F(PageDeadlineServer, AStalledStatusBehindAPageHoldsTheSessionOnlyUntilThePageDeadline) {
    // The session's first status comes; every reload behind a page stalls.
    auto statuses = std::make_shared<std::atomic<int>>(0);
    game.on("/api.php", [this, over = stall_over, statuses](const GameRequest&) {
        Reply status = Reply::with_length(200, api_status_of(game.character("tester")).dump(),
                                          {{"Content-Type", "application/json"}});
        return statuses->fetch_add(1) == 0 ? status : stall_then(over, status);
    });
    auto [first, second] = two_pages("/main.php", cookie);
    const bool first_answered = answered(first);
    const bool second_answered = answered(second);
    end_stall.set_value();
    EXPECT_TRUE(first_answered);
    EXPECT_TRUE(second_answered);
    // Without a status the pages go on as with an unreadable state: the game's page, unprocessed by state.
    EXPECT_TRUE(has(first.get().body, "main[p][r]"));
    EXPECT_TRUE(has(second.get().body, "main[p][r]"));
}

}  // namespace
