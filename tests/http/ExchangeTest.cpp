// Single exchanges with an upstream: plain, through an upstream proxy, and over TLS, against the
// in-process fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <system_error>

#include "base/Util.h"
#include "http/Browser.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "support/FakeUpstream.h"
#include "support/TestEnv.h"

using namespace grumvale;
using grumvale::test::FakeUpstream;
using grumvale::test::Handler;
using grumvale::test::ReceivedRequest;
using grumvale::test::Reply;
using grumvale::test::ScopedEnv;
using grumvale::test::TestCa;

namespace {

// Pairs the parsed URI with a GET request, since no form fields are passed. The result of
// parse_absolute_uri is dereferenced unchecked, so url must be a valid absolute URI.
UriRequest get(const std::string& url, std::optional<std::string> cookie = std::nullopt) {
    return make_request("test-agent", std::move(cookie), *parse_absolute_uri(url), std::nullopt, true);
}

// The lambda keeps its own copy of the reply, so the handler can be called again and again after
// the argument has gone.
Handler always(Reply reply) {
    return [reply](const ReceivedRequest&) { return reply; };
}

// Turns a throw into text that a test can compare. A call that returns normally gives "no
// exception", so a missing failure shows up as a mismatch rather than passing unnoticed. Something
// thrown that is not a std::exception is not caught here.
std::string what_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

class PlainExchange : public ::testing::Test {
protected:
    // Keeps a proxy setting in the developer's own environment from steering these exchanges away
    // from the fake server.
    ScopedEnv no_proxy_{kUseProxyServerSetting, std::nullopt};
};

}  // namespace

// The expected header lists are compared whole, in order and with duplicates. They show that a
// lower-case name comes back in its standard spelling, that the trailer X-Trailer is not added to
// the headers, that an interim answer leaves no trace, and that a redirect is handed back to the
// caller with both cookies instead of being followed.
TEST_F(PlainExchange, RepliesOfEveryFraming) {
    struct Case {
        // Printed with a failed check, because the checks share one loop and their line alone
        // would not tell which case broke.
        const char* name;
        Reply reply;
        int code;
        std::string body;
        HeaderList headers;
    };
    const Case cases[] = {
        {"length", Reply::with_length(200, "hello", {{"content-type", "text/html"}}), 200, "hello",
         {{"Content-Type", "text/html"}, {"Content-Length", "5"}}},
        {"chunked", Reply::chunked(200, {"Wiki", "pedia"}, {}, {{"X-Trailer", "t"}}, ";ext=1"), 200, "Wikipedia",
         {{"Transfer-Encoding", "chunked"}}},
        {"close", Reply::close_delimited(200, "until the end"), 200, "until the end", {}},
        {"no content", Reply::no_content(), 204, "", {}},
        {"interim", Reply::interim_then(Reply::with_length(200, "after")), 200, "after", {{"Content-Length", "5"}}},
        {"redirect", Reply::redirect(302, "/next.php", {"a=1; path=/", "b=2"}), 302, "moved",
         {{"Location", "/next.php"}, {"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}, {"Content-Length", "5"}}},
        {"slow", Reply::with_length(200, "drip by drip").slowly(3, std::chrono::milliseconds(2)), 200, "drip by drip",
         {{"Content-Length", "12"}}},
    };
    for (const auto& c : cases) {
        // A new server for each case, as the handler gives the same reply for the server's whole
        // life.
        FakeUpstream server(always(c.reply));
        ExchangeResult result = doHTTPreq(get(server.url("/page.php?x=1")));
        EXPECT_EQ(result.uri.text(), server.url("/page.php?x=1")) << c.name;
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.body, c.body) << c.name;
        EXPECT_EQ(result.headers, c.headers) << c.name;
    }
}

// The request line carries the whole URL even when no proxy is set, and the header comparison also
// fixes the order in which the headers go out.
TEST_F(PlainExchange, SendsTheAbsoluteUriAndClosesTheConnection) {
    FakeUpstream server;
    doHTTPreq(get(server.url("/main.php?a=b"), "PHPSESSID=s1"));
    // Passing form fields is what makes this a POST. The space in "x y" is encoded as a plus sign,
    // giving a=1&b=x+y.
    auto post = make_request("ua", std::nullopt, *parse_absolute_uri(server.url("/login.php")),
                             FormPairs{{"a", "1"}, {"b", "x y"}}, true);
    doHTTPreq(post);
    auto requests = server.requests();
    // Stops the test here if a request is absent, since the lines below index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_line, "GET " + server.url("/main.php?a=b") + " HTTP/1.1");
    EXPECT_EQ(requests[0].headers, (HeaderList{{"Cookie", "PHPSESSID=s1"},
                                               {"User-Agent", "test-agent"},
                                               {"Host", server.authority()},
                                               {"Connection", "close"}}));
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "a=1&b=x+y");
    // Two exchanges make two connections, which shows that the first one was not reused.
    EXPECT_EQ(server.connections(), 2u);
}

TEST_F(PlainExchange, HeadRequestReadsNoBody) {
    // The reply announces five bytes that never come and leaves the connection open. A reader that
    // expected a body would be left waiting instead of finishing at once with an empty one.
    FakeUpstream server(always(Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", Reply::End::KeepOpen)));
    Request head = get(server.url("/x")).second;
    // get() builds a GET, so the method is replaced by hand and the request goes straight to
    // sendPlainHTTP, which returns a result object to inspect.
    head.method = Method{MethodKind::HEAD, {}};
    auto result = sendPlainHTTP(head);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().body, "");
}

TEST_F(PlainExchange, ExpectationFailedIsSentAgainOnceOnTheSameConnection) {
    // Shared and atomic because the handler holds its own reference to the counter and may run on
    // another thread than the test.
    auto seen = std::make_shared<std::atomic<int>>(0);
    FakeUpstream server([seen](const ReceivedRequest&) {
        // The first request gets 417 and later ones get 200. The 417 has a zero length and keeps
        // the connection open, so the second attempt can travel over the same one.
        if ((*seen)++ == 0)
            return Reply::raw("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n", Reply::End::KeepOpen);
        return Reply::with_length(200, "second");
    });
    auto post = make_request("ua", std::nullopt, *parse_absolute_uri(server.url("/p")), FormPairs{{"a", "1"}}, true);
    EXPECT_EQ(doHTTPreq(post).body, "second");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Connection index 0 for the second request proves that no new connection was opened. The body
    // check after it proves that the form was sent again along with the head.
    EXPECT_EQ(requests[1].connection, 0u);
    EXPECT_EQ(requests[1].body, "a=1");
}

// A failure found while reading the message surfaces twice: as a printed line with the function's
// name before the text, and as an exception that wraps the same text in "Internal error:
// doHTTPreq[...]". The first case promises 100 bytes and delivers 9, so the early end is what gets
// reported.
TEST_F(PlainExchange, MessageLayerFailuresArePrintedAndRaisedAsInternalErrors) {
    struct Case {
        Reply reply;
        std::string text;
    };
    const Case cases[] = {
        {Reply::truncated("only this", 100), "Connection closed"},
        {Reply::raw("SPDY/9 200 OK\r\n\r\n"), "parseResponseHead Invalid status line: \"SPDY/9 200 OK\""},
        {Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: -7\r\n\r\n"), "unrecognized content-length value -7"},
    };
    for (const auto& c : cases) {
        FakeUpstream server(always(c.reply));
        // Created inside the loop so that the line comparison sees the output of one case alone.
        test::CaptureStdout out;
        EXPECT_EQ(what_of([&] { doHTTPreq(get(server.url("/x"))); }), "Internal error: doHTTPreq[" + c.text + "]");
        EXPECT_EQ(out.lines(), std::vector<std::string>{"doHTTPreq: " + c.text});
    }
}

// Unlike the message failures in the test before, errors from the socket keep their own text and
// type with no "Internal error" wrapping. They are still logged, with a different prefix.
TEST_F(PlainExchange, ConnectFailuresAndResetsPassThroughUnchanged) {
    const test::RefusingPort refusing;
    const int port = refusing.port();
    {
        test::CaptureStdout out;
        const std::string where = "connect to 127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(what_of([&] { doHTTPreq(get("http://127.0.0.1:" + std::to_string(port) + "/x")); }),
                  where + ": Connection refused");
        EXPECT_EQ(out.lines(), std::vector<std::string>{"log_http:doHTTPreq exception: " + where + ": Connection refused"});
    }
    {
        // The connection is reset before a single response byte. The check is on the exception
        // type, so it does not depend on the wording of the system's message.
        FakeUpstream server(always(Reply::reset_after("")));
        EXPECT_THROW(doHTTPreq(get(server.url("/x"))), std::system_error);
    }
}

TEST_F(PlainExchange, ThroughAnUpstreamProxy) {
    FakeUpstream proxy(always(Reply::with_length(200, "via proxy")));
    // Overrides the empty setting made by the fixture. As a local it is destroyed before the
    // fixture's member, so the two overrides end in reverse order.
    ScopedEnv use_proxy(kUseProxyServerSetting, proxy.authority());
    // Neither name is ever looked up: the only connection goes to the proxy.
    EXPECT_EQ(doHTTPreq(get("http://game.example/main.php")).body, "via proxy");
    // An https URL also goes to the proxy as an ordinary GET with the full URL in its request
    // line, which is why the recorded request is not marked as TLS.
    EXPECT_EQ(doHTTPreq(get("https://game.example/account.php")).body, "via proxy");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_line, "GET http://game.example/main.php HTTP/1.1");
    EXPECT_EQ(requests[0].header("Host"), "game.example");
    EXPECT_EQ(requests[1].request_line, "GET https://game.example/account.php HTTP/1.1");
    EXPECT_FALSE(requests[1].tls);
}

TEST_F(PlainExchange, SchemeInCapitalsTakesThePlainPath) {
    FakeUpstream server(always(Reply::with_length(200, "plain")));
    // The port belongs to a server without TLS, so getting the body back shows that no handshake
    // was tried.
    EXPECT_EQ(doHTTPreq(get("HTTPS://" + server.authority() + "/x")).body, "plain");
    EXPECT_FALSE(server.requests().at(0).tls);
}

// ---------------------------------------------------------------------------------------------
// TLS

class TlsExchange : public ::testing::Test {
protected:
    // Must stay declared before trust_, whose initializer asks it for the file name. Members are
    // initialized in the order of their declaration.
    std::shared_ptr<TestCa> ca_ = std::make_shared<TestCa>();
    // OpenSSL reads this variable to find its default trusted certificates, so certificates issued
    // by ca_ pass verification during the test.
    ScopedEnv trust_{"SSL_CERT_FILE", ca_->ca_file()};
    ScopedEnv no_proxy_{kUseProxyServerSetting, std::nullopt};

    FakeUpstream::Options tls_options(std::vector<std::string> dns = {"localhost"},
                                      std::vector<std::string> ips = {"127.0.0.1"}) {
        FakeUpstream::Options options;
        options.tls_ca = ca_;
        options.dns_names = std::move(dns);
        options.ip_addresses = std::move(ips);
        return options;
    }
};

// Goes through doHTTPreq, which chooses TLS from the https scheme when no proxy is set. The
// "Chunked" case shows that the coding name is matched without regard to case.
TEST_F(TlsExchange, VerifiedExchangeOnTheUrlsPortWithServerName) {
    struct Case {
        const char* name;
        Reply reply;
        std::string body;
    };
    const Case cases[] = {
        {"length", Reply::with_length(200, "secure"), "secure"},
        {"chunked", Reply::chunked(200, {"Wiki", "pedia"}), "Wikipedia"},
        {"chunked with extension", Reply::chunked(200, {"Wiki", "pedia"}, {}, {{"X-T", "1"}}, ";a=b"), "Wikipedia"},
        {"Chunked", Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"), "hello"},
        {"no content", Reply::no_content(), ""},
        {"slow", Reply::chunked(200, {"a", "b", "c"}).slowly(2, std::chrono::milliseconds(2)), "abc"},
    };
    for (const auto& c : cases) {
        FakeUpstream server(always(c.reply), tls_options());
        ExchangeResult result = doHTTPreq(get(server.url("/secure.php")));
        EXPECT_EQ(result.body, c.body) << c.name;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_TRUE(requests[0].tls);
        // The name sent in the handshake is the host of the URL without its port.
        EXPECT_EQ(requests[0].server_name, "localhost");
        EXPECT_EQ(requests[0].request_line, "GET " + server.url("/secure.php") + " HTTP/1.1");
    }
}

// With neither a length nor chunks, the end of the connection is the sole sign that the body is
// complete. The warning is printed, yet the body is still returned whole.
TEST_F(TlsExchange, CloseDelimitedBodyIsReadToTheEndAfterTheWarning) {
    FakeUpstream server(always(Reply::close_delimited(200, "all of it")), tls_options());
    test::CaptureStdout out;
    EXPECT_EQ(doHTTPSreq(get(server.url("/x"))).body, "all of it");
    EXPECT_EQ(out.lines(), std::vector<std::string>{"WARNING! No content-length header!"});
}

TEST_F(TlsExchange, FramingFailuresRaiseInternalErrors) {
    struct Case {
        Reply reply;
        std::string text;
    };
    // Twelve bytes do follow the head with the length 12abc, so the failure shows that leading
    // digits are not accepted as a length on their own.
    const Case cases[] = {
        {Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"), "switchResponse Unknown Transfer-Encoding"},
        {Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n0123456789ab"),
         "unrecognized content-length value 12abc"},
    };
    for (const auto& c : cases) {
        FakeUpstream server(always(c.reply), tls_options());
        test::CaptureStdout out;
        EXPECT_EQ(what_of([&] { doHTTPSreq(get(server.url("/x"))); }), "Internal error: doHTTPSreq[" + c.text + "]");
        EXPECT_EQ(out.lines(), std::vector<std::string>{"doHTTPSreq: " + c.text});
    }
}

TEST_F(TlsExchange, HttpsSkipsTheProxyOnlyInDoHTTPSreq) {
    FakeUpstream secure(always(Reply::with_length(200, "direct")), tls_options());
    FakeUpstream proxy(always(Reply::with_length(200, "proxied")));
    // Both calls below use the same URL under the same setting, so the different bodies come from
    // the choice of function alone.
    ScopedEnv use_proxy(kUseProxyServerSetting, proxy.authority());
    EXPECT_EQ(doHTTPSreq(get(secure.url("/x"))).body, "direct");
    EXPECT_EQ(doHTTPreq(get(secure.url("/x"))).body, "proxied");
    EXPECT_EQ(proxy.requests().at(0).request_line, "GET " + secure.url("/x") + " HTTP/1.1");
}

TEST_F(TlsExchange, AnIpAddressIsVerifiedWithoutServerName) {
    // The certificate lists the address and no DNS name, so success here must come from matching
    // the address itself.
    FakeUpstream server(always(Reply::with_length(200, "by address")), tls_options({}, {"127.0.0.1"}));
    EXPECT_EQ(doHTTPreq(get("https://127.0.0.1:" + std::to_string(server.port()) + "/x")).body, "by address");
    // A literal address is not sent as a server name, and the server records an empty string.
    EXPECT_EQ(server.requests().at(0).server_name, "");
}

TEST_F(TlsExchange, CertificateAndHostNameFailures) {
    {
        // An authority that is absent from the file named by SSL_CERT_FILE, so the chain cannot be
        // completed whatever the host name is.
        auto stranger = std::make_shared<TestCa>("Unknown Test CA");
        FakeUpstream::Options options;
        options.tls_ca = stranger;
        FakeUpstream server(always(Reply::with_length(200, "x")), options);
        std::string text = what_of([&] { doHTTPSreq(get(server.url("/x"))); });
        EXPECT_NE(text.find("TLS handshake with localhost:" + std::to_string(server.port()) +
                            " failed: certificate verify failed: unable to get local issuer certificate"),
                  std::string::npos)
            << text;
        // Verification fails during the handshake, before any request has been sent.
        EXPECT_TRUE(server.requests().empty());
    }
    {
        // Signed by the trusted authority but issued for another host. The chain therefore passes,
        // and what fails is the name check, then the address check for the numeric URL.
        FakeUpstream server(always(Reply::with_length(200, "x")), tls_options({"other.example"}, {}));
        std::string text = what_of([&] { doHTTPSreq(get(server.url("/x"))); });
        EXPECT_NE(text.find("certificate verify failed: hostname mismatch"), std::string::npos) << text;
        EXPECT_NE(what_of([&] { doHTTPSreq(get("https://127.0.0.1:" + std::to_string(server.port()) + "/x")); })
                      .find("IP address mismatch"),
                  std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// The whole exchange has one deadline

TEST(ExchangeDeadline, AServerThatTricklesIsCutOffOnEveryPath) {
    // Every piece comes well within the wait limit; only the deadline of the whole exchange ends it.
    auto ca = std::make_shared<TestCa>();
    ScopedEnv trust("SSL_CERT_FILE", ca->ca_file());
    ScopedEnv no_proxy(kUseProxyServerSetting, std::nullopt);
    ExchangeTimeouts timeouts;
    // Both limits are far above the 10 ms pauses of the reply, so neither can be the one that ends
    // the exchange.
    timeouts.connect = timeouts.wait = std::chrono::seconds(5);
    timeouts.whole = std::chrono::milliseconds(300);
    // At two bytes every 10 ms the 200-byte body alone takes about 1000 ms, well past the 300 ms
    // allowed for the whole exchange.
    const Reply trickle = Reply::with_length(200, std::string(200, 't')).slowly(2, std::chrono::milliseconds(10));
    FakeUpstream::Options tls;
    tls.tls_ca = ca;
    FakeUpstream plain_server(always(trickle));
    FakeUpstream tls_server(always(trickle), tls);
    // The URL comes from the server itself, so one helper serves both the plain and the TLS
    // server.
    auto request_to = [](const FakeUpstream& server) { return get(server.url("/slow.php")); };
    const std::string want = "exchange not complete within 300 ms";

    EXPECT_EQ(what_of([&] { sendPlainHTTP(request_to(plain_server).second, timeouts); }), want);
    EXPECT_EQ(what_of([&] { sendTLSHTTP(request_to(tls_server).second, timeouts); }), want);
    for (const FakeUpstream* server : {&plain_server, &tls_server}) {
        auto [uri, request] = request_to(*server);
        // This path hands the failure back inside the reply instead of throwing, so the error is
        // rendered to text before it is compared with the same message.
        ConnChanReply reply = ChannelExchange(uri, request, timeouts).run();
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(display_exception(reply.error()), want) << uri.text();
    }
    // The same servers answer an exchange that has the time.
    EXPECT_EQ(sendPlainHTTP(request_to(plain_server).second).value().body, std::string(200, 't'));
}
