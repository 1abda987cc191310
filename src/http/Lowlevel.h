#pragma once
// Both ends of the wire: TCP sockets and the TLS client, the browser request reader and response
// writer, single HTTP exchanges with the game server (plain, through an upstream proxy, or over TLS),
// and the upstream request channels that carry a session's game requests one at a time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Concurrency.h"
#include "http/Message.h"
#include "base/Uri.h"
#include "base/Context.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Sockets

// An owned socket descriptor, closed with its owner.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    int release() noexcept;
    void close() noexcept;

private:
    int fd_ = -1;
};

// A new IPv4 stream socket with the "tcp" protocol and SO_KEEPALIVE set. std::system_error on failure.
Socket newTcpSocket();
// Looks the host up (IPv4, getaddrinfo) and connects a newTcpSocket to its first address within the
// time-out. std::runtime_error naming host and port when either step fails.
Socket connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout = kUpstreamConnectTimeout);

// Bytes over a connected socket. A receive or send that waits longer than the time-out raises
// TimeoutError; other errors raise std::system_error.
class SocketTransport : public Transport {
public:
    SocketTransport(Socket socket, std::chrono::milliseconds timeout);
    std::size_t receive(char* buf, std::size_t capacity) override;
    void send(std::string_view bytes) override;
    void close() noexcept override;

private:
    Socket socket_;
    std::chrono::milliseconds timeout_;
};

// The connection over an accepted browser socket: nothing from the browser for the time-out is a failure.
std::unique_ptr<BufferedConnection> browser_connection(Socket accepted,
                                                       std::chrono::milliseconds timeout = kBrowserIdleTimeout);
// A plain upstream connection to host:port (connect and read time-outs of the upstream bounds).
std::unique_ptr<BufferedConnection> open_plain_connection(const std::string& host, int port);
// A TLS connection to host:port: the chain is verified against the trusted authorities (SSL_CERT_FILE
// and SSL_CERT_DIR are honoured) and the certificate must name the host; the host is sent as SNI.
// Failures of lookup, connect, handshake or verification raise std::runtime_error with the reason.
std::unique_ptr<BufferedConnection> open_tls_connection(const std::string& host, int port);

// ---------------------------------------------------------------------------------------------
// Browser request reader and response writer

// Reads and frames one request. Every failure is returned: the closed failure, parse failures (texts
// "<location> <detail>"), and stream failures (time-out, reset) at "receiveHTTP".
HttpResult<Request> receiveHTTP(BrowserConnection& conn, const ReadLimits& limits = kBrowserRequestLimits);
// Request line and header lines (as read) to the request head.
HttpResult<RequestHead> parseRequestHead(std::span<const std::string> lines);
// Writes the status line, the headers as given and the body; a failed write is ignored.
void respondHTTP(BrowserConnection& conn, const Response& response);
void closeConnection(BrowserConnection& conn);

// ---------------------------------------------------------------------------------------------
// Exchanges with the game server

using UriRequest = std::pair<Uri, Request>;

// What one exchange yields: the URI given by the caller, the body, the headers in order, the code.
struct ExchangeResult {
    Uri uri;
    std::string body;
    HeaderList headers;
    int code = 0;
};

// A GET, or with form parameters a form POST; "Cookie" (when given) and "User-Agent" come first, then
// for a POST "Content-Type" and "Content-Length". Normalised with the for-proxy option as given.
UriRequest make_request(const std::string& useragent, const std::optional<std::string>& cookie, const Uri& uri,
                        const std::optional<FormPairs>& params, bool for_proxy);

// Plain HTTP, through GRUMVALE_USE_PROXY_SERVER when it is set; TLS when the URI's scheme is exactly
// "https:" and no proxy is set. A message-layer failure prints "doHTTPreq: <text>" and raises
// InternalError "doHTTPreq[<text>]"; lookup, connect, TLS and reset failures pass through unchanged.
ExchangeResult doHTTPreq(const UriRequest& request);
// Always TLS, never through the proxy; texts "doHTTPSreq: " and "doHTTPSreq[".
ExchangeResult doHTTPSreq(const UriRequest& request);

// One exchange on a fresh plain connection: to the request's host (port 80 unless named) or to the
// upstream proxy, with "Connection: close" and the absolute URI in the request line.
HttpResult<Response> sendPlainHTTP(const Request& request);
// One exchange on a fresh TLS connection to the request's host, on the URI's port or 443.
HttpResult<Response> sendTLSHTTP(const Request& request);

// Response head lines from a connection (upstream head bound).
std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn);
// What follows a response head, for the TLS path: prints "WARNING! No content-length header!" before
// a body that runs to the close of the connection.
HttpResult<Response> switchResponse(ConnFunctionsBundle& conn, bool allow_retry, bool body_sent,
                                    HttpResult<ResponseHead> head, const Request& request);
// Headers as (name, value) pairs in order.
HeaderList headerPairs(const HeaderList& headers);

// Where a plain request goes: the request's own host and port, or the upstream proxy's.
struct UpstreamTarget {
    std::string host;
    int port = 80;
};
// The proxy value v is read as the authority of "proxy://" v "/"; InternalError when it names no host.
UpstreamTarget plain_target(const Request& request, const std::optional<std::string>& proxy);

// ---------------------------------------------------------------------------------------------
// Upstream request channels

// A reply of the channel: the item's URI, the body, the header pairs, the code and the whole response.
struct ConnChanResult {
    Uri uri;
    std::string body;
    HeaderList headers;
    int code = 0;
    Response response;
};
using ConnChanReply = Outcome<ConnChanResult>;
using ConnChanReplySlot = std::shared_ptr<OneSlot<ConnChanReply>>;

struct ConnChanItem {
    Uri uri;                  // absolute
    Request request;          // built by make_request
    ConnChanReplySlot reply;  // receives exactly one reply
    RefType context;          // carried along, not read
};

// A new channel whose worker "HTTPlow:slowconnchan" runs only while items wait (started by a write to
// an idle channel, ended when the channel is empty) and serves them one at a time on a fresh
// connection each: plain HTTP to the request's host or the upstream proxy (read anew per item),
// or TLS for an https URI while no proxy is set. Message-layer failures reach the requester as
// NetworkError "duzaVOZU error: [<text>]", other failures unchanged; the worker goes on after either.
ConnChan new_conn_channel();
// The work of the worker for one item.
ConnChanReply serve_conn_item(const ConnChanItem& item);

}  // namespace grumvale
