#pragma once
// The game-server side of the wire: single HTTP exchanges (plain, through an upstream proxy, or over
// TLS) and the upstream request channels that carry a session's game requests one at a time.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Concurrency.h"
#include "base/Context.h"
#include "base/Uri.h"
#include "http/Message.h"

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
ExchangeResult doHTTPreq(const UriRequest& request, const ReadLimits& limits = kUpstreamResponseLimits);
// Always TLS, never through the proxy; texts "doHTTPSreq: " and "doHTTPSreq[".
ExchangeResult doHTTPSreq(const UriRequest& request);

// One exchange on a fresh plain connection: to the request's host (port 80 unless named) or to the
// upstream proxy, with "Connection: close" and the absolute URI in the request line. The whole
// exchange, connect included, ends within the timeouts' whole bound (TimeoutError).
HttpResult<Response> sendPlainHTTP(const Request& request, const ExchangeTimeouts& timeouts = {},
                                   const ReadLimits& limits = kUpstreamResponseLimits);
// One exchange on a fresh TLS connection to the request's host, on the URI's port or 443; time
// limits as for the plain exchange.
HttpResult<Response> sendTLSHTTP(const Request& request, const ExchangeTimeouts& timeouts = {},
                                 const ReadLimits& limits = kUpstreamResponseLimits);

// Response head lines from a connection (upstream head bound).
std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn);
// What follows a response head, for the TLS path: prints "WARNING! No content-length header!" before
// a body that runs to the close of the connection.
HttpResult<Response> switchResponse(ConnFunctionsBundle& conn, bool allow_retry, bool body_sent,
                                    HttpResult<ResponseHead> head, const Request& request);

// Where a plain request goes: the request's own host and port, or the upstream proxy's.
struct UpstreamTarget {
    std::string host;
    int port = 80;
    bool operator==(const UpstreamTarget&) const = default;
};
// The proxy value v is read as the authority of "proxy://" v "/"; InternalError when it names no host.
UpstreamTarget plain_target(const Request& request, const std::optional<std::string>& proxy);

// ---------------------------------------------------------------------------------------------
// Upstream request channels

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
using ConnChanReplySlot = std::shared_ptr<OneSlot<ConnChanReply>>;

// A connection opened for an item of a channel while the item before it waits for its answer, so
// that the item's own connect is done by the time its turn comes. Each item still gets a connection
// of its own, and its request is sent only after the answer before it has come. The requester, who
// knows which item follows which, shares one of these between the two.
class NextConnection {
public:
    NextConnection();
    ~NextConnection();
    // The following item's request, as it is queued: its target is taken as that item's own will be.
    // Until then nothing is opened; a request that goes over TLS gets nothing opened.
    void expect(const Uri& uri, const Request& request);
    // Run while the item before waits: opens the connection. A failure is left to the item's own
    // connect, which reports it.
    void open(const ExchangeTimeouts& timeouts);
    // For the following item: the connection opened to its target, if one was (a target that has
    // changed meanwhile gets none).
    std::unique_ptr<BufferedConnection> take(const UpstreamTarget& target);

private:
    std::mutex mutex_;
    std::optional<UpstreamTarget> target_;
    std::unique_ptr<BufferedConnection> conn_;
};

struct ConnChanItem;

// An item whose answer is read when it is first needed rather than as soon as its request is sent: the
// requester does other work meanwhile. The channel still carries one exchange at a time: it reads the
// answer itself before it sends its next item. The requester shares one of these with the item and
// allows the split before the item is served; an item served before that, or one that goes over TLS,
// is served whole as any other.
class LaterRead {
public:
    LaterRead();
    ~LaterRead();
    void allow();
    // The channel's serving of the item: sends its request and keeps the connection (true), or does
    // nothing when the item is to be served whole (false). A failure to send fills the reply at once.
    bool start(const ConnChanItem& item, const ExchangeTimeouts& timeouts = {});
    // Reads the answer and fills the item's reply, unless that is done already; for a split allowed but
    // not yet served, it waits for the serving first. Returns at once for an item served whole.
    void finish();

private:
    // Pending until allowed or served; an item served without the split is Whole.
    enum class Stage { Pending, Allowed, Whole, Sent, Done };
    std::mutex mutex_;
    std::condition_variable started_;
    Stage stage_ = Stage::Pending;
    Uri uri_;
    Request request_;
    ConnChanReplySlot reply_;
    ExchangeTimeouts timeouts_;
    std::unique_ptr<BufferedConnection> conn_;
};

struct ConnChanItem {
    Uri uri;                  // absolute
    Request request;          // built by make_request
    ConnChanReplySlot reply;  // receives exactly one reply
    // While this item waits for its answer, the following item's connection is opened here.
    std::shared_ptr<NextConnection> opens_next = nullptr;
    // Where this item may find its connection opened already.
    std::shared_ptr<NextConnection> opened = nullptr;
    // Set for an item whose answer may be read later.
    std::shared_ptr<LaterRead> read_later = nullptr;
};

// A new channel whose worker "HTTPlow:slowconnchan" runs only while items wait (started by a write to
// an idle channel, ended when the channel is empty) and serves them one at a time on a fresh
// connection each: plain HTTP to the request's host or the upstream proxy (read anew per item),
// or TLS for an https URI while no proxy is set. Message-layer failures reach the requester as
// NetworkError "duzaVOZU error: [<text>]", other failures unchanged; the worker goes on after either.
ConnChan new_conn_channel();
// The work of the worker for one item.
ConnChanReply serve_conn_item(const ConnChanItem& item, const ExchangeTimeouts& timeouts = {});

}  // namespace grumvale
