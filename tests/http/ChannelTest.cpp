// The upstream request channel: exchanges one at a time in the order they were queued, each on a fresh
// connection, the proxy setting read per exchange, and every exchange answered whatever happened to the
// one before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/OrderedTurns.h"
#include "base/Util.h"
#include "http/Browser.h"
#include "http/ReadyConnections.h"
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

// An exchange for the URL, as a session's game request makes it.
std::unique_ptr<ChannelExchange> exchange_for(const std::string& url) {
    Uri uri = *parse_absolute_uri(url);
    auto [absolute, request] = make_request("ua", std::string("PHPSESSID=s"), uri, std::nullopt, true);
    return std::make_unique<ChannelExchange>(absolute, request);
}

// The exchange made in its turn, which is taken now: it goes after every exchange queued before it.
std::future<ConnChanReply> queue_exchange(const ConnChan& channel, const std::string& url) {
    return std::async(std::launch::async,
                      [turn = channel->take(), exchange = exchange_for(url)]() mutable {
                          turn.wait();
                          ConnChanReply reply = exchange->run();
                          turn.release();
                          return reply;
                      });
}

ConnChanReply exchange_now(const ConnChan& channel, const std::string& url) { return queue_exchange(channel, url).get(); }

ConnChanResult answer(const ConnChanReply& reply) { return reply.get(); }

std::string failure_text(const ConnChanReply& reply) {
    if (reply.ok()) return "no failure";
    return display_exception(reply.error());
}

class ConnChannel : public ::testing::Test {
protected:
    ScopedEnv no_proxy_{kUseProxyServerSetting, std::nullopt};
    ConnChan channel_ = new_conn_channel();
};

}  // namespace

TEST_F(ConnChannel, TheSecondExchangeIsSentOnlyAfterTheFirstIsAnswered) {
    // When the second request reaches the server, the first exchange must have ended. The first answer
    // comes in pieces, so that a channel serving exchanges side by side would be caught.
    auto first_done = std::make_shared<std::atomic<bool>>(false);
    auto first_done_when_second_arrived = std::make_shared<std::atomic<int>>(-1);
    FakeUpstream server([first_done, first_done_when_second_arrived](const ReceivedRequest& r) {
        Reply reply = Reply::with_length(200, r.target);
        if (r.target.ends_with("/first")) return reply.slowly(8, std::chrono::milliseconds(15));
        *first_done_when_second_arrived = *first_done ? 1 : 0;
        return reply;
    });
    Turn first_turn = channel_->take();
    auto second = queue_exchange(channel_, server.url("/second"));
    auto first = exchange_for(server.url("/first"));
    first_turn.wait();
    EXPECT_EQ(answer(first->run()).body(), server.url("/first"));
    *first_done = true;
    first_turn.release();
    EXPECT_EQ(answer(second.get()).body(), server.url("/second"));
    EXPECT_EQ(*first_done_when_second_arrived, 1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

// The connection of the session's next exchange is made while the one before runs: the second
// exchange sends on a connection accepted before it began, a new one of its own, and only in its turn.
TEST_F(ConnChannel, TheNextExchangeSendsOnAConnectionMadeReadyAhead) {
    FakeUpstream server;
    EXPECT_EQ(answer(exchange_now(channel_, server.url("/first"))).body(), "ok");
    // Every connection made ahead has reached the server (bounded: a fault fails, not hangs).
    ASSERT_TRUE(test::eventually([&] { return server.connections() >= 1 + kReadyConnectionsPerTarget; }));
    const auto second_started = std::chrono::steady_clock::now();
    EXPECT_EQ(answer(exchange_now(channel_, server.url("/second"))).body(), "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_LT(requests[1].connected_at, second_started);
    EXPECT_NE(requests[1].connection, requests[0].connection);
    EXPECT_GE(requests[1].received_at, requests[0].replied_at);
}

TEST_F(ConnChannel, ReplyCarriesTheItemsUriHeaderPairsAndTheWholeResponse) {
    FakeUpstream server([](const ReceivedRequest&) {
        return Reply::redirect(302, "/login.php", {"PHPSESSID=new; path=/"});
    });
    ConnChanResult result = answer(exchange_now(channel_, server.url("/main.php")));
    EXPECT_EQ(result.uri.text(), server.url("/main.php"));
    EXPECT_EQ(result.code(), 302);
    EXPECT_EQ(result.body(), "moved");
    EXPECT_EQ(result.headers(), (HeaderList{{"Location", "/login.php"},
                                          {"Set-Cookie", "PHPSESSID=new; path=/"},
                                          {"Content-Length", "5"}}));
    EXPECT_EQ(result.response.reason, "Found");
    ReceivedRequest received = server.requests().at(0);
    EXPECT_EQ(received.request_line, "GET " + server.url("/main.php") + " HTTP/1.1");
    EXPECT_EQ(received.header("Connection"), "close");
    EXPECT_EQ(received.header("Cookie"), "PHPSESSID=s");
}

TEST_F(ConnChannel, TheProxyVariableIsReadForEveryItem) {
    FakeUpstream game(Handler([](const ReceivedRequest&) { return Reply::with_length(200, "game"); }));
    FakeUpstream proxy(Handler([](const ReceivedRequest&) { return Reply::with_length(200, "proxy"); }));
    EXPECT_EQ(answer(exchange_now(channel_, game.url("/a"))).body(), "game");
    {
        ScopedEnv use_proxy(kUseProxyServerSetting, proxy.authority());
        EXPECT_EQ(answer(exchange_now(channel_, "http://game.example/b")).body(), "proxy");
        // With a proxy an https page stays on plain HTTP, to the proxy.
        EXPECT_EQ(answer(exchange_now(channel_, "https://game.example/c")).body(), "proxy");
    }
    EXPECT_EQ(answer(exchange_now(channel_, game.url("/d"))).body(), "game");
    auto via_proxy = proxy.requests();
    ASSERT_EQ(via_proxy.size(), 2u);
    EXPECT_EQ(via_proxy[0].request_line, "GET http://game.example/b HTTP/1.1");
    EXPECT_EQ(via_proxy[1].request_line, "GET https://game.example/c HTTP/1.1");
    EXPECT_EQ(game.requests().size(), 2u);
}

TEST_F(ConnChannel, AFailedItemLeavesTheNextOneServed) {
    FakeUpstream server(Handler([](const ReceivedRequest& r) {
        if (r.target.ends_with("/garbled")) return Reply::raw("nonsense\r\n\r\n");
        if (r.target.ends_with("/cut")) return Reply::truncated("abc", 10);
        return Reply::with_length(200, "fine");
    }));
    {
        ScopedEnv empty_proxy(kUseProxyServerSetting, "");
        EXPECT_EQ(failure_text(exchange_now(channel_, server.url("/x"))),
                  "Internal error: No host in GRUMVALE_USE_PROXY_SERVER: \"\"");
    }
    EXPECT_EQ(failure_text(exchange_now(channel_, server.url("/garbled"))),
              "Network error: duzaVOZU error: [parseResponseHead Invalid status line: \"nonsense\"]");
    EXPECT_EQ(failure_text(exchange_now(channel_, server.url("/cut"))), "Network error: duzaVOZU error: [Connection closed]");
    EXPECT_EQ(answer(exchange_now(channel_, server.url("/z"))).body(), "fine");
}

TEST_F(ConnChannel, AnUnreachableTargetFailsOnlyItsItem) {
    const test::RefusingPort refusing;
    FakeUpstream server;
    auto lost = queue_exchange(channel_, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x");
    auto next = queue_exchange(channel_, server.url("/ok"));
    EXPECT_NE(failure_text(lost.get()).find("Connection refused"), std::string::npos);
    EXPECT_EQ(answer(next.get()).body(), "ok");
}

TEST_F(ConnChannel, AnHttpsItemWithoutProxyGoesOverTls) {
    auto ca = std::make_shared<TestCa>();
    ScopedEnv trust("SSL_CERT_FILE", ca->ca_file());
    FakeUpstream::Options options;
    options.tls_ca = ca;
    FakeUpstream server(Handler([](const ReceivedRequest& r) {
                            if (r.target.ends_with("/cut")) return Reply::truncated("abc", 10);
                            return Reply::with_length(200, "secure");
                        }),
                        options);
    EXPECT_EQ(answer(exchange_now(channel_, server.url("/account.php"))).body(), "secure");
    ReceivedRequest received = server.requests().at(0);
    EXPECT_TRUE(received.tls);
    EXPECT_EQ(received.server_name, "localhost");
    EXPECT_EQ(received.header("Connection"), "close");
    // A reply cut short reaches the requester as on the plain path.
    EXPECT_EQ(failure_text(exchange_now(channel_, server.url("/cut"))), "Network error: duzaVOZU error: [Connection closed]");
}
