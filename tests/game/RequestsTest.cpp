/*
 * Checks how the client fetches game pages, against a fake game server that runs in the test
 * process and records what it receives. The fixture registers an account, opens a session for it
 * and builds a page context on first use. A test typically scripts answers by path, makes a call,
 * then compares the returned page, the printed lines, the HTTP log and the recorded requests.
 * Direct requests come first, then pages queued on the session's channel, the status reload behind
 * a page, the login and the other API readers. Where order matters, gates hold an answer back so
 * that events decide it, not timing.
 */
#include "game/Requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "base/Masking.h"
#include "game/Api.h"
#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "base/Util.h"
#include "support/Expect.h"
#include "base/Log.h"
#include "base/Session.h"
#include "support/FakeGame.h"
#include "support/TestEnv.h"

using namespace grumvale;
using namespace std::chrono_literals;
using grumvale::test::CaptureStdout;
using grumvale::test::FakeCharacter;
using grumvale::test::FakeGame;
using grumvale::test::GameContext;
using grumvale::test::GameRequest;
using grumvale::test::ReceivedRequest;
using grumvale::test::Reply;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

namespace {

using grumvale::test::printed;
using grumvale::test::raised;

using Kind = GrumvaleException::Kind;

// Serves both as the account's stored credential in the fake game and as the input of the login
// tests. The expected login response is computed from it, so both sides must use this same
// constant.
const std::string kHash = "5f4dcc3b5aa765d61d8327deb882cf99";

// A game with one logged-in character and a page context of that session.
class HttpTest : public ::testing::Test {
protected:
    // The account has to be added first, because the session is opened for its name. The cookie is
    // then ready before the test body runs, but no page context exists yet.
    HttpTest() {
        game.add_account("hero", kHash, FakeCharacter{});
        cookie = game.open_session("hero");
    }

    // Gives the caller a new context that it owns, so one test can hold several sessions of the
    // same game. The kind is the letter that later appears in the HTTP log line.
    std::unique_ptr<GameContext> context(std::optional<std::string> with_cookie, std::string kind = "s") {
        return std::make_unique<GameContext>(game.base_uri(), GameContext::Options{std::move(with_cookie), kind});
    }
    // Builds the context on first use and returns the same one afterwards. A test can therefore
    // script the game first, put its own context into ctx_, or reset ctx_ to get a fresh one with
    // the logged-in cookie.
    GameContext& ctx() {
        if (!ctx_) ctx_ = context(cookie);
        return *ctx_;
    }

    std::string port() { return std::to_string(game.upstream().port()); }
    // The requests the game received for the path, in order.
    std::vector<ReceivedRequest> requests_for(const std::string& path) {
        std::vector<ReceivedRequest> out;
        for (auto& r : game.requests()) {
            auto uri = parse_uri_reference(r.target);
            if (uri && uri->path == path) out.push_back(r);
        }
        return out;
    }
    // The base URI lets tests pass bare paths: "/a" is resolved against the game's address.
    RequestSettings settings(std::optional<std::string> with_cookie) const {
        return RequestSettings{std::move(with_cookie), "grumvale-test", game.base_uri()};
    }

    // Declared first, so it is in place before the game is built and outlives both the game and
    // the context.
    test::ScopedEnv no_proxy{"GRUMVALE_USE_PROXY_SERVER", std::nullopt};
    FakeGame game;
    std::string cookie;
    // Declared last and so destroyed first, while the game it talks to still exists.
    std::unique_ptr<GameContext> ctx_;
};

// "[<clock padded to 35>] <kind> [<ms>ms] <message>": the kind and the message, or "" when the line
// does not have that form.
std::pair<std::string, std::string> http_line_parts(const std::string& line) {
    // Group 0 is the optional fraction of the second, so the kind is group 1 and the message group
    // 2. The fraction may be missing, and blanks then fill the clock up to its width.
    auto m = regex_groups("^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)? UTC *\\] ([a-z]) "
                          "\\[ *[0-9]+\\.[0-9]ms\\] (.*)$",
                          line);
    // The opening bracket sits at index 0 and the padded clock takes indexes 1 to 35, so the
    // closing bracket must be at 36. The pattern alone would accept a different amount of padding.
    if (m.size() != 1 || line.find(']') != 36) return {"", ""};
    return {m[0][1], m[0][2]};
}

// Whether the whole single-line text matches the POSIX extended pattern.
bool matches_whole(const std::string& pattern, const std::string& text) {
    // The added group keeps an alternation inside both anchors: "a|b" becomes "^(a|b)$", not
    // "^a|b$", which would accept text that merely starts with "a".
    return regex_matches("^(" + pattern + ")$", text);
}


// Reads the milliseconds of a line that has the form http_line_parts accepts. The search starts
// behind the clock's closing bracket at 36, so it finds the second opening bracket. std::stod
// skips the padding and stops at "ms": "[  12.3ms]" gives 12.3.
double http_line_ms(const std::string& line) {
    std::size_t open = line.find('[', 37);
    return std::stod(line.substr(open + 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// parse_location

TEST(ParseLocation, ParsesReferencesAndFallsBackToPlusForBlanks) {
    // An empty want means that no reference comes out at all. The lines are the complete expected
    // output, so an empty list also demands that a good reference prints nothing.
    struct Case {
        std::string text;
        std::optional<std::string> want;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"http://game.example/main.php?x=1", "http://game.example/main.php?x=1", {}},
        {"fight.php?ireallymeanit=1", "fight.php?ireallymeanit=1", {}},
        {"choice.php?whichchoice=5&option=a b c",
         "choice.php?whichchoice=5&option=a+b+c",
         {"BRASK SERVER BUG: parse failure, invalid URL received from server: \"choice.php?whichchoice=5&option=a b c\" "
          "(shout at Pembry or Tolwick)",
          "  using \"choice.php?whichchoice=5&option=a+b+c\" instead"}},
        // Still no reference after the blanks are gone.
        {"http://[bad host/x",
         std::nullopt,
         {"BRASK SERVER BUG: parse failure, invalid URL received from server: \"http://[bad host/x\" (shout at Pembry or "
          "Tolwick)",
          "  using \"http://[bad+host/x\" instead"}},
    };
    for (const auto& c : cases) {
        std::optional<Uri> got;
        // The result is assigned inside the capture, so value and printed lines come from one
        // call. The second line, with the replacement text, is expected even when the replacement
        // does not parse either.
        auto lines = printed([&] { got = parse_location(c.text); });
        // Fatal on purpose: once both sides agree on having a value, reading *c.want below is
        // valid whenever got is set.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->text(), *c.want);
        }
        EXPECT_EQ(lines, c.lines) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// singlereq, singlereq_https, fetch_url, post_url

TEST_F(HttpTest, SinglereqFollowsAChainCollectingSetCookiesAndCarryingTheLatestCookie) {
    // Same host text as the game's own base URI, so the redirect to /b counts as staying on the
    // host and the cookie may travel.
    const std::string base = "http://127.0.0.1:" + port();
    game.on("/a", [&](const GameRequest&) {
        return Reply::redirect(302, base + "/b", {"one=1; path=/", "two=2"});
    });
    game.on("/b", [](const GameRequest&) { return Reply::redirect(303, "c page.php"); });  // no Set-Cookie
    // Registered under the path with "+", because the blank in the Location "c page.php" is
    // replaced before the redirect is followed.
    game.on("/c+page.php", [](const GameRequest&) {
        return Reply::with_length(200, "final", {{"Set-Cookie", "three=3; HttpOnly"}});
    });

    PageTriple page;
    // With false as the last argument redirects are followed; true would return the first answer
    // as it is.
    auto lines = printed([&] { page = singlereq(mkuri("/a"), std::nullopt, settings("start=0"), false); });

    EXPECT_EQ(page.body, "final");
    EXPECT_EQ(page.uri.text(), base + "/c+page.php");
    // Of the redirect answers only the Set-Cookie headers survive, in the order received. The
    // final answer adds all of its own, so the single Content-Length of 5 belongs to "final".
    EXPECT_THAT(page.headers, ElementsAre(Pair("Set-Cookie", "one=1; path=/"), Pair("Set-Cookie", "two=2"),
                                          Pair("Set-Cookie", "three=3; HttpOnly"), Pair("Content-Length", "5")));
    // Only the first Set-Cookie pair of the latest 3xx answer travels, replacing the cookie.
    EXPECT_EQ(requests_for("/a").at(0).header("Cookie"), "start=0");
    // "one=1; path=/" is cut at its first pair, "two=2" is ignored and "start=0" is gone. Since /b
    // sets no cookie, the request after it still carries "one=1".
    EXPECT_EQ(requests_for("/b").at(0).header("Cookie"), "one=1");
    EXPECT_EQ(requests_for("/c+page.php").at(0).header("Cookie"), "one=1");
    EXPECT_EQ(requests_for("/c+page.php").at(0).method, "GET");

    // Cookie values are masked while names and attributes stay readable. The set-cookie_single
    // line appears only for the hop that set a cookie. The blank in "c page.php" is still in the
    // logged header, because the replacement happens later and prints its own two lines. The final
    // page prints nothing.
    const std::vector<std::string> want = {
        "set-cookie_single: one=********",
        "  DEBUG singlereq gotpage: " + base + "/a",
        "    hdrs: [(\"Location\",\"" + base + "/b\"),(\"Set-Cookie\",\"one=********; path=/\"),"
        "(\"Set-Cookie\",\"two=********\"),(\"Content-Length\",\"5\")]",
        "    constructed cookie: Just \"one=********\"",
        "  DEBUG singlereq gotpage: " + base + "/b",
        "    hdrs: [(\"Location\",\"c page.php\"),(\"Content-Length\",\"5\")]",
        "    constructed cookie: Just \"one=********\"",
        "BRASK SERVER BUG: parse failure, invalid URL received from server: \"c page.php\" (shout at Pembry or Tolwick)",
        "  using \"c+page.php\" instead",
    };
    EXPECT_EQ(lines, want);
}

TEST_F(HttpTest, SinglereqSendsACookieAlongARedirectOnlyToTheSameHost) {
    const std::string other = "http://localhost:" + port();
    // This answer also sets a cookie, so the test shows that neither the caller's cookie nor the
    // redirect's own goes along to the other host.
    game.on("/away", [&](const GameRequest&) { return Reply::redirect(302, other + "/there", {"set=1"}); });
    // A reference without a host, so the third request stays on localhost, the host without a
    // cookie.
    game.on("/there", [&](const GameRequest&) { return Reply::redirect(302, "/back"); });
    game.on("/back", [](const GameRequest&) { return Reply::with_length(200, "home"); });

    PageTriple page;
    printed([&] { page = singlereq(mkuri("/away"), std::nullopt, settings("PHPSESSID=secret"), false); });
    EXPECT_EQ(page.body, "home");
    EXPECT_EQ(requests_for("/away").at(0).header("Cookie"), "PHPSESSID=secret");
    EXPECT_EQ(requests_for("/there").at(0).header("Host"), "localhost:" + port());
    EXPECT_EQ(requests_for("/there").at(0).header("Cookie"), std::nullopt);
    // Once dropped, it does not come back.
    EXPECT_EQ(requests_for("/back").at(0).header("Cookie"), std::nullopt);
}

TEST_F(HttpTest, SinglereqWithoutRedirectsAndItsFailures) {
    game.on("/moved", [](const GameRequest&) { return Reply::redirect(302, "/elsewhere", {"k=v; path=/"}); });
    game.on("/nolocation", [](const GameRequest&) { return Reply::with_length(302, "gone"); });
    game.on("/loop", [](const GameRequest&) { return Reply::redirect(302, "/loop"); });

    // The last argument true hands the 302 itself to the caller. Passing parameters turns the
    // request into a form POST, even if the list were to hold one pair only.
    PageTriple page = singlereq(mkuri("/moved"), Params{{"a", "1"}}, settings(std::nullopt), true);
    EXPECT_EQ(page.uri.path, "/moved");
    // Here Location is kept and no header is filtered out, unlike after a followed redirect, so
    // that the caller can act on the redirect itself.
    EXPECT_THAT(page.headers, ElementsAre(Pair("Location", "/elsewhere"), Pair("Set-Cookie", "k=v; path=/"),
                                          Pair("Content-Length", "5")));
    EXPECT_EQ(requests_for("/moved").at(0).method, "POST");
    EXPECT_EQ(requests_for("/moved").at(0).body, "a=1");
    EXPECT_TRUE(requests_for("/elsewhere").empty());

    // A 302 without a Location is an error only because redirects are to be followed.
    auto e = raised([&] { singlereq(mkuri("/nolocation"), std::nullopt, settings(std::nullopt), false); });
    EXPECT_EQ(e.kind(), Kind::InternalError);
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");

    printed([&] {
        e = raised([&] { singlereq(mkuri("/loop"), std::nullopt, settings(std::nullopt), false); });
    });
    EXPECT_EQ(e.kind(), Kind::InternalError);
    EXPECT_THAT(e.message(), HasSubstr("Too many redirects"));
    // The first request is not a redirect, so a limit of N allows N further requests and N + 1
    // reach the server. The answer to the last of them raises the error.
    EXPECT_EQ(requests_for("/loop").size(), static_cast<std::size_t>(kMaxRedirects) + 1);
}

TEST_F(HttpTest, FetchAndPostUrlTakeTheBodyAsItIsWithoutCookieOrRedirect) {
    // The explicit length is needed because the literal contains a NUL byte, at which a plain C
    // string would end. The byte 0xff is not valid UTF-8, so a conversion of the body would show
    // up as a difference.
    const std::string bytes("data \xff\x00 bytes", 12);
    game.on("/data.txt", [&](const GameRequest& r) {
        if (r.received.method == "POST") return Reply::redirect(302, "/x");
        return Reply::with_length(404, bytes);
    });
    // The answer has status 404, yet its body is returned and nothing is raised: these helpers do
    // not judge the status.
    EXPECT_EQ(fetch_url("agent/1", mkuri(game.url("/data.txt"))), bytes);
    // The body of the 302 answer itself comes back, and the check on /x below confirms that its
    // target was not requested.
    EXPECT_EQ(post_url("agent/1", mkuri(game.url("/data.txt")), {{"log", "a b&c"}}), "moved");
    auto sent = requests_for("/data.txt");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(sent[0].header("User-Agent"), "agent/1");
    // Form encoding: the blank becomes "+" and the "&" inside the value becomes "%26", so it
    // cannot be taken for a separator between fields.
    EXPECT_EQ(sent[1].body, "log=a+b%26c");
    EXPECT_TRUE(requests_for("/x").empty());
}

TEST(SinglereqHttps, GoesOverTlsAndKeepsOnlyTheSetCookieHeaders) {
    auto ca = std::make_shared<test::TestCa>();
    // Must be set before the request is made, so that the client accepts a certificate issued by
    // this test's own authority, which the game is given as well.
    test::ScopedEnv trust("SSL_CERT_FILE", ca->ca_file());
    test::ScopedEnv no_proxy("GRUMVALE_USE_PROXY_SERVER", std::nullopt);
    FakeGame game(test::FakeUpstream::Options{ca});
    game.on("/login.php", [](const GameRequest&) {
        return Reply::redirect(302, "main.php", {"PHPSESSID=s1; path=/", "AWSALB=x"});
    });
    RequestSettings settings{std::nullopt, "grumvale-test", game.base_uri()};
    // Although the last argument is false, the redirect to main.php is not followed: the page's
    // URI is still /login.php and the server sees one request. The caller needs the cookies of
    // exactly this answer, so Location and Content-Length are dropped.
    PageTriple page = singlereq_https(mkuri("/login.php"), Params{{"password", "p"}}, settings, false);
    EXPECT_EQ(page.uri.text(), game.url("/login.php"));
    EXPECT_EQ(page.body, "moved");
    EXPECT_THAT(page.headers, ElementsAre(Pair("Set-Cookie", "PHPSESSID=s1; path=/"), Pair("Set-Cookie", "AWSALB=x")));
    auto sent = game.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].tls);
}

// ---------------------------------------------------------------------------------------------
// getpage

TEST_F(HttpTest, GetpageQueuesThePageAndLogsItsTiming) {
    game.set_page("/main.php", "<html>main</html>");
    // Without the reload flag no new status slot is installed, so the slot that comes back is the
    // one the session already has.
    FetchedPage fetched = getpage(ctx().ref(), mkuri("/main.php?x=1"), std::nullopt, false);
    const PageTriple& page = fetched.page;
    EXPECT_EQ(page.body, "<html>main</html>");
    EXPECT_EQ(page.uri.text(), game.url("/main.php?x=1"));
    EXPECT_THAT(page.headers, testing::Contains(Pair("Content-Type", "text/html; charset=UTF-8")));
    EXPECT_EQ(fetched.slot, ctx().session()->apistatus_mv.get());

    // Three bytes over the limit, just enough to be cut. The expected log text says 1027 bytes in
    // total, which puts the limit at 1024.
    const std::string long_text(kMaxLoggedFieldBytes + 3, 'm');
    getpage(ctx().ref(), mkuri("/login.php"),
            Params{{"loginname", "hero"}, {"password", "hunter2"}, {"newpassword", "hunter3"}, {"msg", long_text}}, false);

    auto sent = game.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The request line carries the absolute URL rather than the bare path, the form HTTP uses
    // towards a proxy.
    EXPECT_EQ(sent[0].request_line, "GET " + game.url("/main.php?x=1") + " HTTP/1.1");
    EXPECT_EQ(sent[0].header("Cookie"), cookie);
    EXPECT_EQ(sent[0].header("User-Agent"), "grumvale-test");
    // Masking and shortening concern the log only: the server must receive the real passwords and
    // the whole message.
    EXPECT_EQ(sent[1].body, "loginname=hero&password=hunter2&newpassword=hunter3&msg=" + long_text);

    auto lines = ctx().log_lines(TextLogKind::Http);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(http_line_parts(lines[0]), std::make_pair(std::string("s"), std::string("/main.php?x=1")));
    EXPECT_EQ(http_line_parts(lines[1]).second,
              "/login.php [(\"loginname\",\"hero\"),(\"password\",\"********\"),(\"newpassword\",\"********\"),"
              "(\"msg\",\"" + long_text.substr(0, kMaxLoggedFieldBytes) + "...(1027 bytes)\")]");
    // Both passwords start with "hunter", so this one search over the whole line finds either of
    // them, wherever it might appear.
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("hunter")));
}

TEST_F(HttpTest, GetpageOfAChatContextWritesItsHttpLineWithItsKind) {
    auto chat = context(cookie, "w");
    getpage(chat->ref(), mkuri("/newchatmessages.php"), std::nullopt, false);
    auto lines = chat->log_lines(TextLogKind::Http);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(http_line_parts(lines[0]).first, "w");
}

TEST_F(HttpTest, GetpageTimesARequestFromTheEndOfTheOneBeforeIt) {
    // Each answer waits for its gate, so the order of events is fixed and no clock race can decide.
    auto slow_gate = std::make_shared<OneSlot<bool>>();
    auto next_gate = std::make_shared<OneSlot<bool>>();
    // The handler shares ownership of its gate, because the game belongs to the fixture and keeps
    // the handler after the test's local variables are gone. Reading the empty gate blocks the
    // answer until the test puts a value in.
    game.on("/slow.php", [slow_gate](const GameRequest&) {
        slow_gate->read();
        return Reply::with_length(200, "slow");
    });
    game.on("/next.php", [next_gate](const GameRequest&) {
        next_gate->read();
        return Reply::with_length(200, "next");
    });
    // Takes a fetch that is already queued and waits for it on another thread. Queueing stays on
    // the test's thread, so slow.php is certain to be ahead of next.php.
    auto finish = [](QueuedFetch queued) {
        return std::async(std::launch::async, [q = std::move(queued)] { return q->finish().page.body; });
    };
    auto slow = finish(queue_getpage(ctx().ref(), mkuri("/slow.php"), std::nullopt, false));
    auto next = finish(queue_getpage(ctx().ref(), mkuri("/next.php"), std::nullopt, false));
    // Both are queued now; the second waits behind the first for at least this long.
    std::this_thread::sleep_for(200ms);
    slow_gate->put(true);
    EXPECT_EQ(slow.get(), "slow");
    // Must be read between the end of the slow page and the opening of the second gate; later it
    // would hold the end of the next page.
    const TimePoint slow_end = ctx().ref().other().connection.lastdone->get();
    next_gate->put(true);
    EXPECT_EQ(next.get(), "next");
    const TimePoint next_seen = Clock::now();
    std::map<std::string, double> ms;
    // Keyed by message, so the order of the log lines does not matter.
    for (const auto& line : ctx().log_lines(TextLogKind::Http)) ms[http_line_parts(line).second] = http_line_ms(line);
    ASSERT_EQ(ms.size(), 2u);
    // The gate was opened only after the sleep of 200 ms, which began when the request was already
    // queued.
    EXPECT_GE(ms["/slow.php"], 200.0);
    // The wait behind the slow page is not the next page's own time: it runs from the slow page's end.
    EXPECT_LE(ms["/next.php"], elapsed_ms(slow_end, next_seen) + 0.1);
}

TEST_F(HttpTest, GetpageFollowsARelativeRedirectThroughTheChannel) {
    // A Location without a host is queued on the session's channel as a new page, which is why it
    // gets the session's cookie and a log line.
    game.on("/step1.php", [](const GameRequest&) { return Reply::redirect(302, "step2.php", {"seen=1; path=/"}); });
    // The first request is a POST; the one that follows the redirect is a GET, without the
    // parameters.
    PageTriple page = getpage(ctx().ref(), mkuri("/step1.php"), Params{{"a", "b"}}, false).page;
    EXPECT_EQ(page.uri.path, "/step2.php");
    EXPECT_THAT(page.headers, testing::IsSupersetOf({Pair("Location", "step2.php")}));
    // The headers of the redirect come before those of the final page, in the order received, so a
    // caller can still see the cookie it set.
    EXPECT_THAT(std::vector(page.headers.begin(), page.headers.begin() + 2),
                ElementsAre(Pair("Location", "step2.php"), Pair("Set-Cookie", "seen=1; path=/")));
    // A GET with the session's own cookie, and a log line of its own.
    auto second = requests_for("/step2.php").at(0);
    EXPECT_EQ(second.method, "GET");
    // The redirect's "seen=1" is not used for the next request, unlike in singlereq, where the
    // latest Set-Cookie replaces the cookie.
    EXPECT_EQ(second.header("Cookie"), cookie);
    EXPECT_EQ(second.request_line, "GET " + game.url("/step2.php") + " HTTP/1.1");
    auto lines = ctx().log_lines(TextLogKind::Http);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(http_line_parts(lines[0]).second, "/step1.php [(\"a\",\"b\")]");
    // The message is the Location as received, not the resolved URL, hence no leading slash.
    EXPECT_EQ(http_line_parts(lines[1]).second, "step2.php");
}

TEST_F(HttpTest, GetpageFollowsAnAbsoluteRedirectDirectlyKeepingTheCookieOnItsHost) {
    const std::string same = "http://127.0.0.1:" + port();
    const std::string other = "http://localhost:" + port();
    struct Case {
        std::string location;
        std::string final_url;
        bool cookie_sent;
    };
    const Case cases[] = {
        {same + "/here.php", same + "/here.php", true},
        {other + "/there.php", other + "/there.php", false},
        // A reference that names a host is followed like an absolute URI.
        {"//localhost:" + port() + "/there.php", other + "/there.php", false},
    };
    for (const auto* path : {"/here.php", "/there.php"})
        game.on(path, [](const GameRequest&) { return Reply::with_length(200, "arrived"); });
    // The handler for /jump.php is registered anew for each case and refers to that case's
    // location; the array outlives the calls made here.
    for (const auto& c : cases) {
        game.on("/jump.php", [&](const GameRequest&) { return Reply::redirect(302, c.location); });
        PageTriple page;
        auto lines = printed([&] { page = getpage(ctx().ref(), mkuri("/jump.php"), std::nullopt, false).page; });
        EXPECT_EQ(page.uri.text(), c.final_url);
        // A vector with exactly one line, so other output fails the test too. The printed target
        // is the resolved URL, also for the reference that starts with "//".
        EXPECT_EQ(lines, std::vector<std::string>{"DEBUG ==> remote redirected " + same + "/jump.php => " + c.final_url});
        // The redirect's target is requested last, so the newest recorded request is the one whose
        // cookie matters.
        auto target = game.requests().back();
        EXPECT_EQ(target.header("Cookie").has_value(), c.cookie_sent) << c.location;
    }
    // Followed outside the channel: only the channel's requests are logged.
    EXPECT_EQ(ctx().log_lines(TextLogKind::Http).size(), 3u);
}

TEST_F(HttpTest, GetpageFailuresReachEveryWaiter) {
    game.on("/loop.php", [](const GameRequest&) { return Reply::redirect(302, "loop.php"); });
    game.on("/nolocation.php", [](const GameRequest&) { return Reply::with_length(301, ""); });
    auto e = raised([&] { getpage(ctx().ref(), mkuri("/loop.php"), std::nullopt, false); });
    EXPECT_EQ(e.kind(), Kind::InternalError);
    EXPECT_THAT(e.message(), HasSubstr("Too many redirects"));
    // The limit is the same as for singlereq, though here each hop goes through the channel: the
    // first request plus kMaxRedirects more.
    EXPECT_EQ(requests_for("/loop.php").size(), static_cast<std::size_t>(kMaxRedirects) + 1);

    e = raised([&] { getpage(ctx().ref(), mkuri("/nolocation.php"), std::nullopt, false); });
    EXPECT_EQ(e.message(), "Error parsing redirect: No location header");

    // A transport failure is an HttpRequestException of the absolute URI, neither logged nor timed.
    const TimePoint before = ctx().ref().other().connection.lastdone->get();
    const std::size_t logged = ctx().log_lines(TextLogKind::Http).size();
    RefType closed = ctx().ref();
    test::RefusingPort refusing;
    const int dead_port = refusing.port();
    // Only the base URI is changed; the channel stays, so the request is really queued and fails
    // when it tries to connect.
    closed.otherstuff->connection.baseuri = mkuri("http://127.0.0.1:" + std::to_string(dead_port) + "/");
    e = raised([&] { getpage(closed, mkuri("/main.php"), std::nullopt, false); });
    EXPECT_EQ(e.kind(), Kind::HttpRequestException);
    EXPECT_EQ(e.uri().text(), "http://127.0.0.1:" + std::to_string(dead_port) + "/main.php");
    EXPECT_EQ(ctx().log_lines(TextLogKind::Http).size(), logged);
    EXPECT_EQ(ctx().ref().other().connection.lastdone->get(), before);
}

// ---------------------------------------------------------------------------------------------
// The status reload behind a page

TEST_F(HttpTest, TheStatusReloadIsAnsweredBehindItsPageOnTheSameChannel) {
    // The turn count rises before the page is answered. A status fetched before the page says 100
    // and one fetched behind it says 101, so the number tells which of the two a reader got.
    game.on("/adventure.php", [&](const GameRequest&) {
        game.update_character("hero", [](FakeCharacter& c) { ++c.turns; });
        return Reply::with_length(200, "You fight a thing.");
    });
    // Puts a finished status into the session and accounts for the first of the three requests
    // counted below.
    ctx().load_status();
    // Holding the old slot shows that a reload installs a new slot instead of overwriting the one
    // that earlier readers may still use.
    StatusSlot before = ref_statusfunc(ctx().ref());  // the slot of the status before the page

    FetchedPage fetched = getpage(ctx().ref(), mkuri("/adventure.php"), std::nullopt, true);
    EXPECT_EQ(fetched.page.body, "You fight a thing.");
    // A read that starts after getpage returned waits for the reload behind this page.
    EXPECT_EQ(get_api_info(ctx().ref()).turns_played, 101);
    EXPECT_EQ(read_status(before)["status"]["turnsplayed"], "100");
    // With the flag set, getpage returns the slot that it has installed in the session for this
    // very page.
    EXPECT_EQ(fetched.slot, ctx().session()->apistatus_mv.get());
    EXPECT_EQ(parse_api_info(fetched.slot->read().get()).turns_played, 101);

    auto sent = game.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_THAT(sent[1].target, HasSubstr("/adventure.php"));
    EXPECT_EQ(sent[2].target, game.url(api_status_path()));
    // The status request reaches the server only after the page was answered; otherwise it could
    // report the state before the page's effect.
    EXPECT_GE(sent[2].received_at, sent[1].replied_at);
    EXPECT_EQ(sent[1].header("Cookie"), cookie);
    EXPECT_EQ(sent[2].header("Cookie"), cookie);
    // Every exchange on the channel is logged, the status requests too.
    std::vector<std::string> messages;
    for (const auto& line : ctx().log_lines(TextLogKind::Http)) messages.push_back(http_line_parts(line).second);
    // Compared without regard to order, but the number of lines must match: two status requests
    // and one page.
    EXPECT_THAT(messages, testing::UnorderedElementsAre(api_status_path(), "/adventure.php", api_status_path()));
}

// The page is given as soon as it is in; the status request behind it has its connection made before
// the page is answered, and is answered later, on its own thread.
TEST_F(HttpTest, APageIsGivenWithoutWaitingForTheStatusBehindIt) {
    // Has to run before the gated handler for /api.php is registered, or this first load would
    // block on the gate.
    ctx().load_status();
    // Connections the server had accepted when it answered the page; numbered from 0 in that order.
    auto accepted_by_reply = std::make_shared<std::atomic<std::size_t>>(0);
    game.on("/adventure.php", [&, accepted_by_reply](const GameRequest&) {
        // Held until the server has accepted a connection that carries no request yet, one made
        // ahead (bounded: a fault fails, not hangs). The client's count alone is not enough: the
        // server may accept a connection the client already holds as ready only later.
        const std::size_t carried = game.upstream().requests().size();
        test::eventually([&] { return game.upstream().connections() > carried; });
        *accepted_by_reply = game.upstream().connections();
        return Reply::with_length(200, "You fight a thing.");
    });
    auto release_status = std::make_shared<OneSlot<bool>>();
    game.on("/api.php", [&, release_status](const GameRequest&) {
        release_status->read();
        return Reply::with_length(200, test::api_status_of(game.character("hero")).dump());
    });
    FetchedPage fetched = getpage(ctx().ref(), mkuri("/adventure.php"), std::nullopt, true);
    EXPECT_EQ(fetched.page.body, "You fight a thing.");
    // The status handler is still held by its gate, so a filled slot at this point would mean that
    // the answer did not come from the server.
    EXPECT_FALSE(fetched.slot->try_read().has_value());  // still on its way
    // The checks before this line are not fatal, so the gate is opened even when one of them fails
    // and the status thread is not left blocked.
    release_status->fill(true);
    EXPECT_TRUE(fetched.slot->read().ok());
    auto sent = game.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_THAT(sent[1].target, HasSubstr("/adventure.php"));
    // Connection numbers start at 0, so a count of 3 covers the numbers 0 to 2. A smaller number
    // than the count proves that the status request used a connection accepted before the page was
    // answered.
    EXPECT_LT(sent[2].connection, accepted_by_reply->load());
}

// Without a thread for it, the status load behind a page runs in the page's thread right after the
// page: its slot is filled before the page is given, and nothing waits for a load that never starts.
TEST_F(HttpTest, WithoutAThreadTheStatusBehindAPageLoadsRightAfterIt) {
    ctx().load_status();
    FetchedPage fetched;
    {
        // Refuses only the thread with this name. The block ends right after the fetch, so the
        // checks below run without the restriction.
        test::RefusedThreadStarts no_status_thread({"HTTP:load_api_status_to_mv"});
        fetched = getpage(ctx().ref(), mkuri("/adventure.php"), std::nullopt, true);
    }
    // try_read does not wait, so a value here proves that the slot was filled before getpage
    // returned.
    ASSERT_TRUE(fetched.slot->try_read().has_value());
    EXPECT_TRUE(fetched.slot->try_read()->ok());
    EXPECT_EQ(get_api_info(ctx().ref()).character_name, "Tester");
    auto sent = game.requests();
    // get_api_info has already run, and there are still three requests: it was served from the
    // filled slot and did not load the status again.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_THAT(sent[1].target, HasSubstr("/adventure.php"));
    EXPECT_EQ(sent[2].target, game.url(api_status_path()));
}

TEST_F(HttpTest, ARelativeRedirectOfAFlaggedPageStartsAFurtherReload) {
    game.on("/choice.php", [](const GameRequest&) { return Reply::redirect(302, "main.php"); });
    // Two slots are installed on the way, one for choice.php and one for main.php. The caller gets
    // the second, whose status reflects the end of the redirect.
    StatusSlot slot = getpage(ctx().ref(), mkuri("/choice.php"), std::nullopt, true).slot;
    EXPECT_TRUE(slot->read().ok());
    EXPECT_EQ(slot, ctx().session()->apistatus_mv.get());
    // Two pages with a status request behind each make four exchanges. All of them must be
    // answered before the recorded list is compared.
    ASSERT_TRUE(game.upstream().wait_for_replies(4));
    auto sent = game.requests();
    ASSERT_EQ(sent.size(), 4u);
    // Each status request is queued behind its own page and answered before the redirect's target;
    // the page's slot is the last one installed.
    std::vector<std::string> paths;
    for (const auto& r : sent) paths.push_back(parse_uri_reference(r.target)->path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/choice.php", "/api.php", "/main.php", "/api.php"}));
}

TEST_F(HttpTest, AFlaggedPageThatFailsBeforeItIsQueuedStillFillsItsSlot) {
    // Each case damages a copy of the context's reference, in such a way that the request cannot
    // even enter the channel.
    struct Case {
        std::string name;
        std::function<void(RefType&)> spoil;
    };
    const Case cases[] = {
        {"unresolvable", [](RefType& r) { r.otherstuff->connection.baseuri = mkuri("no/base"); }},
        {"no channel", [](RefType& r) { r.otherstuff->connection.connchan = nullptr; }},
    };
    for (const auto& c : cases) {
        RefType broken = ctx().ref();
        c.spoil(broken);
        // The caller gets the error directly; the checks below cover those who wait on the slot
        // instead.
        EXPECT_EQ(raised([&] { getpage(broken, mkuri("/main.php"), std::nullopt, true); }).kind(), Kind::InternalError)
            << c.name;
        // The slot was installed before the failure occurred, so from then on readers of the
        // session depend on it being filled.
        StatusSlot installed = ctx().session()->apistatus_mv.get();
        auto outcome = installed->try_read();
        ASSERT_TRUE(outcome.has_value()) << c.name;
        EXPECT_FALSE(outcome->ok());
        // Status readers get the failure instead of waiting for ever.
        EXPECT_EQ(raised([&] { get_api_status(ctx().ref()); }).kind(), Kind::InternalError) << c.name;
        EXPECT_FALSE(ctx().session()->apistatus_last.get()->ok());
    }
}

// ---------------------------------------------------------------------------------------------
// load_api_status

TEST_F(HttpTest, EveryOutcomeOfTheStatusLoad) {
    test::TempDir work;
    // The debug file is written to the current directory, so that is moved into the temporary one.
    // Declared after it, this object is destroyed first, while the directory still exists.
    test::ScopedCwd cwd(work.path());
    const std::string debug_file = work.path() + "/DEBUG-invalid-api-result.json";
    // Describes one way a status load can end. arrange runs after the common reset and prepares
    // the game or the context; an empty debug means that no debug text may be left behind.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<Kind> failure;                    // nothing: a status object
        std::optional<std::string> debug;               // what the debug file holds afterwards
        std::vector<std::string> printed;
    };
    const std::string broken = "<html><head><title>Fake game /api.php</title></head><body><b>Fatal error</b>: the API "
                               "fell over {</body></html>";
    // A well-formed status object, one byte past the status bound with its padding alone.
    Json padded = test::api_status_of(FakeCharacter{});
    // The padding alone exceeds the bound by one byte, and the object around it adds more. It
    // remains valid JSON, so only its size can be the reason for the failure.
    padded["padding"] = std::string(kMaxApiStatusBytes + 1, 'x');
    const std::string oversized = padded.dump();
    const Case cases[] = {
        {"object", [] {}, std::nullopt, std::nullopt, {}},
        {"not logged in", [&] { ctx_ = context("PHPSESSID=stale"); },
         Kind::NotLoggedInException, std::nullopt, {}},
        {"maintenance", [&] { game.set_maintenance(true); }, Kind::NotLoggedInException, std::nullopt, {}},
        {"afterlife", [&] { game.update_character("hero", [](FakeCharacter& c) { c.afterlife = true; }); },
         Kind::InValhallaException, std::nullopt, {}},
        {"mismatch", [&] { game.on("/api.php", [](const GameRequest&) { return Reply::redirect(302, "main.php"); }); },
         Kind::UrlMismatchException, std::nullopt,
         {"WARNING: got uri: " + game.url("/main.php") + " when raw-getting API"}},
        {"invalid JSON", [&] { game.update_character("hero", [](FakeCharacter& c) { c.invalid_api_json = true; }); },
         Kind::ApiPageException, broken + "\n", {}},
        {"JSON but no object",
         [&] { game.on("/api.php", [](const GameRequest&) { return Reply::with_length(200, "[1,2]"); }); },
         Kind::ApiPageException, "[1,2]\n", {}},
        // Never read whole, nor kept for inspection.
        {"past the status bound",
         [&] { game.on("/api.php", [&](const GameRequest&) { return Reply::with_length(200, oversized); }); },
         Kind::HttpRequestException, std::nullopt, {}},
        {"past the status bound, chunked",
         [&] { game.on("/api.php", [&](const GameRequest&) { return Reply::chunked(200, {oversized}); }); },
         Kind::HttpRequestException, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file left by the case before would otherwise be read as this case's result.
        std::remove(debug_file.c_str());
        // The reset must come before arrange, since the "not logged in" case puts its own context
        // into ctx_. Dropping the old one also drops the slots and the last outcome of the
        // previous case.
        ctx_.reset();
        game.set_maintenance(false);
        game.update_character("hero", [](FakeCharacter& ch) { ch = FakeCharacter{}; });
        // Removes a scripted handler, so that the game answers /api.php from the character's data
        // again.
        game.on("/api.php", nullptr);
        c.arrange();
        // A good status from before: a failed load must leave it in place.
        const Json previous = test::api_status_of(FakeCharacter{"Earlier"});
        // Set after arrange, because this is the context the load will use. The name "Earlier"
        // differs from the default character's, so a replaced status can be told from one that was
        // kept.
        ctx().session()->apistatus_good.set(previous);

        auto lines = printed([&] { ctx().load_status(); });
        EXPECT_EQ(lines, c.printed);
        // load_status does not raise; a failure is stored as the slot's outcome and raised when
        // the outcome is opened with get().
        StatusOutcome outcome = ctx().session()->apistatus_mv.get()->read();
        ASSERT_TRUE(ctx().session()->apistatus_last.get().has_value());
        // The last outcome is recorded for failures as well, while the good status checked below
        // changes only on success.
        EXPECT_EQ(ctx().session()->apistatus_last.get()->ok(), outcome.ok());
        if (!c.failure) {
            ASSERT_TRUE(outcome.ok());
            EXPECT_EQ(parse_api_info(outcome.get()), (ApiInfo{"Tester", 100, 3, 5, "pwd123"}));
            EXPECT_EQ(ctx().session()->apistatus_good.get(), outcome.get());
        } else {
            EXPECT_EQ(raised([&] { outcome.get(); }).kind(), *c.failure);
            EXPECT_EQ(ctx().session()->apistatus_good.get(), previous);
            // Every reader of the slot gets the same failure.
            EXPECT_EQ(raised([&] { get_api_status(ctx().ref()); }).kind(), *c.failure);
        }
        // A case without debug text expects an empty read. Where there is one, the answer is
        // stored with a line break added: "[1,2]" becomes "[1,2]\n".
        EXPECT_EQ(test::read_file(debug_file), c.debug.value_or(""));
    }
}

// The status bound is the status answer's alone: a page of that size loads, and the status load
// behind it fails on an answer past the bound.
TEST_F(HttpTest, TheStatusBoundHoldsForTheStatusBehindAPageAndNotForThePage) {
    // Loads a good status before the oversized answer is scripted, which gives the last check
    // something that must survive.
    ctx().load_status();
    const std::string big_page(kMaxApiStatusBytes + 1, 'p');
    game.on("/inventory.php", [&](const GameRequest&) { return Reply::with_length(200, big_page); });
    Json padded = test::api_status_of(FakeCharacter{});
    // The padding equals the bound exactly, so the rest of the object is what takes the answer
    // past it.
    padded["padding"] = std::string(kMaxApiStatusBytes, 'x');
    // The body ends when the connection closes and has no declared length, so the excess can be
    // noticed only while reading.
    game.on("/api.php", [body = padded.dump()](const GameRequest&) { return Reply::close_delimited(200, body); });

    FetchedPage fetched = getpage(ctx().ref(), mkuri("/inventory.php"), std::nullopt, true);
    EXPECT_EQ(fetched.page.body.size(), big_page.size());
    // The page itself succeeded; the failure of the load behind it shows only when its slot is
    // opened.
    auto e = raised([&] { fetched.slot->read().get(); });
    EXPECT_EQ(e.kind(), Kind::HttpRequestException);
    EXPECT_THAT(e.what(), HasSubstr("larger than " + std::to_string(kMaxApiStatusBytes) + " bytes"));
    // The character read before the page stays the session's last good status.
    EXPECT_EQ(parse_api_info(*ctx().session()->apistatus_good.get()).character_name, "Tester");
}

TEST_F(HttpTest, AnUnparseableStatusKeepsTheDecodersMessage) {
    test::TempDir work;
    // An invalid status leaves a debug file in the current directory, so the test moves to a
    // temporary one.
    test::ScopedCwd cwd(work.path());
    game.update_character("hero", [](FakeCharacter& c) { c.invalid_api_json = true; });
    ctx().load_status();
    auto e = raised([&] { ctx().session()->apistatus_mv.get()->read().get(); });
    EXPECT_EQ(e.kind(), Kind::ApiPageException);
    EXPECT_THAT(e.message(), HasSubstr("parse error"));
}

// ---------------------------------------------------------------------------------------------
// Login with a challenge

TEST_F(HttpTest, LoginAnswersTheChallengeAndJoinsTheCookies) {
    std::optional<std::string> got;
    // The call prints as it goes; the capture keeps that out of the test output, and the text is
    // not examined here.
    printed([&] { got = login_with_challenge("grumvale-bot", game.base_uri(), "hero", kHash); });
    ASSERT_TRUE(got.has_value());
    // Both cookies of the login answer are reduced to their name and value and joined with "; ",
    // which is the form of a Cookie request header.
    EXPECT_TRUE(matches_whole("PHPSESSID=[0-9a-f]{26}; AWSALB=[0-9a-f]{16}", *got)) << *got;

    auto form = requests_for("/login.php");
    // The first request fetches the form with its challenge, the second posts the answer to it.
    ASSERT_EQ(form.size(), 2u);
    // The GET of the form carries the front page's cookie; the login POST carries none.
    EXPECT_EQ(form[0].header("Cookie"), "appserver=www3");
    EXPECT_EQ(form[1].method, "POST");
    EXPECT_EQ(form[1].header("Cookie"), std::nullopt);
    EXPECT_EQ(requests_for("/main.php").size(), 0u);  // the login answer's redirect is not followed
    auto fields = form_decode_pairs(form[1].body);
    ASSERT_EQ(fields.size(), 5u);
    const std::string challenge = fields[1].second;
    EXPECT_TRUE(matches_whole("[0-9a-f]{32}", challenge)) << challenge;
    // The expected response is recomputed from the challenge actually sent: the MD5 of the stored
    // hash, a colon and the challenge. The order of the fields is part of the comparison.
    EXPECT_EQ(fields, (Params{{"loginname", "hero"},
                              {"challenge", challenge},
                              {"response", md5_hex(kHash + ":" + challenge)},
                              {"secure", "1"},
                              {"loggingin", "Yup."}}));
    // The stored hash goes only into the response's digest; it must not appear in the form itself.
    EXPECT_THAT(form[1].body, Not(HasSubstr(kHash)));

    // The cookie is a session of the game.
    auto session = context(got);
    session->load_status();
    EXPECT_EQ(get_api_info(session->ref()).character_name, "Tester");
}

TEST_F(HttpTest, LoginWithAnEmptyChallengeOrAWrongHashOrABadForm) {
    // Returns the cookie, or nothing if the game refuses the login. An exception passes through to
    // the caller, which the bad forms below rely on.
    auto login = [&](const std::string& hash) {
        std::optional<std::string> got;
        printed([&] { got = login_with_challenge("grumvale-bot", game.base_uri(), "hero", hash); });
        return got;
    };
    game.set_challenge("");
    EXPECT_TRUE(login(kHash).has_value());
    // An empty challenge is still answered, and the colon stays: the digest is taken over the hash
    // followed by ":". Field 2 is the response.
    EXPECT_EQ(form_decode_pairs(requests_for("/login.php").back().body).at(2).second, md5_hex(kHash + ":"));

    game.set_challenge(std::nullopt);
    // A wrong hash is an ordinary refusal and gives no cookie, whereas a form without one usable
    // challenge raises an error.
    EXPECT_EQ(login("wrong"), std::nullopt);

    // Three forms that must be rejected: no challenge field, two different ones, and one whose
    // value is in capital letters.
    for (std::string page : {"<p>no form</p>",
                             "<input type=hidden name=challenge value=\"ab\"><input type=hidden name=challenge value=\"cd\">",
                             "<input type=hidden name=challenge value=\"ABC\">"}) {
        // The page is captured by value, because the handler stays registered after this round of
        // the loop has ended.
        game.on("/login.php", [page](const GameRequest&) { return Reply::with_length(200, page); });
        printed([&] { EXPECT_EQ(raised([&] { login(kHash); }).kind(), Kind::InternalError) << page; });
    }
}

// ---------------------------------------------------------------------------------------------
// The fake game as the API readers see it

TEST_F(HttpTest, TheFakeGameServesTheApiReadersPerSession) {
    game.update_character("hero", [](FakeCharacter& c) { c.inventory = {{"7", "3"}, {"12", "1"}}; });
    game.add_item(7, Json{{"name", "seal tooth"}});
    game.add_player("Some Body", 4242);
    ctx().load_status();

    // The amounts are stored as text and come back as numbers, with item 7 before item 12,
    // although as text "12" would sort first.
    EXPECT_EQ(read_inventory_counts(ctx().ref()), (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 3}, {12, 1}}));
    // get_item_api returns something callable, and the second pair of parentheses produces the
    // item's data.
    EXPECT_EQ(get_item_api(7, ctx().ref())()["name"], "seal tooth");
    EXPECT_EQ(lookup_player_id("Some Body", ctx().ref()), 4242);
    // An unknown name is a normal result without a value, not an error.
    EXPECT_EQ(lookup_player_id("Nobody", ctx().ref()), std::nullopt);

    // The blanks in the "for" value are written as "+", since the query is put together by hand.
    // The same text is used before and after the store, so the two answers can be compared.
    const std::string fetch = "/actionbar.php?action=fetch&for=grumvale+" + grumvale_version() + "+by+Quarnel&format=json";
    // Before anything is stored, the answer is an empty object rather than an error.
    EXPECT_EQ(raw_get_text(fetch, ctx().ref()), "{}");
    raw_get("/actionbar.php", {{"action", "set"}, {"bar", "{\"a\":1}"}, {"pwd", "pwd123"}}, ctx().ref());
    EXPECT_EQ(raw_get_text(fetch, ctx().ref()), "{\"a\":1}");
    // The two fetches do not count as stores; only the one "set" request does.
    EXPECT_EQ(game.character("hero").actionbar_stores, 1);

    // Another session of the same game that is not logged in.
    auto stranger = context("PHPSESSID=nobody");
    // The same URL works for the logged-in session above, so the refusal depends on the cookie
    // alone.
    EXPECT_EQ(raised([&] { raw_get_text(fetch, stranger->ref()); }).kind(), Kind::NotLoggedInException);
}
