// The upstream request channel: one item at a time, each on a fresh connection, the proxy setting read
// per item, and every item answered whatever happened to the one before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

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

const char* const kProxy = "GRUMVALE_USE_PROXY_SERVER";

// Writes an item for the URL to the channel and returns its reply slot at once. With `opens_next` the
// next item's connection is opened while this one waits; with `opened` the item may find its own.
ConnChanReplySlot send_item(const ConnChan& channel, const std::string& url,
                            ConnChanReplySlot slot = std::make_shared<OneSlot<ConnChanReply>>(),
                            std::shared_ptr<NextConnection> opens_next = nullptr,
                            std::shared_ptr<NextConnection> opened = nullptr,
                            std::shared_ptr<LaterRead> read_later = nullptr) {
    Uri uri = *parse_absolute_uri(url);
    auto [absolute, request] = make_request("ua", std::string("PHPSESSID=s"), uri, std::nullopt, true);
    if (opened) opened->expect(absolute, request);
    channel->write(ConnChanItem{absolute, request, slot, opens_next, opened, read_later});
    return slot;
}

ConnChanResult answer(const ConnChanReplySlot& slot) { return slot->take().get(); }

std::string failure_text(const ConnChanReplySlot& slot) {
    ConnChanReply reply = slot->take();
    if (reply.ok()) return "no failure";
    return display_exception(reply.error());
}

class ConnChannel : public ::testing::Test {
protected:
    ScopedEnv no_proxy_{kProxy, std::nullopt};
    ConnChan channel_ = new_conn_channel();
};

}  // namespace

TEST_F(ConnChannel, TheSecondItemIsSentOnlyAfterTheFirstIsAnswered) {
    // When the second request reaches the server, the first reply must already be in its slot. The
    // first answer comes in pieces, so that a channel serving items side by side would be caught.
    auto first = std::make_shared<OneSlot<ConnChanReply>>();
    auto first_replied_when_second_arrived = std::make_shared<std::atomic<int>>(-1);
    FakeUpstream server([first, first_replied_when_second_arrived](const ReceivedRequest& r) {
        Reply reply = Reply::with_length(200, r.target);
        if (r.target.ends_with("/first")) return reply.slowly(8, std::chrono::milliseconds(15));
        *first_replied_when_second_arrived = first->try_read().has_value() ? 1 : 0;
        return reply;
    });
    send_item(channel_, server.url("/first"), first);
    auto second = send_item(channel_, server.url("/second"));
    EXPECT_EQ(answer(second).body(), server.url("/second"));
    EXPECT_EQ(*first_replied_when_second_arrived, 1);
    EXPECT_EQ(answer(first).body(), server.url("/first"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

// An item that follows another on the page channel (the status behind its page) may have its
// connection opened while the one before waits for its answer; its request is still sent only after
// that answer, each on its own connection. A target that changed meanwhile gets a connection of its own.
TEST_F(ConnChannel, TheNextItemsConnectionIsOpenedWhileTheItemBeforeWaits) {
    FakeUpstream elsewhere;
    std::atomic<std::size_t> wanted{0}, seen{0};
    std::atomic<bool> move_target{false};
    std::optional<ScopedEnv> proxy;  // set by the first's answer, when the target moves
    FakeUpstream* upstream = nullptr;
    FakeUpstream server([&](const ReceivedRequest& r) {
        Reply reply = Reply::with_length(200, r.target);
        if (!r.target.ends_with("/first")) return reply;
        for (int i = 0; i < 500 && upstream->connections() < wanted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = upstream->connections();
        if (move_target) proxy.emplace(kProxy, elsewhere.authority());
        return reply;
    });
    upstream = &server;

    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "the proxy setting changed in between" : "same target");
        wanted = server.connections() + 2;
        move_target = moved;
        auto next = std::make_shared<NextConnection>();
        auto first = send_item(channel_, server.url("/first"), std::make_shared<OneSlot<ConnChanReply>>(), next);
        auto second = send_item(channel_, server.url("/second"), std::make_shared<OneSlot<ConnChanReply>>(), nullptr, next);
        EXPECT_EQ(answer(first).body(), server.url("/first"));
        EXPECT_EQ(seen, wanted.load());
        EXPECT_EQ(answer(second).body(), moved ? "ok" : server.url("/second"));
        proxy.reset();
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, server.url("/second"));
    EXPECT_EQ(requests[1].connection, 1u);
    EXPECT_GE(requests[1].received_at, requests[0].replied_at);
    EXPECT_EQ(elsewhere.requests().size(), 1u);
}

// An item whose answer may be read later has its request sent when served and its answer read by its
// requester, or by the channel before it sends the next item; one not allowed to is served whole.
TEST_F(ConnChannel, AnAnswerReadLaterIsReadByItsRequesterOrBeforeTheNextItem) {
    std::atomic<int> later_replied_when_next_arrived{-1};
    ConnChanReplySlot later_reply;
    FakeUpstream server([&](const ReceivedRequest& r) {
        if (r.target.ends_with("/next")) later_replied_when_next_arrived = later_reply->try_read().has_value() ? 1 : 0;
        return Reply::with_length(200, r.target);
    });
    enum class Reader { Requester, NextItem, NotAllowed };
    for (Reader reader : {Reader::Requester, Reader::NextItem, Reader::NotAllowed}) {
        SCOPED_TRACE(static_cast<int>(reader));
        const std::size_t before = server.requests().size();
        auto later = std::make_shared<LaterRead>();
        if (reader != Reader::NotAllowed) later->allow();
        later_reply = send_item(channel_, server.url("/later"), std::make_shared<OneSlot<ConnChanReply>>(), nullptr,
                                nullptr, later);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.requests().size() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(later_reply->try_read().has_value(), reader == Reader::NotAllowed);
        if (reader == Reader::NextItem) {
            EXPECT_EQ(answer(send_item(channel_, server.url("/next"))).body(), server.url("/next"));
            EXPECT_EQ(later_replied_when_next_arrived, 1);
        }
        later->finish();
        EXPECT_EQ(answer(later_reply).body(), server.url("/later"));
    }
}

TEST_F(ConnChannel, ReplyCarriesTheItemsUriHeaderPairsAndTheWholeResponse) {
    FakeUpstream server([](const ReceivedRequest&) {
        return Reply::redirect(302, "/login.php", {"PHPSESSID=new; path=/"});
    });
    ConnChanResult result = answer(send_item(channel_, server.url("/main.php")));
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
    EXPECT_EQ(answer(send_item(channel_, game.url("/a"))).body(), "game");
    {
        ScopedEnv use_proxy(kProxy, proxy.authority());
        EXPECT_EQ(answer(send_item(channel_, "http://game.example/b")).body(), "proxy");
        // With a proxy an https page stays on plain HTTP, to the proxy.
        EXPECT_EQ(answer(send_item(channel_, "https://game.example/c")).body(), "proxy");
    }
    EXPECT_EQ(answer(send_item(channel_, game.url("/d"))).body(), "game");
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
        ScopedEnv empty_proxy(kProxy, "");
        EXPECT_EQ(failure_text(send_item(channel_, server.url("/x"))),
                  "Internal error: No host in GRUMVALE_USE_PROXY_SERVER: \"\"");
    }
    EXPECT_EQ(failure_text(send_item(channel_, server.url("/garbled"))),
              "Network error: duzaVOZU error: [parseResponseHead Invalid status line: \"nonsense\"]");
    EXPECT_EQ(failure_text(send_item(channel_, server.url("/cut"))), "Network error: duzaVOZU error: [Connection closed]");
    EXPECT_EQ(answer(send_item(channel_, server.url("/z"))).body(), "fine");
}

TEST_F(ConnChannel, AnUnreachableTargetFailsOnlyItsItem) {
    const test::RefusingPort refusing;
    FakeUpstream server;
    auto lost = send_item(channel_, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x");
    auto next = send_item(channel_, server.url("/ok"));
    EXPECT_NE(failure_text(lost).find("Connection refused"), std::string::npos);
    EXPECT_EQ(answer(next).body(), "ok");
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
    EXPECT_EQ(answer(send_item(channel_, server.url("/account.php"))).body(), "secure");
    ReceivedRequest received = server.requests().at(0);
    EXPECT_TRUE(received.tls);
    EXPECT_EQ(received.server_name, "localhost");
    EXPECT_EQ(received.header("Connection"), "close");
    // A reply cut short reaches the requester as on the plain path.
    EXPECT_EQ(failure_text(send_item(channel_, server.url("/cut"))), "Network error: duzaVOZU error: [Connection closed]");
}

TEST_F(ConnChannel, TheWorkerRunsOnlyWhileItemsWait) {
    FakeUpstream server;
    EXPECT_FALSE(channel_->worker_running());
    EXPECT_EQ(answer(send_item(channel_, server.url("/a"))).body(), "ok");
    // The worker ends once it finds the channel empty; a later item starts another.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (channel_->worker_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(channel_->worker_running());
    EXPECT_EQ(answer(send_item(channel_, server.url("/b"))).body(), "ok");
}
