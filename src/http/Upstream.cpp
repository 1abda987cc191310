#include "http/Upstream.h"

#include <memory>
#include <utility>

#include "base/Console.h"
#include "base/Log.h"
#include "base/OrderedTurns.h"
#include "base/Show.h"
#include "base/Util.h"
#include "http/ReadyConnections.h"
#include "http/Socket.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Connections

namespace {

int port_or(const Uri& uri, int fallback, const std::string& what) {
    if (uri.port.size() <= 1) return fallback;
    std::optional<int> port = uri.port_number();
    if (!port || *port == 0) throw InternalError("Invalid port in " + what);
    return *port;
}

// Host and port of "host" or "host:port", read as an authority.
UpstreamTarget authority_target(const std::string& authority, const std::string& scheme, int default_port,
                                const std::string& what) {
    std::optional<Uri> uri = parse_absolute_uri(scheme + "//" + authority + "/");
    if (!uri || uri->host.empty()) throw InternalError("No host in " + what + ": " + show_string(authority));
    return UpstreamTarget{uri->host, port_or(*uri, default_port, what)};
}

// An https request goes over TLS unless an upstream proxy is set: plain HTTP would carry the
// session's cookie in clear.
bool over_tls(const Uri& uri, const std::optional<std::string>& proxy) { return !proxy && uri.scheme == "https:"; }

}  // namespace

UpstreamTarget plain_target(const Request& request, const std::optional<std::string>& proxy) {
    if (proxy) return authority_target(*proxy, "proxy:", 80, std::string(kUseProxyServerSetting));
    if (const std::string* host = find_header(request.headers, "Host"))
        return authority_target(*host, "http:", 80, "Host header");
    if (request.uri.has_authority && !request.uri.host.empty())
        return UpstreamTarget{request.uri.host, port_or(request.uri, 80, "request URI")};
    throw InternalError("Request names no host: " + request.uri.display());
}

UpstreamTarget tls_target(const Request& request) {
    // The host a plain request would go to without a proxy; the port is the URI's own.
    return UpstreamTarget{plain_target(request, std::nullopt).host, port_or(request.uri, 443, "request URI"), true};
}

std::unique_ptr<BufferedConnection> connect_upstream(const UpstreamTarget& target, const ExchangeTimeouts& timeouts,
                                                     const std::optional<Deadline>& deadline, bool ready_next) {
    ReadyConnections& store = ready_connections();
    std::unique_ptr<BufferedConnection> conn = store.take(target, timeouts, deadline);
    // After the take, so that the one taken is made again at once.
    if (ready_next) store.fill(target, timeouts);
    if (conn) return conn;
    return open_target_connection(target, timeouts, deadline);
}

// ---------------------------------------------------------------------------------------------
// Exchanges with the game server

namespace {

// The exchange on a connection made for it. Over TLS the answer is read by the TLS path's own reader,
// which warns (when asked) before a body that runs to the close of the connection; the body leaves
// with the head, so an interim answer must not make it go twice.
HttpResult<Response> exchange_on(BufferedConnection& conn, const Request& request, bool tls, bool warn_without_length,
                                 const ReadLimits& limits) {
    if (!tls) return http_exchange(conn, request, limits);
    conn.connPut(render_request_head(request));
    conn.connPut(request.body);
    conn.connFlush();
    auto head = read_response_head(conn, limits.head);
    SwitchOptions options;
    options.limits = limits;
    options.warn_without_length = warn_without_length;
    return switch_response(conn, true, true, std::move(head), request, options);
}

// One exchange on a connection of its own, which is closed after it. The connect and the exchange run
// under one deadline, from the start of the connect to the last byte of the body.
HttpResult<Response> exchange_with(const UpstreamTarget& target, const Request& request,
                                   const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    std::unique_ptr<BufferedConnection> conn =
        connect_upstream(target, timeouts, timeouts.deadline());
    HttpResult<Response> result = exchange_on(*conn, request, target.tls, true, limits);
    conn->connClose();
    return result;
}

ExchangeResult to_exchange_result(const Uri& uri, HttpResult<Response>&& result, const std::string& name) {
    if (!result.ok()) {
        const std::string& text = result.failure().text;
        console_line(name + ": " + text);
        throw InternalError(name + "[" + text + "]");
    }
    Response& response = result.value();
    return ExchangeResult{uri, std::move(response.body), std::move(response.headers), response.code};
}

}  // namespace

UriRequest make_request(const std::string& useragent, const std::optional<std::string>& cookie, const Uri& uri,
                        const std::optional<FormPairs>& params, bool for_proxy) {
    Request request;
    request.uri = uri;
    if (cookie) request.headers.emplace_back("Cookie", *cookie);
    request.headers.emplace_back("User-Agent", useragent);
    if (params) {
        request.method = Method{MethodKind::POST, {}};
        request.body = form_encode_pairs(*params);
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
    } else {
        request.method = Method{MethodKind::GET, {}};
    }
    return {uri, normalize_request(std::move(request), {.close = false, .for_proxy = for_proxy})};
}

namespace {

HttpResult<Response> plain_or_tls_exchange(const UriRequest& request, const ReadLimits& limits,
                                           const ExchangeTimeouts& timeouts = {}) {
    const bool tls = over_tls(request.first, lookup_env(kUseProxyServerSetting));
    return log_http("doHTTPreq", [&] {
        return tls ? sendTLSHTTP(request.second, timeouts, limits) : sendPlainHTTP(request.second, timeouts, limits);
    });
}

}  // namespace

ExchangeResult doHTTPreq(const UriRequest& request, const ReadLimits& limits, const ExchangeTimeouts& timeouts) {
    return to_exchange_result(request.first, plain_or_tls_exchange(request, limits, timeouts), "doHTTPreq");
}

std::optional<ExchangeResult> doHTTPreq_within(const UriRequest& request, const ReadLimits& limits) {
    HttpResult<Response> result = plain_or_tls_exchange(request, limits);
    if (!result.ok() && result.failure().body_too_large) return std::nullopt;
    return to_exchange_result(request.first, std::move(result), "doHTTPreq");
}

ExchangeResult doHTTPSreq(const UriRequest& request) {
    auto result = log_http("doHTTPSreq", [&] { return sendTLSHTTP(request.second); });
    return to_exchange_result(request.first, std::move(result), "doHTTPSreq");
}

HttpResult<Response> sendPlainHTTP(const Request& request, const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    return exchange_with(plain_target(request, lookup_env(kUseProxyServerSetting)),
                         normalize_request(request, {.close = true, .for_proxy = true}), timeouts, limits);
}

HttpResult<Response> sendTLSHTTP(const Request& request, const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    return exchange_with(tls_target(request), request, timeouts, limits);
}

// ---------------------------------------------------------------------------------------------
// Exchanges of a session's channel

ConnChan new_conn_channel() { return std::make_shared<OrderedTurns>(); }

ChannelExchange::ChannelExchange(Uri uri, Request request, ExchangeTimeouts timeouts, ReadLimits limits)
    : uri_(std::move(uri)),
      request_(normalize_request(std::move(request), {.close = true, .for_proxy = true})),
      timeouts_(timeouts),
      limits_(limits) {}

ConnChanReply ChannelExchange::run() {
    try {
        const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
        const UpstreamTarget target = over_tls(uri_, proxy) ? tls_target(request_) : plain_target(request_, proxy);
        std::unique_ptr<BufferedConnection> conn = connect_upstream(target, timeouts_, timeouts_.deadline(), true);
        HttpResult<Response> result = [&]() -> HttpResult<Response> {
            try {
                return exchange_on(*conn, request_, target.tls, false, limits_);
            } catch (const HttpFailureError& e) {
                // Over TLS, the end of the stream, which the TLS reader raises, is reported as on the
                // plain path.
                return e.failure();
            }
        }();
        conn->connClose();
        // The session's next page or relayed request comes soon after an answer: its connection
        // is made now, while the answer goes to the browser.
        ready_connections().fill(target, timeouts_);
        if (!result.ok()) throw NetworkError("duzaVOZU error: [" + result.failure().text + "]");
        return ConnChanResult{uri_, std::move(result.value())};
    } catch (...) {
        return ConnChanReply(std::current_exception());
    }
}

}  // namespace grumvale
