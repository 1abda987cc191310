// Connections made ahead of the exchanges that need them: kept within their bound, closed after their
// idle life, never used once the server has closed them; TLS sessions resumed; a name lookup that
// hangs or fails holds up only its own requests.
#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <future>
#include <memory>

#include "base/OrderedTurns.h"
#include "base/Util.h"
#include "http/ReadyConnections.h"
#include "http/Socket.h"
#include "http/Upstream.h"
#include "support/FakeUpstream.h"
#include "support/TestEnv.h"

using namespace grumvale;
using grumvale::test::FakeUpstream;
using grumvale::test::ReceivedRequest;
using grumvale::test::Reply;
using grumvale::test::ScopedEnv;
using grumvale::test::TestCa;

namespace {

UriRequest get(const std::string& url) {
    return make_request("ua", std::string("PHPSESSID=s"), *parse_absolute_uri(url), std::nullopt, true);
}

// One exchange of a session's channel, made in its turn (taken now) on a thread of its own.
std::future<ConnChanReply> queue_exchange(const ConnChan& channel, const std::string& url) {
    return std::async(std::launch::async, [turn = channel->take(), request = get(url)]() mutable {
        turn.wait();
        ConnChanReply reply = ChannelExchange(request.first, request.second).run();
        turn.release();
        return reply;
    });
}

std::string body_or_failure(const ConnChanReply& reply) {
    return reply.ok() ? reply.get().body() : display_exception(reply.error());
}

UpstreamTarget target_of(const FakeUpstream& server) {
    return UpstreamTarget{server.tls() ? "localhost" : "127.0.0.1", server.port(), server.tls()};
}

class ReadyConnectionsTest : public ::testing::Test {
protected:
    ScopedEnv no_proxy_{kUseProxyServerSetting, std::nullopt};
    std::shared_ptr<TestCa> ca_ = std::make_shared<TestCa>();
    ScopedEnv trust_{"SSL_CERT_FILE", ca_->ca_file()};

    FakeUpstream::Options tls_options() const {
        FakeUpstream::Options options;
        options.tls_ca = ca_;
        return options;
    }
};

}  // namespace

// The store never holds more than its bound for a target, however often it is asked, and closes
// what nobody took once its idle life is over: an idle proxy holds no connection to the game.
TEST_F(ReadyConnectionsTest, BoundedPerTargetAndClosedAfterTheirIdleLife) {
    FakeUpstream server;
    FakeUpstream other;
    ReadyConnections store(open_target_connection, 2, std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i) {
        store.fill(target_of(server), {});
        store.fill(target_of(other), {});
    }
    ASSERT_TRUE(test::eventually([&] { return store.counts().ready == 4; }));
    EXPECT_EQ(store.counts().coming, 0u);
    ASSERT_TRUE(test::eventually([&] { return store.counts().ready == 0; }));
    EXPECT_TRUE(test::eventually(
        [&] { return server.unused_connections_closed() == 2 && other.unused_connections_closed() == 2; }));
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(other.connections(), 2u);
    EXPECT_EQ(store.counts().coming, 0u);
}

// A ready connection the server has closed (plain: its FIN; TLS: its close) is dropped at the take,
// and the exchange goes out on a new connection and succeeds.
TEST_F(ReadyConnectionsTest, OneTheServerClosedIsNeverUsedAndTheRequestStillSucceeds) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        FakeUpstream server(test::Handler([](const ReceivedRequest&) { return Reply::with_length(200, "ok"); }),
                            tls ? tls_options() : FakeUpstream::Options{});
        ConnChan channel = new_conn_channel();
        EXPECT_EQ(body_or_failure(queue_exchange(channel, server.url("/first")).get()), "ok");
        ASSERT_TRUE(test::eventually([&] { return server.connections() == 1 + kReadyConnectionsPerTarget; }));
        // Their handshakes done, the server gives up on all of them.
        ASSERT_TRUE(test::eventually([&] {
            return ready_connections().counts().coming == 0;
        }));
        EXPECT_EQ(server.close_idle_connections(), kReadyConnectionsPerTarget);
        ASSERT_TRUE(test::eventually([&] { return server.unused_connections_closed() == kReadyConnectionsPerTarget; }));
        const auto closed_at = std::chrono::steady_clock::now();

        EXPECT_EQ(body_or_failure(queue_exchange(channel, server.url("/second")).get()), "ok");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_GT(requests[1].connected_at, closed_at);
    }
}

// The last session a server gave for a host and port is resumed by the next connection to them (one
// round trip, no certificate exchange); another name for the same server gets a session of its own.
TEST_F(ReadyConnectionsTest, TlsSessionsAreResumedPerHostAndPort) {
    FakeUpstream server(test::Handler([](const ReceivedRequest&) { return Reply::with_length(200, "ok"); }),
                        tls_options());
    const std::string by_address = "https://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string url;
        bool resumed;
    };
    const Case cases[] = {
        {server.url("/a"), false},
        {server.url("/b"), true},
        {by_address + "/c", false},
        {by_address + "/d", true},
        {server.url("/e"), true},
    };
    for (const Case& c : cases) EXPECT_EQ(doHTTPreq(get(c.url)).body, "ok") << c.url;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].resumed, cases[i].resumed) << cases[i].url;
}

// A name whose lookup hangs holds up neither the page turn of another session nor that session's
// connections; when the lookup fails, the request fails with the error a lookup failure always gave.
TEST_F(ReadyConnectionsTest, AFailingNameLookupFailsItsRequestAndDelaysNoOtherSession) {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    set_name_lookup_for_tests([released](const char* host, const addrinfo* hints, addrinfo** found) {
        if (std::string(host) != "nowhere.example") return ::getaddrinfo(host, nullptr, hints, found);
        released.wait();
        return EAI_NONAME;
    });
    struct Restore {
        std::shared_ptr<std::promise<void>> release;
        ~Restore() {
            try {
                release->set_value();
            } catch (const std::future_error&) {
            }
            set_name_lookup_for_tests(nullptr);
        }
    } restore{release};

    FakeUpstream server;
    ConnChan stuck = new_conn_channel();
    ConnChan other = new_conn_channel();
    auto lost = queue_exchange(stuck, "http://nowhere.example/x");
    for (const char* path : {"/a", "/b", "/c"})
        EXPECT_EQ(body_or_failure(queue_exchange(other, server.url(path)).get()), "ok");
    EXPECT_EQ(lost.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    release->set_value();
    const std::string failure = body_or_failure(lost.get());
    std::string today;
    try {
        open_plain_connection("nowhere.example", 80);
    } catch (...) {
        today = display_exception(std::current_exception());
    }
    EXPECT_EQ(failure, today);
    EXPECT_NE(failure.find("Cannot resolve host nowhere.example"), std::string::npos);
}
