#pragma once
// The game-server side of the wire: single HTTP exchanges (plain, through an upstream proxy, or over
// TLS), the one place where upstream connections are made, and the exchanges of a session's channel.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/Outcome.h"
#include "base/Uri.h"
#include "http/Message.h"
#include "http/ReadyConnections.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Exchanges with the game server

using UriRequest = std::pair<Uri, Request>;

// What one exchange yields: the URI given by the caller, the body, the headers in order, the code.
// The body is the one the connection received, moved along, never copied.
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
ExchangeResult doHTTPreq(const UriRequest& request, const ReadLimits& limits = kUpstreamResponseLimits,
                         const ExchangeTimeouts& timeouts = {});
// doHTTPreq for a caller that takes a body past the limits' body bound as an answer: nothing then
// (the rest of the body is not read, nothing is printed); every other failure as doHTTPreq.
std::optional<ExchangeResult> doHTTPreq_within(const UriRequest& request, const ReadLimits& limits);
// Always TLS, never through the proxy; texts "doHTTPSreq: " and "doHTTPSreq[".
ExchangeResult doHTTPSreq(const UriRequest& request);

// One exchange on a fresh plain connection: to the request's host (port 80 unless named) or to the
// upstream proxy, with "Connection: close" and the absolute URI in the request line. The whole
// exchange, connect included, ends within the timeouts' whole bound and by their `within` deadline
// (TimeoutError).
HttpResult<Response> sendPlainHTTP(const Request& request, const ExchangeTimeouts& timeouts = {},
                                   const ReadLimits& limits = kUpstreamResponseLimits);
// One exchange on a fresh TLS connection to the request's host, on the URI's port or 443; time
// limits as for the plain exchange.
HttpResult<Response> sendTLSHTTP(const Request& request, const ExchangeTimeouts& timeouts = {},
                                 const ReadLimits& limits = kUpstreamResponseLimits);

// ---------------------------------------------------------------------------------------------
// Connections

// A plain request's target: the request's own host and port, or the upstream proxy's. The proxy
// value v is read as the authority of "proxy://" v "/"; InternalError when it names no host.
UpstreamTarget plain_target(const Request& request, const std::optional<std::string>& proxy);
// A TLS request's target: the request's host, on the URI's port or 443.
UpstreamTarget tls_target(const Request& request);

// A connection for one exchange with the target, connected (and over TLS with the server's chain and
// name verified) within the connect time-out and the deadline. Every upstream exchange gets its
// connection here: one made ready ahead of need when there is one (ready_connections()), else a new
// one. ready_next: more exchanges with the target are sure to follow (a session's channel), so
// connections for them are made ready from now on.
std::unique_ptr<BufferedConnection> connect_upstream(const UpstreamTarget& target, const ExchangeTimeouts& timeouts,
                                                     const std::optional<Deadline>& deadline, bool ready_next = false);

// ---------------------------------------------------------------------------------------------
// Exchanges of a session's channel

// A reply of the channel: the item's URI and the whole response, whose body, header pairs and code
// are the reply's other fields (one body, not a copy beside the response).
struct ConnChanResult {
    Uri uri;
    Response response;

    const std::string& body() const { return response.body; }
    const HeaderList& headers() const { return response.headers; }
    int code() const { return response.code; }
};
using ConnChanReply = Outcome<ConnChanResult>;

// A new channel: the turns in which a session's exchanges go one after the other, each with a fresh
// connection of its own (ChannelExchange), in the order their requests were queued.
ConnChan new_conn_channel();

// One exchange of a session's channel, made in its turn: to the request's host or the upstream proxy
// (GRUMVALE_USE_PROXY_SERVER, read when it runs) over plain HTTP, or over TLS for an https URI while
// no proxy is set; with "Connection: close", on a connection used for this exchange alone. That
// connection was made ready ahead when it could be, and the session's next exchanges get theirs
// made ready while this one runs and after its answer. Message-layer failures reach the requester
// as NetworkError "duzaVOZU error: [<text>]", others unchanged. The answer is read within the
// limits given.
class ChannelExchange {
public:
    ChannelExchange(Uri uri, Request request, ExchangeTimeouts timeouts = {},
                    ReadLimits limits = kUpstreamResponseLimits);
    ChannelExchange(const ChannelExchange&) = delete;
    ChannelExchange& operator=(const ChannelExchange&) = delete;

    // In the request's turn: takes its connection, sends the request, reads the whole answer and
    // closes the connection. Never raises.
    ConnChanReply run();

private:
    Uri uri_;
    Request request_;
    ExchangeTimeouts timeouts_;
    ReadLimits limits_;
};

}  // namespace grumvale
