#pragma once
// An in-process upstream server for C++ tests: plain HTTP or TLS on 127.0.0.1 with an ephemeral port.
// A handler answers each request it receives with a scripted reply (exact bytes, sent in pieces with
// pauses if asked, then a close, a reset or more requests on the same connection). Every request is
// recorded as received, absolute-form request lines included, so the server can stand in for an
// upstream HTTP proxy as well as for a game server.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Context.h"
#include "support/TestEnv.h"

namespace grumvale::test {

// A request as the server read it off the wire.
struct ReceivedRequest {
    std::string request_line;  // without its line end, e.g. "GET http://host:1/x HTTP/1.1"
    std::string method;
    std::string target;        // as sent: a path, or an absolute URI when spoken to as a proxy
    HeaderList headers;        // names as sent
    std::string body;          // by Content-Length
    bool tls = false;
    std::string server_name;   // the SNI host name the client sent, if any
    std::size_t connection = 0;  // the number of the accepted connection, from 0
    std::chrono::steady_clock::time_point connected_at;  // when that connection was accepted
    bool resumed = false;      // its TLS handshake resumed an earlier session
    std::chrono::steady_clock::time_point received_at;
    // Just before the last piece of the reply was written: a request sent after the client read the
    // whole reply is always received later.
    std::chrono::steady_clock::time_point replied_at;

    // The first header of the name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// What the server sends back.
struct Reply {
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause{0};  // waited before the piece is sent
    };
    enum class End {
        Close,     // close the connection (close-notify first on TLS)
        Reset,     // abort it with a TCP reset
        KeepOpen,  // read the next request on the same connection
    };
    std::vector<Piece> pieces;
    End end = End::Close;

    // The bytes exactly as given.
    static Reply raw(std::string bytes, End end = End::Close);
    // A status line, the headers, "Content-Length" and the body.
    static Reply with_length(int code, std::string body, HeaderList headers = {});
    // Chunked coding: each chunk's size line carries the extension if one is given; trailers at the end.
    static Reply chunked(int code, const std::vector<std::string>& chunks, HeaderList headers = {},
                         HeaderList trailers = {}, std::string extension = "");
    // No length and no coding: the body ends with the connection.
    static Reply close_delimited(int code, std::string body, HeaderList headers = {});
    // 204 with no body.
    static Reply no_content();
    // An interim head (100 Continue unless said otherwise) before the final reply.
    static Reply interim_then(Reply final_reply, int interim_code = 100);
    // A redirect with "Location" and one "Set-Cookie" header per cookie, and a short body.
    static Reply redirect(int code, std::string location, const std::vector<std::string>& set_cookies = {});
    // A head that announces claimed_length body bytes, then only the given part, then the close.
    static Reply truncated(std::string body_part, std::size_t claimed_length);
    // The bytes, then a TCP reset.
    static Reply reset_after(std::string bytes);

    // The same bytes in pieces of at most piece_size, each after the pause: a slow server.
    Reply slowly(std::size_t piece_size, std::chrono::milliseconds pause) const;
    // All bytes of the reply joined.
    std::string bytes() const;
};

// "HTTP/1.1 <code> <reason>\r\n" with the usual reason phrase.
std::string status_line(int code);

using Handler = std::function<Reply(const ReceivedRequest&)>;

// A certificate authority made at test time, trusted by pointing SSL_CERT_FILE at ca_file().
class TestCa {
public:
    explicit TestCa(std::string name = "Grumvale Test CA");
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The authority's certificate in PEM form, in a file that lives as long as this object.
    const std::string& ca_file() const { return ca_file_; }
    // A server context whose certificate, signed by this authority, names the DNS names and IP addresses.
    std::shared_ptr<SSL_CTX> server_context(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses) const;

private:
    TempDir dir_;
    std::string ca_file_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

// A port on 127.0.0.1 that refuses every connection while this object lives: bound but never
// listening, so no other server can be given the port meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (bound, read and let go), for a server that must be
// told its port before it binds; another process may take it meanwhile.
int free_loopback_port();

class FakeUpstream {
public:
    struct Options {
        // With an authority the server speaks TLS with a certificate it issues for these names.
        std::shared_ptr<TestCa> tls_ca;
        std::vector<std::string> dns_names{"localhost"};
        std::vector<std::string> ip_addresses{"127.0.0.1"};
    };

    // Answers 200 "ok" until another handler is set.
    FakeUpstream();
    explicit FakeUpstream(Handler handler);
    FakeUpstream(Handler handler, Options options);
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    void set_handler(Handler handler);
    int port() const { return port_; }
    bool tls() const { return ssl_ctx_ != nullptr; }
    // "127.0.0.1:<port>".
    std::string authority() const;
    // "http://127.0.0.1:<port>" + path, or for TLS "https://localhost:<port>" + path.
    std::string url(std::string_view path = "/") const;

    std::vector<ReceivedRequest> requests() const;
    std::size_t connections() const;
    // Closes every open connection that has sent no request yet, as a server does that gives up on
    // an idle one; the number closed.
    std::size_t close_idle_connections();
    // Connections that ended without sending a request.
    std::size_t unused_connections_closed() const;
    // Waits, at most for the time-out, until n requests have been answered.
    bool wait_for_replies(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Conn;
    void accept_loop();
    void serve(Conn& conn);
    bool pause(std::chrono::milliseconds t);
    void reap(bool all);

    Handler handler_;
    std::shared_ptr<SSL_CTX> ssl_ctx_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedRequest> requests_;
    std::size_t replied_ = 0;
    std::size_t accepted_ = 0;
    std::size_t unused_closed_ = 0;
    std::list<std::unique_ptr<Conn>> conns_;
    std::thread acceptor_;
};

}  // namespace grumvale::test
