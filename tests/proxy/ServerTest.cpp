#include "proxy/Server.h"

#include "proxy/Gate.h"
#include "proxy/Responses.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "base/OneSlot.h"
#include "base/WorkerPool.h"
#include "base/Log.h"
#include "base/Show.h"
#include "base/Util.h"
#include "base/Globals.h"
#include "base/Session.h"
#include "base/Channel.h"
#include "support/FakeUpstream.h"
#include "support/MemoryConnection.h"
#include "support/TestEnv.h"
#include "store/Database.h"

using namespace grumvale;

TEST(ResponseHelpers, StatusAndHeaderOrder) {
    const Uri page = mkuri("/x");
    Response html = make_html_response("b", page);
    EXPECT_EQ(html.code, 200);
    EXPECT_EQ(html.reason, "");
    EXPECT_EQ(html.headers, (HeaderList{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}}));
    Response redirect = make_redirect_response("", page, {{"Location", "/y"}, {"Content-Type", "x"}});
    EXPECT_EQ(redirect.code, 302);
    EXPECT_EQ(redirect.headers, (HeaderList{{"Location", "/y"},
                                            {"Content-Type", "x"},
                                            {"Content-Type", "text/html; charset=UTF-8"},
                                            {"Cache-Control", "no-cache"}}));
    EXPECT_TRUE(make_plain_response("b", page, {}).headers.empty());
    EXPECT_EQ(render_response_head(make_response(503, {}, "")), "HTTP/1.1 503 \r\n\r\n");
}

TEST(ForwardedUserAgent, PrefixAndSafariRule) {
    const std::string prefix = "grumvale/3.9-prebeta-duzavozu (linux)";
    struct Case {
        std::optional<std::string> browser;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, prefix},
        {"Firefox/120", prefix + " Firefox/120"},
        {"Version/17 Safari/605", prefix + " Version/17 Safari/605 NginxSafariBugWorkaround/1.0 (Faking Chrome/version)"},
        {"Chrome/120 Safari/537", prefix + " Chrome/120 Safari/537"},
        {"safari lower case", prefix + " safari lower case"},
    };
    for (const auto& c : cases) EXPECT_EQ(forwarded_user_agent(c.browser), c.want);
}

TEST(ShutdownKey, RandomHexAndConstantTimeCompare) {
    std::string a = make_shutdown_key(), b = make_shutdown_key();
    EXPECT_TRUE(regex_matches("^[0-9a-f]{32}$", a));
    EXPECT_NE(a, b);
    EXPECT_TRUE(constant_time_equal(a, a));
    EXPECT_FALSE(constant_time_equal(a, b));
    EXPECT_FALSE(constant_time_equal(a, a.substr(1)));
}

TEST(ServerSession, NewSessionAndItsDatabaseFiles) {
    std::vector<std::string> log_files, state_files;
    auto session = new_server_session(
        "http://game.example/", [&](const std::string& f, DbAction) { log_files.push_back(f); },
        [&](const std::string& f, DbAction) { state_files.push_back(f); });
    EXPECT_NE(session->seq_connchan, session->when_connchan);
    EXPECT_NE(session->seq_lastdone, session->when_lastdone);
    EXPECT_EQ(session->seq_lastdone->get(), session->when_lastdone->get());
    EXPECT_FALSE(session->sessdata->apistatus_mv.get()->try_read().has_value());
    EXPECT_FALSE(session->sessdata->apistatus_last.get().has_value());
    EXPECT_FALSE(session->sessdata->loaded_state());

    RefType ref;
    ref.otherstuff = OtherRefStuff{ConnectionType{}, session->sessdata};
    const DbAction nothing = [](SqliteDb&) {};
    // No status loaded yet: the state database is named by none, and nothing is queued.
    EXPECT_THROW(ref_with_statedb(ref, nothing), GrumvaleException);

    struct Case {
        std::string name;
        std::string ascensions;
        std::optional<std::string> log_file;  // none: the name names no file, nothing is queued
        std::optional<std::string> state_file;
    };
    const Case cases[] = {
        {"Bob", "4", "Bob-5.ascension-log.sqlite3", "character-Bob.state.sqlite3"},
        {"Bob", "5", "Bob-6.ascension-log.sqlite3", "character-Bob.state.sqlite3"},
        {"Mr. Ed ..", "0", "Mr. Ed ..-1.ascension-log.sqlite3", "character-Mr. Ed ...state.sqlite3"},
        {"../x", "1", std::nullopt, std::nullopt},
        {std::string("a\0b", 3), "1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        log_files.clear();
        state_files.clear();
        const Json status{
            {"status", {{"name", c.name}, {"turnsplayed", "1"}, {"ascensions", c.ascensions}, {"daysthisrun", "1"}, {"pwd", "p"}}}};
        // The page-load database is named by the status given with the action, the state database by
        // the session's last good one.
        session->sessdata->apistatus_good.set(status);
        if (c.log_file) {
            ref_with_logdb(ref, status, nothing);
            ref_with_statedb(ref, nothing);
            EXPECT_EQ(log_files, std::vector<std::string>{*c.log_file});
            EXPECT_EQ(state_files, std::vector<std::string>{*c.state_file});
        } else {
            EXPECT_THROW(ref_with_logdb(ref, status, nothing), GrumvaleException) << c.name;
            EXPECT_THROW(ref_with_statedb(ref, nothing), GrumvaleException) << c.name;
            EXPECT_TRUE(log_files.empty() && state_files.empty()) << c.name;
        }
    }
}

namespace {

// Everything the server wrote, in order.
std::string sent(const test::MemoryWire& wire) {
    std::string all;
    for (const auto& s : wire.sends) all += s;
    return all;
}

// What a handler saw of one request.
struct Seen {
    Uri uri;
    MaybeParams params;
    RefType ref;
};

// A server without sockets: the shared objects, fake log channels and recording handlers.
struct ServerFixture {
    std::shared_ptr<ServerShared> owner = std::make_shared<ServerShared>();  // for the accept loop
    ServerShared& shared = *owner;
    // Shared with the recording handlers: a connection thread may still hand over a request after
    // the test has ended (a slow client closed at the end), and must not record into a dead fixture.
    struct Recorded {
        std::mutex mutex;
        std::vector<Seen> seen;
    };
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    std::mutex& mutex = recorded->mutex;
    std::vector<Seen>& seen = recorded->seen;

    explicit ServerFixture(RequestHandler page = nullptr, RequestHandler chat = nullptr) {
        shared.channels.logchan = std::make_shared<Channel<LogAction>>();
        shared.channels.droplogchan = std::make_shared<Channel<LogAction>>();
        shared.channels.global = std::make_shared<GlobalRefStuff>();
        shared.channels.global->shutdown_key = "0123456789abcdef0123456789abcdef";
        shared.with_logdb_file = [](const std::string&, DbAction) {};
        shared.with_statedb_file = [](const std::string&, DbAction) {};
        set_request_handlers(shared, page ? page : recorder("page"), chat ? chat : recorder("chat"));
    }

    RequestHandler recorder(std::string name) {
        return [recorded = recorded, name](const Uri& uri, const MaybeParams& params, const RefType& ref) {
            std::lock_guard lock(recorded->mutex);
            recorded->seen.push_back({uri, params, ref});
            return make_plain_response(name, uri, {});
        };
    }

    // Serves the raw request as a connection thread does and reads the answer back off the wire, less
    // the "Connection: close" that every answer ends with.
    Response send(const std::string& raw) {
        auto wire = std::make_shared<test::MemoryWire>();
        auto conn = test::memory_connection(raw, 0, wire);
        serve_connection(*conn, shared);
        const std::string answer = sent(*wire);
        auto back = test::memory_connection(answer);
        Response response =
            switch_response(*back, false, true, read_response_head(*back, answer.size()), Request{}).value();
        if (!response.headers.empty() && response.headers.back() == HeaderList::value_type{"Connection", "close"}) {
            response.headers.pop_back();
        } else {
            ADD_FAILURE() << "an answer without \"Connection: close\" at its end";
        }
        return response;
    }

    Seen last() {
        std::lock_guard lock(mutex);
        return seen.back();
    }
};

std::string get_request(const std::string& target, const std::vector<std::string>& headers = {}) {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    return raw + "\r\n";
}

}  // namespace

TEST(HandleConnection, OwnPathsAndShutdownKey) {
    ServerFixture f;
    Response alive = f.send(get_request("/grumvale-test?x=1"));
    EXPECT_EQ(alive.code, 200);
    EXPECT_EQ(alive.headers, plain_text_headers());
    EXPECT_EQ(alive.body, "Grumvale is alive.");
    const HeaderList html{{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};
    for (std::string target : {"/grumvale-shutdown", "/grumvale-shutdown?secretkey=nope", "/grumvale-shutdown?secretkey=",
                               "/grumvale-shutdown?secretkey=0123456789abcdef0123456789abcdef0",
                               "/grumvale-shutdown?secretkey=0123456789abcdef0123456789abcdeX"}) {
        Response denied = f.send(get_request(target));
        EXPECT_EQ(denied.code, 200) << target;
        EXPECT_EQ(denied.headers, html) << target;
        EXPECT_EQ(denied.body, "<html><body><span style=\"color: darkorange\">Denied.</span></body></html>") << target;
    }
    EXPECT_FALSE(f.shared.channels.global->shutdown_flag);
    Response r = f.send(get_request("/grumvale-shutdown?a=b&secretkey=0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(r.headers, html);
    EXPECT_EQ(r.body, "<html><body><span style=\"color: green\">Closing.</span></body></html>");
    EXPECT_TRUE(f.shared.channels.global->shutdown_flag);
    EXPECT_TRUE(f.seen.empty());
}

// The process ends soon after the accept loop wakes: the answer must be on the wire by then.
TEST(ServeConnection, ShutdownAnswerIsWrittenAndClosedBeforeTheAcceptLoopWakes) {
    const std::string closing = "<html><body><span style=\"color: green\">Closing.</span></body></html>";
    struct Case {
        std::string target;
        bool wakes;
    };
    const Case cases[] = {
        {"/grumvale-shutdown?secretkey=nope", false},
        {"/grumvale-test", false},
        {"/grumvale-shutdown?secretkey=0123456789abcdef0123456789abcdef", true},
    };
    ServerFixture f;
    for (const auto& c : cases) {
        auto wire = std::make_shared<test::MemoryWire>();
        int wakes = 0;
        std::string sent_at_wake;
        bool closed_at_wake = false;
        f.shared.wake_accept = [&] {
            ++wakes;
            for (const auto& s : wire->sends) sent_at_wake += s;
            closed_at_wake = wire->closed;
        };
        auto conn = test::memory_connection(get_request(c.target), 0, wire);
        serve_connection(*conn, f.shared);
        EXPECT_TRUE(wire->closed) << c.target;
        EXPECT_EQ(wakes, c.wakes ? 1 : 0) << c.target;
        if (c.wakes) {
            EXPECT_TRUE(closed_at_wake);
            EXPECT_NE(sent_at_wake.find(closing), std::string::npos) << sent_at_wake;
        }
    }
}

TEST(HandleConnection, UnreadableRequestIsAnsweredWith200) {
    ServerFixture f;
    test::CaptureStdout out;
    Response r = f.send("NONSENSE\r\n\r\n");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers, plain_text_headers());
    const std::string failure = "parseRequestHead Request command line parse failure: NONSENSE";
    EXPECT_EQ(r.body, "Error getting request from browser: " + failure);
    EXPECT_EQ(f.send("").body, "Error getting request from browser: Connection closed");
    auto lines = out.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"WARNING: error receiving browser request: " + show_string(failure),
                                               "INFO: browser closed request"}));
    EXPECT_TRUE(f.seen.empty());
}

TEST(HandleConnection, UriNormalisationAndFormBodies) {
    test::ScopedEnv server("GRUMVALE_SERVER", "http://game.example/");
    ServerFixture f;
    struct Case {
        std::string target;
        std::string want;
    };
    const Case cases[] = {
        {"/main.php?a=1", "/main.php?a=1"},
        {"///x//y?z", "/x//y?z"},
        {"//x//y", "/x//y"},
        {"//elsewhere.example/p?q=1", "/elsewhere.example/p?q=1"},
        {"http://game.example:81/inv.php?w=1#frag", "/inv.php?w=1"},
        {"http://GAME.example", "/"},
    };
    for (const auto& c : cases) {
        f.send(get_request(c.target));
        EXPECT_EQ(f.last().uri.text(), c.want) << c.target;
        EXPECT_EQ(f.last().params, std::nullopt);
    }
    f.send("GET /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nx=1&y=a+b");
    EXPECT_EQ(f.last().params, (Params{{"x", "1"}, {"y", "a b"}}));
}

// A web page can point its own name at 127.0.0.1 and so reach the proxy through the player's
// browser: a request for any other site is refused before any page, own page or relay is served.
TEST(HandleConnection, RequestsForAnotherSiteAreRefusedBeforeAnythingIsServed) {
    test::ScopedEnv server("GRUMVALE_SERVER", "http://game.example/");
    struct Case {
        std::string target;
        std::optional<std::string> host;  // the "Host" header
        std::string listen;
        bool answered;
    };
    const Case cases[] = {
        {"/main.php", "localhost:18481", "127.0.0.1", true},
        {"/main.php", "LocalHost", "127.0.0.1", true},
        {"/main.php", "127.0.0.1:5", "127.0.0.1", true},
        {"/main.php", std::nullopt, "127.0.0.1", true},
        {"/main.php", "10.1.2.3:18481", "10.1.2.3", true},
        {"/main.php", "10.1.2.4", "0.0.0.0", true},
        // The proxy as the browser's HTTP proxy: the target names the site, not "Host".
        {"http://game.example/main.php", "game.example", "127.0.0.1", true},
        {"http://localhost:18481/main.php", "evil.example", "127.0.0.1", true},
        {"/main.php", "evil.example:18481", "127.0.0.1", false},
        {"/main.php", "evil.example", "0.0.0.0", false},
        {"/main.php", "localhost.evil.example", "127.0.0.1", false},
        {"/main.php", "127.0.0.1.evil.example", "127.0.0.1", false},
        {"/main.php", "localhost:evil", "127.0.0.1", false},
        {"/main.php", "10.1.2.3:18481", "127.0.0.1", false},
        {"/main.php", "game.example", "127.0.0.1", false},
        {"http://evil.example/main.php", "localhost", "127.0.0.1", false},
        {"/newchatmessages.php", "evil.example", "127.0.0.1", false},
        {"/grumvale-test", "evil.example", "127.0.0.1", false},
        {"/grumvale-shutdown?secretkey=0123456789abcdef0123456789abcdef", "evil.example", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        const std::string name = c.target + " for " + c.host.value_or("no host") + " on " + c.listen;
        ServerFixture f;
        f.shared.listen_address = c.listen;
        std::string raw = "GET " + c.target + " HTTP/1.1\r\n";
        if (c.host) raw += "Host: " + *c.host + "\r\n";
        Response r = f.send(raw + "\r\n");
        if (c.answered) {
            EXPECT_EQ(r.code, 200) << name;
            EXPECT_EQ(f.seen.size(), 1u) << name;
            continue;
        }
        EXPECT_EQ(r.code, 421) << name;
        EXPECT_EQ(r.headers, plain_text_headers()) << name;
        EXPECT_TRUE(f.seen.empty()) << name;
        EXPECT_FALSE(f.shared.channels.global->shutdown_flag) << name;
    }
    ServerFixture f;
    EXPECT_EQ(f.send("GET /main.php HTTP/1.1\r\nHost: evil.example:18481\r\n\r\n").body,
              "Error: Grumvale answers only requests for localhost, 127.0.0.1 or the address it listens on, not for "
              "\"evil.example:18481\".");
}

TEST(HandleConnection, SessionKeysAndRequestContexts) {
    test::ScopedEnv proxy("GRUMVALE_USE_PROXY_SERVER", std::nullopt);
    test::ScopedEnv server("GRUMVALE_SERVER", "http://game.example/");
    ServerFixture f;
    auto session_of = [&](const std::vector<std::string>& headers, const std::string& path = "/main.php") {
        f.send(get_request(path, headers));
        return f.last().ref.other().sessiondata;
    };
    auto a1 = session_of({"Cookie: PHPSESSID=abc"});
    auto a2 = session_of({"Cookie: x=1; PHPSESSID=abc"});
    auto b = session_of({"Cookie: PHPSESSID=def"});
    auto none1 = session_of({});
    auto none2 = session_of({"Cookie: PHPSESSID=abc; PHPSESSID=def"});
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, b);
    EXPECT_EQ(none1, none2);
    EXPECT_NE(none1, a1);
    {
        test::ScopedEnv set("GRUMVALE_USE_PROXY_SERVER", "127.0.0.1:3128");
        EXPECT_NE(session_of({"Cookie: PHPSESSID=abc"}), a1);
    }

    f.send(get_request("/main.php", {"Cookie: PHPSESSID=abc", "User-Agent: Firefox/1"}));
    Seen page = f.last();
    const ConnectionType& pc = page.ref.other().connection;
    EXPECT_EQ(pc.connkind, "s");
    EXPECT_EQ(pc.cookie, "PHPSESSID=abc");
    EXPECT_EQ(pc.useragent, forwarded_user_agent(std::string("Firefox/1")));
    EXPECT_EQ(pc.baseuri.text(), "http://game.example/");
    EXPECT_EQ(page.ref.logstuff.logchan, f.shared.channels.logchan);
    EXPECT_FALSE(page.ref.state_ok);
    EXPECT_FALSE(page.ref.processingstuff.has_value());

    f.send(get_request("/newchatmessages.php?lasttime=1", {"Cookie: PHPSESSID=abc"}));
    Seen chat = f.last();
    const ConnectionType& cc = chat.ref.other().connection;
    EXPECT_EQ(cc.connkind, "w");
    EXPECT_EQ(chat.ref.logstuff.logchan, f.shared.channels.droplogchan);
    EXPECT_EQ(chat.ref.logstuff.httplogchan, f.shared.channels.logchan);
    EXPECT_NE(cc.connchan, pc.connchan);
    EXPECT_NE(cc.lastdone, pc.lastdone);
    EXPECT_EQ(chat.ref.other().sessiondata, page.ref.other().sessiondata);

    // Pass-through by the path after normalisation, exactly; everything else is a page request.
    struct Route {
        std::string target;
        std::string kind;
    };
    const Route routes[] = {
        {"/submitnewchat.php?graf=hi", "w"}, {"/newchatmessages.php", "w"}, {"/favicon.ico", "w"},
        {"//favicon.ico", "w"},              {"/favicon.ico/x", "s"},        {"/submitnewchat.php.bak", "s"},
        {"/FAVICON.ICO", "s"},
    };
    for (const auto& r : routes) {
        f.send(get_request(r.target, {"Cookie: PHPSESSID=abc"}));
        Seen seen = f.last();
        EXPECT_EQ(seen.ref.other().connection.connkind, r.kind) << r.target;
        EXPECT_EQ(seen.ref.logstuff.logchan, r.kind == "w" ? f.shared.channels.droplogchan : f.shared.channels.logchan)
            << r.target;
        EXPECT_EQ(seen.ref.other().connection.connchan, r.kind == "w" ? cc.connchan : pc.connchan) << r.target;
    }
}

TEST(SequentialWorker, LogsEveryRequestWithPasswordValuesMasked) {
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    std::filesystem::create_directories("logs/info");
    ServerFixture f;
    GlobalRefStuff& global = *f.shared.channels.global;
    global.files_log = open_info_log("files-downloaded.txt");
    global.timing_log = open_info_log("timing-log.txt");
    const std::string login = "loginname=bob&password=se%22cret&password=2";
    f.send("POST /login.php HTTP/1.1\r\nContent-Length: " + std::to_string(login.size()) + "\r\n\r\n" + login);
    f.send(get_request("/main.php?x=1"));
    f.send(get_request("/newchatmessages.php"));  // its lines go to the discarding channel
    // The fixture has no log writer: run what the worker queued, in order.
    while (f.shared.channels.logchan->size() > 0) f.shared.channels.logchan->read()();

    EXPECT_EQ(test::read_file("logs/info/files-downloaded.txt"),
              "\"proxy:/login.php\"  Just [(\"loginname\",\"bob\"),(\"password\",\"********\"),(\"password\",\"********\")]\n"
              "\"proxy:/main.php?x=1\"  Nothing\n");
    std::vector<std::string> timing;
    std::istringstream lines(test::read_file("logs/info/timing-log.txt"));
    for (std::string line; std::getline(lines, line);) timing.push_back(line);
    ASSERT_EQ(timing.size(), 6u) << test::read_file("logs/info/timing-log.txt");
    const std::string paths[] = {"/login.php", "/main.php?x=1"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(timing[3 * i], "request: " + paths[i]);
        EXPECT_TRUE(regex_matches("^  \\[.{35} >\\] creating response for: ", timing[3 * i + 1])) << timing[3 * i + 1];
        EXPECT_EQ(timing[3 * i + 1].substr(timing[3 * i + 1].find(">] ") + 3), "creating response for: " + paths[i]);
        EXPECT_TRUE(regex_matches("^  \\[.{35} <\\] creating response for: ", timing[3 * i + 2])) << timing[3 * i + 2];
    }
    EXPECT_EQ(f.shared.channels.droplogchan->size(), 0u);  // the chat handler logs nothing itself
}

TEST(HandleConnection, FailingHandlerGives500) {
    ServerFixture f([](const Uri&, const MaybeParams&, const RefType&) -> Response { throw InternalError("no"); });
    Response r = f.send(get_request("/main.php"));
    EXPECT_EQ(r.code, 500);
    EXPECT_EQ(r.headers, plain_text_headers());
    EXPECT_EQ(r.body, "Error:\n\nInternal error: no");
}

TEST(HandleConnection, ChatIsAnsweredWhileAPageWaitsAndPagesKeepTheirOrder) {
    auto started = std::make_shared<OneSlot<bool>>();
    auto release = std::make_shared<OneSlot<bool>>();
    std::mutex order_mutex;
    std::vector<std::string> order;
    RequestHandler page = [&](const Uri& uri, const MaybeParams&, const RefType&) {
        if (uri.path == "/slow.php") {
            started->put(true);
            release->read();
        }
        std::lock_guard lock(order_mutex);
        order.push_back(uri.path);
        return make_plain_response("page", uri, {});
    };
    ServerFixture f(page);
    // Every wait is bounded and the slow page is always released, so a routing fault fails the test
    // instead of hanging it.
    auto eventually = [](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    };
    std::vector<std::thread> pages;
    pages.emplace_back([&f] { f.send(get_request("/slow.php")); });
    bool slow_started = eventually([&] { return started->try_read().has_value(); });
    bool pages_queued = true;
    std::size_t queued = 0;
    for (std::string path : {"/a.php", "/b.php"}) {
        pages.emplace_back([&f, path] { f.send(get_request(path)); });
        ++queued;
        // The slow page holds its turn; each page behind it holds a ticket.
        pages_queued = pages_queued && eventually([&] { return f.shared.page_turns.held() >= queued + 1; });
    }
    auto chat = std::async(std::launch::async, [&f] { return f.send(get_request("/submitnewchat.php")).body; });
    bool chat_while_slow = chat.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release->put(true);
    for (auto& t : pages) t.join();
    EXPECT_TRUE(slow_started);
    EXPECT_TRUE(pages_queued);
    EXPECT_TRUE(chat_while_slow);
    EXPECT_EQ(chat.get(), "chat");
    EXPECT_EQ(order, (std::vector<std::string>{"/slow.php", "/a.php", "/b.php"}));
}

namespace {

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Threads other than the pool's parked workers, which are kept (up to a bound) for any later work: how
// many a burst leaves parked depends on how its work overlapped, which a loaded machine changes.
std::size_t working_threads() { return thread_count() - pool_counts().idle; }

// working_threads once it is below the limit, or after a generous bound: a thread that finished its
// work parks (or ends) a moment later, which on a loaded machine can be seconds.
std::size_t working_threads_falling_below(std::size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t count = working_threads();
    while (count >= limit && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = working_threads();
    }
    return count;
}

}  // namespace

TEST(HandleConnection, IdleSessionsHoldNoThreads) {
    ServerFixture f;
    f.send(get_request("/main.php"));
    const std::size_t before = working_threads();
    for (int i = 0; i < 200; ++i) f.send(get_request("/main.php", {"Cookie: PHPSESSID=s" + std::to_string(i)}));
    EXPECT_EQ(f.shared.server_sessions.size(), 201u);
    EXPECT_LT(working_threads_falling_below(before + 10), before + 10);
}

TEST(ServeConnection, EveryAnswerEndsWithConnectionCloseAndIsDrainedOnlyWhenUnreadable) {
    ServerFixture f([](const Uri& uri, const MaybeParams&, const RefType&) {
        return make_plain_response("page", uri, {{"connection", "keep-alive"}, {"X-A", "1"}});
    });
    struct Case {
        std::string raw;
        std::string head;  // the answer's head lines after the status line
        bool drained;
    };
    const Case cases[] = {
        {get_request("/grumvale-test"),
         "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n", false},
        {get_request("/main.php"), "X-A: 1\r\nConnection: close\r\n\r\n", false},
        {"NONSENSE\r\n\r\nmore", "Content-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n",
         true},
    };
    for (const auto& c : cases) {
        auto wire = std::make_shared<test::MemoryWire>();
        auto conn = test::memory_connection(c.raw, 0, wire);
        std::vector<std::string> events;
        ConnectionHooks hooks;
        hooks.request_read = [&] { events.push_back(sent(*wire).empty() ? "read" : "read after answer"); };
        hooks.drain = [&] { events.push_back(wire->closed ? "drain after close" : "drain"); };
        test::CaptureStdout quiet;
        serve_connection(*conn, f.shared, hooks);
        std::string all = sent(*wire);
        EXPECT_EQ(all.substr(all.find("\r\n") + 2, c.head.size()), c.head) << c.raw;
        EXPECT_TRUE(wire->closed);
        // A readable request stops counting as being read before it is handled; an unreadable one
        // is drained after its answer, before the close, and only then stops counting.
        const std::vector<std::string> want =
            c.drained ? std::vector<std::string>{"drain", "read after answer"} : std::vector<std::string>{"read"};
        EXPECT_EQ(events, want) << c.raw;
    }
}

TEST(ServeNotReady, IgnoresTheRequestAndAnswers503) {
    const std::string want =
        "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"
        "Error: Grumvale is still loading data files. Try again in a minute.";
    for (std::string raw : {get_request("/main.php"), std::string("NONSENSE\r\n\r\n")}) {
        auto wire = std::make_shared<test::MemoryWire>();
        auto conn = test::memory_connection(raw, 0, wire);
        int drained = 0, read = 0;
        serve_not_ready(*conn, ConnectionHooks{[&] { ++read; }, [&] { ++drained; }});
        EXPECT_EQ(sent(*wire), want);
        EXPECT_TRUE(wire->closed);
        EXPECT_EQ(read, 1);
        EXPECT_EQ(drained, raw.starts_with("GET") ? 0 : 1);
    }
}

namespace {

// A client socket to the loopback port; every receive waits at most 30 s, so no test can hang.
int connect_local(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Everything until the server closes (or the receive bound runs out).
std::string read_all(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
}

std::string ask(int port, const std::string& request) {
    int fd = connect_local(port);
    send_text(fd, request);
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
}

// The accept loop on a loopback port of its own, ended by an accepted shutdown.
struct LoopFixture {
    ServerFixture f;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>(htonl(INADDR_LOOPBACK), 0);
    std::atomic<bool> ready{true};
    std::thread loop;
    int port = listener->port();
    std::size_t threads_before = labelled_threads_running();

    explicit LoopFixture(RequestHandler chat = nullptr) : f(nullptr, std::move(chat)) {
        f.shared.wake_accept = [l = listener] { l->wake(); };
        loop = std::thread([this] { accept_loop(listener, f.owner, ready); });
    }
    // The connection threads run on after their answer: none may outlive the server they serve.
    ~LoopFixture() {
        ask(port, get_request("/grumvale-shutdown?secretkey=0123456789abcdef0123456789abcdef"));
        loop.join();
        EXPECT_TRUE(test::settle_labelled_threads(threads_before)) << "connection threads still run";
    }
};

}  // namespace

TEST(AcceptLoop, NotReadyAnswers503WithoutWaitingForASilentClient) {
    test::CaptureStdout quiet;
    LoopFixture l;
    l.ready = false;
    int silent = connect_local(l.port);  // connected, sends nothing
    std::string answer = ask(l.port, get_request("/main.php"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 \r\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("Error: Grumvale is still loading data files. Try again in a minute.")) << answer;
    l.ready = true;
    EXPECT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive."));
    ::close(silent);
}

// Each connection is answered on a thread of its own while the loop goes on: a request
// that takes long holds up neither the accepting nor the answering of the next ones.
TEST(AcceptLoop, ARequestThatTakesLongHoldsUpNoOther) {
    test::CaptureStdout quiet;
    auto entered = std::make_shared<OneSlot<bool>>();
    auto release = std::make_shared<OneSlot<bool>>();
    LoopFixture l([entered, release](const Uri& uri, const MaybeParams&, const RefType&) {
        entered->fill(true);
        release->read();
        return make_plain_response("late", uri, {});
    });
    std::string late;
    std::thread waiting([&] { late = ask(l.port, get_request("/newchatmessages.php")); });
    entered->read();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive.")) << i;
    release->fill(true);
    waiting.join();
    EXPECT_TRUE(late.ends_with("late")) << late;
}

// A connection closed before it sent anything (opened ahead of need and dropped) is answered and
// closed like any unreadable request, or with the 503 before the server is ready, and the requests
// around it are served as ever.
TEST(AcceptLoop, AConnectionClosedWithoutARequestIsAnsweredAndOthersGoOn) {
    test::CaptureStdout out;
    {
        LoopFixture l;
        for (int i = 0; i < 5; ++i) {
            ::close(connect_local(l.port));
            ASSERT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive.")) << i;
        }
        auto half_closed_answer = [&] {
            int half = connect_local(l.port);
            ::shutdown(half, SHUT_WR);
            std::string answer = read_all(half);
            ::close(half);
            return answer;
        };
        std::string answer = half_closed_answer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 \r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("Error getting request from browser: "), std::string::npos) << answer;
        l.ready = false;
        answer = half_closed_answer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 503 \r\n", 0), 0u) << answer;
        l.ready = true;
        ASSERT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive."));
    }
    auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO: browser closed request"), 6);
}

// A connection for which no thread can be started is answered 503 by the accept loop and closed; the
// next one is served as ever.
TEST(AcceptLoop, AConnectionThatGetsNoThreadIsAnswered503) {
    test::CaptureStdout out;
    LoopFixture l;
    std::string refused;
    {
        test::RefusedThreadStarts no_threads({"grv:handleconn"});
        refused = ask(l.port, get_request("/grumvale-test"));
    }
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 \r\n", 0), 0u) << refused;
    EXPECT_TRUE(refused.ends_with("Error: Grumvale could not start a thread for this request. Try again in a moment."))
        << refused;
    EXPECT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive."));
    auto lines = out.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("proxyError IO: "); }),
              1);
}

TEST(AcceptLoop, SlowClientsHoldNoThreadAndTheLongestWaitingMakesRoom) {
    test::CaptureStdout quiet;
    LoopFixture l;
    EXPECT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive."));
    const std::size_t before = thread_count();
    std::vector<int> slow;
    for (std::size_t i = 0; i < kMaxConnectionsWaiting; ++i) {
        int fd = connect_local(l.port);
        ASSERT_GE(fd, 0);
        send_text(fd, "GET /slow HTTP/1.1\r\nX-Slow: 1\r\n");  // a head that never ends
        slow.push_back(fd);
        // In batches below the listen backlog, each behind an answered request: every connection is
        // accepted in the order it was made, so the first one made is the one waiting longest.
        if (slow.size() % 64 == 0) {
            ASSERT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive."));
        }
    }
    // The player's request is read at once, however many heads are still arriving.
    EXPECT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive."));
    EXPECT_LT(thread_count(), before + 10);
    // One more waiting connection than the bound: the one waiting longest is answered and closed.
    int newest = connect_local(l.port);
    send_text(newest, "GET /slow HTTP/1.1\r\n");
    std::string answer = read_all(slow.front());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 \r\n", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with("Error getting request from browser: receiveHTTP Too many connections waiting for "
                                 "their request"))
        << answer;
    for (int fd : slow) ::close(fd);
    ::close(newest);
}

namespace {

// The descriptors this process may open, raised as far as it may.
std::size_t open_file_room() {
    raise_open_file_limit();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<std::size_t>(limit.rlim_cur);
}

// The value of the form field the page handler saw for the request to `path`, or "(none)".
std::string field_seen(ServerFixture& f, const std::string& path, const std::string& name) {
    std::lock_guard lock(f.mutex);
    for (const Seen& s : f.seen) {
        if (s.uri.path != path || !s.params) continue;
        for (const auto& [n, v] : *s.params)
            if (n == name) return v;
    }
    return "(none)";
}

}  // namespace

// Clients that send a whole head announcing a body and then nothing hold neither a thread nor a
// reading slot: the player's requests are answered however many of them are connected, and such a
// request is served once its body does come. The same when the body is past its bound: the answer
// then goes out at once, and the wait for what the client might still send holds no slot.
TEST(AcceptLoop, SilentBodiesHoldNothingThatOthersNeed) {
    test::CaptureStdout quiet;
    LoopFixture l;
    // Each silent client takes two descriptors here: its own and the server's.
    const std::size_t clients = std::min<std::size_t>(1000, (open_file_room() - 200) / 2);
    ASSERT_GE(clients, 4 * kMaxConnectionsReading);
    const std::string heads[] = {
        "POST /silent HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\n",
        "POST /silent HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kMaxRequestBodyBytes + 1) +
            "\r\n\r\n",
    };
    for (const std::string& head : heads) {
        // Closed on every way out, so that a failure does not hold up the shutdown.
        std::vector<Socket> silent;
        for (std::size_t i = 0; i < clients; ++i) {
            silent.emplace_back(connect_local(l.port));
            ASSERT_GE(silent.back().fd(), 0);
            send_text(silent.back().fd(), head);
        }
        EXPECT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive.")) << head;
        EXPECT_TRUE(ask(l.port, get_request("/main.php")).ends_with("page")) << head;
    }
    int late = connect_local(l.port);
    send_text(late, heads[0]);
    EXPECT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive."));
    send_text(late, "answer=42");
    EXPECT_TRUE(read_all(late).ends_with("page"));
    ::close(late);
    EXPECT_EQ(field_seen(l.f, "/silent", "answer"), "42");
}

// Requests whose bytes come in pieces, by length or chunked, small or larger than the server reads
// of one connection at a time, reach the handler whole.
TEST(AcceptLoop, RequestsThatArriveInPiecesReachTheHandlerWhole) {
    test::CaptureStdout quiet;
    LoopFixture l;
    const std::string big(kMaxRequestBodyBytes - 2, 'b');  // with "v=", a body at the bound: several read turns
    struct Case {
        std::string path;
        std::vector<std::string> pieces;
        std::string value;  // of the field "v"
    };
    const std::vector<Case> cases = {
        {"/split-head", {"POST /split-head HTTP/1.1\r\nCont", "ent-Length: 3\r\n", "\r\n", "v=1"}, "1"},
        {"/length", {"POST /length HTTP/1.1\r\nContent-Length: 7\r\n\r\n", "v=", "ab", "cde"}, "abcde"},
        {"/chunked",
         {"POST /chunked HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nv=x", "\r\n", "2\r\nyz\r\n0\r\n",
          "\r\n"},
         "xyz"},
        {"/big", {"POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(big.size() + 2) + "\r\n\r\nv=", big}, big},
    };
    std::vector<Socket> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        clients.emplace_back(connect_local(l.port));
        timeval tv{30, 0};  // a piece larger than the socket takes waits for the server, but not for ever
        ::setsockopt(clients.back().fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // Piece by piece across all clients, each round behind an answered request.
    for (std::size_t piece = 0;; ++piece) {
        bool more = false;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (piece >= cases[i].pieces.size()) continue;
            more = true;
            const std::string& text = cases[i].pieces[piece];
            ASSERT_EQ(::send(clients[i].fd(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()))
                << cases[i].path;
        }
        if (!more) break;
        ASSERT_TRUE(ask(l.port, get_request("/grumvale-test")).ends_with("Grumvale is alive."));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(read_all(clients[i].fd()).ends_with("page")) << cases[i].path;
        EXPECT_EQ(field_seen(l.f, cases[i].path, "v"), cases[i].value) << cases[i].path;
    }
}
