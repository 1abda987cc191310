#include "http/Upstream.h"

#include <system_error>

#include "base/Console.h"
#include "base/Log.h"
#include "base/Show.h"
#include "base/Util.h"
#include "http/Socket.h"

namespace grumvale {

// ---------------------------------------------------------------------------------------------
// Exchanges with the game server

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

std::string request_host(const Request& request) {
    if (const std::string* host = find_header(request.headers, "Host"))
        return authority_target(*host, "http:", 80, "Host header").host;
    if (request.uri.has_authority && !request.uri.host.empty()) return request.uri.host;
    throw InternalError("Request names no host: " + request.uri.display());
}

std::unique_ptr<BufferedConnection> plain_connection(const UpstreamTarget& target, const ExchangeTimeouts& timeouts,
                                                     std::unique_ptr<BufferedConnection> opened) {
    const Deadline deadline = Deadline::after(timeouts.whole, "exchange");
    if (!opened) return open_plain_connection(target.host, target.port, timeouts, deadline);
    opened->connSetDeadline(deadline);
    return opened;
}

// Both exchanges run under one deadline from the start of the connect (or of the exchange, on a
// connection opened already) to the last byte of the body.
HttpResult<Response> send_plain_to(const UpstreamTarget& target, const Request& request,
                                   const ExchangeTimeouts& timeouts, const ReadLimits& limits = kUpstreamResponseLimits,
                                   std::unique_ptr<BufferedConnection> opened = nullptr,
                                   const std::function<void()>& meanwhile = {}) {
    std::unique_ptr<BufferedConnection> conn = plain_connection(target, timeouts, std::move(opened));
    auto result = http_exchange(*conn, normalize_request(request, {.close = true, .for_proxy = true}), limits, meanwhile);
    conn->connClose();
    return result;
}

HttpResult<Response> send_tls(const Request& request, bool warn_without_length, const ExchangeTimeouts& timeouts,
                              const ReadLimits& limits = kUpstreamResponseLimits) {
    const Deadline deadline = Deadline::after(timeouts.whole, "exchange");
    const std::string host = request_host(request);
    const int port = port_or(request.uri, 443, "request URI");
    auto conn = open_tls_connection(host, port, timeouts, deadline);
    conn->connPut(render_request_head(request));
    conn->connPut(request.body);
    conn->connFlush();
    auto head = read_response_head(*conn, limits.head);
    SwitchOptions options;
    options.limits = limits;
    options.warn_without_length = warn_without_length;
    // The body left with the head: an interim answer must not make it go twice.
    auto result = switch_response(*conn, true, true, std::move(head), request, options);
    conn->connClose();
    return result;
}

// An https request goes over TLS unless an upstream proxy is set: plain HTTP would carry the
// session's cookie in clear.
bool over_tls(const Uri& uri, const std::optional<std::string>& proxy) { return !proxy && uri.scheme == "https:"; }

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

UpstreamTarget plain_target(const Request& request, const std::optional<std::string>& proxy) {
    if (proxy) return authority_target(*proxy, "proxy:", 80, std::string(kUseProxyServerSetting));
    if (const std::string* host = find_header(request.headers, "Host"))
        return authority_target(*host, "http:", 80, "Host header");
    if (request.uri.has_authority && !request.uri.host.empty())
        return UpstreamTarget{request.uri.host, port_or(request.uri, 80, "request URI")};
    throw InternalError("Request names no host: " + request.uri.display());
}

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

ExchangeResult doHTTPreq(const UriRequest& request, const ReadLimits& limits) {
    const bool tls = over_tls(request.first, lookup_env(kUseProxyServerSetting));
    auto result = log_http("doHTTPreq", [&] {
        return tls ? sendTLSHTTP(request.second, {}, limits) : sendPlainHTTP(request.second, {}, limits);
    });
    return to_exchange_result(request.first, std::move(result), "doHTTPreq");
}

ExchangeResult doHTTPSreq(const UriRequest& request) {
    auto result = log_http("doHTTPSreq", [&] { return sendTLSHTTP(request.second); });
    return to_exchange_result(request.first, std::move(result), "doHTTPSreq");
}

HttpResult<Response> sendPlainHTTP(const Request& request, const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    return send_plain_to(plain_target(request, lookup_env(kUseProxyServerSetting)), request, timeouts, limits);
}

HttpResult<Response> sendTLSHTTP(const Request& request, const ExchangeTimeouts& timeouts, const ReadLimits& limits) {
    return send_tls(request, true, timeouts, limits);
}

std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn) {
    try {
        return read_head_lines(conn, kMaxResponseHeadBytes);
    } catch (const LimitExceeded&) {
        throw HttpFailureError(HttpFailure::parse(
            "readHeadLines", "Response head larger than " + std::to_string(kMaxResponseHeadBytes) + " bytes"));
    }
}

HttpResult<Response> switchResponse(ConnFunctionsBundle& conn, bool allow_retry, bool body_sent,
                                    HttpResult<ResponseHead> head, const Request& request) {
    SwitchOptions options;
    options.warn_without_length = true;
    return switch_response(conn, allow_retry, body_sent, std::move(head), request, options);
}

// ---------------------------------------------------------------------------------------------
// Upstream request channels

namespace {

// A channel item's request as it goes on the wire: on a connection of its own, closed after it.
Request channel_request(const ConnChanItem& item) {
    return normalize_request(item.request, {.close = true, .for_proxy = true});
}

[[noreturn]] void raise_channel_failure(const HttpFailure& failure) {
    throw NetworkError("duzaVOZU error: [" + failure.text + "]");
}

ConnChanReply channel_reply(const Uri& uri, HttpResult<Response>&& result) {
    if (!result.ok()) raise_channel_failure(result.failure());
    return ConnChanResult{uri, std::move(result.value())};
}

}  // namespace

ConnChanReply serve_conn_item(const ConnChanItem& item, const ExchangeTimeouts& timeouts) {
    try {
        const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
        Request request = channel_request(item);
        // Over TLS, the end of the stream, which the TLS reader raises, is reported as on the plain path.
        HttpResult<Response> result = [&]() -> HttpResult<Response> {
            if (!over_tls(item.uri, proxy)) {
                const UpstreamTarget target = plain_target(request, proxy);
                std::function<void()> meanwhile;
                if (item.opens_next) meanwhile = [&] { item.opens_next->open(timeouts); };
                return send_plain_to(target, request, timeouts, kUpstreamResponseLimits,
                                     item.opened ? item.opened->take(target) : nullptr, meanwhile);
            }
            try {
                return send_tls(request, false, timeouts);
            } catch (const HttpFailureError& e) {
                return e.failure();
            }
        }();
        return channel_reply(item.uri, std::move(result));
    } catch (...) {
        // Whatever went wrong, the requester gets it: no reply slot is ever left empty.
        return ConnChanReply(std::current_exception());
    }
}

LaterRead::LaterRead() = default;
LaterRead::~LaterRead() = default;

void LaterRead::allow() {
    std::lock_guard lock(mutex_);
    if (stage_ == Stage::Pending) stage_ = Stage::Allowed;
}

bool LaterRead::start(const ConnChanItem& item, const ExchangeTimeouts& timeouts) {
    std::lock_guard lock(mutex_);
    const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
    if (stage_ != Stage::Allowed || over_tls(item.uri, proxy)) {
        stage_ = Stage::Whole;
        started_.notify_all();
        return false;
    }
    uri_ = item.uri;
    reply_ = item.reply;
    timeouts_ = timeouts;
    try {
        request_ = channel_request(item);
        const UpstreamTarget target = plain_target(request_, proxy);
        conn_ = plain_connection(target, timeouts, item.opened ? item.opened->take(target) : nullptr);
        try {
            send_request(*conn_, request_);
        } catch (const HttpFailureError& e) {
            raise_channel_failure(e.failure());
        }
        stage_ = Stage::Sent;
    } catch (...) {
        conn_.reset();
        reply_->fill(ConnChanReply(std::current_exception()));
        stage_ = Stage::Done;
    }
    started_.notify_all();
    return true;
}

void LaterRead::finish() {
    // Held while the answer is read: the channel's next item waits for it as it would have.
    std::unique_lock lock(mutex_);
    started_.wait(lock, [this] { return stage_ != Stage::Allowed; });
    if (stage_ != Stage::Sent) return;
    stage_ = Stage::Done;
    ConnChanReply reply = [&]() -> ConnChanReply {
        try {
            // The answer is waited for from when it is first needed: it may have come long since.
            conn_->connSetDeadline(Deadline::after(timeouts_.whole, "exchange"));
            HttpResult<Response> result = read_exchange_response(*conn_, request_);
            conn_->connClose();
            return channel_reply(uri_, std::move(result));
        } catch (...) {
            return ConnChanReply(std::current_exception());
        }
    }();
    conn_.reset();
    reply_->fill(std::move(reply));
}

NextConnection::NextConnection() = default;
NextConnection::~NextConnection() = default;

void NextConnection::expect(const Uri& uri, const Request& request) {
    const std::optional<std::string> proxy = lookup_env(kUseProxyServerSetting);
    if (over_tls(uri, proxy)) return;
    try {
        UpstreamTarget target = plain_target(request, proxy);
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
    } catch (const std::exception&) {
        // The item's own turn reports it.
    }
}

void NextConnection::open(const ExchangeTimeouts& timeouts) {
    std::lock_guard lock(mutex_);
    if (!target_ || conn_) return;
    try {
        conn_ = open_plain_connection(target_->host, target_->port, timeouts, std::nullopt);
    } catch (const std::exception&) {
        // The item connects, and reports the failure, in its own turn.
    }
}

std::unique_ptr<BufferedConnection> NextConnection::take(const UpstreamTarget& target) {
    std::lock_guard lock(mutex_);
    if (!conn_ || target_ != target) return nullptr;
    return std::move(conn_);
}

ConnChan new_conn_channel() {
    // The item whose answer is still to be read: it is read before the next item is sent. Only the
    // serving item touches it, and items are served one at a time.
    auto unread = std::make_shared<std::shared_ptr<LaterRead>>();
    return std::make_shared<ServedQueue<ConnChanItem>>("HTTPlow:slowconnchan", [unread](ConnChanItem& item) {
        if (std::shared_ptr<LaterRead> before = std::exchange(*unread, nullptr)) before->finish();
        if (item.read_later && item.read_later->start(item)) {
            *unread = item.read_later;
            return;
        }
        item.reply->fill(serve_conn_item(item));
    });
}

}  // namespace grumvale
