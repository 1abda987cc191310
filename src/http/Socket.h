#pragma once
// The transports under every connection: TCP sockets with their time limits and deadlines, the TLS
// client, and the connections made over them (accepted browser sockets, plain and TLS upstreams).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Fd.h"
#include "http/Message.h"

struct addrinfo;

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Sockets

// A socket is owned like every other descriptor.
using Socket = Fd;

// A new IPv4 stream socket with the "tcp" protocol and SO_KEEPALIVE set. std::system_error on failure.
Socket newTcpSocket();

// Whether the host is written as an IPv4 address ("127.0.0.1") rather than a name.
bool is_ipv4_literal(std::string_view host);
// Looks the host up (IPv4, getaddrinfo) and connects a newTcpSocket to its first address within the
// time-out, and before the deadline if one is given. The socket is left non-blocking (every transport
// waits in poll). std::runtime_error naming host and port when either step fails; TimeoutError when
// the time runs out.
Socket connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout = kUpstreamConnectTimeout,
                   const std::optional<Deadline>& deadline = std::nullopt);

// For tests of what a slow or failing name lookup does: while set, connect_tcp asks this in place of
// getaddrinfo (same arguments and result codes). An empty function ends it.
using NameLookup = std::function<int(const char* host, const addrinfo* hints, addrinfo** found)>;
void set_name_lookup_for_tests(NameLookup lookup);

// Bytes over a connected socket. A receive or send that waits longer than the wait limit raises
// TimeoutError, and so does any receive or send once the deadline (if set) has passed or while
// waiting reaches it; other errors raise std::system_error.
class SocketTransport : public Transport {
public:
    SocketTransport(Socket socket, std::chrono::milliseconds wait_limit);
    std::size_t receive(char* buf, std::size_t capacity) override;
    void send(std::string_view bytes) override;
    // One gathering send per wait: the parts are not joined first.
    void send_parts(std::span<const std::string_view> parts) override;
    void close() noexcept override;
    void set_deadline(std::optional<Deadline> deadline) override { deadline_ = deadline; }
    bool open_and_quiet() noexcept override;

private:
    Socket socket_;
    std::chrono::milliseconds wait_limit_;
    std::optional<Deadline> deadline_;
};

// The connection over an accepted browser socket: a browser that sends or takes nothing for the wait
// limit is a failure (the whole request has its own deadline, set by receiveHTTP).
std::unique_ptr<BufferedConnection> browser_connection(Socket accepted,
                                                       std::chrono::milliseconds wait_limit = kBrowserIdleTimeout);
// The same, for a socket some of whose bytes were read already (while the request arrived): they are
// read first.
std::unique_ptr<BufferedConnection> browser_connection(Socket accepted, std::string received,
                                                       std::chrono::milliseconds wait_limit = kBrowserIdleTimeout);
// A plain upstream connection to host:port, connected within the connect time-out and waiting at most
// the wait time-out for the server each time; the deadline, when given, bounds the connect and
// every later wait.
std::unique_ptr<BufferedConnection> open_plain_connection(const std::string& host, int port,
                                                          const ExchangeTimeouts& timeouts = {},
                                                          const std::optional<Deadline>& deadline = std::nullopt);
// The same on a socket connected already.
std::unique_ptr<BufferedConnection> plain_connection_on(Socket socket, const ExchangeTimeouts& timeouts = {},
                                                        const std::optional<Deadline>& deadline = std::nullopt);
// A TLS connection to host:port: the chain is verified against the trusted authorities (SSL_CERT_FILE
// and SSL_CERT_DIR are honoured) and the certificate must name the host; the host is sent as SNI.
// The last session the server gave for host:port is offered for resumption, so that a new connection
// to a server talked to before costs one round trip and no certificate check.
// Time limits as for a plain connection, the handshake included. Failures of lookup, connect,
// handshake or verification raise std::runtime_error with the reason.
std::unique_ptr<BufferedConnection> open_tls_connection(const std::string& host, int port,
                                                        const ExchangeTimeouts& timeouts = {},
                                                        const std::optional<Deadline>& deadline = std::nullopt);
// The settings a TLS connection's verification depends on (the trusted authorities): a connection
// verified under other settings is not one verified under these.
std::string tls_trust_settings();

}  // namespace grumvale
